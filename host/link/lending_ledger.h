// The in-process side's account of the memory it hands the module: request
// buffers lent by allocateRequest and message data given to deliver, each
// counted by address until it ends (sent or returned; released), and every
// end that does not match a lending (a second end, an unknown address, the
// wrong kind of end) kept as a fault.
//
// Memory is kept until the ledger goes, so no address is reused while it
// lives and every end is matched with the one lending that made it. Not
// thread-safe: its owner's lock guards every call (InProcessHost::Impl's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

struct LinkLedger {
    uint64_t lent = 0;      // allocateRequest calls that returned a buffer
    uint64_t nullLent = 0;  // allocateRequest calls answered with null
    uint64_t sent = 0;
    uint64_t returned = 0;
    uint64_t delivered = 0;
    uint64_t released = 0;
    uint64_t outstandingLent = 0;       // lent, neither sent nor returned yet
    uint64_t outstandingDelivered = 0;  // delivered, not released yet
    std::vector<std::string> faults;    // double ends, unknown addresses, wrong sizes, ...

    // Every lent buffer ended exactly once, every delivered one was released
    // exactly once, nothing is outstanding and no fault was seen.
    bool clean() const noexcept { return faults.empty() && outstandingLent == 0 && outstandingDelivered == 0; }
    std::string Describe() const;
};

class LendingLedger {
public:
    // Where a buffer stands: lent ends in sent or returned, delivered in released.
    enum class State { Lent, Sent, Returned, Delivered, Released };

    // A new buffer of `length` bytes, each `pattern`, lent to the module.
    void* Lend(uint32_t length, uint8_t pattern);
    // An allocateRequest answered with null.
    void CountNullLend() { ++counts_.nullLent; }
    // A copy of `message`, delivered to the module.
    void* Deliver(const std::vector<uint8_t>& message);

    // Ends the buffer at `address`, which must stand in `from`; `what` names
    // the call in the fault otherwise. True when it ended.
    bool End(const void* address, State from, State to, const char* what);
    // The length a buffer was made with; 0 for an unknown address.
    size_t Length(const void* address) const;

    void Fault(std::string text) { counts_.faults.push_back(std::move(text)); }
    const LinkLedger& Audit() const noexcept { return counts_; }

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> memory;
        size_t length = 0;
        State state = State::Lent;
    };
    void* Keep(Buffer buffer);

    std::unordered_map<const void*, Buffer> buffers_;
    LinkLedger counts_;  // the outstanding counts kept live
};

}  // namespace host
