// Lending, delivering and ending buffers; see lending_ledger.h.
#include "lending_ledger.h"

#include <cstdio>
#include <cstring>

namespace host {
namespace {

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

void* LendingLedger::Keep(Buffer buffer) {
    void* address = buffer.memory.get();
    buffers_.emplace(address, std::move(buffer));
    return address;
}

void* LendingLedger::Lend(uint32_t length, uint8_t pattern) {
    Buffer buffer;
    buffer.length = length;
    buffer.memory = std::make_unique<uint8_t[]>(length ? length : 1);
    std::memset(buffer.memory.get(), pattern, length);
    ++counts_.lent;
    ++counts_.outstandingLent;
    return Keep(std::move(buffer));
}

void* LendingLedger::Deliver(const std::vector<uint8_t>& message) {
    Buffer buffer;
    buffer.length = message.size();
    buffer.memory = std::make_unique<uint8_t[]>(message.size() ? message.size() : 1);
    std::memcpy(buffer.memory.get(), message.data(), message.size());
    buffer.state = State::Delivered;
    ++counts_.delivered;
    ++counts_.outstandingDelivered;
    return Keep(std::move(buffer));
}

bool LendingLedger::End(const void* address, State from, State to, const char* what) {
    auto it = buffers_.find(address);
    if (it == buffers_.end()) {
        Fault(std::string(what) + " of unknown address " + Hex(address));
        return false;
    }
    if (it->second.state != from) {
        Fault(std::string(what) + " of " + Hex(address) + " that already ended or was never given for it");
        return false;
    }
    it->second.state = to;
    if (from == State::Lent)
        --counts_.outstandingLent;
    else
        --counts_.outstandingDelivered;
    switch (to) {
    case State::Sent: ++counts_.sent; break;
    case State::Returned: ++counts_.returned; break;
    case State::Released: ++counts_.released; break;
    case State::Lent:
    case State::Delivered: break;  // not ends
    }
    return true;
}

size_t LendingLedger::Length(const void* address) const {
    auto it = buffers_.find(address);
    return it == buffers_.end() ? 0 : it->second.length;
}

std::string LinkLedger::Describe() const {
    std::string text = "lent " + std::to_string(lent) + " (null " + std::to_string(nullLent) + "), sent " +
                       std::to_string(sent) + ", returned " + std::to_string(returned) + ", delivered " +
                       std::to_string(delivered) + ", released " + std::to_string(released) + ", outstanding lent " +
                       std::to_string(outstandingLent) + ", outstanding delivered " +
                       std::to_string(outstandingDelivered);
    for (const std::string& fault : faults) text += "\n  fault: " + fault;
    return text;
}

}  // namespace host
