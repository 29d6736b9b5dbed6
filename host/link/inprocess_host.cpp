// The host's main window and the routines it hands to the module.
//
// Control records arrive by address with WM_COMMAND; the window copies them
// out (reading only the bytes their size and command promise) before acting.
// Lent request buffers are filled with a pattern (0xA5), so that a client
// that does not zero what it is lent is seen; the ledger keeps them and the
// delivered message data until the object goes.
//
// Impl::mutex guards the recording, the clients, the ledger and the pending
// deliveries. It is never held while the module or the server is called: the
// module's routines may call straight back into ours.
#include "inprocess_host.h"

#include "inprocess_records.h"

#include "host_identity.h"
#include "win_handles.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace host {
namespace {

constexpr uint8_t kLentPattern = 0xA5;

}  // namespace

struct InProcessHost::Impl {
    Impl(LinkServer& s, InProcessOptions o) : server(s), options(o) {}

    LinkServer& server;
    InProcessOptions options;
    HWND window = nullptr;
    bool classRegistered = false;

    struct Client {
        uint32_t linkId = 0;
        uint32_t connectionId = 0;
        std::optional<size_t> connection;  // the server's connection with that linkId
        uint64_t attach = 0;
        uint64_t deliver = 0;
        // Set just before the attach routine is called and cleared again if no call returned 1.
        // allocateRequest and delivery both require it.
        bool attached = false;
        bool attachPending = false;  // to be attached by the next Pump
    };
    struct Pending {
        size_t connection;
        std::vector<uint8_t> message;
    };

    // Guarded by mutex.
    mutable std::mutex mutex;
    InProcessRecording rec;
    std::vector<Client> clients;
    LendingLedger ledger;
    std::deque<Pending> pending;
    uint64_t allocateCalls = 0;

    // Caller holds mutex.
    Client* FindClient(uint32_t linkId, uint32_t connectionId) {
        for (Client& c : clients) {
            if (c.linkId == linkId && c.connectionId == connectionId) return &c;
        }
        return nullptr;
    }
    // Caller holds mutex. A client whose attach is pending or was refused is skipped, so its
    // connection gets no deliveries.
    Client* FindByConnection(size_t connection) {
        for (Client& c : clients) {
            if (c.attached && c.connection == connection) return &c;
        }
        return nullptr;
    }

    void OnCommand(void* address);
    void Attach(size_t clientIndex);
    void Deliver(size_t connection, std::vector<uint8_t> message);
};

namespace {

// Claimed by the constructor before the window exists and given up by the destructor. With no
// object alive the routines answer 0 or null without touching any state.
std::atomic<InProcessHost::Impl*> gActive{nullptr};

int32_t RemoveDispatch(void* dispatchRoutine) {
    InProcessHost::Impl* h = gActive.load();
    if (!h) return 0;
    std::lock_guard lock(h->mutex);
    // Each call and its argument are recorded even when nothing is removed, so a wrong address
    // shows in the recording.
    ++h->rec.removeCalls;
    h->rec.lastRemoveArgument = AddressOf(dispatchRoutine);
    // Only the routine now kept can be removed. A second removal of the same address finds 0 there
    // and returns 0.
    if (dispatchRoutine && h->rec.dispatchRoutine == AddressOf(dispatchRoutine)) {
        h->rec.dispatchRoutine = 0;
        return 1;
    }
    return 0;
}

void* AllocateRequest(uint32_t linkId, uint32_t connectionId, uint32_t length) {
    InProcessHost::Impl* h = gActive.load();
    if (!h) return nullptr;
    std::lock_guard lock(h->mutex);
    const uint32_t every = h->options.allocateNullEvery;
    if (h->options.allocateReturnsNull || (every != 0 && ++h->allocateCalls % every == 0)) {
        h->ledger.CountNullLend();
        return nullptr;
    }
    auto* client = h->FindClient(linkId, connectionId);
    if (!client || !client->attached) {
        h->ledger.Fault("allocateRequest for a link that is not attached");
        return nullptr;
    }
    return h->ledger.Lend(length, kLentPattern);
}

using BufferState = LendingLedger::State;

// An operation that only ends a buffer: 1 when it was in `from`.
int32_t EndBuffer(void* address, BufferState from, BufferState to, const char* what) {
    InProcessHost::Impl* h = gActive.load();
    if (!h) return 0;
    std::lock_guard lock(h->mutex);
    return h->ledger.End(address, from, to, what) ? 1 : 0;
}

int32_t ReturnRequest(uint32_t, uint32_t, void* buffer) {
    return EndBuffer(buffer, BufferState::Lent, BufferState::Returned, "returnRequest");
}

int32_t SendRequest(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer) {
    InProcessHost::Impl* h = gActive.load();
    if (!h) return 0;
    std::vector<uint8_t> request;
    std::optional<size_t> connection;
    {
        std::lock_guard lock(h->mutex);
        if (!h->ledger.End(buffer, BufferState::Lent, BufferState::Sent, "sendRequest")) return 0;
        size_t length = h->ledger.Length(buffer);
        if (size > length) {
            h->ledger.Fault("sendRequest of " + std::to_string(size) + " bytes in a buffer of " +
                            std::to_string(length));
            return 0;
        }
        auto* client = h->FindClient(linkId, connectionId);
        if (!client) {
            h->ledger.Fault("sendRequest for an unknown link");
            return 0;
        }
        connection = client->connection;
        auto* bytes = static_cast<const uint8_t*>(buffer);
        request.assign(bytes, bytes + size);
    }
    if (connection) {
        h->server.SubmitRequest(*connection, request.data(), request.size(), LinkTransport::InProcess);
    }
    return 1;
}

int32_t ReleaseMessage(uint32_t, uint32_t, void* data) {
    return EndBuffer(data, BufferState::Delivered, BufferState::Released, "releaseMessage");
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == hostsim::kLinkWindowMessage && wParam == hostsim::kLinkWindowWParam) {
        // The record is read through its address directly, so the sender must be in this process
        // and keep it alive until the window procedure returns.
        if (InProcessHost::Impl* h = gActive.load(); h && lParam != 0) {
            h->OnCommand(reinterpret_cast<void*>(lParam));
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void InProcessHost::Impl::OnCommand(void* address) {
    uint32_t head[2];
    std::memcpy(head, address, sizeof head);
    ControlRecord control;
    control.size = head[0];
    control.command = head[1];
    size_t length = 8;
    bool known = false;
    if ((control.command == kCommandGetRemoveRoutine ||
         control.command == kCommandAddDispatchRoutine) &&
        control.size == sizeof(LinkCommandRecord)) {
        length = sizeof(LinkCommandRecord);
        known = true;
    } else if (control.command == kCommandHandshake && control.size == sizeof(LinkHandshakeRecord)) {
        length = sizeof(LinkHandshakeRecord);
        known = true;
    }
    auto* bytes = static_cast<uint8_t*>(address);
    control.bytes.assign(bytes, bytes + length);

    if (!known) {
        std::lock_guard lock(mutex);
        rec.controls.push_back(std::move(control));
        return;
    }
    if (control.command != kCommandHandshake) {
        LinkCommandRecord command;
        std::memcpy(&command, address, sizeof command);
        control.routine = command.routine;
        std::lock_guard lock(mutex);
        if (control.command == kCommandGetRemoveRoutine && options.answerGetRemoveRoutine) {
            command.routine = AddressOf(&RemoveDispatch);
            std::memcpy(bytes + offsetof(LinkCommandRecord, routine), &command.routine,
                        sizeof command.routine);
        } else if (control.command == kCommandAddDispatchRoutine) {
            rec.dispatchRoutine = command.routine;
        }
        rec.controls.push_back(std::move(control));
        return;
    }

    LinkHandshakeRecord handshake;
    std::memcpy(&handshake, address, sizeof handshake);
    control.linkId = handshake.linkId;
    control.connectionId = handshake.connectionId;
    std::optional<size_t> connection = server.FindByLinkId(handshake.linkId);
    size_t clientIndex;
    {
        std::lock_guard lock(mutex);
        rec.controls.push_back(std::move(control));
        if (!connection) {
            ledger.Fault("handshake with linkId " + std::to_string(handshake.linkId) +
                         " that no connection was given");
            return;
        }
        Client client;
        client.linkId = handshake.linkId;
        client.connectionId = handshake.connectionId;
        client.connection = connection;
        client.attach = handshake.attach;
        client.deliver = handshake.deliver;
        client.attachPending = !options.attachDuringSend;
        clients.push_back(client);
        clientIndex = clients.size() - 1;
    }
    if (options.attachDuringSend) Attach(clientIndex);
}

// Calls the module's attach routine for one client (without the lock: the
// module may at once reserve a request, which calls allocateRequest).
void InProcessHost::Impl::Attach(size_t clientIndex) {
    // Lives on this stack frame only, so the module must copy what it needs from it before its
    // attach routine returns.
    AttachRecordOut record{};
    AttachFn attach;
    std::optional<size_t> connection;
    {
        std::lock_guard lock(mutex);
        Client& c = clients[clientIndex];
        c.attachPending = false;
        // Size and version come from the options, not from the struct, so a test can offer a
        // record the module ought to refuse. The real layout stays 48 bytes whatever the field
        // says.
        record.size = options.attachSize;
        record.version = options.attachVersion;
        record.linkId = c.linkId;
        record.connectionId = c.connectionId;
        record.allocateRequest = AddressOf(&AllocateRequest);
        record.returnRequest = AddressOf(&ReturnRequest);
        record.sendRequest = AddressOf(&SendRequest);
        record.releaseMessage = AddressOf(&ReleaseMessage);
        attach = RoutineAt<AttachFn>(c.attach);
        connection = c.connection;
        // Marked before the call: the module may use the routines before attach returns.
        c.attached = true;
    }
    int calls = options.attachTwice ? 2 : 1;
    bool attachedNow = false;
    for (int i = 0; i < calls; ++i) {
        // A zero attach address is not called and is recorded as result 0, the same as a refusal.
        int32_t result = attach ? attach(&record) : 0;
        std::lock_guard lock(mutex);
        rec.attachResults.push_back(result);
        // Every result is recorded but a client counts once. With attachTwice and results 1 then
        // 0, attachResults gains both values, attachedClients rises by one and the client stays
        // attached.
        if (result == 1 && !attachedNow) {
            attachedNow = true;
            ++rec.attachedClients;
        }
    }
    if (!attachedNow) {
        std::lock_guard lock(mutex);
        // Looked up again by index: the attach call ran without the lock, and a handshake made
        // during it may have moved the clients.
        clients[clientIndex].attached = false;
        return;
    }
    if (connection) {
        // Registered only after the module accepted. The callback just queues, whichever thread
        // the server calls it on, and Pump does the delivering. It captures this object, so it
        // must not run after the destructor.
        server.AttachInProcess(*connection, [this](size_t index, std::vector<uint8_t> message) {
            std::lock_guard lock(mutex);
            pending.push_back(Pending{index, std::move(message)});
        });
    }
}

void InProcessHost::Impl::Deliver(size_t connection, std::vector<uint8_t> message) {
    // A message queued before its connection ended is dropped: the module
    // closed the link, and may be unloaded by now.
    if (!server.ConnectionOpen(connection)) return;
    DeliverFn deliver;
    uint32_t linkId, connectionId;
    void* data;
    uint32_t size = static_cast<uint32_t>(message.size());
    {
        std::lock_guard lock(mutex);
        Client* client = FindByConnection(connection);
        if (!client || !client->deliver) return;
        deliver = RoutineAt<DeliverFn>(client->deliver);
        linkId = client->linkId;
        connectionId = client->connectionId;
        data = ledger.Deliver(message);
        ++rec.deliveries;
    }
    deliver(linkId, connectionId, size, data);
}

InProcessHost::InProcessHost(LinkServer& server, InProcessOptions options)
    : impl_(std::make_unique<Impl>(server, options)) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MainWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = hostsim::kMainWindowClass;
    // Fails when the class name is already registered in this process, for instance by another
    // living object. The flag then keeps the destructor from unregistering a class that belongs to
    // someone else.
    impl_->classRegistered = ::RegisterClassExW(&wc) != 0;
    Impl* expected = nullptr;
    // The place is taken before the window is created, so no control record can arrive while
    // gActive is empty. An object that loses here has no window, and ok() tells the caller.
    if (!gActive.compare_exchange_strong(expected, impl_.get())) return;  // another one lives
    impl_->window = ::CreateWindowExW(0, hostsim::kMainWindowClass, L"", WS_OVERLAPPEDWINDOW,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr,
                                      instance, nullptr);
    // Frees the place so that a later object can take it; the destructor does not do so for an
    // object without a window.
    if (!impl_->window) gActive = nullptr;
}

InProcessHost::~InProcessHost() {
    // The window goes first, because Windows refuses to unregister a class that still has one.
    if (impl_->window) {
        ::DestroyWindow(impl_->window);
        Impl* self = impl_.get();
        // Clears the pointer only while it still names this object.
        gActive.compare_exchange_strong(self, nullptr);
    }
    if (impl_->classRegistered) {
        ::UnregisterClassW(hostsim::kMainWindowClass, ::GetModuleHandleW(nullptr));
    }
}

bool InProcessHost::ok() const noexcept { return impl_->window != nullptr; }
void* InProcessHost::window() const noexcept { return impl_->window; }
void* InProcessHost::RemoveRoutineAddress() noexcept {
    return reinterpret_cast<void*>(&RemoveDispatch);
}

void InProcessHost::Pump() {
    Impl& h = *impl_;
    MSG msg;
    // The null window filter takes messages for every window of this thread, not just this one.
    // Messages sent from other threads are also handled inside PeekMessageW, so OnCommand may run
    // here.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    // Indices are gathered first because Attach takes the mutex itself. A handshake that arrives
    // during one of these attaches and is left pending waits for the next Pump.
    std::vector<size_t> attaches;
    {
        std::lock_guard lock(h.mutex);
        for (size_t i = 0; i < h.clients.size(); ++i) {
            if (h.clients[i].attachPending) attaches.push_back(i);
        }
    }
    for (size_t i : attaches) h.Attach(i);

    std::deque<Impl::Pending> deliveries;
    {
        std::lock_guard lock(h.mutex);
        // Takes the whole queue at once. Messages queued while these are being delivered stay for
        // the next Pump, so a module that answers each delivery with a new request cannot keep
        // this loop running.
        deliveries.swap(h.pending);
    }
    for (Impl::Pending& p : deliveries) h.Deliver(p.connection, std::move(p.message));

    uint64_t routine;
    {
        std::lock_guard lock(h.mutex);
        // Read after the attaches and deliveries, so a routine removed during them is not called
        // any more.
        routine = h.options.dispatchFromPump ? h.rec.dispatchRoutine : 0;
        if (routine) ++h.rec.dispatchCalls;
    }
    if (routine) {
        // The module's dispatch-all form: no client, callback -2, context -3.
        RoutineAt<DispatchFn>(routine)(nullptr, reinterpret_cast<void*>(intptr_t{-2}),
                                       reinterpret_cast<void*>(intptr_t{-3}));
    }
}

InProcessRecording InProcessHost::Snapshot() const {
    // Returns a copy made under the lock, so its counts belong to one moment and do not change
    // while the caller reads them. Audit does the same.
    std::lock_guard lock(impl_->mutex);
    return impl_->rec;
}

LinkLedger InProcessHost::Audit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ledger.Audit();
}

}  // namespace host
