// Each call becomes a head (the operation and what identifies its target),
// an arrow (-> what the host answered, <- what the module wrote) and a value;
// neighbours with the same head and arrow fold.
#include "panel_call_report.h"

#include "number_text.h"

#include <cstdio>
#include <utility>

namespace host::workbench {
namespace {

// Turns calls into text in two passes: the first describes each call as a head, an arrow and a
// value, the second joins neighbours whose head and arrow agree. The map of names outlives a call
// of Describe: adding or finding a named variable fills it, and reads and writes look their id up
// in it. Calls therefore have to come in the order they were made, or a name is missing where it
// is wanted. An id without a known name is shown as the bare number.
struct Described {
    std::string head;
    std::string arrow;  // empty: the call has no value to show
    std::string value;
};

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::vector<std::string> PanelCallReport::Describe(const std::vector<PanelCall>& calls) {
    auto named = [&](int32_t id) {
        auto it = names_.find(id);
        return std::to_string(id) + (it == names_.end() ? "" : " " + Quoted(it->second));
    };
    std::vector<Described> described;
    for (const PanelCall& c : calls) {
        Described d;
        switch (c.op) {
        case PanelOp::TreeRoutine1:
        case PanelOp::TreeRoutine2:
        case PanelOp::TreeRoutine3:
        case PanelOp::TreeRoutine4:
        case PanelOp::TreeRoutine5:
        case PanelOp::TreeRoutine6:
        case PanelOp::TreeRoutine7:
            // The root and the three arguments belong to the head, so calls that differ in one of
            // them stay on separate lines; only the result may vary within a run.
            d.head = std::string(PanelOpName(c.op)) + "(root " + Hex(reinterpret_cast<uintptr_t>(c.address)) +
                     ", " + Hex(c.args[0]) + ", " + Hex(c.args[1]) + ", " + Hex(c.args[2]) + ")";
            d.arrow = "->";
            d.value = Hex(c.result);
            break;
        case PanelOp::RefreshVariable:
            d.head = "RefreshVariable(" + std::to_string(c.id) + ")";
            d.arrow = "->";
            d.value = NumberText(c.value);
            break;
        case PanelOp::AddNamedVariable:
        case PanelOp::FindNamedVariable:
            // Id 0 is never recorded, so it gets no name later. A new name for a known id replaces
            // the old one from this call on.
            if (c.id != 0) names_[c.id] = c.name;
            d.head = std::string(PanelOpName(c.op)) + "(" + Quoted(c.name) + ")";
            d.arrow = "->";
            d.value = "id " + std::to_string(c.id);
            break;
        case PanelOp::ReadNamedVariable:
            d.head = "ReadNamedVariable(" + named(c.id) + ")";
            d.arrow = "->";
            d.value = NumberText(c.value);
            break;
        case PanelOp::WriteNamedVariable:
            d.head = "WriteNamedVariable(" + named(c.id) + ")";
            d.arrow = "<-";
            d.value = NumberText(c.value);
            break;
        // Arrow and value stay empty, so the line is the head alone, with a count when equal calls
        // follow each other.
        case PanelOp::Unexpected:
            d.head = "unserved operation at byte " + std::to_string(c.offset) + " of the table (" +
                     Hex(c.args[0]) + ", " + Hex(c.args[1]) + ", " + Hex(c.args[2]) + ")";
            break;
        }
        described.push_back(std::move(d));
    }

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < described.size();) {
        const Described& first = described[i];
        std::size_t j = i + 1;
        while (j < described.size() && described[j].head == first.head && described[j].arrow == first.arrow) ++j;
        const std::size_t run = j - i;
        std::string line = first.head;
        if (!first.arrow.empty()) {
            line += " " + first.arrow + " " + first.value;
            bool same = true;
            // Compares the formatted text, so numbers that print alike count as equal. The whole
            // run is checked, not just its ends: 22, 23, 22 reads "22 .. 22 (3 calls)".
            for (std::size_t k = i + 1; k < j; ++k) same = same && described[k].value == first.value;
            if (!same) line += " .. " + described[j - 1].value;
        }
        if (run > 1) line += " (" + std::to_string(run) + " calls)";
        lines.push_back(std::move(line));
        i = j;
    }
    return lines;
}

}  // namespace host::workbench
