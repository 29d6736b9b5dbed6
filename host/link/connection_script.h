// A script that makes one connection of the link server misbehave: what
// starts it and the steps it then runs (split or padded writes, bad lengths,
// a close or reset, a stall, reading stopped and resumed). The server's
// ScriptRunner carries them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host {

// One action of a script. Steps run in order; a step starts only when every
// write of the connection has completed, so a Pause between two writes keeps
// them apart on the wire.
struct ScriptStep {
    enum class Kind : uint32_t { Write, Pause, Close, Reset, Stall, StopReading, ResumeReading };
    Kind kind = Kind::Write;
    std::vector<uint8_t> bytes;        // Write: written by one write call
    std::chrono::milliseconds pause{0};

    static ScriptStep Write(std::vector<uint8_t> bytes);
    static ScriptStep Pause(std::chrono::milliseconds pause);
    // Graceful: bytes already written stay readable, then the client sees the end.
    static ScriptStep Close();
    // TCP: an RST (SO_LINGER 0). Pipe: DisconnectNamedPipe, which also discards
    // whatever the client has not read yet.
    static ScriptStep Reset();
    // From here on the host writes nothing on this connection (no reply, no
    // events); it still reads and records.
    static ScriptStep Stall();
    // From here on the host reads nothing more from this connection (a read
    // already posted still completes and is handled), so the client's writes
    // back up, until a ResumeReading step.
    static ScriptStep StopReading();
    static ScriptStep ResumeReading();
    static ScriptStep ZeroPadding(size_t count);
    // A bare 4-byte length prefix, e.g. 2 (too small) or above the client's limit.
    static ScriptStep BadLength(uint32_t length);
};

// `bytes` as writes of the given sizes (what is left after them is one more
// piece), with `pause` between two pieces.
std::vector<ScriptStep> WriteInPieces(const std::vector<uint8_t>& bytes,
                                      const std::vector<size_t>& pieceSizes,
                                      std::chrono::milliseconds pause);

enum class ScriptTrigger : uint32_t {
    Accepted,        // when the connection is accepted (or at once, for ScriptConnection)
    OpenRequest,     // when the OpenRequest arrives, in place of the host's OpenReply
    AfterOpenReply,  // when the OpenRequest arrives, right after the host's OpenReply is written
    AfterRequest,    // after the count-th request (1 = the first) was handled
    BytesReceived,   // once count bytes were read; the host reads no further until the steps ran
};

struct ConnectionScript {
    ScriptTrigger trigger = ScriptTrigger::OpenRequest;
    size_t count = 0;  // AfterRequest, BytesReceived
    std::vector<ScriptStep> steps = {};
    // Change the host's own OpenReply on this connection (size >= 12).
    std::optional<uint32_t> openReplySize = std::nullopt;
    std::optional<uint32_t> openReplyLinkId = std::nullopt;
};

}  // namespace host
