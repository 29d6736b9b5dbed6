// How long ClientOpen blocks its caller: with nothing listening (index
// 0xFFFFFFFF, so all four attempts fail and each failed attempt's close
// pauses; at least 1.4 s expected) and with the standard pipe served by the
// stand-in host (one attempt). Each sample times ClientOpen alone; the close
// of a connected client is outside the timing. Prints median and minimum.
#include "link_server.h"
#include <simlink/simlink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double medianMs;
    double minMs;
};

template <typename Run>
Timing Measure(int samples, Run run) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) ms.push_back(run());
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

// One ClientOpen, timed; the client, if any, is closed afterwards.
double TimedOpen(HRESULT expected) {
    simlink::SimLinkClient* client = nullptr;
    const auto start = Clock::now();
    const HRESULT result =
        simlink::ClientOpen(&client, "bench_open", nullptr, 0, nullptr, simlink::kNoConfiguration);
    const auto stop = Clock::now();
    if (result != expected) std::printf("  unexpected result 0x%08lX\n", static_cast<unsigned long>(result));
    if (client != nullptr) simlink::ClientClose(client);
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

void Print(const char* name, int samples, Timing timing) {
    std::printf("%-40s samples %3d  median %9.2f ms  min %9.2f ms\n", name, samples,
                timing.medianMs, timing.minMs);
}

}  // namespace

int main() {
    constexpr int kIdleSamples = 3;
    Print("ClientOpen, nothing listening", kIdleSamples,
          Measure(kIdleSamples, [] { return TimedOpen(E_FAIL); }));

    host::LinkServerOptions options;
    options.tcp = false;
    options.tickInterval = std::chrono::milliseconds(0);
    host::LinkServer server(options);
    if (!server.Start()) {
        std::printf("stand-in server did not start: %s\n", server.LastError().c_str());
        return 1;
    }
    constexpr int kPipeSamples = 15;
    Print("ClientOpen, standard pipe served", kPipeSamples,
          Measure(kPipeSamples, [] { return TimedOpen(S_OK); }));
    return 0;
}
