// Control records and routine types of the in-process link: what the client
// and the simulator exchange by address inside one process. Pointers are
// 64-bit routine addresses, integers u32, no padding; layouts pinned below.
// Then the client's own record of its link (InProcessLink), which the client
// holds as a member and the link's steps (inprocess_link.h) work on.
#pragma once

#include <simlink/simlink_types.h>  // SimLinkClient, DispatchCallback

#include <windows.h>  // HWND

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace simlink {

struct AttachRecord;

// The simulator's routines; each takes the client's (linkId, connectionId) first.
using AllocateRequestRoutine = void* (*)(uint32_t linkId, uint32_t connectionId, uint32_t length);
using ReturnRequestRoutine = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* buffer);
using SendRequestRoutine = int32_t (*)(uint32_t linkId, uint32_t connectionId, uint32_t size,
                                       void* buffer);
using ReleaseMessageRoutine = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* data);
// Withdraws the dispatch routine handed over with AddDispatchRoutine.
using RemoveDispatchRoutine = int32_t (*)(void* dispatchRoutine);

// The module's routines that the simulator calls.
using DispatchRoutine = long (*)(SimLinkClient* client, DispatchCallback callback, void* context);
using AttachLinkRoutine = int32_t (*)(const AttachRecord* record);
using DeliverMessageRoutine = void (*)(uint32_t linkId, uint32_t connectionId, uint32_t size,
                                       void* data);

enum class LinkCommandCode : uint32_t {
    Handshake = 1,
    AddDispatchRoutine = 4,
    GetRemoveRoutine = 5,
};

#pragma pack(push, 1)

struct LinkCommand {
    uint32_t size;     // 24
    uint32_t command;  // GetRemoveRoutine or AddDispatchRoutine
    uint64_t zero;
    uint64_t routine;  // ClientDispatch for AddDispatchRoutine; written back for GetRemoveRoutine
};

struct LinkHandshake {
    uint32_t size;     // 32
    uint32_t command;  // Handshake
    uint32_t linkId;
    uint32_t connectionId;
    uint64_t attach;   // AttachLink
    uint64_t deliver;  // DeliverMessage
};

struct AttachRecord {
    uint32_t size;     // must be 48
    uint32_t version;  // must be 2
    uint32_t linkId;
    uint32_t connectionId;
    uint64_t allocateRequest;
    uint64_t returnRequest;
    uint64_t sendRequest;
    uint64_t releaseMessage;
};

#pragma pack(pop)

inline constexpr uint32_t kAttachRecordVersion = 2;

static_assert(sizeof(LinkCommand) == 24);
static_assert(offsetof(LinkCommand, size) == 0);
static_assert(offsetof(LinkCommand, command) == 4);
static_assert(offsetof(LinkCommand, zero) == 8);
static_assert(offsetof(LinkCommand, routine) == 16);

static_assert(sizeof(LinkHandshake) == 32);
static_assert(offsetof(LinkHandshake, command) == 4);
static_assert(offsetof(LinkHandshake, linkId) == 8);
static_assert(offsetof(LinkHandshake, connectionId) == 12);
static_assert(offsetof(LinkHandshake, attach) == 16);
static_assert(offsetof(LinkHandshake, deliver) == 24);

static_assert(sizeof(AttachRecord) == 48);
static_assert(offsetof(AttachRecord, version) == 4);
static_assert(offsetof(AttachRecord, linkId) == 8);
static_assert(offsetof(AttachRecord, connectionId) == 12);
static_assert(offsetof(AttachRecord, allocateRequest) == 16);
static_assert(offsetof(AttachRecord, returnRequest) == 24);
static_assert(offsetof(AttachRecord, sendRequest) == 32);
static_assert(offsetof(AttachRecord, releaseMessage) == 40);

enum class InProcessState : uint32_t {
    None = 0,           // no link
    WindowFound = 1,    // the window is in this process; the open-time commands were sent
    HandshakeSent = 2,  // the LinkHandshake was sent
};

// A client's side of the link, one member of SimLinkClient.
//
// Threads and guards:
//   attached: set (release) by AttachLink after the four routines it brings,
//     which are written once and never again; the request side reads the
//     routines only under the request lock, after an acquiring load of it.
//   the rest: the opening, closing and dispatching threads, one at a time
//     (callers' limit). The control records are sent to the window from
//     here, so they outlive every send.
struct InProcessLink {
    uint32_t linkId = 0;  // from the open reply; 0 until the handshake
    InProcessState state = InProcessState::None;
    HWND simulatorWindow = nullptr;
    LinkHandshake handshake{};                              // filled when sent
    LinkCommand addDispatchCommand{};                       // command 4, filled when sent
    LinkCommand getRemoveCommand{};                         // command 5, filled when sent
    RemoveDispatchRoutine removeDispatchRoutine = nullptr;  // written back by command 5
    // The simulator's routines, from AttachLink.
    AllocateRequestRoutine allocateRequest = nullptr;
    ReturnRequestRoutine returnRequest = nullptr;
    SendRequestRoutine sendRequest = nullptr;
    ReleaseMessageRoutine releaseMessage = nullptr;
    std::atomic<bool> attached{false};
};

}  // namespace simlink
