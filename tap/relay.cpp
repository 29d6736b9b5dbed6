#include "relay.h"

#include <simlink/results.h>

#include <cstdio>
#include <optional>

namespace tap {
namespace {

// Bytes a leg reads at a time: a whole flood's worth of small records per
// read keeps the completions few.
constexpr size_t kLegBuffer = 64 * 1024;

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
        case WSAESHUTDOWN:
            return Ending::Closed;
        case simlink::kStatusConnectionReset:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return Ending::Reset;
        default:
            return Ending::Failed;
    }
}

std::string Hex(DWORD status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::string Why(const char* side, bool write, DWORD status) {
    switch (EndingOf(status)) {
        case Ending::Closed:
            return std::string("the ") + side + " closed the connection";
        case Ending::Reset:
            return std::string("the ") + side + " reset the connection (status " + Hex(status) + ")";
        case Ending::Failed: break;
    }
    return std::string(write ? "writing to the " : "reading from the ") + side + " failed with status " +
           Hex(status);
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
        leg->buffer.resize(kLegBuffer);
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
    leg.read.overlapped = OVERLAPPED{};
    AddRef();
    const DWORD error = Stream(leg.from).get()->StartRead(leg.read.overlapped, leg.buffer.data(),
                                                          static_cast<uint32_t>(leg.buffer.size()));
    if (error == 0) return std::nullopt;
    refs_.fetch_sub(1);  // nothing will complete; the caller holds a reference still
    return Why(SideName(leg.from), false, error);
}

std::optional<std::string> Relay::StartWrite(Leg& leg) {
    leg.write.overlapped = OVERLAPPED{};
    AddRef();
    const DWORD error = Stream(leg.to).get()->StartWrite(leg.write.overlapped, leg.buffer.data() + leg.written,
                                                         leg.filled - leg.written);
    if (error == 0) return std::nullopt;
    refs_.fetch_sub(1);
    return Why(SideName(leg.to), true, error);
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
        Leg& leg = *op.leg;
        if (ended_) {
            // A cancelled operation of a pair already ended: nothing to do.
        } else if (!op.isWrite) {
            if (!ReadSucceeded(status, Stream(leg.from).isPipe()) || bytes == 0) {
                failed = Why(SideName(leg.from), false, status);
            } else {
                leg.filled = bytes;
                leg.written = 0;
                // Handed over before the write starts: the answer to these
                // bytes cannot reach the recorder ahead of them.
                recorder_.Take(connection_, via_, leg.direction, at, leg.buffer.data(), bytes);
                failed = StartWrite(leg);
            }
        } else if (status != simlink::kStatusSuccess) {
            failed = Why(SideName(leg.to), true, status);
        } else {
            leg.written += bytes;
            failed = leg.written < leg.filled ? StartWrite(leg) : StartRead(leg);
        }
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
