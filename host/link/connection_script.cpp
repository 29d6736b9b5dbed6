// The script steps' constructors and the split of a write into pieces.
#include "connection_script.h"

#include <algorithm>
#include <cstring>

namespace host {

// Builds scripts of timed writes, pauses and closes, and plays them against a ScriptActions. Set
// loads a script, Trigger starts it once, and Advance runs steps until one has to wait, the
// connection closes or the script ends. The runner holds no timer: after a pause or a busy spell,
// Advance must be called again to go on from the cursor.
ScriptStep ScriptStep::Write(std::vector<uint8_t> bytes) { return {Kind::Write, std::move(bytes), {}}; }
ScriptStep ScriptStep::Pause(std::chrono::milliseconds pause) { return {Kind::Pause, {}, pause}; }
ScriptStep ScriptStep::Close() { return {Kind::Close, {}, {}}; }
ScriptStep ScriptStep::Reset() { return {Kind::Reset, {}, {}}; }
ScriptStep ScriptStep::Stall() { return {Kind::Stall, {}, {}}; }
ScriptStep ScriptStep::StopReading() { return {Kind::StopReading, {}, {}}; }
ScriptStep ScriptStep::ResumeReading() { return {Kind::ResumeReading, {}, {}}; }
ScriptStep ScriptStep::ZeroPadding(size_t count) { return Write(std::vector<uint8_t>(count, 0)); }
// The four bytes go out in the machine's own order: on little-endian Windows, 0x01020304 is sent
// as 04 03 02 01.
ScriptStep ScriptStep::BadLength(uint32_t length) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &length, 4);
    return Write(std::move(bytes));
}

// Bytes left after the listed sizes form one last piece: 10 bytes with sizes 3 and 4 give writes
// of 3, 4 and 3, with a pause between neighbours when it is above zero.
std::vector<ScriptStep> WriteInPieces(const std::vector<uint8_t>& bytes,
                                      const std::vector<size_t>& pieceSizes,
                                      std::chrono::milliseconds pause) {
    std::vector<ScriptStep> steps;
    size_t pos = 0;
    auto add = [&](size_t length) {
        if (!steps.empty() && pause.count() > 0) steps.push_back(ScriptStep::Pause(pause));
        steps.push_back(ScriptStep::Write(std::vector<uint8_t>(
            bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos + length))));
        pos += length;
    };
    for (size_t size : pieceSizes) {
        size_t length = std::min(size, bytes.size() - pos);
        // Reached when the bytes run out, but also on a zero size: 10 bytes with sizes 3, 0, 4
        // give 3 and 7.
        if (length == 0) break;
        add(length);
    }
    if (pos < bytes.size()) add(bytes.size() - pos);
    return steps;
}

}  // namespace host
