// Checks of the limits that callers of the client must respect: opens,
// closes and the simulator's calls do not overlap, one thread dispatches a
// client at a time, and a callback does not close its own client. The client
// survives such overlaps (it keeps itself alive and reaches nobody after the
// close); builds with assertions also say so, through a handler that prints
// the breach and aborts unless a test has put its own in place.
#pragma once

namespace simlink {

using ContractHandler = void (*)(const char* breach);

// Installs a handler (null: the default) and gives back the one before.
ContractHandler SetContractHandler(ContractHandler handler) noexcept;
void ReportContractBreach(const char* breach) noexcept;

#ifdef NDEBUG
inline constexpr bool kContractChecks = false;
#else
inline constexpr bool kContractChecks = true;
#endif

}  // namespace simlink

// Reports `breach` when `condition` fails, in builds with assertions only.
#define SIMLINK_EXPECT_CONTRACT(condition, breach)                              \
    do {                                                                        \
        if (::simlink::kContractChecks && !(condition))                         \
            ::simlink::ReportContractBreach(breach);                            \
    } while (false)
