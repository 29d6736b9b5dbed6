// The link's records as a tap of the server takes them (LinkServerOptions::
// traffic), decoded and kept in order until taken: what the workbench prints
// under each step, and what tests read.
//
// Threads: the tap may be called from any thread (DecodingTap decodes one
// record at a time, in the order of the calls); records_lock_ guards the
// records kept, taken inside the tap's lock by the sink and alone by Take.
// The log must outlive every server that has its tap.
#pragma once

#include "decoding_tap.h"
#include "record_decoder.h"

#include <mutex>
#include <utility>
#include <vector>

namespace host {

class TrafficLog {
public:
    TrafficTap Tap() { return decoding_.Tap(); }

    // The records kept so far, in order; the log is empty afterwards.
    std::vector<DecodedRecord> Take() {
        std::lock_guard guard(records_lock_);
        std::vector<DecodedRecord> taken;
        taken.swap(records_);
        return taken;
    }

private:
    std::mutex records_lock_;
    std::vector<DecodedRecord> records_;  // guarded by records_lock_
    // Declared last: its sink uses the members above.
    DecodingTap decoding_{[this](DecodedRecord record) {
        std::lock_guard guard(records_lock_);
        records_.push_back(std::move(record));
    }};
};

}  // namespace host
