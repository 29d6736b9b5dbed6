#include "recorded_trace.h"

#include "wire_server.h"

#include <cstring>
#include <map>

namespace host::replay {
namespace {

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    if (offset + 4 <= bytes.size()) std::memcpy(bytes.data() + offset, &value, 4);
}

std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Extra bytes after the kind's record, as the decoder keeps them.
void PutExtra(std::vector<uint8_t>& bytes, const Json& fields, size_t recordSize) {
    if (!fields.contains("extraBytes")) return;
    const std::vector<uint8_t> extra = FromHex(fields["extraBytes"].get<std::string>());
    if (recordSize + extra.size() <= bytes.size()) std::memcpy(bytes.data() + recordSize, extra.data(), extra.size());
}

}  // namespace

bool IsRequest(const Json& record) { return record.value("direction", "") == "client-to-host"; }
double TimeOf(const Json& record) { return record.value("time", 0.0); }

bool LoadTrace(const std::string& text, std::vector<RecordedConnection>* connections, std::string* error) {
    std::map<size_t, size_t> byNumber;  // trace's number -> index in *connections
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Json record = Json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record["connection"].is_number_unsigned() ||
            !record["type"].is_string() || !record["direction"].is_string() || !record["size"].is_number_unsigned()) {
            *error = "line " + std::to_string(lineNumber) + " is not a record of a trace";
            return false;
        }
        const size_t number = record["connection"].get<size_t>();
        auto [it, added] = byNumber.try_emplace(number, connections->size());
        if (added) connections->push_back({number, {}});
        (*connections)[it->second].records.push_back(std::move(record));
    }
    return true;
}

std::vector<uint8_t> MessageBytes(const Json& record, const LiveIds& ids, std::string* problem) {
    const uint32_t size = record["size"].get<uint32_t>();
    if (IsRequest(record)) {
        *problem = "a request, not a message";
        return {};
    }
    if (record.value("understood", true) == false) {
        std::vector<uint8_t> bytes = FromHex(record.value("firstBytes", ""));
        bytes.resize(size, 0);
        return bytes;
    }
    const Json& fields = record["fields"];
    try {
        const std::string type = record["type"].get<std::string>();
        if (type == "OpenReply") {
            std::vector<uint8_t> bytes =
                BuildOpenReply(ids.linkId, ids.requestSequence, fields["applicationName"].get<std::string>(),
                               ids.connectionIndex, size);
            PutU32(bytes, offsetof(OpenReplyRecord, protocolVersion), fields["protocolVersion"].get<uint32_t>());
            const std::vector<uint32_t> reserved = fields["reserved"].get<std::vector<uint32_t>>();
            for (size_t i = 0; i < reserved.size() && i < 6; ++i)
                PutU32(bytes, offsetof(OpenReplyRecord, reserved) + 4 * i, reserved[i]);
            PutExtra(bytes, fields, kOpenReplySize);
            return bytes;
        }
        if (type == "EventMessage") {
            std::vector<uint8_t> bytes =
                BuildEventMessage(fields["eventId"].get<uint32_t>(), fields["data"].get<uint32_t>(), size);
            PutU32(bytes, offsetof(EventMessageRecord, groupId), fields["groupId"].get<uint32_t>());
            PutExtra(bytes, fields, kEventMessageSize);
            return bytes;
        }
        *problem = "a message of type " + type + " that cannot be made again";
    } catch (const Json::exception& e) {
        *problem = std::string("its fields do not make the message: ") + e.what();
    }
    return {};
}

}  // namespace host::replay
