// The stand-in host's own view of the SimLink wire records: the layouts of the
// four requests it accepts and of the messages it sends, pinned byte for byte
// below, a strict parser for requests and builders for messages (and, for
// tests that play the client with a raw pipe or socket, for requests).
//
// These definitions are deliberately independent of the client's: a layout
// mistake on either side then shows up as a parse error or a wrong field in a
// test instead of cancelling out. Portable: no Windows header is needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace host {

enum class RequestType : uint32_t {
    Open = 0xF0000001,
    DefineDatum = 0xF000000C,
    SetObjectData = 0xF0000010,
    SubscribeEvent = 0xF0000017,
};

enum class MessageKind : uint32_t {
    OpenReply = 2,
    Event = 4,
};

inline constexpr size_t kTextField = 256;
inline constexpr uint32_t kRequestHeaderSize = 16;
inline constexpr uint32_t kOpenRequestSize = 296;
inline constexpr uint32_t kDefineDatumRequestSize = 544;
inline constexpr uint32_t kSetObjectDataHeadSize = 36;  // plus the data
inline constexpr uint32_t kSubscribeEventRequestSize = 276;
inline constexpr uint32_t kMessageHeaderSize = 12;
inline constexpr uint32_t kOpenReplySize = 308;
inline constexpr uint32_t kOpenReplyLinkIdOffset = 300;
inline constexpr uint32_t kEventMessageSize = 24;
// Values of fields with a meaning of their own.
inline constexpr uint32_t kDataTypeFloat64 = 4;         // DefineDatum's dataType: one 8-byte double
inline constexpr uint32_t kUnassignedDatumId = 0xFFFFFFFF;  // DefineDatum's datumId: the host chooses
inline constexpr uint32_t kNoGroup = 0xFFFFFFFF;        // an EventMessage's groupId
// Largest request the host frames from a stream; a longer length prefix cannot
// be resynchronised, so the host closes that connection.
inline constexpr uint32_t kMaxRequestSize = 1u << 20;

#pragma pack(push, 1)

struct RequestHeader {
    uint32_t size;
    uint32_t version;
    uint32_t type;
    uint32_t sequence;
};

struct OpenRequestRecord {
    RequestHeader header;
    char applicationName[kTextField];
    uint32_t fixedWords[6];
};

struct DefineDatumRecord {
    RequestHeader header;
    uint32_t definitionId;
    char datumName[kTextField];
    char unitName[kTextField];
    uint32_t dataType;
    float epsilon;
    uint32_t datumId;
};

// Followed by elementCount * elementSize data bytes.
struct SetObjectDataRecord {
    RequestHeader header;
    uint32_t definitionId;
    uint32_t objectId;
    uint32_t flags;
    uint32_t elementCount;
    uint32_t elementSize;
};

struct SubscribeEventRecord {
    RequestHeader header;
    uint32_t eventId;
    char eventName[kTextField];
};

struct MessageHeaderRecord {
    uint32_t size;
    uint32_t version;  // the host writes its protocol version here
    uint32_t kind;
};

// The host's answer to an OpenRequest. Only kind, the total size and linkId
// are read by the client; the rest is what this host chooses to tell.
struct OpenReplyRecord {
    MessageHeaderRecord header;
    uint32_t requestSequence;          // sequence of the OpenRequest answered
    char applicationName[kTextField];  // the name the client opened with
    uint32_t protocolVersion;
    uint32_t reserved[6];
    uint32_t linkId;  // non-zero: the connection's identifier on the in-process link
    uint32_t connectionIndex;  // the host's number of the connection, 0 upwards
};

struct EventMessageRecord {
    MessageHeaderRecord header;
    uint32_t groupId;  // 0xFFFFFFFF: no group
    uint32_t eventId;
    uint32_t data;     // the host's tick count
};

#pragma pack(pop)

static_assert(sizeof(RequestHeader) == 16);
static_assert(offsetof(RequestHeader, version) == 4);
static_assert(offsetof(RequestHeader, type) == 8);
static_assert(offsetof(RequestHeader, sequence) == 12);
static_assert(sizeof(OpenRequestRecord) == kOpenRequestSize);
static_assert(offsetof(OpenRequestRecord, applicationName) == 16);
static_assert(offsetof(OpenRequestRecord, fixedWords) == 272);
static_assert(sizeof(DefineDatumRecord) == kDefineDatumRequestSize);
static_assert(offsetof(DefineDatumRecord, definitionId) == 16);
static_assert(offsetof(DefineDatumRecord, datumName) == 20);
static_assert(offsetof(DefineDatumRecord, unitName) == 276);
static_assert(offsetof(DefineDatumRecord, dataType) == 532);
static_assert(offsetof(DefineDatumRecord, epsilon) == 536);
static_assert(offsetof(DefineDatumRecord, datumId) == 540);
static_assert(sizeof(SetObjectDataRecord) == kSetObjectDataHeadSize);
static_assert(offsetof(SetObjectDataRecord, definitionId) == 16);
static_assert(offsetof(SetObjectDataRecord, objectId) == 20);
static_assert(offsetof(SetObjectDataRecord, flags) == 24);
static_assert(offsetof(SetObjectDataRecord, elementCount) == 28);
static_assert(offsetof(SetObjectDataRecord, elementSize) == 32);
static_assert(sizeof(SubscribeEventRecord) == kSubscribeEventRequestSize);
static_assert(offsetof(SubscribeEventRecord, eventId) == 16);
static_assert(offsetof(SubscribeEventRecord, eventName) == 20);
static_assert(sizeof(MessageHeaderRecord) == kMessageHeaderSize);
static_assert(offsetof(MessageHeaderRecord, kind) == 8);
static_assert(sizeof(OpenReplyRecord) == kOpenReplySize);
static_assert(offsetof(OpenReplyRecord, linkId) == kOpenReplyLinkIdOffset);
static_assert(sizeof(EventMessageRecord) == kEventMessageSize);
static_assert(offsetof(EventMessageRecord, eventId) == 16);

// Why a request was refused. The parser is strict on purpose: it is the
// host's check of what the client builds.
enum class ParseError : uint32_t {
    None = 0,
    TooShort,            // fewer than 16 bytes, or fewer than the type's fixed part
    SizeMismatch,        // the size field is not the byte count given, or not the type's size
    BadVersion,          // version is not the protocol version
    UnknownType,         // not one of the four request types
    BadSequence,         // sequence 0
    UnterminatedText,    // a 256-byte text field without a terminator
    GarbageAfterText,    // a non-zero byte after a text field's terminator
    BadFixedWords,       // an OpenRequest whose six fixed words are not the fixed ones
    BadElementCount,     // a SetObjectData elementCount of 0
    DataLengthMismatch,  // size is not 36 + elementCount * elementSize
};
const char* ParseErrorText(ParseError error) noexcept;

// Why the host refuses a request's length prefix, if it does. It cannot find
// the next request after one, so it closes the connection.
enum class LengthRefusal : uint32_t {
    None = 0,
    BelowHeader,   // 0 to 15: shorter than the header that holds it
    AboveLargest,  // above kMaxRequestSize
    Negative,      // the top bit set: a negative length as a signed number (also above the largest)
};
LengthRefusal RefuseLength(uint32_t length) noexcept;
// The refusal in words, naming the prefix; empty for one that is taken.
std::string LengthRefusalText(uint32_t length);

struct OpenRequestFields {
    std::string applicationName;
    std::array<uint32_t, 6> fixedWords{};
};
struct DefineDatumFields {
    uint32_t definitionId = 0;
    std::string datumName;
    std::string unitName;
    uint32_t dataType = 0;
    float epsilon = 0.0f;
    uint32_t datumId = 0;
};
struct SetObjectDataFields {
    uint32_t definitionId = 0;
    uint32_t objectId = 0;
    uint32_t flags = 0;
    uint32_t elementCount = 0;
    uint32_t elementSize = 0;
    std::vector<uint8_t> data;
};
struct SubscribeEventFields {
    uint32_t eventId = 0;
    std::string eventName;
};

// A parsed record: why it was refused (if it was), its header as read (all
// zero when fewer bytes than a header were given) and its fields.
template <typename Error, typename Header, typename... Bodies>
struct Parsed {
    Error error = Error::None;
    Header header{};
    std::variant<std::monostate, Bodies...> body;

    bool ok() const noexcept { return error == Error::None; }
    template <typename T>
    const T* As() const noexcept {
        return std::get_if<T>(&body);
    }
};

using ParsedRequest =
    Parsed<ParseError, RequestHeader, OpenRequestFields, DefineDatumFields, SetObjectDataFields, SubscribeEventFields>;

// Parses exactly one request of `size` bytes. Never reads beyond `size`.
ParsedRequest ParseRequest(const uint8_t* data, size_t size);

// A message as the host reads one back (its own, for the traffic decoder).
// Lenient where the request parser is strict: a message is the host's own
// making, and one that a script cut or padded is still shown.
enum class MessageError : uint32_t {
    None = 0,
    TooShort,      // fewer than the 12 header bytes, or fewer than the kind's record
    SizeMismatch,  // the size field is not the byte count given
    UnknownKind,   // not a kind the host sends
};
const char* MessageErrorText(MessageError error) noexcept;

struct OpenReplyFields {
    uint32_t requestSequence = 0;
    std::string applicationName;  // up to the first terminator (or the whole field without one)
    uint32_t protocolVersion = 0;
    std::array<uint32_t, 6> reserved{};
    uint32_t linkId = 0;
    uint32_t connectionIndex = 0;
};
struct EventMessageFields {
    uint32_t groupId = 0;
    uint32_t eventId = 0;
    uint32_t data = 0;
};

struct ParsedMessage : Parsed<MessageError, MessageHeaderRecord, OpenReplyFields, EventMessageFields> {
    size_t extraBytes = 0;  // bytes after the kind's record (a padded message)
};

// Reads exactly one message of `size` bytes. Never reads beyond `size`.
ParsedMessage ParseMessage(const uint8_t* data, size_t size);

// Messages the host sends. `size` may differ from the record's size for
// tests: a shorter reply is cut, a longer one padded with zeros; the size
// field always says `size`.
std::vector<uint8_t> BuildOpenReply(uint32_t linkId, uint32_t requestSequence = 0,
                                    std::string_view applicationName = {},
                                    uint32_t connectionIndex = 0,
                                    uint32_t size = kOpenReplySize);
std::vector<uint8_t> BuildEventMessage(uint32_t eventId, uint32_t data = 0,
                                       uint32_t size = kEventMessageSize);
// A message of any kind: the 12-byte header and zeros up to `size` (>= 12).
std::vector<uint8_t> BuildMessage(uint32_t kind, uint32_t size);

// Requests as a well-behaved client lays them out, for tests that talk to the
// server through a raw pipe or socket. Text longer than 255 characters is cut.
std::vector<uint8_t> BuildOpenRequest(std::string_view applicationName, uint32_t sequence);
std::vector<uint8_t> BuildDefineDatumRequest(uint32_t sequence, uint32_t definitionId,
                                             std::string_view datumName, std::string_view unitName,
                                             uint32_t dataType, float epsilon, uint32_t datumId);
std::vector<uint8_t> BuildSetObjectDataRequest(uint32_t sequence, uint32_t definitionId,
                                               uint32_t objectId, uint32_t flags,
                                               uint32_t elementCount, uint32_t elementSize,
                                               const void* data);
std::vector<uint8_t> BuildSubscribeEventRequest(uint32_t sequence, uint32_t eventId,
                                                std::string_view eventName);

// Reads a little-endian u32 at `offset` (the caller checks the bounds).
uint32_t ReadU32(const uint8_t* bytes, size_t offset) noexcept;

}  // namespace host
