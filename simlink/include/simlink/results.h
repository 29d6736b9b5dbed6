// The client's result codes by name: what its operations return besides the
// system's own S_OK, E_FAIL and E_INVALIDARG. Portable (no Windows header).
//
// The codes are unsigned, as ClientLastError reports the code recorded with a
// failure; an operation returns the same bits as an HRESULT, so compare its
// result as static_cast<uint32_t>(result) == kStatusPipeBroken.
#pragma once

#include <cstdint>

namespace simlink {

// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): a text of 256 characters or
// more for a 256-byte field. Nothing of the request was sent.
inline constexpr uint32_t kTextTooLong = 0x8007007A;

// The codes recorded when a connection fails, which dispatch and every
// request return from then on. A failure that none of them names records
// the system's own status for it.
inline constexpr uint32_t kStatusLinkFailed = 0xC000013E;        // the simulator closed the connection
inline constexpr uint32_t kStatusPipeBroken = 0xC000014B;        // the pipe broke
inline constexpr uint32_t kStatusRemoteDisconnect = 0xC000013C;  // the other end disconnected
inline constexpr uint32_t kStatusConnectionReset = 0xC000020D;   // TCP: the connection was reset
inline constexpr uint32_t kStatusCancelled = 0xC0000120;         // a read or write was cancelled
inline constexpr uint32_t kCodeAbort = 0x80004004;        // E_ABORT: a message length the client refuses
inline constexpr uint32_t kCodeOutOfMemory = 0x8007000E;  // E_OUTOFMEMORY: no memory for a message

// The symbol of a result an operation returns or ClientLastError reports:
// "S_OK", "E_FAIL", "E_INVALIDARG", the codes above by the system's names
// for them ("STATUS_PIPE_BROKEN", "E_ABORT",
// "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"); null for any other
// code. `result` is an HRESULT, or the same bits as ClientLastError gives them.
const char* ResultName(int32_t result) noexcept;

}  // namespace simlink
