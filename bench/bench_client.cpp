// The SimLink client's benchmark: every path of the client against a
// baseline that does only the unavoidable work, in the same process and run,
// alternated over rounds, printed as one Markdown table of ratios (client
// time per operation over baseline time per operation; 1.0 is the limit).
// Under Wine every I/O completion or event signal is a wineserver round trip,
// so absolute times swing with the machine's load; the ratios hold.
//
//   bench_client [--rounds N] [--warmups N] [--quick] [--scale X] [--only TEXT] [--blocks] [--side S] [--mark]
//
// Nothing here passes or fails on speed: targets are printed beside the
// figures. The exit code is 0 unless the benchmark itself could not run.
#include "bench_context.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace bench;

void PrintUsage() {
    std::printf(
        "usage: bench_client [--rounds N] [--warmups N] [--quick] [--scale X] [--only TEXT] [--blocks] [--side S] [--mark]\n"
        "  --rounds N   measured rounds per row (default 5, at least 5 for a report)\n"
        "  --warmups N  unrecorded rounds before them (default 1)\n"
        "  --quick      a tenth of the operations per round\n"
        "  --scale X    operations per round as a fraction of the default\n"
        "  --only TEXT  only the rows whose name or baseline contains TEXT\n"
        "  --blocks     list the sizes of the heap blocks one client holds\n"
        "  --side S     for profiles: run only the client or only the baseline side\n"
        "               of every row (S = client or baseline); ratios then mean nothing\n"
        "  --mark       bracket every stretch with named events, for\n"
        "               tools/bench-wineserver-calls\n");
}

// Returns false for a request for help, an unknown argument or a value out of range alike; main
// then prints the usage and tells the cases apart by itself. Options that take a value consume the
// next argument through ++i.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of its branches and ends in
        // the final else, so it is refused instead of reading past argv.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            return false;
        } else if (arg == "--rounds" && hasValue) {
            options->plan.rounds = std::atoi(argv[++i]);
        } else if (arg == "--warmups" && hasValue) {
            options->plan.warmups = std::atoi(argv[++i]);
        } else if (arg == "--quick") {
            // Shares its field with --scale, so whichever of the two comes later on the command
            // line wins.
            options->scale = 0.1;
        } else if (arg == "--scale" && hasValue) {
            options->scale = std::atof(argv[++i]);
        } else if (arg == "--side" && hasValue) {
            options->side = argv[++i];
            // Skips compares this text with each side's name, so any other word would skip both
            // sides of every row.
            if (options->side != "client" && options->side != "baseline") return false;
        } else if (arg == "--mark") {
            options->mark = true;
        } else if (arg == "--blocks") {
            options->listBlocks = true;
        } else if (arg == "--only" && hasValue) {
            options->only = argv[++i];
        } else {
            return false;
        }
    }
    // atoi and atof give 0 for text that is no number, so a malformed --rounds or --scale is
    // refused here too. Zero warm-ups are allowed.
    return options->plan.rounds >= 1 && options->plan.warmups >= 0 && options->scale > 0.0;
}

std::string WineVersion() {
    using Fn = const char* (*)();
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports wine_get_version; on Windows the lookup gives null and the plain
    // name is returned. The cast goes through void* because the two function pointer types are
    // unrelated.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    return fn ? std::string("Wine ") + fn() : std::string("Windows");
}

// Keeps a measured allocation alive, so that the compiler cannot drop it.
void* volatile sink;

// Costs of the pieces the client's paths are made of, measured here, so that
// a row's excess over its baseline can be read as so many of them.
void MeasureUnitCosts(Context& context) {
    // The filter is matched against this fixed name, so with --only the section appears only for a
    // text contained in it, such as "unit".
    if (!context.Wanted("unit costs")) return;
    constexpr int kRepeats = 5;
    // Takes five samples of a whole timed loop and gives their median, so that one sample
    // disturbed by other load does not decide the figure.
    auto median = [](auto run) {
        std::vector<double> ns;
        for (int i = 0; i < kRepeats; ++i) ns.push_back(run());
        return RowResult::Median(ns);
    };
    // With --quick this is 20000 iterations; a scale of 0.01 would give 2000 and is raised to the
    // minimum of 10000, which keeps the loop long compared with reading the clock.
    const uint32_t cpu = context.Ops(200000, 10000);
    const double alloc = median([&] {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < cpu; ++i) {
            void* p = std::malloc(40);
            sink = p;
            std::free(p);
        }
        return NanosecondsSince(start) / cpu;
    });
    // The section is local and no other thread enters it, so the loop measures the uncontended
    // cost and the spin count never comes into play.
    CRITICAL_SECTION section;
    ::InitializeCriticalSectionAndSpinCount(&section, 100);
    const double lock = median([&] {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < cpu; ++i) {
            ::EnterCriticalSection(&section);
            ::LeaveCriticalSection(&section);
        }
        return NanosecondsSince(start) / cpu;
    });
    ::DeleteCriticalSection(&section);
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Far fewer iterations than for the loops above, because under Wine each signal is a round
    // trip to another process.
    const uint32_t signals = context.Ops(2000, 200);
    // The event is auto-reset but nobody waits on it, so it stays signalled after the first call;
    // the later calls still pay for the full request.
    const double signal = median([&] {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < signals; ++i) ::SetEvent(event);
        return NanosecondsSince(start) / signals;
    });
    ::CloseHandle(event);
    // Inserted at the front so that these three lines come before whatever unitCosts already
    // holds.
    context.unitCosts.insert(context.unitCosts.begin(),
                             {"heap block of 40 bytes, allocated and freed: " + FormatTime(alloc),
                              "critical section entered and left (spin count 100): " + FormatTime(lock),
                              "SetEvent with no waiter (one wineserver call): " + FormatTime(signal)});
}

std::string Ratio(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

void PrintTable(const Context& context) {
    std::printf("| row | baseline | client per op | baseline per op | ratio | spread | target |\n");
    std::printf("|---|---|---:|---:|---:|---|---|\n");
    for (const RowResult& row : context.rows()) {
        // A row without a single round ratio is treated like a failed one, since there is nothing
        // to take a median, minimum or maximum of.
        if (!row.failure.empty() || row.ratio.empty()) {
            std::printf("| %s | %s | - | - | - | - | not measured: %s |\n", row.name.c_str(),
                        row.baseline.c_str(), row.failure.c_str());
            continue;
        }
        std::string target = "-";
        // A target of zero or less means that the row has none, and the column keeps its dash.
        if (row.targetRatio > 0.0) {
            // The verdict uses the unrounded median: a ratio of 1.004 against a target of 1.00
            // prints as 1.00 and is still "short".
            target = "<= " + Ratio(row.targetRatio) +
                     (row.ratioMedian() <= row.targetRatio ? " met" : " short");
        }
        std::printf("| %s | %s | %s/%s | %s/%s | %s | %s..%s | %s |\n", row.name.c_str(),
                    row.baseline.c_str(), FormatTime(row.clientMedian()).c_str(), row.unit.c_str(),
                    FormatTime(row.baseMedian()).c_str(), row.unit.c_str(),
                    Ratio(row.ratioMedian()).c_str(), Ratio(row.ratioMin()).c_str(),
                    Ratio(row.ratioMax()).c_str(), target.c_str());
    }
}

void PrintMemory(const Context& context) {
    const Memory& m = context.memory;
    // Bytes still at -1 with no failure text means that the memory row never ran, so the section
    // is left out altogether.
    if (m.bytes < 0 && m.failure.empty()) return;
    std::printf("\nMemory per client (heap walk; a client on the standard pipe, its reply dispatched):\n");
    if (!m.failure.empty()) {
        std::printf("  not measured: %s\n", m.failure.c_str());
        return;
    }
    constexpr int64_t kRequestArea = 41088;
    constexpr int64_t kReceiveBuffer = 2048;
    constexpr int64_t kAllowance = 4096;
    // The two fixed areas make 43136 bytes. A client of 46000 bytes is therefore 2864 beyond them
    // and meets the target; the largest total that does is 47232.
    const int64_t beyond = m.bytes - kRequestArea - kReceiveBuffer;
    std::printf("  %lld bytes (%lld..%lld over 5 clients) in %lld heap blocks; beyond the request area (%lld) and the receive buffer "
                "(%lld): %lld bytes (target <= %lld: %s)\n",
                static_cast<long long>(m.bytes), static_cast<long long>(m.bytesMin),
                static_cast<long long>(m.bytesMax), static_cast<long long>(m.blocks),
                static_cast<long long>(kRequestArea), static_cast<long long>(kReceiveBuffer),
                static_cast<long long>(beyond), static_cast<long long>(kAllowance),
                beyond <= kAllowance ? "met" : "short");
    std::printf("  growth over %llu messages received and dispatched: %lld bytes in %lld blocks "
                "(target: none)\n",
                static_cast<unsigned long long>(m.messages), static_cast<long long>(m.growthBytes),
                static_cast<long long>(m.growthBlocks));
    // Prints nothing for an empty list, which is what both lists are unless --blocks was given.
    auto list = [](const char* what, const std::vector<uint64_t>& sizes) {
        if (sizes.empty()) return;
        std::printf("  blocks that appeared with %s (bytes):", what);
        for (uint64_t size : sizes) std::printf(" %llu", static_cast<unsigned long long>(size));
        std::printf("\n");
    };
    list("one client", m.blockSizes);
    list("one bare raw link (CreateFileW, bind, read, write)", m.rawBlockSizes);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        PrintUsage();
        const bool asked = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        return asked ? 0 : 2;
    }
    Context context(options);
    if (!context.server().Start()) {
        std::printf("the raw server did not start: %s\n", context.server().lastError().c_str());
        return 1;
    }
    std::string why;
    if (!context.WriteTcpConfiguration(&why)) std::fprintf(stderr, "no TCP configuration: %s\n", why.c_str());

    const auto start = Clock::now();
    // The in-process group first: its client must be the only one.
    RunInProcessRows(context);
    RunStreamRows(context, Transport::Pipe);
    RunStreamRows(context, Transport::Tcp4);
    RunStreamRows(context, Transport::Tcp6);
    RunFloodRows(context);
    RunTapRows(context);
    RunOpenRows(context);
    RunMemoryRow(context);
    MeasureUnitCosts(context);
    const double seconds = NanosecondsSince(start) / 1e9;

    std::printf("SimLink client benchmark, %s: %d rounds (+%d warm-up), alternated; scale %.2f; %.0f s\n\n",
                WineVersion().c_str(), options.plan.rounds, options.plan.warmups, options.scale, seconds);
    PrintTable(context);
    PrintMemory(context);
    if (!context.sendQueueLines.empty()) {
        std::printf("\nSend queue under load (pipe):\n");
        for (const std::string& line : context.sendQueueLines) std::printf("  %s\n", line.c_str());
    }
    if (!context.unitCosts.empty()) {
        std::printf("\nUnit costs in this run:\n");
        for (const std::string& line : context.unitCosts) std::printf("  %s\n", line.c_str());
    }
    if (!options.side.empty())
        std::printf("\nOnly the %s side of each row ran: the ratios mean nothing.\n", options.side.c_str());
    std::printf("\nratio = client time per op / baseline time per op (1.0 is the limit); "
                "spread = min..max of the round ratios.\n");

    context.RemoveTcpConfiguration();
    context.server().Stop();
    return 0;
}
