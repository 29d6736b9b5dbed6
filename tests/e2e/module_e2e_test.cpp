// The real gauge module, loaded by the stand-in panel system, talking to the
// stand-in SimLink server and its in-process side, all in this process. The
// test's thread is the host's main thread: it starts and stops the module,
// updates the gauges and runs the host's main loop (Simulator::Pump), which
// delivers messages and calls the module's dispatch routine.
//
// The module's own client is out of reach inside the DLL, so every case ends
// with what the host can account for: its ledger balanced, the dispatch
// routine withdrawn and the connection closed by the module.
#include "battery_definition.h"
#include "simulator.h"
#include "wire_server.h"

#include "module_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using host::ConnectionState;
using host::LinkTransport;

constexpr auto kWait = 10s;
constexpr uint32_t kOneSecondEvent = 65;
constexpr uint32_t kVoltageDefinition = 128;

double WrittenVolts(const host::SetObjectDataFields& f) {
    double volts = 0.0;
    if (f.data.size() >= sizeof volts) std::memcpy(&volts, f.data.data(), sizeof volts);
    return volts;
}

class ModuleEndToEndTest : public ::testing::Test {
protected:
    // A server on the standard pipe (or on nothing), the host's window, and
    // the panel system with the module loaded but not started.
    void SetUpHost(bool listening = true) {
        host::SimulatorOptions options;  // "1sec" only when the test ticks
        options.server.tcp = false;
        if (!listening) options.server.pipeName = L"-";
        simulator_ = std::make_unique<host::Simulator>(options);
        std::string error;
        ASSERT_TRUE(simulator_->Start(&error)) << error;
        battery_ = &simulator_->battery();
        server_ = &simulator_->server();
        link_ = simulator_->mainWindow();
        panel_ = &simulator_->panel();
        ASSERT_TRUE(simulator_->LoadModule(test_support::ModuleBesideThisProgram(), &error)) << error;
    }

    void StartModule() { simulator_->StartModule(); }
    void StopModule() { simulator_->StopModule(); }

    void TearDown() override {
        if (!simulator_) return;
        StopModule();
        if (link_) {
            host::LinkLedger ledger = link_->Audit();
            EXPECT_TRUE(ledger.clean()) << ledger.Describe();
        }
        if (server_) {
            // The module closed its end; none is left open.
            EXPECT_TRUE(server_->WaitFor(
                [](const host::Recording& rec) {
                    for (const host::ConnectionInfo& c : rec.connections)
                        if (c.state == ConnectionState::Open) return false;
                    return true;
                },
                kWait));
        }
        if (panel_) panel_->Unload();
    }

    bool PumpUntil(const std::function<bool()>& condition) { return simulator_->PumpUntil(condition, kWait); }

    // Started and linked: the subscription and the definition have come in,
    // one of each.
    void StartAndLink() {
        StartModule();
        ASSERT_TRUE(simulator_->WaitUntilLinked(
            kWait, [](const host::ConnectionInfo& c) { return !c.subscriptions.empty() && !c.definitions.empty(); }));
        const host::Recording rec = server_->Snapshot();
        ASSERT_EQ(rec.connections[0].subscriptions.size(), 1u);
        ASSERT_EQ(rec.connections[0].definitions.size(), 1u);
    }

    void SetSwitch(double value, bool updateGauge = true) {
        int32_t id = panel_->FindNamedVariable("BatteryCharger");
        ASSERT_NE(id, 0);
        ASSERT_TRUE(panel_->SetNamedValue(id, value));
        if (updateGauge) panel_->UpdateGauge("charger");
    }

    // Sends one event and runs the main loop until the module has been
    // handed it and has given its data back; what the module wrote for it is
    // recorded by then, since requests on the link are taken synchronously.
    void DeliverEvent(uint32_t eventId) {
        const uint64_t released = link_->Audit().released;
        if (eventId == kOneSecondEvent) {
            server_->Tick();
        } else {
            ASSERT_TRUE(server_->Send(0, host::BuildEventMessage(eventId)));
        }
        ASSERT_TRUE(PumpUntil([&] { return link_->Audit().released == released + 1; }));
    }

    std::vector<host::SetObjectDataFields> Writes() const {
        host::Recording rec = server_->Snapshot();
        return rec.connections.empty() ? std::vector<host::SetObjectDataFields>{}
                                       : rec.connections[0].objectData;
    }

    std::unique_ptr<host::Simulator> simulator_;
    // Its parts, for the cases.
    host::Battery* battery_ = nullptr;
    host::LinkServer* server_ = nullptr;
    host::InProcessHost* link_ = nullptr;
    host::PanelHost* panel_ = nullptr;
};

TEST_F(ModuleEndToEndTest, ChargesOverTheLinkFromPipeOpenToTheCeiling) {
    ASSERT_NO_FATAL_FAILURE(SetUpHost());
    battery_->SetVoltage(23.8);
    StartModule();

    // At open, inside ModuleStart: the remove routine asked for, the dispatch
    // routine handed over.
    host::InProcessRecording controls = link_->Snapshot();
    ASSERT_GE(controls.controls.size(), 2u);
    EXPECT_EQ(controls.controls[0].command, 5u);
    EXPECT_EQ(controls.controls[1].command, 4u);
    EXPECT_NE(controls.dispatchRoutine, 0u);

    // The reply comes over the pipe and is dispatched by the host's call of
    // that routine; the handshake attaches and the module's two requests
    // take the link.
    ASSERT_TRUE(PumpUntil([&] {
        host::Recording rec = server_->Snapshot();
        return !rec.connections.empty() && rec.connections[0].definitions.size() == 1;
    }));
    EXPECT_GE(link_->Snapshot().dispatchCalls, 1u);
    EXPECT_EQ(link_->Snapshot().attachResults, std::vector<int32_t>{1});
    host::Recording rec = server_->Snapshot();
    ASSERT_EQ(rec.requests.size(), 3u);
    EXPECT_EQ(rec.requests[0].via, LinkTransport::Pipe);
    ASSERT_NE(rec.requests[0].parsed.As<host::OpenRequestFields>(), nullptr);
    EXPECT_EQ(rec.requests[1].via, LinkTransport::InProcess);
    const auto* subscription = rec.requests[1].parsed.As<host::SubscribeEventFields>();
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(subscription->eventId, kOneSecondEvent);
    EXPECT_EQ(subscription->eventName, "1sec");
    EXPECT_EQ(rec.requests[2].via, LinkTransport::InProcess);
    const auto* definition = rec.requests[2].parsed.As<host::DefineDatumFields>();
    ASSERT_NE(definition, nullptr);
    test_support::ExpectBatteryVoltageDefinition(*definition, 0.0f);

    // Switched on by a click; every event adds 0.05 V to what the panel
    // reports, up to 24 V.
    const std::optional<host::GaugeClick> click = simulator_->ClickActiveArea("charger");
    ASSERT_TRUE(click && click->handled.has_value());
    const double expected[] = {23.85, 23.9, 23.95, 24.0, 24.0};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("event " + std::to_string(i + 1));
        ASSERT_NO_FATAL_FAILURE(DeliverEvent(kOneSecondEvent));
        std::vector<host::SetObjectDataFields> writes = Writes();
        ASSERT_EQ(writes.size(), i + 1);
        const host::SetObjectDataFields& w = writes.back();
        EXPECT_EQ(w.definitionId, kVoltageDefinition);
        EXPECT_EQ(w.objectId, 0u);
        EXPECT_EQ(w.flags, 0u);
        EXPECT_EQ(w.elementCount, 1u);
        EXPECT_EQ(w.elementSize, 8u);
        EXPECT_NEAR(WrittenVolts(w), expected[i], 1e-9);
        EXPECT_NEAR(battery_->Voltage(), expected[i], 1e-9);
    }

    rec = server_->Snapshot();
    for (size_t i = 1; i < rec.requests.size(); ++i) EXPECT_EQ(rec.requests[i].via, LinkTransport::InProcess);
    EXPECT_EQ(rec.connections[0].bytesReceived, 296u);  // the pipe carried the OpenRequest only

    StopModule();
    host::InProcessRecording after = link_->Snapshot();
    EXPECT_EQ(after.removeCalls, 1u);
    EXPECT_EQ(after.dispatchRoutine, 0u);
    host::LinkLedger ledger = link_->Audit();
    EXPECT_EQ(ledger.lent, 2u + std::size(expected));
    EXPECT_EQ(ledger.sent, ledger.lent);
    EXPECT_EQ(ledger.delivered, std::size(expected));
}

struct StepCase {
    const char* name;
    double switchValue;
    double volts;
    uint32_t eventId;
    bool writes;
    double written;
};

TEST_F(ModuleEndToEndTest, ChargingStepBySwitchVoltageAndEvent) {
    const StepCase cases[] = {
        {"switch off", 0.0, 12.0, kOneSecondEvent, false, 0.0},
        {"just below the ceiling", 1.0, 23.98, kOneSecondEvent, true, 24.0},
        {"at the ceiling", 1.0, 24.0, kOneSecondEvent, true, 24.0},
        {"above the ceiling", 1.0, 28.0, kOneSecondEvent, true, 24.0},
        {"negative", 1.0, -3.0, kOneSecondEvent, true, -2.95},
        // Only the ceiling bounds the step: a NaN is not above it and goes out as it is.
        {"not a number", 1.0, std::nan(""), kOneSecondEvent, true, std::nan("")},
        {"other event", 1.0, 12.0, 66, false, 0.0},
    };
    ASSERT_NO_FATAL_FAILURE(SetUpHost());
    ASSERT_NO_FATAL_FAILURE(StartAndLink());
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetSwitch(c.switchValue));
        battery_->SetVoltage(c.volts);
        const size_t before = Writes().size();
        ASSERT_NO_FATAL_FAILURE(DeliverEvent(c.eventId));
        std::vector<host::SetObjectDataFields> writes = Writes();
        ASSERT_EQ(writes.size(), before + (c.writes ? 1 : 0));
        if (c.writes && std::isnan(c.written)) {
            EXPECT_TRUE(std::isnan(WrittenVolts(writes.back()))) << WrittenVolts(writes.back());
        } else if (c.writes) {
            EXPECT_NEAR(WrittenVolts(writes.back()), c.written, 1e-9);
        } else {
            EXPECT_EQ(battery_->Voltage(), c.volts);
        }
    }
}

TEST_F(ModuleEndToEndTest, SwitchSetElsewhereChargesOnlyAfterTheChargerGaugeIsUpdated) {
    ASSERT_NO_FATAL_FAILURE(SetUpHost());
    ASSERT_NO_FATAL_FAILURE(StartAndLink());
    battery_->SetVoltage(12.0);

    ASSERT_NO_FATAL_FAILURE(SetSwitch(1.0, /*updateGauge=*/false));
    ASSERT_NO_FATAL_FAILURE(DeliverEvent(kOneSecondEvent));
    EXPECT_TRUE(Writes().empty());

    panel_->UpdateGauge("charger");
    ASSERT_NO_FATAL_FAILURE(DeliverEvent(kOneSecondEvent));
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_NEAR(WrittenVolts(Writes().back()), 12.05, 1e-9);
}

TEST_F(ModuleEndToEndTest, ReplyOnAFailedChannelLeadsToNoRequestAfterTheOpen) {
    ASSERT_NO_FATAL_FAILURE(SetUpHost());
    // No reply of the host's own: the module's start dispatches what has
    // arrived by then, and the reply must not be among it, or the handler
    // would run on a channel that has not failed yet.
    host::ConnectionScript noReply;
    noReply.trigger = host::ScriptTrigger::OpenRequest;
    server_->ScriptNextConnection(noReply);
    StartModule();
    ASSERT_NO_FATAL_FAILURE(SetSwitch(1.0));
    ASSERT_TRUE(server_->WaitFor([](const host::Recording& rec) { return rec.requests.size() == 1; },
                                 kWait));
    const host::Recording opened = server_->Snapshot();
    const auto* open = opened.requests[0].parsed.As<host::OpenRequestFields>();
    ASSERT_NE(open, nullptr);

    // Now the reply the host would have sent, and right behind it a length
    // prefix the module refuses: its channel fails with the reply queued.
    // The client records the failure before it closes its end, so once the
    // host sees the close every later request of the module is refused.
    host::ConnectionScript replyThenFail;
    replyThenFail.trigger = host::ScriptTrigger::Accepted;  // at once
    replyThenFail.steps = {
        host::ScriptStep::Write(host::BuildOpenReply(opened.connections[0].linkId,
                                                     opened.requests[0].parsed.header.sequence,
                                                     open->applicationName)),
        host::ScriptStep::BadLength(1u << 20)};
    ASSERT_TRUE(server_->ScriptConnection(0, replyThenFail));
    ASSERT_TRUE(server_->WaitFor(
        [](const host::Recording& rec) {
            return rec.connections[0].state == ConnectionState::ClosedByPeer;
        },
        kWait));

    // The reply is dispatched now (the handshake shows it; the handler has
    // returned when Pump has); the subscription fails and nothing follows,
    // however many ticks come. Requests on the link are taken synchronously
    // and the pipe is closed, so the recording below is all there will be.
    //
    // Named for what it shows, not for the module's gate of the definition on
    // the subscription's result, which it cannot tell apart: a failed channel
    // is the only way the client fails a "1sec" subscription (a lent buffer
    // refused sends it through the channel instead), and from then on it
    // refuses every request.
    ASSERT_TRUE(PumpUntil([&] {
        for (const host::ControlRecord& c : link_->Snapshot().controls)
            if (c.command == 1) return true;
        return false;
    }));
    for (int i = 0; i < 3; ++i) {
        server_->Tick();
        simulator_->Pump();
    }
    host::Recording rec = server_->Snapshot();
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_NE(rec.requests[0].parsed.As<host::OpenRequestFields>(), nullptr);
    EXPECT_TRUE(rec.connections[0].subscriptions.empty());
    EXPECT_TRUE(rec.connections[0].definitions.empty());
    EXPECT_TRUE(rec.connections[0].objectData.empty());
    EXPECT_EQ(rec.connections[0].eventsSent, 0u);
    EXPECT_EQ(link_->Audit().lent, 0u);
}

TEST_F(ModuleEndToEndTest, NoHostListeningLeavesTheModuleIdleAndItsStopHarmless) {
    ASSERT_NO_FATAL_FAILURE(SetUpHost(/*listening=*/false));
    StartModule();  // four failed attempts
    ASSERT_NO_FATAL_FAILURE(SetSwitch(1.0));
    const std::optional<host::GaugeClick> click = simulator_->ClickActiveArea("charger");
    ASSERT_TRUE(click && click->handled.has_value());
    server_->Tick();
    simulator_->Pump();

    EXPECT_TRUE(link_->Snapshot().controls.empty());  // no client, no window search
    EXPECT_EQ(link_->Snapshot().dispatchRoutine, 0u);
    EXPECT_TRUE(server_->Snapshot().connections.empty());
    StopModule();  // returns, and calls nothing of the host's
    EXPECT_EQ(link_->Snapshot().removeCalls, 0u);
    host::LinkLedger ledger = link_->Audit();
    EXPECT_EQ(ledger.lent + ledger.delivered, 0u);
}

}  // namespace
