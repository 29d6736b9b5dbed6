// A connection's script and how far it got: the steps run in order, each only
// when the connection has no write in flight or queued and no pause running,
// so that a Pause between two writes keeps them apart on the wire.
//
// The runner only decides; what a step does to the connection goes through
// ScriptActions, which the server implements. I/O loop thread only.
#pragma once

#include "connection_script.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace host {

class ScriptActions {
public:
    virtual bool Closed() const = 0;
    virtual bool Busy() const = 0;  // a write in flight or queued, or a pause running
    virtual void Write(std::vector<uint8_t> bytes) = 0;
    virtual void Pause(std::chrono::milliseconds pause) = 0;
    virtual void Close(bool reset) = 0;
    virtual void Stall() = 0;
    virtual void SetReadingStopped(bool stopped) = 0;
    virtual void Finished() = 0;  // the last step ran

protected:
    ~ScriptActions() = default;
};

class ScriptRunner {
public:
    // Sets or replaces the script; it waits for its trigger again.
    void Set(ConnectionScript script);
    const ConnectionScript* script() const { return script_ ? &*script_ : nullptr; }
    bool started() const { return started_; }
    // A script that waits for `trigger`.
    bool Awaits(ScriptTrigger trigger) const {
        return script_ && !started_ && script_->trigger == trigger;
    }

    // Starts the script, once.
    void Trigger(ScriptActions& actions);
    // Runs the steps that may run now.
    void Advance(ScriptActions& actions);

private:
    std::optional<ConnectionScript> script_;
    bool started_ = false;
    bool done_ = false;
    size_t cursor_ = 0;
};

}  // namespace host
