// ReconnectingClient: the public operations run as a small state machine
// (closed, connected, waiting) on the owner's thread. The wake timer is the
// only thing that runs elsewhere: a one-shot timer of the default timer
// queue whose routine sends the owner's notification and reads nothing but
// the fixed notification targets. It is deleted with a wait for its routine
// (INVALID_HANDLE_VALUE) before another is set, before an attempt and at
// Close, so no routine is left running once Close has returned.
#include <simlink/reconnecting_client.h>

#include <algorithm>
#include <cstring>

namespace simlink {

namespace {

// Sets a flag for the length of a call whose callbacks may call back in.
class Running {
public:
    explicit Running(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~Running() { flag_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    bool& flag_;
};

}  // namespace

ReconnectingClient::~ReconnectingClient() { Close(); }

HRESULT ReconnectingClient::Open(const ReconnectOptions& options) {
    if (running_ || phase_ != Phase::Closed) return E_FAIL;
    if (options.applicationName == nullptr || options.onMessage == nullptr ||
        options.firstWaitMs == 0 || options.longestWaitMs < options.firstWaitMs)
        return E_INVALIDARG;
    const size_t length = std::strlen(options.applicationName);
    if (length >= sizeof applicationName_) return static_cast<HRESULT>(kTextTooLong);
    std::memcpy(applicationName_, options.applicationName, length + 1);
    options_ = options;
    options_.applicationName = applicationName_;
    attempt_ = 0;
    failures_ = 0;
    connections_ = 0;

    const Running running(running_);
    return Attempt(true);
}

HRESULT ReconnectingClient::Dispatch() {
    if (running_) return E_FAIL;
    const Running running(running_);
    switch (phase_) {
        case Phase::Closed:
            return E_FAIL;
        case Phase::Waiting:
            if (::GetTickCount64() >= dueAt_) return Attempt(false);
            // No timer could be set: the owner polls until the wait is over.
            if (wakeTimer_ == nullptr) Notify();
            return S_FALSE;
        case Phase::Connected:
            break;
    }
    const HRESULT result = ClientDispatch(client_, options_.onMessage, options_.context);
    if (result == S_OK) return S_OK;
    // A failure is reported only once every message queued before it has
    // been handed over: nothing of this connection is left behind.
    Lose(result);
    return S_FALSE;
}

HRESULT ReconnectingClient::Close() {
    if (running_) return E_FAIL;
    CancelWake();
    if (client_ != nullptr) ClientClose(client_);
    client_ = nullptr;
    phase_ = Phase::Closed;
    return S_OK;
}

// One open and set-up. S_OK when connected; else the attempt is reported
// and the next one waited for (S_FALSE). The first attempt of an Open gives
// up on ClientOpen's E_INVALIDARG instead, leaving nothing open: a
// configuration section that no file holds is no failure that waiting mends.
HRESULT ReconnectingClient::Attempt(bool first) {
    CancelWake();
    ++attempt_;
    SimLinkClient* client = nullptr;
    HRESULT result = ClientOpen(&client, options_.applicationName, options_.window,
                                options_.messageId, options_.event, options_.configurationIndex);
    if (first && result == E_INVALIDARG) return result;
    if (result == S_OK && options_.setUp != nullptr) {
        result = options_.setUp(client, options_.context);
        if (FAILED(result)) {
            ClientClose(client);
        } else {
            result = S_OK;
        }
    }
    if (result != S_OK) {
        Report(LinkEvent::AttemptFailed, result, 0);
        ++failures_;
        WaitBeforeNextAttempt();
        return S_FALSE;
    }
    client_ = client;
    phase_ = Phase::Connected;
    ++connections_;
    failures_ = 0;
    Report(connections_ == 1 ? LinkEvent::Connected : LinkEvent::Reconnected, S_OK, 0);
    attempt_ = 0;
    return S_OK;
}

void ReconnectingClient::Lose(HRESULT failure) {
    Report(LinkEvent::Lost, failure, 0);
    ClientClose(client_);
    client_ = nullptr;
    attempt_ = 0;
    failures_ = 1;
    WaitBeforeNextAttempt();
}

void ReconnectingClient::WaitBeforeNextAttempt() {
    // firstWaitMs doubled once per failure after the first, capped; the
    // shift stops well before it could overflow.
    const uint32_t doublings = std::min<uint32_t>(failures_ - 1, 31);
    const uint64_t wait = std::min<uint64_t>(uint64_t{options_.firstWaitMs} << doublings,
                                             options_.longestWaitMs);
    const uint32_t waitMs = static_cast<uint32_t>(wait);
    phase_ = Phase::Waiting;
    dueAt_ = ::GetTickCount64() + waitMs;
    Report(LinkEvent::Waiting, S_OK, waitMs);
    const bool anyTarget = options_.event != nullptr || (options_.window != nullptr && options_.messageId != 0);
    if (!anyTarget) return;
    if (!::CreateTimerQueueTimer(&wakeTimer_, nullptr, &WakeOwner, this, waitMs, 0,
                                 WT_EXECUTEONLYONCE)) {
        wakeTimer_ = nullptr;
        Notify();
    }
}

void ReconnectingClient::CancelWake() noexcept {
    if (wakeTimer_ == nullptr) return;
    ::DeleteTimerQueueTimer(nullptr, wakeTimer_, INVALID_HANDLE_VALUE);
    wakeTimer_ = nullptr;
}

// The owner's notification, as the client sends it: both targets may be set.
void ReconnectingClient::Notify() const noexcept {
    if (options_.window != nullptr && options_.messageId != 0)
        ::PostMessageW(options_.window, options_.messageId, 0, 0);
    if (options_.event != nullptr) ::SetEvent(options_.event);
}

void ReconnectingClient::Report(LinkEvent event, HRESULT result, uint32_t waitMs) const {
    if (options_.onReport == nullptr) return;
    const uint32_t attempt = event == LinkEvent::Waiting ? attempt_ + 1 : attempt_;
    const LinkReport report{event, attempt, waitMs, result, connections_};
    options_.onReport(report, options_.context);
}

// On a thread of the thread pool. Only the fixed targets are read.
void CALLBACK ReconnectingClient::WakeOwner(void* self, BOOLEAN) {
    static_cast<const ReconnectingClient*>(self)->Notify();
}

}  // namespace simlink
