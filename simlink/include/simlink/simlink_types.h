// The names that the public header shares with the client's own parts: the
// handle type, the owner's dispatch callback and the values the operations
// take by convention. Portable (no Windows header), so that the pure-logic
// core uses the same names; installed beside simlink.h, which includes it.
#pragma once

#include <cstdint>

namespace simlink {

// One connection. Opaque to its owner: a pointer to it is the handle that
// ClientOpen gives out and every other operation takes.
class SimLinkClient;

// The owner's routine that ClientDispatch calls once per received message,
// on the dispatching thread: (the message, its total size in bytes, the
// context given to ClientDispatch). The bytes are valid only until it returns;
// messages.h says what is in them and reads it.
using DispatchCallback = void (*)(const void* message, uint32_t size, void* context);

// The dispatch-all form of ClientDispatch: a null client with these two
// pointer-sized values as callback and context, as
//   ClientDispatch(nullptr, reinterpret_cast<DispatchCallback>(kDispatchAllCallback),
//                  reinterpret_cast<void*>(kDispatchAllContext)).
inline constexpr intptr_t kDispatchAllCallback = -2;
inline constexpr intptr_t kDispatchAllContext = -3;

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
