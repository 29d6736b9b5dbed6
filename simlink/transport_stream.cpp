// The stream of each transport. See transport_stream.h.
#include "transport_stream.h"

#include "pipe_stream.h"
#include "socket_stream.h"

#include <new>

namespace simlink {

std::unique_ptr<ChannelStream> MakeStream(ChannelTransport transport) noexcept {
    if (transport == ChannelTransport::Pipe) return std::unique_ptr<ChannelStream>(new (std::nothrow) PipeStream);
    return std::unique_ptr<ChannelStream>(new (std::nothrow) SocketStream);
}

}  // namespace simlink
