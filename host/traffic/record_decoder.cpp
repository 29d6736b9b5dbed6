// The decoder: requests through ParseRequest, messages through ParseMessage,
// each field named as the client's header names it.
#include "record_decoder.h"

#include "wire_server.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

DecodedField Number(const char* name, uint32_t value, const char* meaning = "") {
    DecodedField f(name, value);
    f.meaning = meaning;
    return f;
}

DecodedField Hex(const char* name, uint32_t value, const char* meaning = "") {
    DecodedField f(name, value);
    f.hex = true;
    f.meaning = meaning;
    return f;
}

DecodedField Text(const char* name, const std::string& value) { return DecodedField(name, value); }

DecodedField Varies(DecodedField f) {
    f.varies = true;
    return f;
}

const char* DataTypeMeaning(uint32_t dataType) {
    return dataType == kDataTypeFloat64 ? "float64" : "";
}

template <typename Array>
std::vector<uint32_t> Words(const Array& words) {
    return std::vector<uint32_t>(words.begin(), words.end());
}

void NotUnderstood(const LinkTraffic& record, const std::string& problem, DecodedRecord& out) {
    out.understood = false;
    out.fields.clear();
    out.problem = problem;
    out.firstBytes.assign(record.data, record.data + std::min(record.size, kShownBytes));
}

}  // namespace

const char* RequestTypeName(uint32_t type) noexcept {
    switch (static_cast<RequestType>(type)) {
    case RequestType::Open: return "Open";
    case RequestType::DefineDatum: return "DefineDatum";
    case RequestType::SetObjectData: return "SetObjectData";
    case RequestType::SubscribeEvent: return "SubscribeEvent";
    }
    return "";
}

const char* MessageKindName(uint32_t kind) noexcept {
    switch (static_cast<MessageKind>(kind)) {
    case MessageKind::OpenReply: return "OpenReply";
    case MessageKind::Event: return "EventMessage";
    }
    return "";
}

DecodedRecord RecordDecoder::Decode(const LinkTraffic& record) {
    DecodedRecord out;
    out.at = record.at;
    out.connection = record.connection;
    out.via = record.via;
    out.direction = record.direction;
    out.size = static_cast<uint32_t>(record.size);
    if (record.refusedLength) {
        uint32_t length = 0;
        std::memcpy(&length, record.data, std::min(record.size, sizeof length));
        NotUnderstood(record, LengthRefusalText(length), out);
        out.closedByHost = true;
    } else if (record.direction == TrafficDirection::FromClient) {
        DecodeRequest(record, out);
    } else {
        DecodeMessage(record, out);
    }
    if (out.type.empty()) out.type = "unknown";
    return out;
}

void RecordDecoder::DecodeRequest(const LinkTraffic& record, DecodedRecord& out) {
    const ParsedRequest parsed = ParseRequest(record.data, record.size);
    if (record.size >= kRequestHeaderSize) {
        out.code = parsed.header.type;
        out.type = RequestTypeName(parsed.header.type);
        out.sequence = parsed.header.sequence;
    }
    if (!parsed.ok()) {
        NotUnderstood(record, ParseErrorText(parsed.error), out);
        return;
    }
    if (auto* open = parsed.As<OpenRequestFields>()) {
        out.fields = {Text("applicationName", open->applicationName), {"fixedWords", Words(open->fixedWords)}};
        out.fields.back().hex = true;
    } else if (auto* define = parsed.As<DefineDatumFields>()) {
        out.fields = {Number("definitionId", define->definitionId),
                      Text("datumName", define->datumName),
                      Text("unitName", define->unitName),
                      Number("dataType", define->dataType, DataTypeMeaning(define->dataType)),
                      {"epsilon", double{define->epsilon}},
                      define->datumId == kUnassignedDatumId ? Hex("datumId", define->datumId, "unassigned")
                                                            : Number("datumId", define->datumId)};
        definitions_[{record.connection, define->definitionId}].push_back(define->dataType);
    } else if (auto* set = parsed.As<SetObjectDataFields>()) {
        out.fields = {Number("definitionId", set->definitionId), Number("objectId", set->objectId),
                      Number("flags", set->flags), Number("elementCount", set->elementCount),
                      Number("elementSize", set->elementSize)};
        // The data reads as values only when the definition is known and all
        // of float64s, one element being exactly one of each datum.
        auto it = definitions_.find({record.connection, set->definitionId});
        const bool floats =
            it != definitions_.end() &&
            std::all_of(it->second.begin(), it->second.end(),
                        [](uint32_t type) { return type == kDataTypeFloat64; }) &&
            set->elementSize == it->second.size() * sizeof(double);
        if (floats) {
            std::vector<double> values(set->data.size() / sizeof(double));
            std::memcpy(values.data(), set->data.data(), values.size() * sizeof(double));
            out.fields.push_back(Varies({"data", std::move(values)}));
        } else {
            out.fields.push_back(Varies({"data", set->data}));
        }
    } else if (auto* subscribe = parsed.As<SubscribeEventFields>()) {
        out.fields = {Number("eventId", subscribe->eventId), Text("eventName", subscribe->eventName)};
    }
}

void RecordDecoder::DecodeMessage(const LinkTraffic& record, DecodedRecord& out) {
    const ParsedMessage parsed = ParseMessage(record.data, record.size);
    if (record.size >= kMessageHeaderSize) {
        out.code = parsed.header.kind;
        out.type = MessageKindName(parsed.header.kind);
    }
    if (!parsed.ok()) {
        NotUnderstood(record, MessageErrorText(parsed.error), out);
        return;
    }
    if (auto* reply = parsed.As<OpenReplyFields>()) {
        out.fields = {Number("requestSequence", reply->requestSequence),
                      Text("applicationName", reply->applicationName),
                      Number("protocolVersion", reply->protocolVersion),
                      {"reserved", Words(reply->reserved)},
                      Hex("linkId", reply->linkId),
                      Number("connectionIndex", reply->connectionIndex)};
    } else if (auto* event = parsed.As<EventMessageFields>()) {
        out.fields = {
            event->groupId == kNoGroup ? Hex("groupId", event->groupId, "none") : Number("groupId", event->groupId),
            Number("eventId", event->eventId), Varies(Number("data", event->data))};
    }
    if (parsed.extraBytes > 0) {
        const uint8_t* extra = record.data + record.size - parsed.extraBytes;
        out.fields.push_back({"extraBytes", std::vector<uint8_t>(extra, extra + parsed.extraBytes)});
    }
}

}  // namespace host
