// Cuts one direction of a tapped connection into the records it carries, by
// their 4-byte length prefix, for the decoder beside the forwarding: bytes
// come in as the reads gave them, records go out whole.
//
// Zero bytes where a length prefix would start are padding and skipped, as
// the client's receive framing skips them. A prefix that no record can have
// (1 to 3, or above the largest request the host frames) leaves the stream
// unframable: the cutter says so once and takes nothing more. The bytes are
// forwarded all the same; only their reading stops.
//
// Not thread-safe: one cutter per direction, fed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tap {

class RecordCutter {
public:
    using RecordFn = std::function<void(const uint8_t* data, size_t size)>;

    // Takes `size` bytes and hands every record they complete to `onRecord`,
    // in order.
    void Feed(const uint8_t* data, size_t size, const RecordFn& onRecord);

    // The length prefix that ended the framing, once it has ended.
    std::optional<uint32_t> badLength() const { return badLength_; }
    // Bytes taken in and not yet part of a whole record.
    size_t pending() const { return buffer_.size() - next_; }

private:
    std::vector<uint8_t> buffer_;
    size_t next_ = 0;  // first byte of buffer_ not yet cut
    std::optional<uint32_t> badLength_;
};

}  // namespace tap
