// The link server's I/O loop: one completion port and the one thread that
// reads it. Every overlapped operation is an IoOp whose target handles its
// completion; other threads reach the loop with commands (Post, RunSync),
// each a small record that travels through the port under its own key; timers
// run on the loop thread between completions.
//
// Threads: the port handle and the running flag are fixed between Start and
// Join; Post and RunSync may be called from any thread. The timers, the
// stopping flag and every IoTarget run on the loop thread only (or on the
// caller's before Start and after Join).
#pragma once

#include "win_handles.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

namespace host {

using Clock = std::chrono::steady_clock;

class IoTarget;

// One overlapped operation; the OVERLAPPED block is the first member, so the
// address the port hands back is the op's (IoOp::From is the one cast).
struct IoOp {
    OVERLAPPED ov{};
    IoTarget* target = nullptr;

    static IoOp* From(OVERLAPPED* ov) { return reinterpret_cast<IoOp*>(ov); }
    // The OVERLAPPED block holds the NTSTATUS on Windows and under Wine alike.
    uint32_t Status() const { return static_cast<uint32_t>(ov.Internal); }
};

class IoTarget {
public:
    virtual void OnIoComplete(IoOp& op, bool ok, DWORD bytes) = 0;

protected:
    ~IoTarget() = default;
};

class IoLoop {
public:
    using TimerId = uint64_t;

    IoLoop() = default;
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Creates the port; false (with the system error in `error`) on failure.
    bool Open(DWORD& error);
    HANDLE port() const { return port_.get(); }
    bool Associate(HANDLE handle) const;
    // Queues a completion of `op` that no system call will deliver.
    bool PostCompletion(IoOp& op) const;

    // Runs the loop on a thread of its own until Stop. `idle` tells, once
    // stopping, whether nothing is in flight any more.
    void Start(std::function<bool()> idle);
    // Runs `beginStop` on the loop thread with Stopping() set, waits for the
    // loop to end (idle, or a drain bound passed), then closes the port.
    void Stop(std::function<void()> beginStop);

    bool Running() const { return running_.load(); }
    bool Stopping() const { return stopping_; }
    bool OnLoopThread() const { return ::GetCurrentThreadId() == threadId_.load(); }

    // Runs `fn` on the loop thread; dropped if the port is gone.
    void Post(std::function<void()> fn);
    // Runs `fn` on the loop thread and waits for it; directly when already
    // there or when the loop is not running.
    void RunSync(const std::function<void()>& fn);

    // Loop thread only. A timer runs once, at or after `due`.
    TimerId SetTimer(Clock::time_point due, std::function<void()> fn);
    void CancelTimer(TimerId id);

private:
    void Loop();
    // Takes one entry off the port within `timeout`: a command runs; an I/O
    // completion goes to its target when `dispatchIo`. False when none came.
    bool DrainOne(DWORD timeout, bool dispatchIo);
    void RunTimers();
    DWORD NextTimeout() const;

    simlink::UniqueHandle port_;
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> running_{false};
    std::function<bool()> idle_;

    // Loop thread only.
    bool stopping_ = false;
    struct Timer {
        Clock::time_point due;
        std::function<void()> fn;
    };
    std::map<TimerId, Timer> timers_;  // by id: in order of setting
    TimerId nextTimer_ = 1;
};

}  // namespace host
