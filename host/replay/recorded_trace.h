// A trace of `simhost serve --trace` or `simlink-tap --trace`, read back for
// a replay: each connection's records in order, and the bytes of a recorded
// message made again from its fields.
//
// The fields a trace keeps are every field the decoder reads; what it does
// not keep (the second header word, which the host writes as its protocol
// version) is written as the host writes it. A message not understood is
// made again from the first bytes kept and zeros after them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace host::replay {

using Json = nlohmann::json;

struct RecordedConnection {
    size_t number = 0;          // as the trace numbers it
    std::vector<Json> records;  // its lines, in the trace's order
};

// False with *error naming the line when a line is not a trace record.
// Connections come in order of their first record.
bool LoadTrace(const std::string& text, std::vector<RecordedConnection>* connections, std::string* error);

bool IsRequest(const Json& record);
double TimeOf(const Json& record);

// What a recorded message's numbers become on the connection it is replayed
// to: the sequence of the request it answers, the connection's own linkId
// (0 stays 0: no in-process link) and number.
struct LiveIds {
    uint32_t requestSequence = 0;
    uint32_t linkId = 0;
    uint32_t connectionIndex = 0;
};

// The message's bytes again; empty with *problem set when the record is not
// a message or its fields do not make one.
std::vector<uint8_t> MessageBytes(const Json& record, const LiveIds& ids, std::string* problem);

}  // namespace host::replay
