// The trace's JSON lines, made with nlohmann-json in the order the fields
// were decoded (ordered_json keeps it).
#include "traffic_trace.h"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace host {
namespace {

using Json = nlohmann::ordered_json;

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

Json ValueJson(const DecodedField::Value& value) {
    return std::visit(
        [](const auto& v) -> Json {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<uint8_t>>) return HexBytes(v);
            else return v;
        },
        value);
}

}  // namespace

std::string TraceLine(const DecodedRecord& record, std::chrono::steady_clock::time_point start) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(record.at - start).count();
    Json line;
    line["time"] = static_cast<double>(micros) / 1e6;
    line["connection"] = record.connection;
    line["via"] = TransportName(record.via);
    line["direction"] = record.direction == TrafficDirection::FromClient ? "client-to-host" : "host-to-client";
    line["type"] = record.type;
    line["code"] = record.code;
    line["size"] = record.size;
    line["sequence"] = record.sequence ? Json(*record.sequence) : Json(nullptr);
    if (record.understood) {
        Json fields = Json::object();
        for (const DecodedField& f : record.fields) fields[f.name] = ValueJson(f.value);
        line["fields"] = std::move(fields);
    } else {
        line["understood"] = false;
        line["problem"] = record.problem;
        line["firstBytes"] = HexBytes(record.firstBytes);
        if (record.closedByHost) line["closedByHost"] = true;
    }
    // 8-bit text from a module need not be UTF-8: replaced, never thrown on.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void TrafficTrace::Write(const DecodedRecord& record) {
    const std::string line = TraceLine(record, start_) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace host
