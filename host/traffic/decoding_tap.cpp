// The decode and the sink's call under one lock; see decoding_tap.h.
#include "decoding_tap.h"

namespace host {

void DecodingTap::Take(const LinkTraffic& traffic) {
    std::lock_guard guard(lock_);
    sink_(decoder_.Decode(traffic));
}

}  // namespace host
