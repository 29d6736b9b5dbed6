// The host's side of the in-process link with nothing in it but what the link
// needs: a main window of the host's class that takes the module's control
// records, and four routines that lend request buffers from a small free
// list, take them back, count sent requests and count released messages.
// The stand-in host (host/link/inprocess_host.h) audits every buffer with a
// mutex and a map; that audit would swamp the client's own cost here, so the
// benchmark brings its own host, and uses the same routines for the
// baselines ("the host's own routines").
//
// The module's routines are called the way the stand-in host calls them:
// AttachLink and DeliverMessage at the addresses the handshake carried, the
// dispatch routine at the address AddDispatchRoutine carried, in its
// dispatch-all form.
//
// Threads: one. The window, the module's calls and the routines all run on
// the thread that made the host; nothing here is locked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace bench {

class LeanHost {
public:
    using AllocateFn = void* (*)(uint32_t linkId, uint32_t connectionId, uint32_t length);
    using ReturnFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* buffer);
    using SendFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer);
    using ReleaseFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* data);
    using DeliverFn = void (*)(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data);
    using DispatchFn = long (*)(void* client, void* callback, void* context);

    LeanHost();
    ~LeanHost();  // destroys the window
    LeanHost(const LeanHost&) = delete;
    LeanHost& operator=(const LeanHost&) = delete;

    bool ok() const { return window_ != nullptr; }
    // Handles window messages waiting for this thread (none are expected:
    // the module's control records come by SendMessageW from this thread).
    void Pump();

    // What the module handed over.
    bool attached() const { return attachResult_ == 1; }
    uint32_t linkId() const { return linkId_; }
    uint32_t connectionId() const { return connectionId_; }
    DeliverFn deliver() const { return deliver_; }
    DispatchFn dispatchRoutine() const { return dispatch_; }

    // The host's calls into the module.
    void Deliver(uint32_t size, void* data) { deliver_(linkId_, connectionId_, size, data); }
    void DispatchAll() {
        dispatch_(nullptr, reinterpret_cast<void*>(intptr_t{-2}), reinterpret_cast<void*>(intptr_t{-3}));
    }

    // The host's routines, as handed to the module; the baselines call them
    // through these same pointers.
    static AllocateFn allocate;
    static ReturnFn giveBack;
    static SendFn send;
    static ReleaseFn release;

    // Counters kept by the routines.
    uint64_t sent() const { return sent_; }
    uint64_t sentBytes() const { return sentBytes_; }
    uint32_t lastSentType() const { return lastSentType_; }
    uint64_t released() const { return released_; }
    uint64_t lent() const { return lent_; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static void* Allocate(uint32_t linkId, uint32_t connectionId, uint32_t length);
    static int32_t GiveBack(uint32_t linkId, uint32_t connectionId, void* buffer);
    static int32_t Send(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer);
    static int32_t Release(uint32_t linkId, uint32_t connectionId, void* data);
    static int32_t RemoveDispatch(void* routine);
    void OnCommand(uint8_t* record);

    HWND window_ = nullptr;
    bool classRegistered_ = false;
    uint32_t linkId_ = 0;
    uint32_t connectionId_ = 0;
    int32_t attachResult_ = 0;
    DeliverFn deliver_ = nullptr;
    DispatchFn dispatch_ = nullptr;
    // Lent buffers: a free list of 4 KiB blocks, each filled with a pattern
    // once when made (a client that does not zero what it is lent would send
    // it), never again: a lending costs a pop, a send a push.
    std::vector<uint8_t*> free_;
    std::vector<uint8_t*> blocks_;
    uint64_t lent_ = 0;
    uint64_t sent_ = 0;
    uint64_t sentBytes_ = 0;
    uint32_t lastSentType_ = 0;
    uint64_t released_ = 0;
};

}  // namespace bench
