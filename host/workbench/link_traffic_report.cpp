// Each record becomes parts (a label and a value); the parts of neighbours
// are compared to fold runs, the values of the varying parts shown as first
// .. last.
#include "link_traffic_report.h"

#include "number_text.h"
#include "wire_server.h"

#include <cstdio>
#include <type_traits>

namespace host::workbench {
namespace {

// The longest group of records that folds as a repeated unit.
constexpr std::size_t kLongestGroup = 4;

struct Part {
    std::string label;
    std::string value;
    bool varies = false;
};
using Parts = std::vector<Part>;

// Hexadecimal above 9, where it differs from decimal.
std::string HexText(uint32_t v) {
    if (v < 10) return std::to_string(v);
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
    return text;
}

// "28 00 00 00", and " ..." when `total` bytes were more than those shown.
std::string BytesText(const std::vector<uint8_t>& bytes, std::size_t total) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += (i ? " " : "") + std::string(pair);
    }
    if (total > kShownBytes || bytes.size() > kShownBytes) text += " ...";
    return text;
}

template <typename T, typename Each>
std::string ListText(const std::vector<T>& items, Each each) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + each(items[i]);
    return text + "]";
}

std::string ValueText(const DecodedField& f) {
    std::string text = std::visit(
        [&](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, uint32_t>) {
                return f.hex ? HexText(v) : std::to_string(v);
            } else if constexpr (std::is_same_v<V, double>) {
                return NumberText(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                return "\"" + v + "\"";
            } else if constexpr (std::is_same_v<V, std::vector<uint32_t>>) {
                return ListText(v, [&](uint32_t w) { return f.hex ? HexText(w) : std::to_string(w); });
            } else if constexpr (std::is_same_v<V, std::vector<double>>) {
                return v.size() == 1 ? NumberText(v.front()) : ListText(v, NumberText);
            } else {
                return "<" + BytesText(v, v.size()) + ">";
            }
        },
        f.value);
    return f.meaning.empty() ? text : text + " (" + f.meaning + ")";
}

Parts PartsOf(const DecodedRecord& r) {
    const bool sent = r.direction == TrafficDirection::FromClient;
    std::string head = std::string(TransportName(r.via)) + (sent ? ", sent " : ", received ");
    if (r.type != "unknown") head += r.type;
    else if (r.size < (sent ? kRequestHeaderSize : kMessageHeaderSize)) head += sent ? "request" : "message";
    else head += sent ? "request of type " + HexText(r.code) : "message of kind " + std::to_string(r.code);
    Parts parts{{head, "", false}};
    if (r.sequence && r.type != "unknown") parts.push_back({"seq", std::to_string(*r.sequence), true});
    if (!r.understood) {
        parts.push_back({"(" + std::to_string(r.size) + " bytes, not understood: " + r.problem + ")",
                         BytesText(r.firstBytes, r.size), false});
        return parts;
    }
    for (const DecodedField& f : r.fields) parts.push_back({f.name, ValueText(f), f.varies});
    return parts;
}

bool Folds(const Parts& a, const Parts& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].label != b[i].label || a[i].varies != b[i].varies) return false;
        if (!a[i].varies && a[i].value != b[i].value) return false;
    }
    return true;
}

// One line for records that fold: the first's parts, each varying value as
// first .. last, and the count unless a group's line above says it.
std::string Line(const std::vector<const Parts*>& run, bool counted) {
    const Parts& first = *run.front();
    const Parts& last = *run.back();
    std::string line;
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::string value = first[i].value;
        if (first[i].varies && last[i].value != value) value += " .. " + last[i].value;
        std::string part = first[i].label;
        if (!value.empty()) part += (part.empty() ? "" : " ") + value;
        line += (line.empty() ? "" : " ") + part;
    }
    if (counted && run.size() > 1) line += " (" + std::to_string(run.size()) + " records)";
    return line;
}

}  // namespace

std::vector<std::string> DescribeTraffic(const std::vector<DecodedRecord>& records) {
    std::vector<Parts> parts;
    for (const DecodedRecord& r : records) parts.push_back(PartsOf(r));

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < parts.size();) {
        // The group length that folds the most records from here; the
        // shorter one on a tie, so a run of one record is never a group.
        std::size_t group = 1, repeats = 1;
        for (std::size_t g = 1; g <= kLongestGroup; ++g) {
            std::size_t r = 1;
            for (;;) {
                bool again = i + (r + 1) * g <= parts.size();
                for (std::size_t k = 0; again && k < g; ++k) again = Folds(parts[i + k], parts[i + r * g + k]);
                if (!again) break;
                ++r;
            }
            if (r >= 2 && r * g > repeats * group) {
                group = g;
                repeats = r;
            }
        }
        for (std::size_t k = 0; k < group; ++k) {
            std::vector<const Parts*> run;
            for (std::size_t r = 0; r < repeats; ++r) run.push_back(&parts[i + r * group + k]);
            if (group == 1) {
                lines.push_back(Line(run, true));
                continue;
            }
            if (k == 0) lines.push_back(std::to_string(repeats) + " times, these " + std::to_string(group) + " in turn:");
            lines.push_back("  " + Line(run, false));
        }
        i += group * repeats;
    }
    return lines;
}

}  // namespace host::workbench
