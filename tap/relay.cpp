#include "relay.h"

#include <simlink/results.h>

#include <cstdio>
#include <optional>
#include <utility>

namespace tap {
namespace {

// Bytes a leg reads at a time: when the tap lags, a read takes in all that
// waits, so a flood costs few operations per byte.
constexpr size_t kLegBuffer = 256 * 1024;

// Read completions that carry good bytes: a message-mode pipe's read that
// ended inside a message says so by its status (or, as a Win32 code, ERROR_MORE_DATA).
bool ReadSucceeded(DWORD status, bool pipe) {
    return status == simlink::kStatusSuccess ||
           (pipe && (status == simlink::kStatusBufferOverflow || status == ERROR_MORE_DATA));
}

// Completion statuses (NTSTATUS from the thread pool; Win32 and Windows
// Sockets codes where a refusal came back at once) that mean the peer went.
enum class Ending { Closed, Reset, Failed };
Ending EndingOf(DWORD status) {
    switch (status) {
    case 0:
    case simlink::kStatusLinkFailed:
    case simlink::kStatusRemoteDisconnect:
    case simlink::kStatusPipeBroken:
    case 0xC00000B0:  // STATUS_PIPE_DISCONNECTED
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case WSAEDISCON:
    case WSAESHUTDOWN: return Ending::Closed;
    case simlink::kStatusConnectionReset:
    case WSAECONNRESET:
    case WSAECONNABORTED: return Ending::Reset;
    default: return Ending::Failed;
    }
}

std::string Hex(DWORD status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::string Why(const char* side, bool write, DWORD status) {
    switch (EndingOf(status)) {
    case Ending::Closed: return std::string("the ") + side + " closed the connection";
    case Ending::Reset: return std::string("the ") + side + " reset the connection (status " + Hex(status) + ")";
    case Ending::Failed: break;
    }
    return std::string(write ? "writing to the " : "reading from the ") + side + " failed with status " + Hex(status);
}

}  // namespace

Relay::Relay(RelayOwner& owner, TapRecorder& recorder, size_t connection, host::LinkTransport via)
    : owner_(owner), recorder_(recorder), connection_(connection), via_(via) {
    up_.direction = host::TrafficDirection::FromClient;
    up_.from = Side::Client;
    up_.to = Side::Server;
    down_.direction = host::TrafficDirection::ToClient;
    down_.from = Side::Server;
    down_.to = Side::Client;
    for (Leg* leg : {&up_, &down_}) {
        for (Buffer& buffer : leg->buffers) buffer.bytes.resize(kLegBuffer);
        leg->read = Operation{{}, this, leg, false};
        leg->write = Operation{{}, this, leg, true};
    }
}

void Relay::ServerOpened() {
    std::optional<std::string> failed;
    {
        std::lock_guard guard(lock_);
        // Ended while the server was being opened: that stream goes too.
        if (ended_) {
            server_.get()->Close();
            return;
        }
        serverOpen_ = true;
        client_.get()->Prepare();
        server_.get()->Prepare();
        if (!failed) failed = StartRead(up_);
        if (!failed) failed = StartRead(down_);
    }
    if (failed) End(*failed);
}

std::optional<std::string> Relay::StartRead(Leg& leg) {
    int free = -1;
    for (int i : {0, 1})
        if (i != leg.writing && i != leg.waiting) free = i;
    if (free < 0) return std::nullopt;  // both full: the write's end posts the read
    leg.reading = free;
    leg.read.overlapped = OVERLAPPED{};
    AddRef();
    Buffer& buffer = leg.buffers[free];
    const DWORD error = Stream(leg.from).get()->StartRead(leg.read.overlapped, buffer.bytes.data(),
                                                          static_cast<uint32_t>(buffer.bytes.size()));
    if (error == 0) return std::nullopt;
    leg.reading = -1;
    refs_.fetch_sub(1);  // nothing will complete; the caller holds a reference still
    return Why(SideName(leg.from), false, error);
}

std::optional<std::string> Relay::StartWrite(Leg& leg, int index) {
    leg.writing = index;
    leg.write.overlapped = OVERLAPPED{};
    AddRef();
    Buffer& buffer = leg.buffers[index];
    const DWORD error = Stream(leg.to).get()->StartWrite(leg.write.overlapped, buffer.bytes.data() + buffer.written,
                                                         buffer.filled - buffer.written);
    if (error == 0) return std::nullopt;
    refs_.fetch_sub(1);
    return Why(SideName(leg.to), true, error);
}

std::optional<std::string> Relay::ReadDone(Leg& leg, DWORD status, DWORD bytes,
                                           std::chrono::steady_clock::time_point at) {
    const int index = leg.reading;
    leg.reading = -1;
    if (!ReadSucceeded(status, Stream(leg.from).isPipe()) || bytes == 0) {
        std::string why = Why(SideName(leg.from), false, status);
        // What came before the end still goes through.
        if (leg.writing < 0) return why;
        leg.endOnceWritten = std::move(why);
        return std::nullopt;
    }
    Buffer& buffer = leg.buffers[index];
    buffer.filled = bytes;
    buffer.written = 0;
    // Handed over before the write starts: the answer to these bytes cannot
    // reach the recorder ahead of them.
    recorder_.Take(connection_, via_, leg.direction, at, buffer.bytes.data(), bytes);
    if (leg.writing < 0) {
        if (auto failed = StartWrite(leg, index)) return failed;
    } else {
        leg.waiting = index;
    }
    return StartRead(leg);
}

std::optional<std::string> Relay::WriteDone(Leg& leg, DWORD status, DWORD bytes) {
    if (status != simlink::kStatusSuccess) return Why(SideName(leg.to), true, status);
    Buffer& buffer = leg.buffers[leg.writing];
    buffer.written += bytes;
    if (buffer.written < buffer.filled) return StartWrite(leg, leg.writing);
    leg.writing = -1;
    if (leg.waiting >= 0) {
        const int next = std::exchange(leg.waiting, -1);
        if (auto failed = StartWrite(leg, next)) return failed;
    } else if (leg.endOnceWritten) {
        return leg.endOnceWritten;
    }
    if (leg.reading < 0 && !leg.endOnceWritten) return StartRead(leg);
    return std::nullopt;
}

void CALLBACK Relay::OnIoComplete(DWORD status, DWORD bytes, LPOVERLAPPED overlapped) {
    if (overlapped == nullptr) return;
    Operation& op = *reinterpret_cast<Operation*>(overlapped);
    op.relay->Completed(op, status, bytes);
}

void Relay::Completed(Operation& op, DWORD status, DWORD bytes) {
    const auto at = std::chrono::steady_clock::now();
    std::optional<std::string> failed;
    {
        std::lock_guard guard(lock_);
        // A cancelled operation of a pair already ended has nothing to do.
        if (!ended_) failed = op.isWrite ? WriteDone(*op.leg, status, bytes) : ReadDone(*op.leg, status, bytes, at);
    }
    if (failed) End(*failed);
    Release();
}

void Relay::End(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        reason_ = reason;
        // Operations in flight come back failed, each dropping its reference.
        if (auto* stream = client_.get()) stream->Close();
        if (serverOpen_) server_.get()->Close();
    }
    endedChanged_.notify_all();
    recorder_.Ended(connection_);
    owner_.RelayEnded(connection_, via_, reason);
    Release();  // the reference held since creation
}

void Relay::WaitEnded() {
    std::unique_lock guard(lock_);
    endedChanged_.wait(guard, [this] { return ended_; });
}

void Relay::Release() {
    if (refs_.fetch_sub(1) != 1) return;
    owner_.RelayGone(this);
    delete this;
}

}  // namespace tap
