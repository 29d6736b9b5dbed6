// Text fields of requests and the readers of received messages.
//
// A text field always ends up NUL-terminated within its 256 bytes with every
// byte after the terminator zero, whatever the field held before. Readers
// check the size they are given before touching a field and read with memcpy:
// a message's fields need not be aligned in the buffer that holds it.
#include "wire.h"

#include <cstring>

namespace simlink {

uint32_t CopyFixedString(char (&field)[kTextFieldSize], const char* text) {
    uint32_t copied = 0;
    if (text != nullptr) {
        while (copied < kTextFieldSize && text[copied] != '\0') {
            field[copied] = text[copied];
            ++copied;
        }
    }
    if (copied == kTextFieldSize) {
        // 256 characters and no terminator yet: keep the first 255.
        field[kTextFieldSize - 1] = '\0';
        return kTextTooLong;
    }
    std::memset(field + copied, 0, kTextFieldSize - copied);
    return 0;
}

namespace {

bool ReadU32At(const void* message, uint32_t size, size_t offset, uint32_t* value) {
    if (message == nullptr || value == nullptr || size < offset + sizeof(uint32_t)) return false;
    std::memcpy(value, static_cast<const unsigned char*>(message) + offset, sizeof(uint32_t));
    return true;
}

}  // namespace

bool ReadMessageKind(const void* message, uint32_t size, uint32_t* kind) {
    return ReadU32At(message, size, offsetof(MessageHeader, kind), kind);
}

bool ReadEventId(const void* message, uint32_t size, uint32_t* eventId) {
    return ReadU32At(message, size, kEventIdOffset, eventId);
}

bool ReadOpenReplyLinkId(const void* message, uint32_t size, uint32_t* linkId) {
    return ReadU32At(message, size, kOpenReplyLinkIdOffset, linkId);
}

}  // namespace simlink
