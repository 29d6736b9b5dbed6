// The lean in-process host: see lean_host.h. Control records are read only as
// far as their size and command promise; their layouts are the host side's
// own (inprocess_records.h), apart from the client's, so that a mistake on
// either side shows as a failed attach instead of cancelling out.
#include "lean_host.h"

#include "inprocess_records.h"

#include "host_identity.h"

#include <cstddef>
#include <cstring>

namespace bench {

namespace {

using host::AddressOf;
using host::AttachFn;
using host::AttachRecordOut;
using host::LinkCommandRecord;
using host::LinkHandshakeRecord;
using host::RoutineAt;

// Every block has this one size, so any free block suits any request the host accepts and no
// search by length is needed.
constexpr uint32_t kBlockSize = 4096;
constexpr wchar_t kTitle[] = L"bench host";

// The window procedure and the routines get no host pointer, so they find their host here. That
// allows one live host at a time.
LeanHost* active = nullptr;

}  // namespace

// A handshake copies the addresses these pointers hold at that moment, so changing one later does
// not reach a module already attached.
LeanHost::AllocateFn LeanHost::allocate = &LeanHost::Allocate;
LeanHost::ReturnFn LeanHost::giveBack = &LeanHost::GiveBack;
LeanHost::SendFn LeanHost::send = &LeanHost::Send;
LeanHost::ReleaseFn LeanHost::release = &LeanHost::Release;

LeanHost::LeanHost() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &LeanHost::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = hostsim::kMainWindowClass;
    // Registering a class name twice in one process fails, so this flag also says who owns the
    // class. The destructor of a second host then leaves the first one's class alone.
    classRegistered_ = ::RegisterClassExW(&wc) != 0;
    if (!classRegistered_ || active != nullptr) return;
    // Set before the window exists, because WindowProc drops control records while active is null.
    active = this;
    window_ = ::CreateWindowExW(0, hostsim::kMainWindowClass, kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                100, nullptr, nullptr, instance, nullptr);
    if (!window_) active = nullptr;
    free_.reserve(64);
    blocks_.reserve(64);
}

LeanHost::~LeanHost() {
    // The window goes before its class, since a class with a live window cannot be unregistered.
    if (window_) ::DestroyWindow(window_);
    if (active == this) active = nullptr;
    if (classRegistered_) ::UnregisterClassW(hostsim::kMainWindowClass, ::GetModuleHandleW(nullptr));
    // blocks_ owns every block, whether free or still lent, so free_ is not walked as well.
    for (uint8_t* block : blocks_) delete[] block;
}

void LeanHost::Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

LRESULT CALLBACK LeanHost::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == hostsim::kLinkWindowMessage && wParam == hostsim::kLinkWindowWParam) {
        if (active != nullptr && lParam != 0) active->OnCommand(reinterpret_cast<uint8_t*>(lParam));
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// A record starts with its size and its command. Both must match exactly before anything past
// those 8 bytes is touched; otherwise the record is left as it was.
void LeanHost::OnCommand(uint8_t* record) {
    uint32_t head[2];
    std::memcpy(head, record, sizeof head);
    if (head[1] == host::kCommandGetRemoveRoutine && head[0] == sizeof(LinkCommandRecord)) {
        const uint64_t routine = AddressOf(&LeanHost::RemoveDispatch);
        // The answer goes into the sender's own record, which it can read once its send returns.
        std::memcpy(record + offsetof(LinkCommandRecord, routine), &routine, sizeof routine);
    } else if (head[1] == host::kCommandAddDispatchRoutine && head[0] == sizeof(LinkCommandRecord)) {
        LinkCommandRecord command;
        std::memcpy(&command, record, sizeof command);
        dispatch_ = RoutineAt<DispatchFn>(command.routine);
    } else if (head[1] == host::kCommandHandshake && head[0] == sizeof(LinkHandshakeRecord)) {
        LinkHandshakeRecord handshake;
        std::memcpy(&handshake, record, sizeof handshake);
        linkId_ = handshake.linkId;
        connectionId_ = handshake.connectionId;
        deliver_ = RoutineAt<DeliverFn>(handshake.deliver);
        // This record lives on the stack, so the module must copy what it keeps before its attach
        // routine returns.
        AttachRecordOut attach{sizeof(AttachRecordOut), host::kAttachVersion, linkId_, connectionId_,
                            AddressOf(allocate), AddressOf(giveBack), AddressOf(send),
                            AddressOf(release)};
        // During the send, as the stand-in host does by default: the client's
        // requests for this very reply already take the link.
        if (AttachFn attachRoutine = RoutineAt<AttachFn>(handshake.attach))
            attachResult_ = attachRoutine(&attach);
    }
}

void* LeanHost::Allocate(uint32_t, uint32_t, uint32_t length) {
    LeanHost* h = active;
    // A length of 4096 still gets a block; 4097 gets null and is not counted in lent_.
    if (h == nullptr || length > kBlockSize) return nullptr;
    ++h->lent_;
    if (h->free_.empty()) {
        // Only when more buffers are out than ever before.
        auto* block = new uint8_t[kBlockSize];
        std::memset(block, 0xA5, kBlockSize);
        h->blocks_.push_back(block);
        return block;
    }
    // The block returned last is lent first, and it still holds the bytes of its earlier use.
    uint8_t* block = h->free_.back();
    h->free_.pop_back();
    return block;
}

int32_t LeanHost::GiveBack(uint32_t, uint32_t, void* buffer) {
    if (LeanHost* h = active) h->free_.push_back(static_cast<uint8_t*>(buffer));
    return 1;
}

// Sending also takes the buffer back, so the caller must not pass it to GiveBack afterwards; the
// free list would then hold it twice.
int32_t LeanHost::Send(uint32_t, uint32_t, uint32_t size, void* buffer) {
    LeanHost* h = active;
    if (h == nullptr) return 0;
    ++h->sent_;
    h->sentBytes_ += size;
    // The type sits in bytes 8 to 11, so 12 bytes is the shortest request that holds it.
    if (size >= 12) std::memcpy(&h->lastSentType_, static_cast<uint8_t*>(buffer) + 8, 4);
    h->free_.push_back(static_cast<uint8_t*>(buffer));
    return 1;
}

int32_t LeanHost::Release(uint32_t, uint32_t, void*) {
    if (LeanHost* h = active) ++h->released_;
    return 1;
}

int32_t LeanHost::RemoveDispatch(void* routine) {
    LeanHost* h = active;
    // Only the routine now installed can be removed; another address changes nothing, yet still
    // gets 1.
    if (h != nullptr && AddressOf(routine) == AddressOf(h->dispatch_)) h->dispatch_ = nullptr;
    return 1;
}

}  // namespace bench
