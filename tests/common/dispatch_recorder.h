// What dispatch handed an owner's callback, in order: each message's kind,
// size and address (for comparing with what a host lent; never read after
// the callback), its event id and, for the stand-in host's events, the data
// word that carries its count.
#pragma once

#include "wire.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace test_support {

// The data word of an event message (the stand-in host puts its count
// there), or nothing for any other message or an event too short for it.
inline std::optional<uint32_t> EventData(const void* message, uint32_t size) {
    uint32_t kind = 0;
    if (!simlink::ReadMessageKind(message, size, &kind) ||
        kind != static_cast<uint32_t>(simlink::MessageKind::Event) || size < 24)
        return std::nullopt;
    uint32_t data;
    std::memcpy(&data, static_cast<const uint8_t*>(message) + 20, sizeof data);
    return data;
}

struct DispatchedMessage {
    uint32_t kind = 0;
    uint32_t size = 0;
    const void* data = nullptr;
    uint32_t eventId = 0;  // 0 for a message that is no event
};

struct DispatchRecorder {
    std::vector<DispatchedMessage> messages;
    std::vector<uint32_t> eventData;  // of the events that carry a data word, in order
    std::function<void(const DispatchedMessage&)> onMessage;  // run after each is recorded

    // The dispatch callback; its context is the recorder.
    static void Callback(const void* message, uint32_t size, void* context) {
        auto* self = static_cast<DispatchRecorder*>(context);
        DispatchedMessage m;
        simlink::ReadMessageKind(message, size, &m.kind);
        simlink::ReadEventId(message, size, &m.eventId);
        m.size = size;
        m.data = message;
        self->messages.push_back(m);
        if (const std::optional<uint32_t> data = EventData(message, size)) self->eventData.push_back(*data);
        if (self->onMessage) self->onMessage(m);
    }

    size_t Count(simlink::MessageKind kind) const {
        size_t n = 0;
        for (const DispatchedMessage& m : messages) n += m.kind == static_cast<uint32_t>(kind);
        return n;
    }
};

}  // namespace test_support
