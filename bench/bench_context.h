// What the rows of the client benchmark share: the options of the run, the
// benchmark's raw server, the rows measured so far, and the few steps every
// row takes with the client (open a client against a prepared peer, dispatch
// until a count is reached, close a batch of clients).
//
// Only the client's public operations are used here; the rows never look
// inside a SimLinkClient.
#pragma once

#include "measure.h"
#include "raw_server.h"

#include <simlink/simlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct Options {
    RoundPlan plan;
    double scale = 1.0;  // operations per round, as a fraction of the default
    std::string only;    // run only the rows whose name contains this
    bool listBlocks = false;  // list the heap blocks a client holds
    // For profiles: run only one side of every row ("client" or "baseline");
    // the other side is skipped and the ratios mean nothing.
    std::string side;
    bool Skips(const char* which) const { return !side.empty() && side != which; }
    // For counting wineserver calls (tools/bench-wineserver-calls): every
    // side's stretch is bracketed by two named events, and its operation
    // count is printed.
    bool mark = false;
};

// The kind of a message as dispatch hands it over (the word after its size
// and protocol version); 0 for one too short to carry it. Inline: the raw
// in-process module reads it inside its timed loop, as the callbacks here do.
inline uint32_t MessageKindOf(const void* message, uint32_t size) {
    uint32_t kind = 0;
    if (size >= simlink::kMessageKindOffset + sizeof kind) {
        std::memcpy(&kind, static_cast<const uint8_t*>(message) + simlink::kMessageKindOffset, sizeof kind);
    }
    return kind;
}

// Counts what dispatch hands over. The reply to the opening request (kind 2)
// is noted apart from the messages that follow it.
struct DispatchCount {
    uint64_t messages = 0;
    bool reply = false;
};
void CountMessage(const void* message, uint32_t size, void* context);

// The owner of an end-to-end row: every event message is answered at once,
// from the callback, with ClientSetObjectData of one float64, as the gauge
// module answers its "1sec" events.
struct EchoCount {
    simlink::SimLinkClient* client = nullptr;
    uint64_t events = 0;
    bool failed = false;
};
void AnswerEvent(const void* message, uint32_t size, void* context);

// What a row's owner sends: the battery voltage definition, object 0.
inline constexpr uint32_t kDefinition = 128;
inline constexpr uint32_t kRequestSize = 36 + 8;  // SetObjectData head and one float64
// The most one write carries, the client's coalesced writes and the raw
// writers that coalesce alike: requests sent back to back leave this many
// bytes' worth at a time.
inline constexpr uint32_t kWriteBound = 65536;
inline constexpr uint32_t kRequestsPerWrite = kWriteBound / kRequestSize;
HRESULT SendVoltage(simlink::SimLinkClient* client);

// Messages written back to back by the raw server: `perBuffer` messages of
// `size` bytes in one buffer, written `repeat` times in writes of `chunk`.
struct Burst {
    std::vector<uint8_t> bytes;
    size_t chunk = 0;
    uint32_t repeat = 0;
    uint64_t messages = 0;
};
// At least `messages` messages of `size` bytes; one write per message when
// `onePerWrite`, else writes of up to 64 KiB.
Burst MakeBurst(uint32_t size, uint32_t messages, bool onePerWrite);

// A client connected to a peer of the raw server, its reply dispatched.
struct ClientLink {
    simlink::SimLinkClient* client = nullptr;
    Peer* peer = nullptr;
    HANDLE event = nullptr;  // the owner's notification event, or none
};

struct Memory {
    int64_t bytes = -1;         // one client, after its reply was dispatched
    int64_t blocks = -1;
    int64_t growthBytes = -1;   // over the messages below, after a warm-up
    int64_t growthBlocks = -1;
    uint64_t messages = 0;
    int64_t bytesMin = -1, bytesMax = -1;  // over the clients measured
    std::vector<uint64_t> blockSizes;     // of the first measured client, with --blocks
    std::vector<uint64_t> rawBlockSizes;  // of a bare raw link, with --blocks
    std::string failure;
};

class Context {
public:
    explicit Context(Options options) : options_(std::move(options)) {}

    const Options& options() const { return options_; }
    RawServer& server() { return server_; }
    // Scaled operation count per round, at least `minimum`.
    uint32_t Ops(uint32_t nominal, uint32_t minimum = 10) const;
    bool Wanted(const std::string& name) const;

    // Runs a row unless --only leaves it out, and keeps its result.
    void Row(RowResult row, const std::function<Side()>& client, const std::function<Side()>& baseline);
    // Rows that share their rounds: each side gives one figure per row, in
    // the rows' order. Run unless --only leaves out every one of them.
    void Rows(std::vector<RowResult> rows, const std::function<std::vector<Side>()>& client,
              const std::function<std::vector<Side>()>& baseline);
    void Keep(RowResult row) { rows_.push_back(std::move(row)); }
    const std::vector<RowResult>& rows() const { return rows_; }

    // Opens a client on `transport` (the standard pipe, or TCP through the
    // configuration written by WriteTcpConfiguration), with `event` as its
    // notification event, and dispatches until its reply is in.
    bool OpenClient(Transport transport, HANDLE event, uint32_t linkId, ClientLink* link,
                    std::string* why);
    // Closes the clients: all but the last side by side (each close pauses
    // for 350 ms), then the last one alone, which may shut Windows Sockets
    // down; each event is closed after its client.
    void CloseClients(std::vector<ClientLink>& links);

    // SimLink.cfg in a folder of the run's own, made the current directory:
    // configuration 1 is IPv4 on the raw server's port, 2 is IPv6.
    bool WriteTcpConfiguration(std::string* why);
    void RemoveTcpConfiguration();
    static uint32_t ConfigurationIndex(Transport transport);
    // Brackets a stretch for tools/bench-wineserver-calls.
    static void Mark(const char* what, const std::string& label);

    Memory memory;
    std::vector<std::string> unitCosts;  // lines for the unit-cost section
    std::vector<std::string> sendQueueLines;  // the send queue's peak and a long flood's lag

private:
    Options options_;
    RawServer server_;
    std::vector<RowResult> rows_;
    std::wstring configFolder_;
    std::wstring previousFolder_;
};

// Spins ClientDispatch with CountMessage until `count` reaches `target`
// messages (or, with `replyOnly`, until the reply is in). False on a failed
// dispatch or after `timeoutMs`.
bool DispatchUntil(simlink::SimLinkClient* client, DispatchCount& count, uint64_t target,
                   DWORD timeoutMs, bool replyOnly = false);

// The groups of rows, each in a file of its own.
void RunInProcessRows(Context& context);
void RunStreamRows(Context& context, Transport transport);
void RunOpenRows(Context& context);
void RunMemoryRow(Context& context);
void RunFloodRows(Context& context);
void RunTapRows(Context& context);

}  // namespace bench
