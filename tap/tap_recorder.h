// What the tap writes down, kept off the forwarding path: each relay hands
// over a copy of the bytes it is about to forward (Take, a copy and a push
// under a lock), and one thread of the recorder's own cuts them into
// records, decodes each once through the host's decoding tap and writes it
// to the trace (the JSON lines of `simhost serve --trace`) and to the
// readable transcript (the workbench's lines), each where one was asked for.
//
// A relay takes its chunk before it starts the write that forwards it, so a
// reply never reaches the recorder before the request it answers.
//
// Threads: Take from any thread; lock_ guards the queue. Everything else,
// the cutters and the outputs, belongs to the recorder's thread. The
// outputs are the caller's and must outlive Stop.
#pragma once

#include "record_cutter.h"

#include "decoding_tap.h"
#include "link_server.h"
#include "record_decoder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tap {

class TapRecorder {
public:
    // Either output may be null: nothing of that form is written.
    TapRecorder(std::FILE* trace, std::FILE* text);
    ~TapRecorder();  // Stop()
    TapRecorder(const TapRecorder&) = delete;
    TapRecorder& operator=(const TapRecorder&) = delete;

    void Start();
    // Writes what was taken so far, then ends the recorder's thread.
    void Stop();

    // The bytes of one read, as they came, with the moment they came.
    void Take(size_t connection, host::LinkTransport via, host::TrafficDirection direction,
              std::chrono::steady_clock::time_point at, const uint8_t* data, size_t size);
    // The connection has ended; its cutters can go.
    void Ended(size_t connection);

    bool recording() const { return trace_ != nullptr || text_ != nullptr; }

private:
    struct Chunk {
        size_t connection;
        host::LinkTransport via;
        host::TrafficDirection direction;
        std::chrono::steady_clock::time_point at;
        std::vector<uint8_t> bytes;
        bool ended;  // no bytes: the connection's end
    };

    void Run();
    void Record(Chunk& chunk);
    // The decoding tap's sink: one record to each output asked for.
    void Write(const host::DecodedRecord& record);

    std::FILE* const trace_;
    std::FILE* const text_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // (connection, direction) -> its cutter; the recorder's thread only.
    std::map<std::pair<size_t, host::TrafficDirection>, RecordCutter> cutters_;
    // Called on the recorder's thread only; its sink writes the outputs.
    host::DecodingTap decoding_{[this](host::DecodedRecord record) { Write(record); }};

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Chunk> queue_;  // guarded by lock_
    bool stopping_ = false;    // guarded by lock_
    bool idle_ = false;        // guarded by lock_: the recorder's thread waits for chunks
    std::thread thread_;
};

}  // namespace tap
