// What an owner reads of a received message: the kinds this system knows,
// where their fields are, and readers that check the size before they read.
// Portable (no Windows header); the readers are in the client's core archive,
// which linking the client brings along.
//
// A message starts with a 12-byte header of little-endian u32 fields: byte 0
// the total size, byte 4 not used, byte kMessageKindOffset the kind (a
// MessageKind). Messages of kinds not named here are handed over as they
// come; none that reaches a DispatchCallback is shorter than 12 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simlink {

enum class MessageKind : uint32_t {
    OpenReply = 2,  // the reply to the opening request
    Event = 4,      // a subscribed event
};

inline constexpr size_t kMessageKindOffset = 8;

// An Event message is at least kEventMessageMinSize bytes; its u32 at
// kEventIdOffset is the eventId given to ClientSubscribeEvent.
inline constexpr size_t kEventIdOffset = 16;
inline constexpr uint32_t kEventMessageMinSize = 20;

// An OpenReply of exactly kOpenReplyHandshakeSize bytes carries at
// kOpenReplyLinkIdOffset the id of the in-process link (not 0 inside the
// simulator's process); the client sets that link up by itself.
inline constexpr uint32_t kOpenReplyHandshakeSize = 308;
inline constexpr size_t kOpenReplyLinkIdOffset = 300;

// Readers of a message of `size` bytes, as a DispatchCallback is given it.
// Each reads its field whatever the kind (check the kind first) and returns
// false, writing nothing, for a null message or output, or a message too
// short to hold the field. The fields need not be aligned.
bool ReadMessageKind(const void* message, uint32_t size, uint32_t* kind);
bool ReadEventId(const void* message, uint32_t size, uint32_t* eventId);
bool ReadOpenReplyLinkId(const void* message, uint32_t size, uint32_t* linkId);

}  // namespace simlink
