// What the link server does with one whole request, from a stream or from the
// in-process link: records it, and answers an open request with the open
// reply, shaped and timed by the connection's script where it has one (or
// hands it to the answer given in the host's place).
//
// Threads: requests from a session arrive on the I/O loop thread; in-process
// ones on the module's thread, with no session. The recording keeps its own
// lock, and replies leave through the router, which finds their way.
#pragma once

#include "link_recording.h"
#include "request_answer.h"
#include "session.h"

namespace host {

// Takes a message of the host's to a connection; false when it is dropped
// (closed, stalled or unknown).
class MessageRouter {
public:
    virtual bool Route(size_t index, std::vector<uint8_t> message) = 0;

protected:
    ~MessageRouter() = default;
};

class RequestHandler {
public:
    // `answer`, when not empty, answers every request in the host's place.
    RequestHandler(LinkRecording& recording, MessageRouter& router, RequestAnswer answer)
        : recording_(recording), router_(router), answer_(std::move(answer)) {}

    // Handles one request of `size` bytes on connection `index`; `s` is its
    // session when it came over the stream, else null. False when the
    // recording does not know the connection.
    bool Handle(size_t index, const uint8_t* data, size_t size, LinkTransport via, Session* s);

private:
    void AnswerOpen(size_t index, uint32_t linkId, uint32_t sequence, const OpenRequestFields& open,
                    Session* s);

    LinkRecording& recording_;
    MessageRouter& router_;
    const RequestAnswer answer_;
};

}  // namespace host
