// SimLink wire records: the four requests the client sends and the header of
// the messages it receives. Little-endian, 32-bit fields, no padding;
// every layout is pinned below. Portable: builds without Windows headers.
#pragma once

#include <simlink/messages.h>
#include <simlink/results.h>
#include <simlink/simlink_types.h>

#include <cstddef>
#include <cstdint>

namespace simlink {

inline constexpr uint32_t kTextFieldSize = 256;

enum class RequestType : uint32_t {
    Open = 0xF0000001,
    DefineDatum = 0xF000000C,
    SetObjectData = 0xF0000010,
    SubscribeEvent = 0xF0000017,
};

#pragma pack(push, 1)

struct PacketHeader {
    uint32_t size;
    uint32_t version;
    uint32_t type;
    uint32_t sequence;
};

struct OpenRequest {
    PacketHeader header;
    char applicationName[kTextFieldSize];
    uint32_t fixedWords[6];
};

struct DefineDatumRequest {
    PacketHeader header;
    uint32_t definitionId;
    char datumName[kTextFieldSize];
    char unitName[kTextFieldSize];
    uint32_t dataType;
    float epsilon;
    uint32_t datumId;
};

// Followed by elementCount * elementSize data bytes.
struct SetObjectDataRequest {
    PacketHeader header;
    uint32_t definitionId;
    uint32_t objectId;
    uint32_t flags;
    uint32_t elementCount;
    uint32_t elementSize;
};

struct SubscribeEventRequest {
    PacketHeader header;
    uint32_t eventId;
    char eventName[kTextFieldSize];
};

struct MessageHeader {
    uint32_t size;
    uint32_t unnamed;
    uint32_t kind;
};

#pragma pack(pop)

static_assert(sizeof(float) == 4);

static_assert(sizeof(PacketHeader) == 16);
static_assert(offsetof(PacketHeader, size) == 0);
static_assert(offsetof(PacketHeader, version) == 4);
static_assert(offsetof(PacketHeader, type) == 8);
static_assert(offsetof(PacketHeader, sequence) == 12);

static_assert(sizeof(OpenRequest) == 296);
static_assert(offsetof(OpenRequest, applicationName) == 16);
static_assert(offsetof(OpenRequest, fixedWords) == 272);

static_assert(sizeof(DefineDatumRequest) == 544);
static_assert(offsetof(DefineDatumRequest, definitionId) == 16);
static_assert(offsetof(DefineDatumRequest, datumName) == 20);
static_assert(offsetof(DefineDatumRequest, unitName) == 276);
static_assert(offsetof(DefineDatumRequest, dataType) == 532);
static_assert(offsetof(DefineDatumRequest, epsilon) == 536);
static_assert(offsetof(DefineDatumRequest, datumId) == 540);

static_assert(sizeof(SetObjectDataRequest) == 36);
static_assert(offsetof(SetObjectDataRequest, definitionId) == 16);
static_assert(offsetof(SetObjectDataRequest, objectId) == 20);
static_assert(offsetof(SetObjectDataRequest, flags) == 24);
static_assert(offsetof(SetObjectDataRequest, elementCount) == 28);
static_assert(offsetof(SetObjectDataRequest, elementSize) == 32);

static_assert(sizeof(SubscribeEventRequest) == 276);
static_assert(offsetof(SubscribeEventRequest, eventId) == 16);
static_assert(offsetof(SubscribeEventRequest, eventName) == 20);

static_assert(sizeof(MessageHeader) == 12);
static_assert(offsetof(MessageHeader, size) == 0);
static_assert(offsetof(MessageHeader, kind) == kMessageKindOffset);

// Fills one 256-byte text field from a NUL-terminated string: 0 when the text
// (at most 255 characters) is stored whole, kTextTooLong when it was cut to 255.
uint32_t CopyFixedString(char (&field)[kTextFieldSize], const char* text);

// The readers of received messages, which owners use too, and the offsets
// they read at are public: messages.h.

}  // namespace simlink
