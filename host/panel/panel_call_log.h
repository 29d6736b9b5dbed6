// The record of every panel-service call a module makes: which operation,
// with which arguments, and what the host answered. Any thread may record
// (the module refreshes variables from its dispatch thread); tests read and
// clear it from their own.
#pragma once

#include "win_handles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class PanelOp {
    TreeRoutine1,
    TreeRoutine2,
    TreeRoutine3,
    TreeRoutine4,
    TreeRoutine5,
    TreeRoutine6,
    TreeRoutine7,
    RefreshVariable,
    AddNamedVariable,
    FindNamedVariable,
    ReadNamedVariable,
    WriteNamedVariable,
    Unexpected,  // a slot of the table that the host does not serve
};

const char* PanelOpName(PanelOp op) noexcept;

// Which fields mean something depends on the operation:
//   tree routines: address = root element, args = further arguments (routine 2
//     one 64-bit, routine 5 one int32 widened, the others three), result;
//   RefreshVariable: address = the PanelVariable, id = its variable_id,
//     value = the value stored into it;
//   Add/FindNamedVariable: name, id = the id returned;
//   ReadNamedVariable: id, value = the value returned;
//   WriteNamedVariable: id, value = the value written;
//   Unexpected: offset only (the first three register arguments in args).
struct PanelCall {
    PanelOp op = PanelOp::Unexpected;
    std::size_t offset = 0;  // byte offset of the slot in the table
    const void* address = nullptr;
    std::array<uint64_t, 3> args{};
    uint64_t result = 0;
    std::string name;
    int32_t id = 0;
    double value = 0.0;
};

class PanelCallLog {
public:
    void Record(PanelCall call) {
        auto guard = lock_.lock();
        calls_.push_back(std::move(call));
    }
    std::vector<PanelCall> Calls() const {
        auto guard = lock_.lock();
        return calls_;
    }
    std::vector<PanelCall> Calls(PanelOp op) const {
        auto guard = lock_.lock();
        std::vector<PanelCall> out;
        for (const PanelCall& c : calls_)
            if (c.op == op) out.push_back(c);
        return out;
    }
    std::size_t Count(PanelOp op) const {
        auto guard = lock_.lock();
        std::size_t n = 0;
        for (const PanelCall& c : calls_) n += c.op == op ? 1 : 0;
        return n;
    }
    // Gives the memory back too: a host that clears the log as it goes
    // (many loads of a module in one process) holds none of it between clears.
    void Clear() {
        auto guard = lock_.lock();
        std::vector<PanelCall>().swap(calls_);
    }

private:
    mutable simlink::CriticalSection lock_;
    std::vector<PanelCall> calls_;  // guarded by lock_
};

}  // namespace host
