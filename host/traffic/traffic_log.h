// The link's records as a tap of the server takes them (LinkServerOptions::
// traffic), decoded and kept in order until taken: what the workbench prints
// under each step, and what tests read.
//
// Threads: the tap may be called from any thread; lock_ guards the decoder
// and the records, so records are decoded and kept in the order the tap was
// called. The log must outlive every server that has its tap.
#pragma once

#include "record_decoder.h"

#include <mutex>
#include <vector>

namespace host {

class TrafficLog {
public:
    TrafficTap Tap() {
        return [this](const LinkTraffic& record) {
            std::lock_guard guard(lock_);
            records_.push_back(decoder_.Decode(record));
        };
    }

    // The records kept so far, in order; the log is empty afterwards.
    std::vector<DecodedRecord> Take() {
        std::lock_guard guard(lock_);
        std::vector<DecodedRecord> taken;
        taken.swap(records_);
        return taken;
    }

private:
    std::mutex lock_;
    RecordDecoder decoder_;                // guarded by lock_
    std::vector<DecodedRecord> records_;  // guarded by lock_
};

}  // namespace host
