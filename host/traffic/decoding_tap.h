// A tap of the link server that decodes: each record the server takes in or
// lets go is decoded and handed to a sink, one at a time and in the order the
// tap was called. The traffic log and serve's trace are sinks of one each.
//
// One decoder sees every record, whichever thread the server calls the tap
// on: it keeps each connection's definitions as their DefineDatum records
// pass, so that later object data reads as values.
//
// Threads: the tap may be called from any thread; lock_ guards the decoder
// and is held across the sink's call, so the sink is never called twice at
// once and what only it touches needs no lock of its own. The object must
// outlive every server that has its tap.
#pragma once

#include "record_decoder.h"

#include "link_traffic.h"

#include <functional>
#include <mutex>

namespace host {

class DecodingTap {
public:
    using Sink = std::function<void(DecodedRecord record)>;

    explicit DecodingTap(Sink sink) : sink_(std::move(sink)) {}
    DecodingTap(const DecodingTap&) = delete;
    DecodingTap& operator=(const DecodingTap&) = delete;

    // For LinkServerOptions::traffic.
    TrafficTap Tap() {
        return [this](const LinkTraffic& traffic) { Take(traffic); };
    }

    // What the tap does with one record.
    void Take(const LinkTraffic& traffic);

private:
    std::mutex lock_;
    RecordDecoder decoder_;  // guarded by lock_
    const Sink sink_;        // called under lock_
};

}  // namespace host
