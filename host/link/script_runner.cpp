// The script runner; see script_runner.h.
#include "script_runner.h"

namespace host {

void ScriptRunner::Set(ConnectionScript script) {
    script_ = std::move(script);
    started_ = done_ = false;
    cursor_ = 0;
}

void ScriptRunner::Trigger(ScriptActions& actions) {
    if (!script_ || started_) return;
    started_ = true;
    cursor_ = 0;
    Advance(actions);
}

void ScriptRunner::Advance(ScriptActions& actions) {
    if (!started_ || done_) return;
    const std::vector<ScriptStep>& steps = script_->steps;
    while (!actions.Closed() && cursor_ < steps.size()) {
        if (actions.Busy()) return;
        const ScriptStep& step = steps[cursor_++];
        switch (step.kind) {
        case ScriptStep::Kind::Write:
            actions.Write(step.bytes);
            break;
        case ScriptStep::Kind::Pause:
            actions.Pause(step.pause);
            return;
        case ScriptStep::Kind::Close:
            actions.Close(false);
            return;
        case ScriptStep::Kind::Reset:
            actions.Close(true);
            return;
        case ScriptStep::Kind::Stall:
            actions.Stall();
            break;
        case ScriptStep::Kind::StopReading:
        case ScriptStep::Kind::ResumeReading:
            actions.SetReadingStopped(step.kind == ScriptStep::Kind::StopReading);
            break;
        }
    }
    if (actions.Closed() || cursor_ < steps.size()) return;
    done_ = true;
    actions.Finished();
}

}  // namespace host
