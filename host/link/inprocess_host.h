// The stand-in host's side of the in-process link: its main window (class
// HOSTSIMMAIN) that takes the module's control records, the four routines it
// attaches (lend a request buffer, take it back, take a request, take back
// delivered data), the delivery of messages by the module's deliver routine
// and the dispatch-all calls of the module's dispatch routine.
//
// Threads: the window belongs to the thread that constructs the object, and
// that thread must call Pump() from its main loop. Deliveries and dispatch
// calls happen only inside Pump(), never on the server's I/O thread, so the
// owner decides when the module is called. Requests taken by sendRequest are
// handled by the LinkServer exactly like requests from the connection's stream.
//
// Every buffer lent and every message delivered is counted by address in a
// LendingLedger; Audit() says whether each ended exactly once.
//
// One object at a time per process: the routines given to the module are plain
// functions and find the object through a process-wide pointer.
#pragma once

#include "lending_ledger.h"
#include "link_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct InProcessOptions {
    bool answerGetRemoveRoutine = true;  // false: command 5 is left unanswered
    bool attachDuringSend = true;        // false: the attach happens in the next Pump()
    uint32_t attachSize = 48;            // what the AttachRecord's size field says
    uint32_t attachVersion = 2;          // what its version field says
    bool attachTwice = false;            // a second attach right after the first
    bool allocateReturnsNull = false;    // every allocateRequest answers null
    uint32_t allocateNullEvery = 0;      // > 0: every n-th allocateRequest answers null
    bool dispatchFromPump = true;        // false: Pump delivers but makes no dispatch-all call
};

// A control record as it arrived at the window.
struct ControlRecord {
    uint32_t size = 0;
    uint32_t command = 0;
    std::vector<uint8_t> bytes;  // 24 or 32 bytes for the known commands, else the first 8
    uint64_t routine = 0;        // LinkCommand's routine as sent (0 for a handshake)
    uint32_t linkId = 0;         // handshake only
    uint32_t connectionId = 0;   // handshake only
};

struct InProcessRecording {
    std::vector<ControlRecord> controls;   // in arrival order
    uint64_t dispatchRoutine = 0;          // kept from command 4; 0 once removed
    uint32_t removeCalls = 0;              // calls of the routine answered to command 5
    uint64_t lastRemoveArgument = 0;
    std::vector<int32_t> attachResults;    // what each attach call returned
    uint32_t dispatchCalls = 0;            // dispatch-all calls made by Pump
    uint32_t deliveries = 0;               // deliver calls made by Pump
    uint32_t attachedClients = 0;          // handshakes whose attach returned 1
};

class InProcessHost {
public:
    // Creates the window on the calling thread. `server` must outlive this object.
    explicit InProcessHost(LinkServer& server, InProcessOptions options = {});
    ~InProcessHost();  // destroys the window; frees lent and delivered memory
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    bool ok() const noexcept;  // the window exists
    void* window() const noexcept;  // its HWND

    // From the window's thread: window messages, pending attaches and
    // deliveries, then the dispatch-all call when a routine is kept (and
    // the options ask for it).
    void Pump();

    InProcessRecording Snapshot() const;
    LinkLedger Audit() const;

    // The addresses of the host routines handed to the module, for tests.
    static void* RemoveRoutineAddress() noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
