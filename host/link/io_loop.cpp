// The completion port, its commands and timers; see io_loop.h.
#include "io_loop.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace host {

namespace {

// How long Stop waits for cancelled operations to come back.
constexpr auto kStopDrain = std::chrono::seconds(3);
// While stopping, how often the loop looks whether everything came back.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// The completion key of a command; I/O handles are associated with key 0.
constexpr ULONG_PTR kCommandKey = 1;

// A command: its OVERLAPPED block is only the record's address in the port.
struct Command {
    OVERLAPPED ov{};
    std::function<void()> run;
};

Command* CommandFrom(OVERLAPPED* ov) { return reinterpret_cast<Command*>(ov); }

}  // namespace

bool IoLoop::Open(DWORD& error) {
    stopping_ = false;
    port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    error = port_.valid() ? 0 : ::GetLastError();
    return port_.valid();
}

bool IoLoop::Associate(HANDLE handle) const {
    return ::CreateIoCompletionPort(handle, port_.get(), 0, 0) != nullptr;
}

bool IoLoop::PostCompletion(IoOp& op) const {
    return ::PostQueuedCompletionStatus(port_.get(), 0, 0, &op.ov) != FALSE;
}

void IoLoop::Start(std::function<bool()> idle) {
    idle_ = std::move(idle);
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
}

void IoLoop::Stop(std::function<void()> beginStop) {
    if (!running_) return;
    Post([this, beginStop = std::move(beginStop)] {
        stopping_ = true;
        beginStop();
    });
    if (thread_.joinable()) thread_.join();
    running_ = false;
    port_.reset();
    timers_.clear();
    idle_ = nullptr;
}

void IoLoop::Post(std::function<void()> fn) {
    auto command = std::make_unique<Command>();
    command->run = std::move(fn);
    if (::PostQueuedCompletionStatus(port_.get(), 0, kCommandKey, &command->ov)) command.release();
}

void IoLoop::RunSync(const std::function<void()>& fn) {
    if (!running_.load() || OnLoopThread()) {
        fn();
        return;
    }
    // A local flag and condition, not std::promise: the latter needs
    // std::call_once, which clang cannot link against MinGW's libstdc++.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    Post([&] {
        fn();
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
}

IoLoop::TimerId IoLoop::SetTimer(Clock::time_point due, std::function<void()> fn) {
    TimerId id = nextTimer_++;
    timers_.emplace(id, Timer{due, std::move(fn)});
    return id;
}

void IoLoop::CancelTimer(TimerId id) { timers_.erase(id); }

void IoLoop::RunTimers() {
    Clock::time_point now = Clock::now();
    std::vector<TimerId> due;
    for (const auto& [id, timer] : timers_) {
        if (now >= timer.due) due.push_back(id);
    }
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // cancelled by one that ran before it
        std::function<void()> fn = std::move(it->second.fn);
        timers_.erase(it);
        fn();
    }
}

DWORD IoLoop::NextTimeout() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, timer] : timers_) {
        if (!next || timer.due < *next) next = timer.due;
    }
    if (stopping_) {
        Clock::time_point poll = Clock::now() + kStopPoll;
        if (!next || poll < *next) next = poll;
    }
    if (!next) return INFINITE;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return wait <= 0 ? 0 : static_cast<DWORD>(wait);
}

bool IoLoop::DrainOne(DWORD timeout, bool dispatchIo) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &ov, timeout);
    if (!ov) return false;
    if (key == kCommandKey) {
        std::unique_ptr<Command> command(CommandFrom(ov));
        command->run();
    } else if (dispatchIo) {
        IoOp* op = IoOp::From(ov);
        op->target->OnIoComplete(*op, ok != FALSE, bytes);
    }
    return true;
}

void IoLoop::Loop() {
    threadId_ = ::GetCurrentThreadId();
    std::optional<Clock::time_point> drainUntil;
    for (;;) {
        DrainOne(NextTimeout(), true);
        RunTimers();
        if (stopping_) {
            if (!drainUntil) drainUntil = Clock::now() + kStopDrain;
            if (idle_() || Clock::now() >= *drainUntil) break;
        }
    }
    // Commands posted while stopping still run, so that no caller waits
    // forever; I/O that comes back this late is dropped with its owners.
    while (DrainOne(0, false)) {
    }
    threadId_ = 0;
}

}  // namespace host
