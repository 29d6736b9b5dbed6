// Breaches of the callers' limits that the client reports, counted instead
// of aborting, for as long as the counter lives (the handler before it is
// put back at the end). Only builds with assertions report them.
#pragma once

#include "contract.h"

#include <atomic>

namespace test_support {

class BreachCounter {
public:
    BreachCounter() noexcept {
        Breaches() = 0;
        previous_ = simlink::SetContractHandler(&Count);
    }
    ~BreachCounter() { simlink::SetContractHandler(previous_); }
    BreachCounter(const BreachCounter&) = delete;
    BreachCounter& operator=(const BreachCounter&) = delete;

    int count() const noexcept { return Breaches().load(); }
    // What the build reports for `overlaps` deliberate overlaps.
    static int Reported(int overlaps) noexcept { return simlink::kContractChecks ? overlaps : 0; }

private:
    // The handler takes no context: the count is the process's one.
    static std::atomic<int>& Breaches() noexcept {
        static std::atomic<int> breaches{0};
        return breaches;
    }
    static void Count(const char*) noexcept { ++Breaches(); }

    simlink::ContractHandler previous_ = nullptr;
};

}  // namespace test_support
