#include "tap_recorder.h"

#include "link_traffic_report.h"
#include "traffic_trace.h"

#include <string>

namespace tap {

TapRecorder::TapRecorder(std::FILE* trace, std::FILE* text) : trace_(trace), text_(text) {}

TapRecorder::~TapRecorder() { Stop(); }

void TapRecorder::Start() {
    if (!recording() || thread_.joinable()) return;
    thread_ = std::thread([this] { Run(); });
}

void TapRecorder::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void TapRecorder::Take(size_t connection, host::LinkTransport via, host::TrafficDirection direction,
                       std::chrono::steady_clock::time_point at, const uint8_t* data, size_t size) {
    if (!recording()) return;
    Chunk chunk{connection, via, direction, at, std::vector<uint8_t>(data, data + size), false};
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(chunk));
        wake = idle_;
    }
    // A wake-up costs a call into the system (under Wine, a wineserver round
    // trip): made only when the recorder waits, not while it works through
    // a flood.
    if (wake) changed_.notify_one();
}

void TapRecorder::Ended(size_t connection) {
    if (!recording()) return;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(Chunk{connection,
                               host::LinkTransport::Pipe,
                               host::TrafficDirection::FromClient,
                               std::chrono::steady_clock::now(),
                               {},
                               true});
    }
    changed_.notify_one();
}

void TapRecorder::Run() {
    for (;;) {
        std::deque<Chunk> taken;
        {
            std::unique_lock guard(lock_);
            idle_ = true;
            changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            idle_ = false;
            if (queue_.empty()) return;  // stopping, and everything written
            taken.swap(queue_);
        }
        for (Chunk& chunk : taken) Record(chunk);
    }
}

void TapRecorder::Record(Chunk& chunk) {
    if (chunk.ended) {
        cutters_.erase({chunk.connection, host::TrafficDirection::FromClient});
        cutters_.erase({chunk.connection, host::TrafficDirection::ToClient});
        return;
    }
    RecordCutter& cutter = cutters_[{chunk.connection, chunk.direction}];
    const bool framed = !cutter.badLength();
    cutter.Feed(chunk.bytes.data(), chunk.bytes.size(), [&](const uint8_t* data, size_t size) {
        decoding_.Take(host::LinkTraffic{chunk.at, chunk.connection, chunk.via, chunk.direction, data, size});
    });
    // Said once, where the reading stopped; the bytes still go through.
    if (framed && cutter.badLength() && text_) {
        std::fprintf(text_, "connection %zu: %s bytes no longer read as records: a length prefix of %u\n",
                     chunk.connection,
                     chunk.direction == host::TrafficDirection::FromClient ? "the client's" : "the server's",
                     static_cast<unsigned>(*cutter.badLength()));
        std::fflush(text_);
    }
}

void TapRecorder::Write(const host::DecodedRecord& record) {
    if (trace_) {
        const std::string line = host::TraceLine(record, start_) + "\n";
        std::fwrite(line.data(), 1, line.size(), trace_);
        std::fflush(trace_);
    }
    if (text_) {
        for (const std::string& line : host::workbench::DescribeTraffic({record}))
            std::fprintf(text_, "connection %zu: %s\n", record.connection, line.c_str());
        std::fflush(text_);
    }
}

}  // namespace tap
