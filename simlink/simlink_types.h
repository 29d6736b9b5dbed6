// The names that the public header shares with the client's own parts: the
// handle type, the owner's dispatch callback, what an owner reads of a
// received message, and the values the operations take by convention. Portable (no Windows header), so that the pure-logic
// core uses the same names; installed beside simlink.h, which includes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simlink {

// One connection. Opaque to its owner: a pointer to it is the handle that
// ClientOpen gives out and every other operation takes.
class SimLinkClient;

// The owner's routine that ClientDispatch calls once per received message,
// on the dispatching thread: (the message, its total size in bytes, the
// context given to ClientDispatch). The bytes are valid only until it returns.
//
// A message starts with a 12-byte header of little-endian u32 fields: byte 0
// the total size, byte 4 not used, byte kMessageKindOffset the kind (a
// MessageKind). An Event message's u32 at kEventIdOffset is the eventId given
// to ClientSubscribeEvent (check that the message is at least
// kEventMessageMinSize bytes before reading it). Messages of every other kind
// are handed over as they come; none is shorter than 12.
using DispatchCallback = void (*)(const void* message, uint32_t size, void* context);

enum class MessageKind : uint32_t {
    OpenReply = 2,  // the reply to the opening request
    Event = 4,      // a subscribed event
};

inline constexpr size_t kMessageKindOffset = 8;
inline constexpr size_t kEventIdOffset = 16;
inline constexpr uint32_t kEventMessageMinSize = 20;

// ClientDefineDatum's dataType for one 8-byte IEEE double.
inline constexpr uint32_t kDataTypeFloat64 = 4;
// ClientDefineDatum's datumId when the simulator is to choose it.
inline constexpr uint32_t kUnassignedDatumId = 0xFFFFFFFF;
// ClientSetObjectData's objectId of the user's own aircraft.
inline constexpr uint32_t kUserAircraft = 0;

// Configuration index that reads no configuration file: the default
// settings (the simulator's standard pipe, then TCP on the loopback addresses
// with the ports the simulator publishes, then the pipe again).
inline constexpr uint32_t kNoConfiguration = 0xFFFFFFFF;

}  // namespace simlink
