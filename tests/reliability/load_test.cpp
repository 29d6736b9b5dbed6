// Load: a server that sends as fast as it can while the owner dispatches
// (and answers every message with a request), an owner whose dispatch
// callback stalls while the queue grows, and a peer that stops reading while
// the owner keeps sending, so that the client's send queue grows and then
// drains in coalesced writes.
#include "reliability_support.h"

#include "channel.h"
#include "client.h"
#include "dispatch.h"
#include "link_server.h"
#include "os_calls.h"
#include "pipe_only_server.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::SimLinkClient;

constexpr uint32_t kOneSecondEvent = 65;
constexpr uint32_t kDefinition = 128;
constexpr uint32_t kSetObjectDataSize = 36 + 8;  // as the module's battery voltage
constexpr uint64_t kServerPipeBuffer = 65536;    // the stand-in server's pipe instances

// A client on the standard pipe whose OpenReply has been dispatched.
SimLinkClient* OpenPastTheReply(Dispatcher& owner) {
    SimLinkClient* client = nullptr;
    EXPECT_EQ(simlink::ClientOpen(&client, "reliability load", nullptr, 0, owner.event(), simlink::kNoConfiguration),
              S_OK);
    if (client == nullptr) return nullptr;
    bool replied = false;
    auto onReply = [](const void*, uint32_t, void* context) { *static_cast<bool*>(context) = true; };
    owner.DispatchUntil(client, onReply, &replied, [&](HRESULT r) { return r != S_OK || replied; });
    EXPECT_TRUE(replied) << "no OpenReply";
    return client;
}

// ---- Load ----

struct LoadCase {
    const char* name;
    uint32_t messages;      // CI count; the soak multiplies it by 10
    bool answerEach;        // the callback sends a request for every message
    uint32_t stallUntil;    // > 0: the first callback stalls until this many more are queued
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

const LoadCase kLoadCases[] = {
    {"ServerFloodsWhileTheOwnerAnswersEveryMessage", 10000, true, 0},
    {"DispatcherStallsWhileTheQueueGrows", 100000, false, 99999},
};

struct LoadRun {
    const LoadCase* row = nullptr;
    SimLinkClient* client = nullptr;
    uint32_t messages = 0;
    std::atomic<uint32_t> sent{0};  // events the server has taken to send
    uint32_t next = 1;              // event data expected next
    uint32_t wrong = 0;
    uint32_t requestsRefused = 0;
    std::atomic<bool> stalled{false};
    uint32_t peakQueue = 0;
    double stallSeconds = 0;

    static void Callback(const void* message, uint32_t size, void* context) {
        auto& run = *static_cast<LoadRun*>(context);
        const uint32_t data = EventData(message, size).value_or(0);  // 0: never a count
        if (data != run.next) ++run.wrong;
        run.next = data + 1;
        if (run.row->answerEach) {
            const uint64_t value = data;
            if (simlink::ClientSetObjectData(run.client, kDefinition, 0, 0, 1, sizeof value, &value) != S_OK)
                ++run.requestsRefused;
        }
        if (run.row->stallUntil != 0 && !run.stalled) {
            // The owner's thread is held up here while the completion threads
            // go on queueing.
            run.stalled = true;
            const auto start = std::chrono::steady_clock::now();
            WaitUntil([&] { return QueuedMessages(*run.client) >= run.row->stallUntil * run.Scale(); }, 120s);
            run.peakQueue = QueuedMessages(*run.client);
            run.stallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    uint32_t Scale() const { return messages / row->messages; }
};

struct LoadFigures {
    double seconds = 0, messagesPerSecond = 0, stallSeconds = 0;
    uint32_t peakQueue = 0;
};

void RunLoad(const LoadCase& row, uint32_t messages, LoadFigures* figures) {
    host::LinkServer server(test_support::PipeOnlyServer());
    ASSERT_TRUE(server.Start()) << server.LastError();
    Dispatcher owner;
    LoadRun run;
    run.row = &row;
    run.messages = messages;
    run.client = OpenPastTheReply(owner);
    ASSERT_NE(run.client, nullptr);

    // As fast as the server goes: batches of 1 to 64 events, each one write.
    // A stalling owner gets the first event alone, and the rest once its
    // callback stalls: dispatch takes every message queued so far in one
    // go, so events that had come with the first (a late dispatcher on a
    // loaded machine) would be the callback's already, never in the queue
    // that the stall waits to see grow.
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        uint32_t n = 1;
        for (uint32_t batch = 0; n <= messages; ++batch) {
            std::vector<uint8_t> bytes;
            for (uint32_t k = 0, size = 1 + (batch * 2654435761u >> 26); k < size && n <= messages; ++k, ++n) {
                const std::vector<uint8_t> event = host::BuildEventMessage(kOneSecondEvent, n);
                bytes.insert(bytes.end(), event.begin(), event.end());
            }
            if (!server.Send(0, std::move(bytes))) return;
            run.sent = n - 1;
            if (batch == 0 && row.stallUntil != 0) WaitUntil([&] { return run.stalled.load(); }, 120s);
        }
    });
    owner.DispatchUntil(run.client, &LoadRun::Callback, &run,
                        [&](HRESULT r) { return r != S_OK || run.next > messages; },
                        120s + std::chrono::milliseconds(messages / 5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();

    EXPECT_TRUE(owner.satisfied()) << "dispatched up to " << run.next - 1 << " of " << messages;
    EXPECT_EQ(run.sent.load(), messages);
    EXPECT_EQ(run.wrong, 0u) << "events out of order, repeated or lost";
    EXPECT_EQ(run.next, messages + 1);
    if (row.answerEach) {
        EXPECT_EQ(run.requestsRefused, 0u);
        // Every answer reached the server, once and in order.
        EXPECT_TRUE(server.WaitFor([&](const host::Recording& r) {
            return !r.connections.empty() && r.connections[0].objectData.size() >= messages;
        }, 120s));
        const host::Recording recording = server.Snapshot();
        const auto& answers = recording.connections.at(0).objectData;
        ASSERT_EQ(answers.size(), messages);
        uint32_t outOfOrder = 0;
        for (uint32_t i = 0; i < messages; ++i) {
            uint64_t value = 0;
            if (answers[i].data.size() == sizeof value) std::memcpy(&value, answers[i].data.data(), sizeof value);
            outOfOrder += value != i + 1;
        }
        EXPECT_EQ(outOfOrder, 0u);
    }
    if (row.stallUntil != 0) {
        EXPECT_TRUE(run.stalled);
        EXPECT_GE(run.peakQueue, row.stallUntil * run.Scale()) << "the queue never grew while the owner stalled";
    }
    EXPECT_EQ(simlink::ClientClose(run.client), S_OK);
    server.Stop();
    if (figures != nullptr) {
        figures->seconds = seconds;
        figures->messagesPerSecond = messages / seconds;
        figures->stallSeconds = run.stallSeconds;
        figures->peakQueue = run.peakQueue;
    }
}

class Load : public ReliabilityTest, public ::testing::WithParamInterface<LoadCase> {};

// Every message is dispatched once and in order; every answer reaches the
// server once and in order; a queue that grew while the owner stalled drains
// completely; the process comes back to its census.
TEST_P(Load, NothingIsLostRepeatedOrReordered) {
    const LoadCase& row = GetParam();
    const uint32_t messages = CiOrSoak(row.messages, row.messages * 10);
    LoadCase warm = row;
    warm.messages = 100;
    warm.stallUntil = row.stallUntil == 0 ? 0 : 99;
    LoadFigures figures;
    ExpectStable(1, [&] { RunLoad(row, messages, &figures); }, [&] { RunLoad(warm, warm.messages, nullptr); });
    ReportFigure("messages sent", messages, "");
    ReportFigure("seconds until all were dispatched", figures.seconds, "s");
    ReportFigure("messages dispatched per second", figures.messagesPerSecond, "1/s");
    if (row.stallUntil != 0) {
        ReportFigure("stall", figures.stallSeconds, "s");
        ReportFigure("queue at the end of the stall", figures.peakQueue, "messages");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Load, ::testing::ValuesIn(kLoadCases),
                         CaseName<LoadCase>);

// ---- a peer that stops reading ----

// Requests waiting in the send queue, by their bytes: the queue holds
// them coalesced, up to a write's worth per holder.
uint64_t QueuedSends(SimLinkClient& client) { return client.sendPath.QueuedBytes() / kSetObjectDataSize; }

// Counts the client's pipe writes while `counting`. Installed before any
// client exists and taken out after the last is gone.
struct WriteCounter {
    static inline std::atomic<bool> counting{false};
    static inline std::atomic<uint64_t> writes{0};
    static BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
        if (counting.load()) ++writes;
        return ::WriteFile(file, data, size, done, overlapped);
    }
};

// A server that stops reading right after the OpenRequest.
class StalledPeer : public ReliabilityTest {
protected:
    void StartServer() {
        server_ = std::make_unique<host::LinkServer>(test_support::PipeOnlyServer());
        host::ConnectionScript script;
        script.trigger = host::ScriptTrigger::BytesReceived;
        script.count = host::kOpenRequestSize;
        script.steps = {host::ScriptStep::StopReading()};
        server_->ScriptNextConnection(script);
        ASSERT_TRUE(server_->Start()) << server_->LastError();
        client_ = OpenPastTheReply(owner_);
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(server_->WaitFor([](const host::Recording& r) { return r.connections.at(0).readingStopped; },
                                     10s));
    }

    // Requests at full rate, each carrying its number, until `most` were
    // sent or `length` passed; the number sent. None may be refused.
    uint64_t SendAtFullRate(std::chrono::milliseconds length, uint64_t most, double* seconds) {
        uint64_t sent = 0, refused = 0;
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
        while (sent < most && (sent % 256 != 0 || elapsed() < length)) {
            const uint64_t value = sent + 1;
            if (simlink::ClientSetObjectData(client_, kDefinition, 0, 0, 1, sizeof value, &value) == S_OK)
                ++sent;
            else
                ++refused;
        }
        *seconds = std::chrono::duration<double>(elapsed()).count();
        EXPECT_EQ(refused, 0u);
        EXPECT_FALSE(client_->HasFailed());
        return sent;
    }

    void Finish() {
        if (client_ != nullptr) {
            EXPECT_EQ(simlink::ClientClose(client_), S_OK);
        }
        client_ = nullptr;
        server_->Stop();
        server_.reset();
    }

    void ScriptReading(bool reading) {
        host::ConnectionScript script;
        script.trigger = host::ScriptTrigger::Accepted;
        script.steps = {reading ? host::ScriptStep::ResumeReading() : host::ScriptStep::StopReading()};
        ASSERT_TRUE(server_->ScriptConnection(0, script));
    }

    std::unique_ptr<host::LinkServer> server_;
    Dispatcher owner_;
    SimLinkClient* client_ = nullptr;
};

// Private memory committed by the process, in bytes: what the queue costs,
// holders, nodes and heap overhead included.
int64_t CommittedPrivateBytes() {
    int64_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr; ::VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.Type == MEM_PRIVATE && info.State == MEM_COMMIT) total += static_cast<int64_t>(info.RegionSize);
    }
    return total;
}

// The owner sends at full rate and the client's send queue grows: nothing is
// refused, nothing fails. The growth is measured, not bounded: it has no
// bound by design. Closing the client gives all of it back.
TEST_F(StalledPeer, SendQueueGrowthAtFullRateIsMeasuredAndGivenBackAtClose) {
    const auto duration = CiOrSoak<std::chrono::milliseconds>(2s, 30s);
    // A cap on the payload queued, so that a fast machine does not run out
    // of memory; the figures say which limit ended the run.
    const uint64_t most = CiOrSoak<uint64_t>(64u << 20, 1024u << 20) / kSetObjectDataSize;
    double seconds = 0;
    uint64_t queued = 0;
    int64_t committed = 0;
    uint64_t sent = 0;
    ExpectStable(
        1,
        [&] {
            ASSERT_NO_FATAL_FAILURE(StartServer());
            const int64_t before = CommittedPrivateBytes();
            sent = SendAtFullRate(duration, most, &seconds);
            queued = QueuedSends(*client_);
            committed = CommittedPrivateBytes() - before;
            // Only the pipe's own buffer on the server's side takes writes,
            // and one write waits in flight, with as many as fit its bound.
            EXPECT_GE(queued + (kServerPipeBuffer + simlink::kSendBatchBound) / kSetObjectDataSize + 1, sent)
                << "the peer took requests although it reads nothing";
            Finish();
        },
        [&] {
            ASSERT_NO_FATAL_FAILURE(StartServer());
            double ignored = 0;
            SendAtFullRate(100ms, 1000, &ignored);
            Finish();
        });
    ReportFigure("requests sent at full rate", static_cast<double>(sent), "");
    ReportFigure("sending seconds", seconds, "s");
    ReportFigure("requests per second", sent / seconds, "1/s");
    ReportFigure("requests left in the send queue", static_cast<double>(queued), "");
    ReportFigure("send queue growth", queued * double(kSetObjectDataSize) / seconds, "B/s");
    ReportFigure("memory committed per queued byte", committed / (queued * double(kSetObjectDataSize)), "");
    ReportFigure("memory committed per second", committed / seconds, "B/s");
}

// Once the peer reads again, every request queued meanwhile arrives, once
// and in order, and the queue is empty. It drains in coalesced writes: a
// few requests over the bound's worth of bytes per write, not one write
// per request.
TEST_F(StalledPeer, NothingIsDroppedOnceThePeerReadsAgainAndTheQueueDrainsInCoalescedWrites) {
    const uint64_t count = CiOrSoak<uint64_t>(30000, 300000);
    double drainSeconds = 0;
    uint64_t drainWrites = 0;
    simlink::osCalls.writeFile = &WriteCounter::WriteFile;
    auto run = [&](uint64_t most) {
        ASSERT_NO_FATAL_FAILURE(StartServer());
        double seconds = 0;
        const uint64_t sent = SendAtFullRate(std::chrono::hours(1), most, &seconds);
        EXPECT_GT(QueuedSends(*client_), 0u) << "nothing backed up: the peer still reads";

        WriteCounter::writes = 0;
        WriteCounter::counting = true;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(ScriptReading(true));
        EXPECT_TRUE(server_->WaitFor(
            [&](const host::Recording& r) { return r.connections.at(0).objectData.size() >= sent; },
            60s + std::chrono::milliseconds(sent / 2)))
            << "requests lost once the peer reads again";
        drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
            const host::Recording recording = server_->Snapshot();
            const auto& requests = recording.connections.at(0).objectData;
            EXPECT_EQ(requests.size(), sent);
            uint64_t outOfOrder = 0;
            for (uint64_t i = 0; i < requests.size(); ++i) {
                uint64_t value = 0;
                if (requests[i].data.size() == sizeof value) std::memcpy(&value, requests[i].data.data(), sizeof value);
                outOfOrder += value != i + 1;
            }
            EXPECT_EQ(outOfOrder, 0u) << "requests out of order or repeated";
        }
        EXPECT_TRUE(WaitUntil([&] { return QueuedSends(*client_) == 0; }));
        WriteCounter::counting = false;
        drainWrites = WriteCounter::writes;
        // The pipe's buffer and the write in flight took some before the
        // count started; the rest needs about one write per bound's worth.
        const uint64_t fullWrites = sent * kSetObjectDataSize / simlink::kSendBatchBound;
        EXPECT_LE(drainWrites, 2 * fullWrites + 4) << "the queue drained in writes of one request each";
        Finish();
    };
    // The warm-up, too, sends more than the pipe's buffer and a write in
    // flight take (128 KiB), so that something is left queued: 200 requests
    // could all leave in two writes before the check.
    const uint64_t warmUp = 2 * (kServerPipeBuffer + simlink::kSendBatchBound) / kSetObjectDataSize;
    ExpectStable(1, [&] { run(count); }, [&] { run(warmUp); });
    simlink::osCalls.writeFile = simlink::DefaultOsCalls().writeFile;
    ReportFigure("requests queued, then drained", static_cast<double>(count), "");
    ReportFigure("drain seconds", drainSeconds, "s");
    ReportFigure("requests drained per second", count / drainSeconds, "1/s");
    ReportFigure("writes to drain them", static_cast<double>(drainWrites), "");
    ReportFigure("requests per write", count / static_cast<double>(drainWrites ? drainWrites : 1), "");
}

// Requests of random sizes, sent while the peer stops and resumes reading
// at random: the server reads every one, whole, in order and once, as if
// each had been written by itself. With the close procedure in the middle
// (the peer stalled, requests queued and a write in flight), what the
// server reads is the start of what was sent, whole requests only.
TEST_F(StalledPeer, RequestsArriveWholeAndInOrderThroughStallsAndAClose) {
    for (const bool closeInTheMiddle : {false, true}) {
        SCOPED_TRACE(closeInTheMiddle ? "closed in the middle" : "to the end");
        ASSERT_NO_FATAL_FAILURE(StartServer());
        std::mt19937 random(closeInTheMiddle ? 2 : 1);
        std::vector<std::vector<uint8_t>> sent;
        bool reading = false;
        for (int round = 0; round < CiOrSoak(40, 400); ++round) {
            for (uint32_t n = 1 + random() % 300; n > 0; --n) {
                // 1 to 600 float64 elements: requests of 44 to 4836 bytes.
                std::vector<uint8_t> data(8 * (1 + random() % 600));
                const uint64_t number = sent.size() + 1;
                for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(number * 131 + i * 7);
                std::memcpy(data.data(), &number, sizeof number);
                ASSERT_EQ(simlink::ClientSetObjectData(client_, kDefinition, 0, 0, static_cast<uint32_t>(data.size() / 8),
                                                       8, data.data()),
                          S_OK);
                sent.push_back(std::move(data));
            }
            if (closeInTheMiddle && round == 20) {
                if (reading) {
                    ASSERT_NO_FATAL_FAILURE(ScriptReading(false));
                }
                ASSERT_TRUE(server_->WaitFor(
                    [](const host::Recording& r) { return r.connections.at(0).readingStopped; }, 10s));
                EXPECT_GT(QueuedSends(*client_), 0u) << "nothing queued at the close";
                EXPECT_EQ(simlink::ClientClose(client_), S_OK);
                client_ = nullptr;
                break;
            }
            if ((random() % 2 == 0) != reading) {
                reading = !reading;
                ASSERT_NO_FATAL_FAILURE(ScriptReading(reading));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        }
        if (!reading || closeInTheMiddle) {
            ASSERT_NO_FATAL_FAILURE(ScriptReading(true));
        }
        if (closeInTheMiddle) {
            EXPECT_TRUE(server_->WaitFor(
                [](const host::Recording& r) { return r.connections.at(0).state != host::ConnectionState::Open; },
                30s));
        } else {
            EXPECT_TRUE(server_->WaitFor(
                [&](const host::Recording& r) { return r.connections.at(0).objectData.size() >= sent.size(); }, 60s));
        }
        const host::Recording recording = server_->Snapshot();
        const auto& arrived = recording.connections.at(0).objectData;
        if (closeInTheMiddle) {
            EXPECT_LT(arrived.size(), sent.size()) << "the close dropped nothing: it came too late to test";
        } else {
            EXPECT_EQ(arrived.size(), sent.size());
        }
        uint64_t wrong = 0;
        for (size_t i = 0; i < arrived.size() && i < sent.size(); ++i) wrong += arrived[i].data != sent[i];
        EXPECT_EQ(wrong, 0u) << "requests cut, stitched, repeated or out of order";
        EXPECT_EQ(recording.connections.at(0).badFrames, 0u);
        Finish();
    }
}

}  // namespace
}  // namespace reliability
