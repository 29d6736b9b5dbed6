// One end of a tapped connection: the client's own stream code over either
// transport (a pipe handle or a socket, connected by the tap or accepted by
// it), so that the tap reads and writes exactly as the client does.
#pragma once

#include "channel_stream.h"
#include "pipe_stream.h"
#include "socket_stream.h"

#include "link_server.h"

#include <variant>

namespace tap {

class TapStream {
public:
    simlink::PipeStream& MakePipe() {
        auto& pipe = end_.emplace<simlink::PipeStream>();
        active_ = &pipe;
        return pipe;
    }
    simlink::SocketStream& MakeSocket() {
        auto& socket = end_.emplace<simlink::SocketStream>();
        active_ = &socket;
        return socket;
    }

    // The stream made last, or null while none was made.
    simlink::ChannelStream* get() const { return active_; }
    bool isPipe() const { return std::holds_alternative<simlink::PipeStream>(end_); }

private:
    std::variant<std::monostate, simlink::PipeStream, simlink::SocketStream> end_;
    simlink::ChannelStream* active_ = nullptr;
};

}  // namespace tap
