// Parsing and building of the host's wire records. Every read is bounded by
// the size the caller gives; records are copied out with memcpy, never read
// through a cast of the caller's bytes (which need not be aligned).
#include "wire_server.h"

#include "host_identity.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// A text field must hold a terminator, and nothing but zeros after it.
ParseError ReadText(const char (&field)[kTextField], std::string& out) {
    // The search stops at the field's 256 bytes, so a field without a terminator is never read
    // into its neighbour.
    const char* end = static_cast<const char*>(std::memchr(field, 0, kTextField));
    if (!end) return ParseError::UnterminatedText;
    // The text is assigned before the tail is checked, but ParseRequest drops its fields on either
    // text error, so a half-checked name does not reach the body.
    out.assign(field, end);
    for (const char* p = end; p != field + kTextField; ++p) {
        if (*p != 0) return ParseError::GarbageAfterText;
    }
    return ParseError::None;
}

// Copies at most 255 characters into a zeroed field, so there is always a terminator and the
// unused tail is zero, as ReadText demands. A 300-character name keeps its first 255.
void WriteText(char (&field)[kTextField], std::string_view text) {
    std::memset(field, 0, kTextField);
    std::memcpy(field, text.data(), std::min(text.size(), kTextField - 1));
}

// `size` is the whole request including this header, the same count ParseRequest compares with the
// bytes it was given.
RequestHeader MakeHeader(uint32_t size, RequestType type, uint32_t sequence) {
    return RequestHeader{size, hostsim::kProtocolVersion, static_cast<uint32_t>(type), sequence};
}

// Relies on the records being packed: with no padding, the bytes in memory are the bytes on the
// wire.
template <typename Record>
std::vector<uint8_t> ToBytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Sets the first error seen and tells whether parsing may go on.
bool Keep(ParsedRequest& result, ParseError error) {
    // A later error never replaces an earlier one. The return value speaks for the whole result,
    // not just for `error`, so passing None still gives false after an earlier failure.
    if (error != ParseError::None && result.ok()) result.error = error;
    return result.ok();
}

}  // namespace

// memcpy allows any alignment of `offset`. The value is taken in the machine's own byte order,
// which matches the wire on little-endian machines.
uint32_t ReadU32(const uint8_t* bytes, size_t offset) noexcept {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a text. Values
// outside the enum reach the line after it. The results are string literals and need no freeing.
const char* ParseErrorText(ParseError error) noexcept {
    switch (error) {
    case ParseError::None: return "no error";
    case ParseError::TooShort: return "too short for its header or its type";
    case ParseError::SizeMismatch: return "size field does not match the bytes or the type";
    case ParseError::BadVersion: return "version is not the protocol version";
    case ParseError::UnknownType: return "unknown request type";
    case ParseError::BadSequence: return "sequence number 0";
    case ParseError::UnterminatedText: return "text field without terminator";
    case ParseError::GarbageAfterText: return "non-zero byte after a text terminator";
    case ParseError::BadFixedWords: return "fixed words are not the fixed values";
    case ParseError::BadElementCount: return "element count 0";
    case ParseError::DataLengthMismatch: return "size is not 36 + count * element size";
    }
    return "unknown parse error";
}

LengthRefusal RefuseLength(uint32_t length) noexcept {
    if (length < kRequestHeaderSize) return LengthRefusal::BelowHeader;
    if (length > 0x7FFFFFFFu) return LengthRefusal::Negative;
    if (length > kMaxRequestSize) return LengthRefusal::AboveLargest;
    return LengthRefusal::None;
}

std::string LengthRefusalText(uint32_t length) {
    const std::string prefix = "length prefix " + std::to_string(length) + " is ";
    switch (RefuseLength(length)) {
    case LengthRefusal::None: break;
    case LengthRefusal::BelowHeader:
        return prefix + "shorter than a request's " + std::to_string(kRequestHeaderSize) + "-byte header";
    case LengthRefusal::AboveLargest:
        return prefix + "longer than the largest request the host frames (" + std::to_string(kMaxRequestSize) +
               " bytes)";
    case LengthRefusal::Negative:
        return prefix + "negative as a signed number (" + std::to_string(static_cast<int32_t>(length)) + ")";
    }
    return {};
}

// Checks run from the outside in: header present, size, version, then the type's own layout, and
// the sequence last. The first failure decides the error. A caller must test ok() before trusting
// the body, because some refused requests still carry one.
ParsedRequest ParseRequest(const uint8_t* data, size_t size) {
    ParsedRequest result;
    if (size < kRequestHeaderSize) {
        result.error = ParseError::TooShort;
        return result;
    }
    // Copied before it is checked, so a request refused for its size, version or type still shows
    // the header it came with.
    std::memcpy(&result.header, data, sizeof(RequestHeader));
    const RequestHeader& h = result.header;
    if (h.size != size) {
        result.error = ParseError::SizeMismatch;
        return result;
    }
    if (h.version != hostsim::kProtocolVersion) {
        result.error = ParseError::BadVersion;
        return result;
    }

    // For the types with one exact size. Since h.size already equals `size`, this compares the
    // real length with the type's: for Open (296), 200 bytes give TooShort and 300 give
    // SizeMismatch.
    auto fixedSize = [&](uint32_t expected) {
        return Keep(result, size < expected ? ParseError::TooShort
                            : size != expected ? ParseError::SizeMismatch
                                               : ParseError::None);
    };

    switch (static_cast<RequestType>(h.type)) {
    case RequestType::Open: {
        if (!fixedSize(kOpenRequestSize)) return result;
        OpenRequestRecord r;
        std::memcpy(&r, data, sizeof r);
        OpenRequestFields f;
        if (!Keep(result, ReadText(r.applicationName, f.applicationName))) return result;
        std::copy(std::begin(r.fixedWords), std::end(r.fixedWords), f.fixedWords.begin());
        // Compared after copying and without returning, so a request with wrong words is refused
        // but its body still shows the name and the words received.
        if (!std::equal(f.fixedWords.begin(), f.fixedWords.end(),
                        std::begin(hostsim::kOpenFixedWords))) {
            result.error = ParseError::BadFixedWords;
        }
        result.body = std::move(f);
        break;
    }
    case RequestType::DefineDatum: {
        if (!fixedSize(kDefineDatumRequestSize)) return result;
        DefineDatumRecord r;
        std::memcpy(&r, data, sizeof r);
        DefineDatumFields f;
        f.definitionId = r.definitionId;
        if (!Keep(result, ReadText(r.datumName, f.datumName))) return result;
        if (!Keep(result, ReadText(r.unitName, f.unitName))) return result;
        f.dataType = r.dataType;
        f.epsilon = r.epsilon;
        f.datumId = r.datumId;
        result.body = std::move(f);
        break;
    }
    case RequestType::SetObjectData: {
        // Only the 36-byte head has a fixed size here. It must be present before the record is
        // copied out; the data length is checked afterwards from its own fields.
        if (size < kSetObjectDataHeadSize) {
            result.error = ParseError::TooShort;
            return result;
        }
        SetObjectDataRecord r;
        std::memcpy(&r, data, sizeof r);
        SetObjectDataFields f;
        f.definitionId = r.definitionId;
        f.objectId = r.objectId;
        f.flags = r.flags;
        f.elementCount = r.elementCount;
        f.elementSize = r.elementSize;
        // Widened to 64 bits before multiplying, so large factors cannot wrap to a small length
        // that happens to match. With 2 elements of 8 bytes it is 16, and the request must be
        // exactly 52 bytes.
        uint64_t dataLength = uint64_t{r.elementCount} * r.elementSize;
        // Tested ahead of the length, so a count of 0 is reported as such even when the size is
        // wrong too. An element size of 0 is not refused: it passes with a 36-byte request and
        // empty data.
        if (r.elementCount == 0) {
            result.error = ParseError::BadElementCount;
        } else if (kSetObjectDataHeadSize + dataLength != size) {
            result.error = ParseError::DataLengthMismatch;
        } else {
            f.data.assign(data + kSetObjectDataHeadSize, data + size);
        }
        // Stored in the error cases too, with `data` left empty, so the count and size that caused
        // the refusal can be shown.
        result.body = std::move(f);
        break;
    }
    case RequestType::SubscribeEvent: {
        if (!fixedSize(kSubscribeEventRequestSize)) return result;
        SubscribeEventRecord r;
        std::memcpy(&r, data, sizeof r);
        SubscribeEventFields f;
        f.eventId = r.eventId;
        if (!Keep(result, ReadText(r.eventName, f.eventName))) return result;
        result.body = std::move(f);
        break;
    }
    default:
        result.error = ParseError::UnknownType;
        return result;
    }
    // Checked last and through Keep, so sequence 0 is reported only when nothing else was wrong.
    // The body stays filled in.
    if (h.sequence == 0) Keep(result, ParseError::BadSequence);
    return result;
}

const char* MessageErrorText(MessageError error) noexcept {
    switch (error) {
    case MessageError::None: return "no error";
    case MessageError::TooShort: return "too short for its header or its kind";
    case MessageError::SizeMismatch: return "size field does not match the bytes";
    case MessageError::UnknownKind: return "a kind the host does not send";
    }
    return "unknown message error";
}

// Reads back what the Build functions make, including messages cut or padded on purpose. The size
// field must still match the bytes given, but the version is not checked, and longer records are
// accepted.
ParsedMessage ParseMessage(const uint8_t* data, size_t size) {
    ParsedMessage result;
    if (size < kMessageHeaderSize) {
        result.error = MessageError::TooShort;
        return result;
    }
    std::memcpy(&result.header, data, sizeof(MessageHeaderRecord));
    if (result.header.size != size) {
        result.error = MessageError::SizeMismatch;
        return result;
    }
    // Sets a minimum, not an exact size: the surplus is counted instead of refused. An Event of 32
    // bytes has a 24-byte record, so extraBytes becomes 8.
    auto fits = [&](size_t recordSize) {
        if (size < recordSize) {
            result.error = MessageError::TooShort;
            return false;
        }
        result.extraBytes = size - recordSize;
        return true;
    };
    switch (static_cast<MessageKind>(result.header.kind)) {
    case MessageKind::OpenReply: {
        if (!fits(sizeof(OpenReplyRecord))) return result;
        OpenReplyRecord r;
        std::memcpy(&r, data, sizeof r);
        OpenReplyFields f;
        f.requestSequence = r.requestSequence;
        // Unlike ReadText, a missing terminator is no error: all 256 bytes become the name. Bytes
        // after a terminator are ignored.
        const char* end = static_cast<const char*>(std::memchr(r.applicationName, 0, kTextField));
        f.applicationName.assign(r.applicationName, end ? static_cast<size_t>(end - r.applicationName) : kTextField);
        f.protocolVersion = r.protocolVersion;
        std::copy(std::begin(r.reserved), std::end(r.reserved), f.reserved.begin());
        f.linkId = r.linkId;
        f.connectionIndex = r.connectionIndex;
        result.body = std::move(f);
        break;
    }
    case MessageKind::Event: {
        if (!fits(sizeof(EventMessageRecord))) return result;
        EventMessageRecord r;
        std::memcpy(&r, data, sizeof r);
        result.body = EventMessageFields{r.groupId, r.eventId, r.data};
        break;
    }
    default:
        // The header stays filled in and the body empty; extraBytes remains 0 because no record
        // size is known to measure against.
        result.error = MessageError::UnknownKind;
        break;
    }
    return result;
}

std::vector<uint8_t> BuildMessage(uint32_t kind, uint32_t size) {
    // Never shorter than the 12 header bytes that the memcpy below writes. A `size` of 20 gives
    // the header and 8 zero bytes.
    std::vector<uint8_t> bytes(std::max(size, kMessageHeaderSize), 0);
    MessageHeaderRecord header{size, hostsim::kProtocolVersion, kind};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// Builds the full record first and then resizes the bytes, so any `size` gives a true prefix of
// the normal reply or that reply plus zeros. A size of 304 keeps linkId, at offset 300, and loses
// connectionIndex; 320 adds 12 zero bytes. The buffer never goes below the 12-byte header.
std::vector<uint8_t> BuildOpenReply(uint32_t linkId, uint32_t requestSequence,
                                    std::string_view applicationName, uint32_t connectionIndex,
                                    uint32_t size) {
    OpenReplyRecord r{};
    r.header = {size, hostsim::kProtocolVersion, static_cast<uint32_t>(MessageKind::OpenReply)};
    r.requestSequence = requestSequence;
    WriteText(r.applicationName, applicationName);
    r.protocolVersion = hostsim::kProtocolVersion;
    r.linkId = linkId;
    r.connectionIndex = connectionIndex;
    std::vector<uint8_t> bytes = ToBytes(r);
    bytes.resize(std::max(size, kMessageHeaderSize), 0);
    return bytes;
}

// Cut or padded in the same way as BuildOpenReply. A size of 20 drops `data` and keeps the ids;
// ParseMessage then answers TooShort.
std::vector<uint8_t> BuildEventMessage(uint32_t eventId, uint32_t data, uint32_t size) {
    EventMessageRecord r{};
    r.header = {size, hostsim::kProtocolVersion, static_cast<uint32_t>(MessageKind::Event)};
    r.groupId = kNoGroup;
    r.eventId = eventId;
    r.data = data;
    std::vector<uint8_t> bytes = ToBytes(r);
    bytes.resize(std::max(size, kMessageHeaderSize), 0);
    return bytes;
}

// Gives a request that ParseRequest accepts as long as `sequence` is not 0; the number is written
// as given, so a test can also send a refused one. The size is 16 + 256 + 24 = 296.
std::vector<uint8_t> BuildOpenRequest(std::string_view applicationName, uint32_t sequence) {
    OpenRequestRecord r{};
    r.header = MakeHeader(kOpenRequestSize, RequestType::Open, sequence);
    WriteText(r.applicationName, applicationName);
    std::copy(std::begin(hostsim::kOpenFixedWords), std::end(hostsim::kOpenFixedWords),
              std::begin(r.fixedWords));
    return ToBytes(r);
}

// The two names fill fixed 256-byte fields whatever their length, so the request is always 16 + 4
// + 512 + 12 = 544 bytes.
std::vector<uint8_t> BuildDefineDatumRequest(uint32_t sequence, uint32_t definitionId,
                                             std::string_view datumName, std::string_view unitName,
                                             uint32_t dataType, float epsilon, uint32_t datumId) {
    DefineDatumRecord r{};
    r.header = MakeHeader(kDefineDatumRequestSize, RequestType::DefineDatum, sequence);
    r.definitionId = definitionId;
    WriteText(r.datumName, datumName);
    WriteText(r.unitName, unitName);
    r.dataType = dataType;
    r.epsilon = epsilon;
    r.datumId = datumId;
    return ToBytes(r);
}

// The header size covers head and data: 3 elements of 8 bytes give 36 + 24 = 60. `data` must hold
// elementCount * elementSize readable bytes.
std::vector<uint8_t> BuildSetObjectDataRequest(uint32_t sequence, uint32_t definitionId,
                                               uint32_t objectId, uint32_t flags,
                                               uint32_t elementCount, uint32_t elementSize,
                                               const void* data) {
    size_t dataLength = size_t{elementCount} * elementSize;
    SetObjectDataRecord r{};
    r.header = MakeHeader(static_cast<uint32_t>(kSetObjectDataHeadSize + dataLength),
                          RequestType::SetObjectData, sequence);
    r.definitionId = definitionId;
    r.objectId = objectId;
    r.flags = flags;
    r.elementCount = elementCount;
    r.elementSize = elementSize;
    std::vector<uint8_t> bytes(sizeof r + dataLength);
    std::memcpy(bytes.data(), &r, sizeof r);
    // With no data to copy, `data` is not touched and may be null.
    if (dataLength != 0) std::memcpy(bytes.data() + sizeof r, data, dataLength);
    return bytes;
}

// The event name is a fixed field as well, so the size is 16 + 4 + 256 = 276 for any name.
std::vector<uint8_t> BuildSubscribeEventRequest(uint32_t sequence, uint32_t eventId,
                                                std::string_view eventName) {
    SubscribeEventRecord r{};
    r.header = MakeHeader(kSubscribeEventRequestSize, RequestType::SubscribeEvent, sequence);
    r.eventId = eventId;
    WriteText(r.eventName, eventName);
    return ToBytes(r);
}

}  // namespace host
