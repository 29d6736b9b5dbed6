// The stand-in simulator as one object: its battery, its SimLink server, the
// main window that carries the in-process link, and its panel system, wired
// as the simulator wires them, with the owner's thread as its main loop.
//
// The main loop is Pump(): window messages, attaches, deliveries and the
// module's dispatch routine, so the module is only entered from the owner's
// thread, one call at a time. Every wait for something the module does goes
// through PumpUntil, which keeps that loop turning.
//
// Link traffic: every request the module makes reaches the server's
// recording (server().Snapshot().requests, in arrival order); every message
// to a module attached in process is delivered inside Pump(). What passed
// between two turns of the loop is read there.
//
// Threads: the owner's thread only (the one that constructed the object):
// the window belongs to it and the panel system's calls into the module are
// made on it. Teardown is in reverse: the module is stopped and unloaded
// before the main window and the server go.
#pragma once

#include "battery.h"
#include "inprocess_host.h"
#include "link_server.h"
#include "panel_host.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct SimulatorOptions {
    double startVolts = 12.0;
    // false: the panel system alone, with no server and no main window, so a
    // module's open finds nothing to connect to.
    bool link = true;
    // The server's settings (its battery is always the simulator's own). No
    // clock of its own by default: the owner's Tick() calls are the events.
    LinkServerOptions server = WithoutClock();
    // Empty: no main window until OpenMainWindow.
    std::optional<InProcessOptions> mainWindow = InProcessOptions{};

    static LinkServerOptions WithoutClock() {
        LinkServerOptions options;
        options.tickInterval = std::chrono::milliseconds(0);
        return options;
    }
};

// A click on a gauge's active area: where it landed and what the handler
// returned (empty when no area with a handler holds the point).
struct GaugeClick {
    PanelPoint at;
    std::optional<int32_t> handled;
};

// A connection counts as ready once it has subscribed to some event.
bool SubscribedToAnEvent(const ConnectionInfo& connection);

class Simulator {
public:
    using Clock = std::chrono::steady_clock;

    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts the server and makes the main window, as the options ask; false
    // with the reason in *error.
    bool Start(std::string* error);
    // A main window made later (with options of its own); false when there
    // is one already, or no server, or it could not be made.
    bool OpenMainWindow(const InProcessOptions& options, std::string* error);
    // Loads the module into the panel system, not started.
    bool LoadModule(const std::wstring& path, std::string* error);

    Battery& battery() noexcept { return battery_; }
    PanelHost& panel() noexcept { return panel_; }
    LinkServer& server() noexcept { return *server_; }  // after Start, with a link
    const LinkServer& server() const noexcept { return *server_; }
    bool HasServer() const noexcept { return server_ != nullptr; }
    InProcessHost* mainWindow() noexcept { return mainWindow_.get(); }  // null without one

    // The module's start routine, and its stop routine once (only after a start).
    void StartModule();
    void StopModule();
    bool ModuleStarted() const noexcept { return started_; }

    // One turn of the main loop; nothing without a main window.
    void Pump();
    // The main loop until `done` holds; false when `timeout` passed first.
    // Between two turns the thread waits for a message to its window (at
    // most 2 ms, as conditions on the server's recording change elsewhere).
    bool PumpUntil(const std::function<bool()>& done, Clock::duration timeout);
    // Pumps until the module has connected and every open connection is
    // `ready`; false when `timeout` passed first.
    bool WaitUntilLinked(Clock::duration timeout,
                         const std::function<bool(const ConnectionInfo&)>& ready = SubscribedToAnEvent);

    // A click at the centre of the gauge's first active mouse area, found
    // from the gauge's own records; empty when it has none.
    std::optional<GaugeClick> ClickActiveArea(std::string_view gauge);
    // Every gauge of the module updated, in the module's order.
    std::vector<GaugeUpdate> UpdateAll();
    // The text the first text element with a callback gave when the gauge
    // was updated now; empty when it has none.
    std::optional<std::string> ShownText(std::string_view gauge);
    // Whether the gauge's element tree has a text element.
    bool HasTextElement(std::string_view gauge) const;

private:
    SimulatorOptions options_;
    // Declared in teardown order, last first: the panel system (and with it
    // the module) goes before the main window and the server it talks to.
    Battery battery_;
    std::unique_ptr<LinkServer> server_;
    std::unique_ptr<InProcessHost> mainWindow_;
    PanelHost panel_;
    bool started_ = false;
};

// The text of the first text element with a callback in an update; empty
// when it has none.
std::optional<std::string> FirstText(const GaugeUpdate& update);

}  // namespace host
