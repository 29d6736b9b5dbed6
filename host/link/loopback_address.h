// The loopback address that the stand-in host listens on, and its tools
// and tests reach it at.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace host {

// Fills `address` with "127.0.0.1" (AF_INET) or "::1" (any other family) and
// `port` (0: let bind choose); the length to pass to bind or connect.
int LoopbackAddress(int family, uint16_t port, sockaddr_storage* address);

}  // namespace host
