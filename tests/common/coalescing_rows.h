// The cases of the coalescing rule, shared by the send path's own tests and
// the channel's: the sizes sent behind a 16-byte write in flight, and how
// many of them each write after it carries.
#pragma once

#include "send_path.h"

#include <cstdint>
#include <vector>

namespace test_support {

struct CoalescingRow {
    const char* name;
    std::vector<uint32_t> queued;            // sizes sent behind a 16-byte write in flight
    std::vector<uint32_t> messagesPerWrite;  // how they leave, one write after another
};

inline std::vector<CoalescingRow> CoalescingRows() {
    constexpr uint32_t kBound = simlink::kSendBatchBound;
    return {
        {"three behind one", {17, 18, 19}, {3}},
        {"the bound filled exactly", {kBound / 2, kBound / 2, 20}, {2, 1}},
        {"one that does not fit starts the next", {40000, 30000, 100}, {1, 2}},
        {"one larger than the bound goes alone", {100, kBound + 1, 100, 200}, {1, 1, 2}},
    };
}

}  // namespace test_support
