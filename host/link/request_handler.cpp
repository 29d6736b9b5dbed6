#include "request_handler.h"

#include "wire_server.h"

#include <algorithm>

namespace host {

bool RequestHandler::Handle(size_t index, const uint8_t* data, size_t size, LinkTransport via, Session* s) {
    LinkRecording::Recorded recorded = recording_.RecordRequest(index, data, size, via);
    if (!recorded.known) return false;
    if (answer_) {
        for (std::vector<uint8_t>& message : answer_(index, recorded.linkId, data, size))
            router_.Route(index, std::move(message));
        return true;
    }
    if (recorded.open) AnswerOpen(index, recorded.linkId, recorded.parsed.header.sequence, *recorded.open, s);
    return true;
}

void RequestHandler::AnswerOpen(size_t index, uint32_t linkId, uint32_t sequence,
                                const OpenRequestFields& open, Session* s) {
    const ConnectionScript* script = s ? s->script.script() : nullptr;
    // Null once the script has started, so a second open request gets an ordinary reply and does
    // not trigger it again.
    const ConnectionScript* waiting = (script && !s->script.started()) ? script : nullptr;
    // A script that starts at the open request takes the reply's place.
    if (waiting && waiting->trigger == ScriptTrigger::OpenRequest) {
        s->script.Trigger(*s);
        return;
    }
    uint32_t size = kOpenReplySize;
    if (script) {
        // A smaller scripted size is raised to the message header's.
        if (script->openReplySize) size = std::max(*script->openReplySize, kMessageHeaderSize);
        if (script->openReplyLinkId) linkId = *script->openReplyLinkId;
    }
    bool taken = router_.Route(index, BuildOpenReply(linkId, sequence, open.applicationName,
                                                     static_cast<uint32_t>(index), size));
    if (taken) recording_.Update(index, [](ConnectionInfo& info) { info.openReplySent = true; });
    // This trigger fires even when the router dropped the reply.
    if (waiting && waiting->trigger == ScriptTrigger::AfterOpenReply) s->script.Trigger(*s);
}

}  // namespace host
