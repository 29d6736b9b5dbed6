// The link server's named pipe: the listening instance, the busy blockers and
// the stream of a connected instance.
//
// At most one instance listens at a time. When it is taken, the next one is
// created (while fewer than the instance limit exist) before the taken one is
// handed on, so that a client that sees the connection recorded finds an
// instance listening. Busy mode connects blockers of the server's own to the
// listening instance until none is left. The count of instances covers the
// listening one, the blockers and every connected stream not yet closed.
//
// Threads: I/O loop thread only (or the caller's before the loop starts).
#pragma once

#include "connection.h"
#include "io_loop.h"
#include "link_recording.h"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace host {

class PipeListener {
public:
    PipeListener(IoLoop& loop, LinkRecording& recording, StreamAcceptor& acceptor,
                 std::wstring name, uint32_t maxInstances);
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;
    ~PipeListener();

    // A listening instance unless one is, the limit is reached or the loop
    // stops. False (with the error recorded) when one could not be made.
    bool EnsureListening();
    // Connects blockers to every free instance; one is freed after `hold`.
    void HoldBusy(std::chrono::milliseconds hold);
    // Frees every blocker.
    void Release();
    // Stop: every instance closed; idle() once all came back.
    void CloseAll();
    bool idle() const { return instances_.empty(); }
    // After the loop ended: forgets whatever is left.
    void Reset();

    // A connected stream was closed.
    void OnStreamClosed();

private:
    struct Instance;
    friend struct Instance;

    void OnConnectComplete(Instance& instance, bool ok);
    bool OnConnected(Instance& instance);
    void CloseInstance(Instance& instance);
    void FreeIfDone(Instance& instance);
    void FreeBlocker();

    IoLoop& loop_;
    LinkRecording& recording_;
    StreamAcceptor& acceptor_;
    const std::wstring name_;
    const uint32_t maxInstances_;

    std::unordered_map<Instance*, std::unique_ptr<Instance>> instances_;
    Instance* listening_ = nullptr;
    std::deque<Instance*> blockers_;
    uint32_t count_ = 0;
    bool firstInstance_ = true;
    std::optional<IoLoop::TimerId> releaseTimer_;
};

}  // namespace host
