// Completions that a test holds back: while installed, every channel bound
// to the thread-pool completions is bound to a routine of the test's, which,
// when asked to, waits until let go before the client's own routine runs. So
// a read in flight at a close can be made to complete after ClientClose has
// returned, or the last reference of a closed client to go on a completion
// thread.
#pragma once

#include "channel.h"
#include "os_calls.h"
#include "wait_until.h"

#include <atomic>

namespace test_support {

class HeldCompletions {
public:
    // Binds every channel connected from now on through the holding routine.
    HeldCompletions() {
        letGo_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        current_ = this;
        simlink::osCalls.bindIoCompletionCallback = &Bind;
    }
    ~HeldCompletions() {
        LetGo();
        simlink::osCalls.bindIoCompletionCallback = simlink::DefaultOsCalls().bindIoCompletionCallback;
        current_ = nullptr;
        ::CloseHandle(letGo_);
    }
    HeldCompletions(const HeldCompletions&) = delete;
    HeldCompletions& operator=(const HeldCompletions&) = delete;

    // From now on completions wait until LetGo.
    void Hold() {
        ::ResetEvent(letGo_);
        finishedAtHold_ = finished_.load();
        holding_ = true;
    }
    void LetGo() {
        holding_ = false;
        ::SetEvent(letGo_);
    }
    // Waits until a completion held since Hold has run the client's routine.
    bool WaitForHeldOne() {
        return WaitUntil([this] { return finished_.load() > finishedAtHold_; });
    }
    // Waits until a completion is being held, before the client's routine.
    bool WaitForArrival() {
        return WaitUntil([this] { return waiting_.load() > 0; });
    }

private:
    static void CALLBACK Completion(DWORD status, DWORD bytes, OVERLAPPED* overlapped) {
        HeldCompletions* self = current_;
        const bool hold = self != nullptr && self->holding_.load();
        if (hold) {
            ++self->waiting_;
            ::WaitForSingleObject(self->letGo_, 30000);
            --self->waiting_;
        }
        simlink::Channel::OnIoComplete(status, bytes, overlapped);
        if (hold) ++self->finished_;
    }
    static BOOL WINAPI Bind(HANDLE handle, LPOVERLAPPED_COMPLETION_ROUTINE, ULONG flags) {
        return ::BindIoCompletionCallback(handle, &Completion, flags);
    }

    static inline HeldCompletions* current_ = nullptr;
    HANDLE letGo_ = nullptr;
    std::atomic<bool> holding_{false};
    std::atomic<int> finished_{0};
    std::atomic<int> waiting_{0};  // completions held at this moment
    int finishedAtHold_ = 0;
};

}  // namespace test_support
