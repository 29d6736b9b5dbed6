#include "record_cutter.h"

#include "wire_server.h"

namespace tap {

void RecordCutter::Feed(const uint8_t* data, size_t size, const RecordFn& onRecord) {
    if (badLength_) return;
    buffer_.insert(buffer_.end(), data, data + size);
    while (buffer_.size() - next_ >= sizeof(uint32_t)) {
        const uint32_t length = host::ReadU32(buffer_.data(), next_);
        if (length == 0) {
            while (next_ < buffer_.size() && buffer_[next_] == 0) ++next_;
            continue;
        }
        if (length < sizeof(uint32_t) || length > host::kMaxRequestSize) {
            badLength_ = length;
            buffer_.clear();
            next_ = 0;
            return;
        }
        if (buffer_.size() - next_ < length) break;
        onRecord(buffer_.data() + next_, length);
        next_ += length;
    }
    // Keep only what is not cut yet, so the buffer never grows past one record.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
}

}  // namespace tap
