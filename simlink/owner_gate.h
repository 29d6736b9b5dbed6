// The gate between a client and its owner: the notification targets (window
// message, event) and the dispatch callback, and the owner's request
// operations. Every use of them passes the gate; the close procedure closes
// it and waits until nobody is inside, so that once ClientClose has returned
// nothing of the owner's is touched again, whatever completion or delivery
// arrives late, and no request operation still under way on another thread
// outlives the client.
//
// One atomic word: bit 0 says closed, the rest counts the passes out. A pass
// taken after the close sees the bit and is given back at once.
#pragma once

#include "win_handles.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace simlink {

class OwnerGate {
public:
    class [[nodiscard]] Pass {
    public:
        Pass() noexcept = default;
        explicit Pass(OwnerGate* gate) noexcept : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->state_.fetch_sub(kOnePass, std::memory_order_release);
        }
        // False: the owner has closed the client and must not be reached.
        explicit operator bool() const noexcept { return gate_ != nullptr; }

    private:
        OwnerGate* gate_ = nullptr;
    };

    Pass Enter() noexcept {
        const int64_t before = state_.fetch_add(kOnePass, std::memory_order_acquire);
        if ((before & kClosed) == 0) return Pass(this);
        state_.fetch_sub(kOnePass, std::memory_order_release);
        return Pass();
    }

    // Seen by a pass holder that should stop early (a dispatch between two
    // messages): the close is waiting for it.
    bool closing() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

    // Closes the gate and waits until at most `ownPasses` passes are out:
    // those that the calling thread holds itself further up its stack, which
    // it cannot wait for.
    void CloseAndWait(int64_t ownPasses) noexcept {
        state_.fetch_or(kClosed, std::memory_order_acq_rel);
        while ((state_.load(std::memory_order_acquire) >> 1) > ownPasses) ::Sleep(1);
    }

private:
    static constexpr int64_t kClosed = 1;
    static constexpr int64_t kOnePass = 2;
    std::atomic<int64_t> state_{0};
};

}  // namespace simlink
