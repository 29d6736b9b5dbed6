// The link's records decoded field by field, for people who read what a
// module sent and received: the workbench's transcript and `simhost serve
// --trace` render what this decodes, each in its own form.
//
// Requests are read with the host's strict parser and messages with its
// reader, on the host's own definitions (wire_server.h); the fields carry the
// names the client's header gives them. A record the decoder does not understand (an unknown type or
// kind, or one the parser refuses) is still a record: its type code, size,
// the parser's reason and its first bytes.
//
// The decoder keeps the data types of each connection's definitions as their
// DefineDatum records pass, so that SetObjectData's data reads as the values
// it carries when every datum of its definition is a float64; otherwise the
// data stays bytes. Not thread-safe: one decoder is used by one thread at a
// time (its owner's lock around Decode).
#pragma once

#include "link_traffic.h"
#include "link_transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace host {

struct DecodedField {
    using Value = std::variant<uint32_t, double, std::string, std::vector<uint32_t>, std::vector<double>,
                               std::vector<uint8_t>>;
    DecodedField(std::string fieldName, Value fieldValue) : name(std::move(fieldName)), value(std::move(fieldValue)) {}

    std::string name;
    Value value;
    bool hex = false;     // a number that reads best in hexadecimal (fixed words, "none" markers)
    std::string meaning;  // what a number stands for, e.g. "float64" for dataType 4; empty if nothing
    // The field that changes from one record to the next in a run of one
    // kind (an event's tick, the data written): a folded run shows its first
    // and last value.
    bool varies = false;
};

struct DecodedRecord {
    std::chrono::steady_clock::time_point at{};  // when the server took it in or let it go
    size_t connection = 0;
    LinkTransport via = LinkTransport::Pipe;
    TrafficDirection direction = TrafficDirection::FromClient;
    std::string type;     // "Open", "SetObjectData", "OpenReply", "EventMessage"; "unknown" if not known
    uint32_t code = 0;    // the request's type code or the message's kind, as on the wire (0 if too short)
    uint32_t size = 0;    // bytes of the record
    std::optional<uint32_t> sequence;  // a request's header sequence
    std::vector<DecodedField> fields;  // in wire order; empty when not understood
    bool understood = true;
    std::string problem;               // why not understood
    std::vector<uint8_t> firstBytes;   // when not understood: up to kShownBytes of the record
    // A length prefix the server refused: it closed the connection after it.
    // Not understood; size counts the bytes from the prefix on that had come.
    bool closedByHost = false;
};

// How many bytes of a record not understood are kept to show.
inline constexpr size_t kShownBytes = 32;

class RecordDecoder {
public:
    DecodedRecord Decode(const LinkTraffic& record);

private:
    void DecodeRequest(const LinkTraffic& record, DecodedRecord& out);
    void DecodeMessage(const LinkTraffic& record, DecodedRecord& out);

    // (connection, definitionId): the dataType of each datum, in arrival order.
    std::map<std::pair<size_t, uint32_t>, std::vector<uint32_t>> definitions_;
};

// The name of the request type or message kind, or empty when the host does
// not know it.
const char* RequestTypeName(uint32_t type) noexcept;
const char* MessageKindName(uint32_t kind) noexcept;

}  // namespace host
