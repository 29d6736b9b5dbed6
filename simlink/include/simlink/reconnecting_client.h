// A connection that comes back: an opt-in owner of the public operations in
// simlink.h for programs and modules that must outlive the simulator going
// away. It opens, runs the owner's set-up routine (its subscriptions and
// definitions) after every successful open, hands every message of every
// connection to the owner's callback in order, and when dispatch reports a
// failure it closes, waits (firstWaitMs, doubled after each failed attempt,
// never above longestWaitMs), opens again and runs the set-up again.
// Attempts, waits and the changes of state (connected, lost, connected
// again) reach the owner as reports of their own, never as messages.
//
// It is pumped, as a client is: it has no thread of its own, and the owner
// calls Dispatch whenever the notification it gave (window message, event)
// arrives. Everything it does with the client (open, dispatch, close) and
// every callback it makes run inside Open, Dispatch and Close, on the thread
// that calls them, so the client's rules hold as the owner already keeps
// them: its opens and closes are made when the owner makes its calls, never
// at a moment of their own that could overlap another client's open or
// close, and the owner's callbacks and requests share one thread with no
// lock of the owner's. The only other thread is a timer of the system's
// thread pool, which ends a wait by sending the owner's notification; Close
// ends a wait at once (the timer is cancelled, not slept through).
//
// Threads:
// - Open, Dispatch, Close and Client are made by one thread at a time,
//   normally the owner's one pumping thread; the process's opens and closes
//   of other clients do not overlap Open, Dispatch or Close (any of them may
//   open or close the connection).
// - The callbacks (set-up, messages, reports) run on the calling thread,
//   inside Open or Dispatch. They may make requests on the handle they are
//   given or that Client returns; they must not call Open, Dispatch or Close
//   of their own connection (those calls are refused with E_FAIL).
// - Client's handle is valid until the next Dispatch or Close, which may
//   close it: requests on it are made on the pumping thread, or by a thread
//   that the owner keeps apart from Dispatch and Close.
//
// Blocking: an attempt blocks as ClientOpen does (at least 1.4 s with the
// default settings when nothing listens); after a failure, Dispatch blocks
// as ClientClose does (at least 350 ms). Close during a wait returns at
// once; with a connection it blocks as ClientClose does.
//
// Made for owners outside the simulator's process: inside it the
// simulator's own dispatch-all would also dispatch the connection's client.
#pragma once

#include <simlink/simlink.h>

#include <windows.h>  // HRESULT, HWND, HANDLE

#include <cstdint>

namespace simlink {

enum class LinkEvent : uint32_t {
    AttemptFailed = 1,  // an open, or the set-up after it, failed; nothing stays open
    Waiting = 2,        // the next attempt comes after waitMs
    Connected = 3,      // the first connection is open and set up
    Lost = 4,           // the connection failed, after its last message was handed over
    Reconnected = 5,    // a later connection is open and set up
};

struct LinkReport {
    LinkEvent event;
    // AttemptFailed: the attempt that failed; Waiting: the one that comes
    // after the wait; Connected, Reconnected: the one that made it; Lost: 0.
    // Counted from 1 since Open or since the last connection was made or lost.
    uint32_t attempt;
    uint32_t waitMs;      // Waiting: the wait's length
    HRESULT result;       // AttemptFailed: ClientOpen's or the set-up's result; Lost: dispatch's
    uint32_t connection;  // Connected, Reconnected, Lost: the connection's number, 1 upwards
};

// The owner's set-up of a new connection: its subscriptions and definitions
// on `client`. A result that is a failure (FAILED) makes the attempt fail:
// the connection is closed and tried again after the wait.
using SetUpRoutine = HRESULT (*)(SimLinkClient* client, void* context);
using LinkReportCallback = void (*)(const LinkReport& report, void* context);

struct ReconnectOptions {
    const char* applicationName = nullptr;  // as ClientOpen takes it; copied
    // Notification targets, as ClientOpen takes them: given to every
    // connection, and sent when a wait is over. Never used after Close.
    HWND window = nullptr;
    uint32_t messageId = 0;
    HANDLE event = nullptr;
    uint32_t configurationIndex = kNoConfiguration;
    SetUpRoutine setUp = nullptr;           // may be null
    DispatchCallback onMessage = nullptr;   // required
    LinkReportCallback onReport = nullptr;  // may be null
    void* context = nullptr;                // given to all three
    uint32_t firstWaitMs = 500;
    uint32_t longestWaitMs = 8000;
};

class ReconnectingClient {
public:
    ReconnectingClient() = default;
    ~ReconnectingClient();  // Close
    ReconnectingClient(const ReconnectingClient&) = delete;
    ReconnectingClient& operator=(const ReconnectingClient&) = delete;

    // Makes the first attempt now. S_OK: connected and set up; S_FALSE: the
    // attempt failed and the next one is due after the first wait (the
    // connection is open all the same, and Dispatch goes on trying).
    // E_INVALIDARG: a null applicationName or onMessage, a firstWaitMs of 0
    // or a longestWaitMs below it, or ClientOpen's E_INVALIDARG at the first
    // attempt (a configuration section that no SimLink.cfg holds);
    // kTextTooLong: an applicationName of 256 characters or more; E_FAIL:
    // already open, or called from its own callback. Nothing is left open
    // after a failure.
    HRESULT Open(const ReconnectOptions& options);

    // Connected: dispatches the client (ClientDispatch's rules), and on a
    // failure reports Lost, closes it and waits. Waiting: once the wait is
    // over, makes the next attempt. S_OK: connected afterwards; S_FALSE: not
    // (waiting); E_FAIL: not open, or called from its own callback.
    HRESULT Dispatch();

    // Ends a wait at once and closes the connection; afterwards nothing of
    // the owner's is touched (no notification, no callback). S_OK, also when
    // not open; E_FAIL from its own callback (nothing is done).
    HRESULT Close();

    // The current connection's client, or null while waiting or closed.
    SimLinkClient* Client() const noexcept { return client_; }

private:
    enum class Phase : uint32_t { Closed, Connected, Waiting };

    // The one-shot timer of the default timer queue that ends a wait, owned:
    // its close deletes it and waits for a routine that has begun, so none
    // runs once the close has returned; it closes with its owner.
    class WakeTimer {
    public:
        WakeTimer() noexcept = default;
        ~WakeTimer() { Close(); }
        WakeTimer(const WakeTimer&) = delete;
        WakeTimer& operator=(const WakeTimer&) = delete;

        // Closes any timer held, then sets one that calls `routine` with
        // `context` once, after `waitMs`. False, holding none, when the
        // system sets none.
        bool Set(WAITORTIMERCALLBACK routine, void* context, uint32_t waitMs) noexcept;
        void Close() noexcept;
        bool held() const noexcept { return timer_ != nullptr; }

    private:
        HANDLE timer_ = nullptr;
    };

    HRESULT Attempt(bool first);
    void Lose(HRESULT failure);
    void WaitBeforeNextAttempt();
    void CancelWake() noexcept;
    void Notify() const noexcept;
    void Report(LinkEvent event, HRESULT result, uint32_t waitMs) const;
    static void CALLBACK WakeOwner(void* self, BOOLEAN fired);

    ReconnectOptions options_{};
    char applicationName_[256] = {};
    Phase phase_ = Phase::Closed;
    bool running_ = false;      // inside Open or Dispatch: its callbacks may run
    SimLinkClient* client_ = nullptr;  // Connected only
    uint32_t attempt_ = 0;      // attempts since Open or the last connection made or lost
    uint32_t failures_ = 0;     // failures in a row (the loss counts): the next wait's length
    uint32_t connections_ = 0;  // made since Open
    ULONGLONG dueAt_ = 0;       // Waiting: GetTickCount64 when the next attempt is due
    WakeTimer wakeTimer_;       // the timer that ends the wait, if one is set
};

}  // namespace simlink
