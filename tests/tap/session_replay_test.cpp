// The replay's own rules, on small handmade traces played to a raw client
// through the stand-in server in this process: an event goes at its time
// after the subscription it came under, recorded timing keeps a reply's
// gap, an event never overtakes the request recorded before it, the
// server's own numbers are mapped to the live connection's, and a request
// of another type is no stand-in for the recorded one.
#include "session_replay.h"

#include "link_server.h"
#include "wire_server.h"

#include "raw_client.h"
#include "run_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using host::replay::Json;

constexpr auto kWait = 20s;

Json Line(double time, const char* direction, const char* type, std::optional<uint32_t> sequence, Json fields,
          uint32_t size) {
    return Json{{"time", time},       {"connection", 0},
                {"via", "pipe"},      {"direction", direction},
                {"type", type},       {"code", 0},
                {"size", size},       {"sequence", sequence ? Json(*sequence) : Json(nullptr)},
                {"fields", std::move(fields)}};
}

Json Open(double time, uint32_t sequence) {
    return Line(time, "client-to-host", "Open", sequence,
                {{"applicationName", "replayed"}, {"fixedWords", {0, 0x48535400, 4, 0, 0, 0}}}, host::kOpenRequestSize);
}

Json Reply(double time, uint32_t requestSequence, uint32_t linkId, uint32_t connectionIndex) {
    return Line(time, "host-to-client", "OpenReply", std::nullopt,
                {{"requestSequence", requestSequence},
                 {"applicationName", "replayed"},
                 {"protocolVersion", 26},
                 {"reserved", {0, 0, 0, 0, 0, 0}},
                 {"linkId", linkId},
                 {"connectionIndex", connectionIndex}},
                host::kOpenReplySize);
}

// A trace of one connection, as the tap writes it.
std::string Trace(const std::vector<Json>& lines) {
    std::string text;
    for (const Json& line : lines) text += line.dump() + "\n";
    return text;
}

// The replay behind a server of its own, and a raw client of it.
class Replayed {
public:
    Replayed(const std::vector<Json>& lines, bool recordedTiming) {
        std::vector<host::replay::RecordedConnection> recording;
        std::string error;
        EXPECT_TRUE(host::replay::LoadTrace(Trace(lines), &recording, &error)) << error;
        replay_.emplace(std::move(recording), host::replay::ReplayOptions{recordedTiming, nullptr});
        host::LinkServerOptions options;
        options.pipeName = L"\\\\.\\pipe\\" + taptest::Unique(L"replay-test");
        options.tcp = false;
        options.tickInterval = 0ms;
        options.answer = replay_->Answer();
        server_.emplace(options);
        EXPECT_TRUE(server_->Start()) << server_->LastError();
        replay_->Attach(*server_);
        EXPECT_TRUE(client.OpenPipe(server_->PipeName()));
    }
    ~Replayed() {
        replay_->Finish();
        server_.reset();
    }
    host::replay::SessionReplay& replay() { return *replay_; }
    host::LinkServer& server() { return *server_; }

    hosttest::RawStream client;

private:
    std::optional<host::replay::SessionReplay> replay_;
    std::optional<host::LinkServer> server_;
};

TEST(SessionReplay, AnEventGoesAtItsTimeAfterItsSubscription) {
    // Recorded 100 s after the open, 2 ms after the subscription.
    Replayed r({Open(0, 1), Reply(0.001, 1, 0, 0),
                Line(100.0, "client-to-host", "SubscribeEvent", 2, {{"eventId", 9}, {"eventName", "1sec"}},
                     host::kSubscribeEventRequestSize),
                Line(100.002, "host-to-client", "EventMessage", std::nullopt,
                     {{"groupId", 0xFFFFFFFFu}, {"eventId", 9}, {"data", 5}}, host::kEventMessageSize)},
               false);
    ASSERT_TRUE(r.client.Write(host::BuildOpenRequest("replayed", 1)));
    ASSERT_EQ(r.client.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    ASSERT_TRUE(r.client.Write(host::BuildSubscribeEventRequest(2, 9, "1sec")));
    const Bytes event = r.client.Read(host::kEventMessageSize, kWait);
    const host::ParsedMessage parsed = host::ParseMessage(event.data(), event.size());
    ASSERT_NE(parsed.As<host::EventMessageFields>(), nullptr);
    EXPECT_EQ(parsed.As<host::EventMessageFields>()->eventId, 9u);
    EXPECT_EQ(parsed.As<host::EventMessageFields>()->data, 5u);
    EXPECT_TRUE(r.replay().AllCame());
    EXPECT_EQ(r.replay().Outcome().asRecorded, 2u);
}

// The recorded client sent a second subscription between the two events of
// the first; live, it is slow to send it. The second event is due 4 ms
// after its subscription, but waits for the request the recording shows
// before it: a client's answer to one event must meet the next one as it
// did when recorded.
TEST(SessionReplay, AnEventNeverOvertakesTheRequestRecordedBeforeIt) {
    auto event = [](double time, uint32_t data) {
        return Line(time, "host-to-client", "EventMessage", std::nullopt,
                    {{"groupId", 0xFFFFFFFFu}, {"eventId", 9}, {"data", data}}, host::kEventMessageSize);
    };
    Replayed r({Open(0, 1), Reply(0.001, 1, 0, 0),
                Line(100.0, "client-to-host", "SubscribeEvent", 2, {{"eventId", 9}, {"eventName", "1sec"}},
                     host::kSubscribeEventRequestSize),
                event(100.002, 1),
                Line(100.003, "client-to-host", "SubscribeEvent", 3, {{"eventId", 10}, {"eventName", "Pause"}},
                     host::kSubscribeEventRequestSize),
                event(100.004, 2)},
               false);
    auto dataOf = [](const Bytes& bytes) -> std::optional<uint32_t> {
        const host::ParsedMessage parsed = host::ParseMessage(bytes.data(), bytes.size());
        const auto* fields = parsed.As<host::EventMessageFields>();
        if (fields == nullptr) return std::nullopt;
        return fields->data;
    };
    ASSERT_TRUE(r.client.Write(host::BuildOpenRequest("replayed", 1)));
    ASSERT_EQ(r.client.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    ASSERT_TRUE(r.client.Write(host::BuildSubscribeEventRequest(2, 9, "1sec")));
    EXPECT_EQ(dataOf(r.client.Read(host::kEventMessageSize, kWait)), 1u);
    // Well past the second event's own time: it has not come.
    EXPECT_TRUE(r.client.Read(host::kEventMessageSize, 300ms).empty());
    ASSERT_TRUE(r.client.Write(host::BuildSubscribeEventRequest(3, 10, "Pause")));
    EXPECT_EQ(dataOf(r.client.Read(host::kEventMessageSize, kWait)), 2u);
    EXPECT_EQ(r.replay().Outcome().asRecorded, 3u);
}

TEST(SessionReplay, RecordedTimingKeepsAReplysGap) {
    Replayed r({Open(0, 1), Reply(0.25, 1, 0, 0)}, true);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.client.Write(host::BuildOpenRequest("replayed", 1)));
    ASSERT_EQ(r.client.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
}

// The recorded open had sequence 7 on the server's connection 3 with link id
// 0x555; live, the reply answers sequence 1 on connection 0 with the live
// connection's own link id.
TEST(SessionReplay, TheServersNumbersAreTheLiveConnections) {
    Replayed r({Open(0, 7), Reply(0.001, 7, 0x555, 3)}, false);
    ASSERT_TRUE(r.client.Write(host::BuildOpenRequest("replayed", 1)));
    const Bytes reply = r.client.Read(host::kOpenReplySize, kWait);
    const host::ParsedMessage parsed = host::ParseMessage(reply.data(), reply.size());
    const auto* fields = parsed.As<host::OpenReplyFields>();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->requestSequence, 1u);
    EXPECT_EQ(fields->connectionIndex, 0u);
    EXPECT_EQ(fields->linkId, r.server().Snapshot().connections.at(0).linkId);
    EXPECT_NE(fields->linkId, 0x555u);
    EXPECT_EQ(r.replay().Outcome().unexpected, 0u);
}

// A subscription where the open was recorded is told and answered with
// nothing; the open that follows is still the recorded one.
TEST(SessionReplay, ARequestOfAnotherTypeIsNoStandIn) {
    Replayed r({Open(0, 1), Reply(0.001, 1, 0, 0)}, false);
    ASSERT_TRUE(r.client.Write(host::BuildSubscribeEventRequest(1, 9, "1sec")));
    ASSERT_TRUE(r.client.Write(host::BuildOpenRequest("replayed", 2)));
    ASSERT_EQ(r.client.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    const host::replay::ReplayOutcome outcome = r.replay().Finish();
    EXPECT_EQ(outcome.unexpected, 1u);
    EXPECT_EQ(outcome.asRecorded, 1u);
    EXPECT_EQ(outcome.missing, 0u);
    EXPECT_TRUE(outcome.failed());
}

}  // namespace
