// The stream that serves each transport: the one place where the transports
// are told apart, so that the channel names no stream type.
#pragma once

#include "channel_stream.h"

#include <memory>

namespace simlink {

// A new stream for `transport`, holding no handle yet; null when there is no
// memory (callers treat that as a client that could not be created).
std::unique_ptr<ChannelStream> MakeStream(ChannelTransport transport) noexcept;

}  // namespace simlink
