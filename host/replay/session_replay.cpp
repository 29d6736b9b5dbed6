#include "session_replay.h"

#include "traffic_trace.h"

#include <algorithm>

namespace host::replay {
namespace {

std::string Described(const Json& record) {
    std::string text = record.value("type", "unknown");
    if (record.contains("sequence") && !record["sequence"].is_null())
        text += " sequence " + std::to_string(record["sequence"].get<uint32_t>());
    return text;
}

// What differs between a recorded request and one sent, field by field:
// its type, then every field either has (or, for records not understood,
// their problem and first bytes).
std::vector<std::string> Differences(const Json& recorded, const Json& sent) {
    std::vector<std::string> lines;
    auto differ = [&](const std::string& name, const Json& a, const Json& b) {
        if (a != b)
            lines.push_back(name + ": recorded " + (a.is_null() ? "nothing" : a.dump()) + ", sent " +
                            (b.is_null() ? "nothing" : b.dump()));
    };
    differ("type", recorded.value("type", Json()), sent.value("type", Json()));
    for (const char* key : {"problem", "firstBytes"}) differ(key, recorded.value(key, Json()), sent.value(key, Json()));
    const Json none = Json::object();
    const Json& a = recorded.contains("fields") ? recorded["fields"] : none;
    const Json& b = sent.contains("fields") ? sent["fields"] : none;
    for (const auto& [name, value] : a.items()) differ(name, value, b.value(name, Json()));
    for (const auto& [name, value] : b.items())
        if (!a.contains(name)) differ(name, Json(), value);
    return lines;
}

std::chrono::steady_clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

SessionReplay::SessionReplay(std::vector<RecordedConnection> recording, ReplayOptions options)
    : recording_(std::move(recording)), options_(options) {
    // Each event hangs on the latest subscription to its id before it, else
    // on the connection's first request.
    for (const RecordedConnection& c : recording_) {
        std::vector<size_t> anchors(c.records.size(), 0);
        std::vector<size_t> gates(c.records.size(), 0);
        std::map<uint32_t, size_t> subscribed;  // eventId -> its subscription's record
        size_t first = c.records.size();
        size_t lastRequest = 0;
        for (size_t i = 0; i < c.records.size(); ++i) {
            const Json& r = c.records[i];
            gates[i] = lastRequest;
            if (IsRequest(r)) {
                lastRequest = i;
                if (first == c.records.size()) first = i;
                if (r["type"] == "SubscribeEvent" && r.contains("fields"))
                    subscribed[r["fields"].value("eventId", 0u)] = i;
            } else if (r["type"] == "EventMessage" && r.contains("fields")) {
                auto it = subscribed.find(r["fields"].value("eventId", 0u));
                anchors[i] = it != subscribed.end() ? it->second : first;
            }
        }
        eventAnchors_.push_back(std::move(anchors));
        eventGates_.push_back(std::move(gates));
    }
}

SessionReplay::~SessionReplay() { Finish(); }

RequestAnswer SessionReplay::Answer() {
    return [this](size_t connection, uint32_t linkId, const uint8_t* data, size_t size) {
        return OnRequest(connection, linkId, data, size);
    };
}

void SessionReplay::Attach(LinkServer& server) {
    server_ = &server;
    scheduler_ = std::thread([this] { RunScheduler(); });
}

void SessionReplay::Tell(const std::string& line) {
    if (!options_.report) return;
    std::fprintf(options_.report, "replay: %s\n", line.c_str());
    std::fflush(options_.report);
}

std::vector<uint8_t> SessionReplay::Message(size_t connection, uint32_t linkId, const Json& record) {
    LiveIds ids;
    ids.connectionIndex = static_cast<uint32_t>(connection);
    const Json& fields = record.contains("fields") ? record["fields"] : Json::object();
    if (fields.value("linkId", 0u) != 0) ids.linkId = linkId;
    const uint32_t answered = fields.value("requestSequence", 0u);
    const auto& sequences = live_[connection].sequences;
    const auto it = sequences.find(answered);
    ids.requestSequence = it != sequences.end() ? it->second : answered;
    std::string problem;
    std::vector<uint8_t> bytes = MessageBytes(record, ids, &problem);
    if (bytes.empty())
        Tell("connection " + std::to_string(connection) + ": the recorded " + Described(record) +
             " is not sent: " + problem);
    return bytes;
}

std::vector<std::vector<uint8_t>> SessionReplay::OnRequest(size_t connection, uint32_t linkId, const uint8_t* data,
                                                           size_t size) {
    const Clock::time_point now = Clock::now();
    std::vector<std::vector<uint8_t>> answers;
    std::lock_guard guard(lock_);
    const Json sent = Json::parse(TraceLine(
        decoder_.Decode(LinkTraffic{now, connection, LinkTransport::Pipe, TrafficDirection::FromClient, data, size}),
        now));
    const std::string where = "connection " + std::to_string(connection) + ": ";
    Live& live = live_[connection];
    live.seen = true;
    if (connection >= recording_.size()) {
        ++outcome_.unexpected;
        Tell(where + Described(sent) + " on a connection the recording does not have");
        return {};
    }
    const std::vector<Json>& records = recording_[connection].records;
    size_t at = live.next;
    while (at < records.size() && !IsRequest(records[at])) ++at;
    if (at == records.size()) {
        ++outcome_.unexpected;
        Tell(where + Described(sent) + " comes after the last recorded request");
        return {};
    }
    const Json& recorded = records[at];
    const std::vector<std::string> differences = Differences(recorded, sent);
    if (!differences.empty()) {
        ++outcome_.unexpected;
        Tell(where + Described(sent) + " is not the recorded " + Described(recorded) + ":");
        for (const std::string& d : differences) Tell(where + "  " + d);
        // Another type of request is no stand-in for the recorded one: the
        // recording waits for it still. One with other fields takes its place.
        if (recorded["type"] != sent["type"]) return {};
    } else {
        ++outcome_.asRecorded;
    }
    if (recorded.contains("sequence") && sent.contains("sequence") && !recorded["sequence"].is_null())
        live.sequences[recorded["sequence"].get<uint32_t>()] = sent["sequence"].get<uint32_t>();

    // The server's answers: what it sent after this request and before the
    // next, its own events apart.
    const double recordedAt = TimeOf(recorded);
    size_t next = at + 1;
    for (; next < records.size() && !IsRequest(records[next]); ++next) {
        const Json& message = records[next];
        if (message["type"] == "EventMessage") continue;
        std::vector<uint8_t> bytes = Message(connection, linkId, message);
        if (bytes.empty()) continue;
        if (options_.recordedTiming) {
            Schedule(now + Seconds(TimeOf(message) - recordedAt), connection, std::move(bytes));
        } else {
            answers.push_back(std::move(bytes));
        }
    }
    // The events that hang on this request, each at its recorded time after
    // it; but an event never overtakes the request that the recording shows
    // just before it. A client slower than the recorded one (a loaded
    // machine) then still meets each event after the requests that came
    // before it, as the recorded client did: a module that writes what it
    // read of its last write would otherwise write something else.
    for (size_t i = at + 1; i < records.size(); ++i) {
        if (IsRequest(records[i]) || records[i]["type"] != "EventMessage" || eventAnchors_[connection][i] != at)
            continue;
        std::vector<uint8_t> bytes = Message(connection, linkId, records[i]);
        if (bytes.empty()) continue;
        const Clock::time_point due = now + Seconds(TimeOf(records[i]) - recordedAt);
        const size_t gate = eventGates_[connection][i];
        if (gate == at) {
            Schedule(due, connection, std::move(bytes));
        } else {
            live.held.emplace(gate, Held{due, TimeOf(records[i]) - TimeOf(records[gate]), std::move(bytes)});
        }
    }
    // The events that waited for this request: at their recorded gap after
    // it, or at their own time if that is later.
    const auto [from, to] = live.held.equal_range(at);
    for (auto it = from; it != to; ++it)
        Schedule(std::max(it->second.due, now + Seconds(it->second.gapAfterGate)), connection,
                 std::move(it->second.bytes));
    live.held.erase(from, to);
    live.next = next;
    return answers;
}

void SessionReplay::Schedule(Clock::time_point at, size_t connection, std::vector<uint8_t> bytes) {
    schedule_.emplace(at, Due{connection, std::move(bytes)});
    changed_.notify_one();
}

void SessionReplay::RunScheduler() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (schedule_.empty()) {
            changed_.wait(guard);
            continue;
        }
        const auto first = schedule_.begin();
        if (Clock::now() < first->first) {
            changed_.wait_until(guard, first->first);
            continue;
        }
        Due due = std::move(first->second);
        schedule_.erase(first);
        guard.unlock();
        if (server_) server_->Send(due.connection, std::move(due.bytes));
        guard.lock();
    }
}

bool SessionReplay::AllCame() const {
    std::lock_guard guard(lock_);
    for (size_t c = 0; c < recording_.size(); ++c) {
        const auto it = live_.find(c);
        const size_t next = it == live_.end() ? 0 : it->second.next;
        for (size_t i = next; i < recording_[c].records.size(); ++i)
            if (IsRequest(recording_[c].records[i])) return false;
    }
    return true;
}

ReplayOutcome SessionReplay::Outcome() const {
    std::lock_guard guard(lock_);
    return outcome_;
}

ReplayOutcome SessionReplay::Finish() {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return outcome_;
        stopping_ = true;
    }
    changed_.notify_one();
    if (scheduler_.joinable()) scheduler_.join();
    std::lock_guard guard(lock_);
    for (size_t c = 0; c < recording_.size(); ++c) {
        const size_t next = live_.count(c) ? live_[c].next : 0;
        size_t never = 0;
        const Json* first = nullptr;
        for (size_t i = next; i < recording_[c].records.size(); ++i) {
            if (!IsRequest(recording_[c].records[i])) continue;
            if (!first) first = &recording_[c].records[i];
            ++never;
        }
        if (never == 0) continue;
        outcome_.missing += never;
        Tell("connection " + std::to_string(c) + ": " + std::to_string(never) +
             " recorded request(s) never came, the first " + Described(*first));
    }
    return outcome_;
}

}  // namespace host::replay
