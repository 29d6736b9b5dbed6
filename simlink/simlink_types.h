// The names that the public header shares with the client's own parts: the
// handle type, the owner's dispatch callback and the configuration index that
// reads no configuration. Portable (no Windows header), so that the pure-logic
// core uses the same names; installed beside simlink.h, which includes it.
#pragma once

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
// the total size, byte 4 not used, byte 8 the kind. Kind 2 is the reply to
// the opening request; kind 4 is a subscribed event, whose u32 at byte 16 is
// the eventId given to ClientSubscribeEvent (check that the message is at
// least 20 bytes before reading it). Messages of every other kind are handed
// over as they come; none is shorter than 12.
using DispatchCallback = void (*)(const void* message, uint32_t size, void* context);

// Configuration index that reads no configuration file: the default
// settings (the simulator's standard pipe, then TCP on the loopback addresses
// with the ports the simulator publishes, then the pipe again).
inline constexpr uint32_t kNoConfiguration = 0xFFFFFFFF;

}  // namespace simlink
