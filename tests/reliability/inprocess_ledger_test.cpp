// The in-process link under the stand-in host's buffer ledger: messages
// before and after AttachLink, a close with delivered messages still queued,
// and a host whose allocateRequest answers null now and then. The ledger
// counts every buffer the host lends and every message it delivers, by
// address: each lent buffer must be sent or returned exactly once, each
// delivered one released exactly once.
#include "reliability_support.h"

#include "client.h"
#include "inprocess_link.h"
#include <simlink/simlink.h>
#include "wire.h"

#include "pipe_only_server.h"

#include "simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using host::InProcessOptions;
using host::LinkTransport;
using simlink::SimLinkClient;

constexpr uint32_t kOneSecondEvent = 65;

struct InProcessCase {
    const char* name;
    InProcessOptions options;
    uint32_t eventsBeforeAttach;  // sent before the attach: they come over the pipe
    uint32_t eventsAfterAttach;   // sent after it: the host delivers them
    uint32_t requests;            // made once attached
    uint32_t tooLongEvery;        // > 0: every n-th request's name does not fit, its buffer goes back
    bool dispatchBeforeClose;     // false: the delivered messages are still queued at the close
};

void PrintTo(const InProcessCase& c, std::ostream* out) { *out << c.name; }

const InProcessCase kCases[] = {
    {"DeliveriesBeforeAndAfterAttachLink", InProcessOptions{.attachDuringSend = false}, 200,
     200, 0, 0, true},
    {"CloseWithDeliveredMessagesQueued", InProcessOptions{.dispatchFromPump = false}, 0, 200, 0,
     0, false},
    {"AllocateAnswersNullNowAndThen", InProcessOptions{.allocateNullEvery = 3}, 0, 50, 300, 7,
     true},
};

void RunCase(const InProcessCase& row, uint32_t scale) {
    host::SimulatorOptions simulatorOptions;
    simulatorOptions.server = test_support::PipeOnlyServer();
    simulatorOptions.mainWindow = row.options;
    host::Simulator simulator(simulatorOptions);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    host::LinkServer& server = simulator.server();
    host::InProcessHost* host = simulator.mainWindow();
    // The host's main loop until `condition` holds: messages, attaches,
    // deliveries and (when asked for) the dispatch-all call.
    auto pumpUntil = [&](const std::function<bool()>& condition) { return simulator.PumpUntil(condition, 30s); };

    Dispatcher owner;
    DispatchRecorder seen;
    const auto openReplied = [&] { return seen.Count(simlink::MessageKind::OpenReply) != 0; };
    SimLinkClient* client = nullptr;
    ASSERT_EQ(simlink::ClientOpen(&client, "reliability in-process", nullptr, 0, owner.event(),
                                  simlink::kNoConfiguration),
              S_OK);
    // As the module does: one dispatch of its own stores the callback; the
    // OpenReply starts the handshake.
    owner.DispatchUntil(client, &DispatchRecorder::Callback, &seen, [&](HRESULT r) { return r != S_OK || openReplied(); });
    ASSERT_TRUE(openReplied());
    ASSERT_EQ(client->inProcess.state, simlink::InProcessState::HandshakeSent);

    // Before the attach the server has nowhere to deliver: its messages go
    // over the pipe, and dispatch is the owner's own.
    const uint32_t before = row.eventsBeforeAttach * scale;
    const uint32_t after = row.eventsAfterAttach * scale;
    ASSERT_EQ(client->inProcess.attached.load(), row.options.attachDuringSend);
    for (uint32_t n = 1; n <= before; ++n) ASSERT_TRUE(server.Send(0, host::BuildEventMessage(kOneSecondEvent, n)));
    owner.DispatchUntil(client, &DispatchRecorder::Callback, &seen,
                        [&](HRESULT r) { return r != S_OK || seen.eventData.size() == before; });
    EXPECT_EQ(seen.eventData.size(), before);
    EXPECT_EQ(host->Audit().delivered, 0u);

    host->Pump();  // attaches now, if it did not during the handshake
    ASSERT_TRUE(client->inProcess.attached.load());
    ASSERT_TRUE(server.Snapshot().connections.at(0).inProcessAttached);

    for (uint32_t n = before + 1; n <= before + after; ++n)
        ASSERT_TRUE(server.Send(0, host::BuildEventMessage(kOneSecondEvent, n)));
    if (row.dispatchBeforeClose) {
        EXPECT_TRUE(pumpUntil([&] { return seen.eventData.size() == before + after; }));
    } else {
        EXPECT_TRUE(pumpUntil([&] { return host->Audit().delivered == after; }));
        EXPECT_EQ(QueuedMessages(*client), after) << "delivered messages wait in the queue";
        EXPECT_EQ(seen.eventData.size(), before) << "no callback ran for them";
    }

    // Requests once attached: each reservation asks the host for a buffer,
    // and one the host refuses is built in the client's own area instead.
    const uint32_t requests = row.requests * scale;
    std::vector<uint32_t> made;
    for (uint32_t r = 1; r <= requests; ++r) {
        const bool tooLong = row.tooLongEvery != 0 && r % row.tooLongEvery == 0;
        const std::string name = tooLong ? std::string(300, 'x') : "1sec";
        const HRESULT result = simlink::ClientSubscribeEvent(client, 1000 + r, name.c_str());
        EXPECT_EQ(result, tooLong ? static_cast<HRESULT>(simlink::kTextTooLong) : S_OK);
        if (!tooLong) made.push_back(1000 + r);
    }
    EXPECT_TRUE(server.WaitFor(
        [&](const host::Recording& r) { return r.connections.at(0).subscriptions.size() >= made.size(); }, 30s));

    EXPECT_EQ(simlink::ClientClose(client), S_OK);
    ExpectNoClientLeft();

    // Every message once; each path in its order.
    const std::vector<uint32_t>& events = seen.eventData;
    EXPECT_EQ(std::set<uint32_t>(events.begin(), events.end()).size(), events.size()) << "a message dispatched twice";
    EXPECT_EQ(events.size(), row.dispatchBeforeClose ? before + after : before);
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));

    // Every request arrived once, by the path its buffer took.
    const host::Recording recording = server.Snapshot();
    std::vector<uint32_t> arrived, overLink, overPipe;
    for (const host::RecordedRequest& r : recording.requests) {
        const auto* f = r.parsed.As<host::SubscribeEventFields>();
        if (f == nullptr) continue;
        arrived.push_back(f->eventId);
        (r.via == LinkTransport::InProcess ? overLink : overPipe).push_back(f->eventId);
    }
    std::vector<uint32_t> sorted = arrived;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, made);
    EXPECT_TRUE(std::is_sorted(overLink.begin(), overLink.end()));
    EXPECT_TRUE(std::is_sorted(overPipe.begin(), overPipe.end()));

    const host::LinkLedger ledger = host->Audit();
    EXPECT_TRUE(ledger.clean()) << ledger.Describe();
    EXPECT_EQ(ledger.delivered, after);
    EXPECT_EQ(ledger.released, after) << ledger.Describe();
    EXPECT_EQ(ledger.lent + ledger.nullLent, requests) << "one allocateRequest per reservation";
    EXPECT_EQ(ledger.sent + ledger.returned, ledger.lent) << ledger.Describe();
    EXPECT_EQ(ledger.sent, overLink.size());
    if (row.options.allocateNullEvery != 0) {
        EXPECT_EQ(ledger.nullLent, requests / row.options.allocateNullEvery);
        EXPECT_GT(overPipe.size(), 0u);
        EXPECT_GT(ledger.returned, 0u) << "no lent buffer was given back";
    }
}

class InProcessLedger : public ReliabilityTest, public ::testing::WithParamInterface<InProcessCase> {};

TEST_P(InProcessLedger, EveryBufferEndsExactlyOnce) {
    const InProcessCase& row = GetParam();
    ExpectStable(CiOrSoak(2, 20), [&] { RunCase(row, CiOrSoak(1, 20)); });
}

INSTANTIATE_TEST_SUITE_P(Link, InProcessLedger, ::testing::ValuesIn(kCases),
                         CaseName<InProcessCase>);

}  // namespace
}  // namespace reliability
