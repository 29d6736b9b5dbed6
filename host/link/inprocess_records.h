// The stand-in host's own view of the in-process link: the control records
// that arrive with WM_COMMAND and the attach record it hands out, pinned byte
// for byte below, the command codes, the routine types of both sides, and
// the one pair of casts between a routine and the 64-bit address that the
// records carry.
//
// Deliberately independent of the client's definitions, as the wire records
// are (wire_server.h): a layout mistake on either side shows up in a test
// instead of cancelling out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

#pragma pack(push, 1)
struct LinkCommandRecord {  // commands 4 and 5
    uint32_t size;          // 24
    uint32_t command;
    uint64_t zero;
    uint64_t routine;       // 4: the module's dispatch routine; 5: written back, the remove routine
};
struct LinkHandshakeRecord {  // command 1
    uint32_t size;            // 32
    uint32_t command;
    uint32_t linkId;
    uint32_t connectionId;
    uint64_t attach;   // the module's AttachLink
    uint64_t deliver;  // the module's DeliverMessage
};
struct AttachRecordOut {  // what the host hands to AttachLink
    uint32_t size;        // 48
    uint32_t version;     // kAttachVersion
    uint32_t linkId;
    uint32_t connectionId;
    uint64_t allocateRequest;
    uint64_t returnRequest;
    uint64_t sendRequest;
    uint64_t releaseMessage;
};
#pragma pack(pop)

static_assert(sizeof(LinkCommandRecord) == 24);
static_assert(offsetof(LinkCommandRecord, command) == 4);
static_assert(offsetof(LinkCommandRecord, zero) == 8);
static_assert(offsetof(LinkCommandRecord, routine) == 16);
static_assert(sizeof(LinkHandshakeRecord) == 32);
static_assert(offsetof(LinkHandshakeRecord, command) == 4);
static_assert(offsetof(LinkHandshakeRecord, linkId) == 8);
static_assert(offsetof(LinkHandshakeRecord, connectionId) == 12);
static_assert(offsetof(LinkHandshakeRecord, attach) == 16);
static_assert(offsetof(LinkHandshakeRecord, deliver) == 24);
static_assert(sizeof(AttachRecordOut) == 48);
static_assert(offsetof(AttachRecordOut, version) == 4);
static_assert(offsetof(AttachRecordOut, linkId) == 8);
static_assert(offsetof(AttachRecordOut, connectionId) == 12);
static_assert(offsetof(AttachRecordOut, allocateRequest) == 16);
static_assert(offsetof(AttachRecordOut, returnRequest) == 24);
static_assert(offsetof(AttachRecordOut, sendRequest) == 32);
static_assert(offsetof(AttachRecordOut, releaseMessage) == 40);

inline constexpr uint32_t kCommandHandshake = 1;
inline constexpr uint32_t kCommandAddDispatchRoutine = 4;
inline constexpr uint32_t kCommandGetRemoveRoutine = 5;
inline constexpr uint32_t kAttachVersion = 2;

// The module's routines, as the host calls them.
using DispatchFn = long (*)(void* client, void* callback, void* context);
using AttachFn = int32_t (*)(const void* record);
using DeliverFn = void (*)(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data);
// The host's routines, as the module calls them.
using AllocateFn = void* (*)(uint32_t linkId, uint32_t connectionId, uint32_t length);
using ReturnFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* buffer);
using SendFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer);
using ReleaseFn = int32_t (*)(uint32_t linkId, uint32_t connectionId, void* data);
using RemoveFn = int32_t (*)(void* dispatchRoutine);

template <typename Fn>
uint64_t AddressOf(Fn fn) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fn));
}
template <typename Fn>
Fn RoutineAt(uint64_t address) {
    return reinterpret_cast<Fn>(static_cast<uintptr_t>(address));
}

}  // namespace host
