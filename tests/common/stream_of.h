// A test's way to a channel's handle: through the stream of the transport
// the test asked for, cast back to its own type.
#pragma once

#include "channel.h"
#include "pipe_stream.h"
#include "socket_stream.h"

#include <gtest/gtest.h>

namespace test_support {

inline simlink::PipeStream& PipeOf(simlink::Channel& channel) {
    EXPECT_EQ(channel.transport, simlink::ChannelTransport::Pipe);
    return static_cast<simlink::PipeStream&>(channel.stream);
}

inline simlink::SocketStream& SocketOf(simlink::Channel& channel) {
    EXPECT_EQ(channel.transport, simlink::ChannelTransport::Tcp);
    return static_cast<simlink::SocketStream&>(channel.stream);
}

// Whether the channel's stream holds a handle, whichever its transport.
inline bool HoldsHandle(simlink::Channel& channel) {
    return channel.transport == simlink::ChannelTransport::Pipe ? PipeOf(channel).valid() : SocketOf(channel).valid();
}

}  // namespace test_support
