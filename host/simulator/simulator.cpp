// The stand-in simulator's wiring and its main loop.
#include "simulator.h"

#include "panel_layout.h"

#include <windows.h>

namespace host {

// Wires one battery, a link server, an in-process window and a panel system together and drives
// them from one thread. The server and the panel work on the same battery object. Start comes
// before whatever needs the server. Waiting is done by turning Pump and testing a condition
// between turns, while gauge texts and clicks go straight to the panel system.
bool SubscribedToAnEvent(const ConnectionInfo& connection) { return !connection.subscriptions.empty(); }

std::optional<std::string> FirstText(const GaugeUpdate& update) {
    // Elements whose callback was not called are passed over, so an uncalled text element does not
    // hide a later one.
    for (const ElementUpdate& e : update.elements)
        if (e.called && e.kind == layout::kText) return e.text;
    return std::nullopt;
}

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), battery_(options_.startVolts), panel_(battery_) {
    // Replaces any battery the caller put in the options. It has to happen before Start builds the
    // server from them, and battery_ is declared ahead of server_ so that it outlives this
    // pointer.
    options_.server.battery = &battery_;
}

Simulator::~Simulator() {
    // The module's stop routine runs while the window and the server still exist. The window was
    // built on a reference to the server, so it goes before the server stops.
    StopModule();
    panel_.Unload();
    mainWindow_.reset();
    if (server_) server_->Stop();
}

bool Simulator::Start(std::string* error) {
    if (!options_.link) return true;
    server_ = std::make_unique<LinkServer>(options_.server);
    if (!server_->Start()) {
        *error = "the link server did not start: " + server_->LastError();
        return false;
    }
    return !options_.mainWindow || OpenMainWindow(*options_.mainWindow, error);
}

bool Simulator::OpenMainWindow(const InProcessOptions& options, std::string* error) {
    if (!server_ || mainWindow_) {
        *error = server_ ? "the simulator's main window is open already" : "no link server for a main window";
        return false;
    }
    mainWindow_ = std::make_unique<InProcessHost>(*server_, options);
    if (!mainWindow_->ok()) {
        // Clearing the pointer lets a later call try again, since the check above refuses while a
        // window is held.
        mainWindow_.reset();
        *error = "the simulator's main window could not be created";
        return false;
    }
    return true;
}

bool Simulator::LoadModule(const std::wstring& path, std::string* error) { return panel_.Load(path, error); }

void Simulator::StartModule() {
    panel_.ModuleStart();
    started_ = true;
}

void Simulator::StopModule() {
    if (!started_) return;
    // Cleared before the call, so the destructor does nothing more after an explicit stop.
    started_ = false;
    panel_.ModuleStop();
}

void Simulator::Pump() {
    if (mainWindow_) mainWindow_->Pump();
}

bool Simulator::PumpUntil(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Pumping and testing come before the deadline check, so even a zero timeout gives one
        // turn and one test.
        Pump();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        // Wakes at once for a message sent to this thread's window.
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
    }
}

bool Simulator::WaitUntilLinked(Clock::duration timeout, const std::function<bool(const ConnectionInfo&)>& ready) {
    if (!server_) return false;
    // The server learns of a pipe client on its own thread, after the
    // module's open has returned: the connection is waited for as well.
    return PumpUntil(
        [&] {
            bool linked = false;
            server_->WaitFor(
                [&](const Recording& r) {
                    // The predicate returns true at once and the timeout is zero, so this looks at
                    // the recording without holding up the pump. The answer leaves through
                    // `linked`: no connections gives false, and one open connection that is not
                    // ready is enough to make it false.
                    linked = !r.connections.empty();
                    for (const ConnectionInfo& c : r.connections)
                        if (c.state == ConnectionState::Open && !ready(c)) linked = false;
                    return true;
                },
                std::chrono::milliseconds(0));
            return linked;
        },
        timeout);
}

std::optional<GaugeClick> Simulator::ClickActiveArea(std::string_view gauge) {
    const std::optional<PanelPoint> at = PanelHost::ActiveAreaCentre(panel_.Gauge(gauge));
    if (!at) return std::nullopt;
    return GaugeClick{*at, panel_.Click(gauge, at->x, at->y)};
}

std::vector<GaugeUpdate> Simulator::UpdateAll() {
    std::vector<GaugeUpdate> updates;
    for (const std::string& name : panel_.GaugeNames()) updates.push_back(panel_.UpdateGauge(name));
    return updates;
}

std::optional<std::string> Simulator::ShownText(std::string_view gauge) { return FirstText(panel_.UpdateGauge(gauge)); }

bool Simulator::HasTextElement(std::string_view gauge) const {
    // Reads the kind from the element records without updating the gauge, unlike ShownText.
    for (const void* e : PanelHost::Elements(panel_.Gauge(gauge)))
        if (layout::ReadAt<int32_t>(e, layout::kElementKind) == layout::kText) return true;
    return false;
}

}  // namespace host
