// The handler of contract breaches: by default one line on standard error,
// then abort, as a failed assertion does.
#include "contract.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace simlink {
namespace {

void PrintAndAbort(const char* breach) noexcept {
    std::fprintf(stderr, "SimLink client misused: %s\n", breach);
    std::fflush(stderr);
    std::abort();
}

std::atomic<ContractHandler> contractHandler{&PrintAndAbort};

}  // namespace

ContractHandler SetContractHandler(ContractHandler handler) noexcept {
    const ContractHandler previous =
        contractHandler.exchange(handler != nullptr ? handler : &PrintAndAbort);
    return previous == &PrintAndAbort ? nullptr : previous;
}

void ReportContractBreach(const char* breach) noexcept { contractHandler.load()(breach); }

}  // namespace simlink
