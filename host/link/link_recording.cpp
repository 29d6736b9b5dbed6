// The recording and the simulation it drives; see link_recording.h for the lock.
#include "link_recording.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// Numbers of the first connection's linkId and onwards: distinct from the
// client's connectionIds (1 upwards), so that a mix-up of the two shows.
constexpr uint32_t kFirstLinkId = 0x101;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool IsBatteryDatum(const DefineDatumFields& d) {
    return EqualsNoCase(d.datumName, "ELECTRICAL BATTERY VOLTAGE") &&
           EqualsNoCase(d.unitName, "Volts") && d.dataType == kDataTypeFloat64;
}

}  // namespace

LinkRecording::LinkRecording(Battery* battery) : battery_(battery), nextLinkId_(kFirstLinkId) {}

void LinkRecording::Fail(std::string text) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(text);
}

std::string LinkRecording::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void LinkRecording::QueueScript(ConnectionScript script) {
    std::lock_guard lock(mutex_);
    nextScripts_.push_back(std::move(script));
}

LinkRecording::Registered LinkRecording::Register(LinkTransport transport, uint32_t processId) {
    std::lock_guard lock(mutex_);
    ConnectionInfo info;
    info.index = rec_.connections.size();
    info.transport = transport;
    info.accepted = std::chrono::steady_clock::now();
    info.clientProcessId = processId;
    info.linkId = nextLinkId_++;
    rec_.connections.push_back(std::move(info));
    Registered registered;
    registered.index = rec_.connections.back().index;
    if (!nextScripts_.empty()) {
        registered.script = std::move(nextScripts_.front());
        nextScripts_.pop_front();
    }
    changed_.notify_all();
    return registered;
}

void LinkRecording::SetState(size_t index, ConnectionState state, uint32_t status) {
    std::lock_guard lock(mutex_);
    if (index >= rec_.connections.size()) return;
    ConnectionInfo& info = rec_.connections[index];
    if (info.state != ConnectionState::Open) return;
    info.state = state;
    info.closeStatus = status;
    changed_.notify_all();
}

void LinkRecording::ApplyObjectData(const ConnectionInfo& info, const SetObjectDataFields& f) {
    if (f.objectId != 0) return;
    size_t offset = 0;
    for (const DefineDatumFields& d : info.definitions) {
        if (d.definitionId != f.definitionId) continue;
        if (IsBatteryDatum(d)) {
            if (offset + sizeof(double) <= f.data.size()) {
                double volts;
                std::memcpy(&volts, f.data.data() + offset, sizeof volts);
                battery_->SetVoltage(volts);
            }
            return;
        }
        if (d.dataType != kDataTypeFloat64) return;  // only 8-byte floats have a size known here
        offset += sizeof(double);
    }
}

LinkRecording::Recorded LinkRecording::RecordRequest(size_t index, const uint8_t* data, size_t size,
                                                     LinkTransport via) {
    Recorded out;
    out.parsed = ParseRequest(data, size);
    std::lock_guard lock(mutex_);
    if (index >= rec_.connections.size()) return out;
    out.known = true;
    ConnectionInfo& info = rec_.connections[index];
    out.linkId = info.linkId;
    const ParsedRequest& parsed = out.parsed;
    if (parsed.ok()) {
        if (auto* f = parsed.As<OpenRequestFields>()) out.open = *f;
        if (auto* f = parsed.As<DefineDatumFields>()) info.definitions.push_back(*f);
        if (auto* f = parsed.As<SubscribeEventFields>()) info.subscriptions.push_back(*f);
        if (auto* f = parsed.As<SetObjectDataFields>()) {
            info.objectData.push_back(*f);
            ApplyObjectData(info, *f);
        }
    }
    rec_.requests.push_back(RecordedRequest{index, via, std::vector<uint8_t>(data, data + size), parsed});
    changed_.notify_all();
    return out;
}

LinkRecording::Routing LinkRecording::Route(size_t index, const std::vector<uint8_t>& message) {
    bool isEvent = message.size() >= kMessageHeaderSize &&
                   ReadU32(message.data(), 8) == static_cast<uint32_t>(MessageKind::Event);
    Routing routing;
    std::lock_guard lock(mutex_);
    if (index >= rec_.connections.size()) return routing;
    ConnectionInfo& info = rec_.connections[index];
    if (info.state != ConnectionState::Open || info.stalled) return routing;
    routing.accepted = true;
    routing.via = info.transport;
    auto it = sinks_.find(index);
    if (it != sinks_.end()) {
        routing.sink = it->second;
        routing.via = LinkTransport::InProcess;
        ++info.messagesDelivered;
    }
    if (isEvent) ++info.eventsSent;
    changed_.notify_all();
    return routing;
}

LinkRecording::TickEvents LinkRecording::Tick() {
    battery_->Tick();
    TickEvents out;
    std::lock_guard lock(mutex_);
    out.tick = ++rec_.ticks;
    for (const ConnectionInfo& info : rec_.connections) {
        if (info.state != ConnectionState::Open) continue;
        for (const SubscribeEventFields& s : info.subscriptions) {
            if (EqualsNoCase(s.eventName, "1sec")) out.events.emplace_back(info.index, s.eventId);
        }
    }
    changed_.notify_all();
    return out;
}

void LinkRecording::CloseAll() {
    std::lock_guard lock(mutex_);
    for (ConnectionInfo& info : rec_.connections) {
        if (info.state == ConnectionState::Open) info.state = ConnectionState::ClosedByHost;
    }
    sinks_.clear();
    changed_.notify_all();
}

Recording LinkRecording::Snapshot() const {
    std::lock_guard lock(mutex_);
    return rec_;
}

bool LinkRecording::WaitFor(const std::function<bool(const Recording&)>& condition,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(rec_); });
}

std::optional<size_t> LinkRecording::FindByLinkId(uint32_t linkId) const {
    std::lock_guard lock(mutex_);
    for (const ConnectionInfo& info : rec_.connections) {
        if (linkId != 0 && info.linkId == linkId) return info.index;
    }
    return std::nullopt;
}

bool LinkRecording::IsOpen(size_t connection) const {
    std::lock_guard lock(mutex_);
    return connection < rec_.connections.size() &&
           rec_.connections[connection].state == ConnectionState::Open;
}

bool LinkRecording::AttachInProcess(size_t connection, DeliverySink sink) {
    std::lock_guard lock(mutex_);
    if (connection >= rec_.connections.size()) return false;
    ConnectionInfo& info = rec_.connections[connection];
    if (info.state != ConnectionState::Open) return false;
    sinks_[connection] = std::move(sink);
    info.inProcessAttached = true;
    changed_.notify_all();
    return true;
}

}  // namespace host
