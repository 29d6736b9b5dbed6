// The gauge module loaded and unloaded many times in one process, as the
// simulator does at every aircraft change while its link server keeps
// running: each cycle loads the DLL, starts it through Linkage, connects,
// takes a flood of "1sec" events while the gauges update, stops at one of
// three moments (during the open, right after the reply, mid-flood) and
// unloads it while the server is still writing. After the last cycle the
// process must hold what it held after cycle 10: heap bytes and blocks on
// every heap, handles, threads and loaded modules.
//
// Every unloaded image's address range is reserved without access at once
// and stays so to the end: a completion routine, or anything else of the
// module, that ran after FreeLibrary would fault there instead of running
// the next cycle's copy of the module loaded at the same address.
//
// Links: the standard pipe and TCP are served by `simhost serve` in a process
// of its own, so that the census counts nothing of the server, which runs
// through all the cycles. The host's main window (HOSTSIMMAIN) is in this
// process, a new one each cycle, as the module expects of the simulator: it
// takes the module's dispatch routine and its main loop dispatches. Its link
// server here has no connections, so the handshake attaches nothing and the
// messages stay on the stream. The in-process link needs the server in this
// process: it is made anew each cycle and goes before the census.
#include "reliability_support.h"

#include "channel.h"
#include <simlink/simlink.h>

#include "inprocess_host.h"
#include "inprocess_records.h"
#include "link_server.h"
#include "panel_host.h"

#include "free_watch.h"
#include "module_path.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;

enum class Link { Pipe, Tcp, InProcess };
enum class StopAt { DuringOpen, AfterReply, MidFlood };

const char* LinkName(Link link) {
    switch (link) {
        case Link::Pipe: return "Pipe";
        case Link::Tcp: return "Tcp";
        case Link::InProcess: return "InProcess";
    }
    return "?";
}

constexpr auto kWait = 10s;

// What may differ between the census after cycle 10 and after the last one,
// 190 cycles later. Measured on a sound module (both compilers, every link,
// alone and beside the whole suite): 0 bytes, 0 blocks, 0 handles, 0
// threads. The allowance is for what the census cannot hold still: Wine's
// thread pool starts and ends its threads on its own schedule, and a thread
// comes with a handle or two and some heap blocks of the system's. It stays
// far below a leak of one block, one handle or 256 bytes per cycle (190 of
// them); the runtime's arena, 74,752 bytes a cycle, is 14 MB. No module may
// stay loaded.
constexpr int64_t kThreadAllowance = 4;
constexpr int64_t kHandleAllowanceReload = 2 * kThreadAllowance;
constexpr int64_t kBlockAllowance = 24 * kThreadAllowance;
constexpr int64_t kByteAllowance = kHeapAllowance;  // 48 KiB: below 256 bytes a cycle

// The unloaded images' ranges, each reserved without access. Fixed storage:
// the exception handler reads them on whatever thread faults.
struct Guards {
    static constexpr size_t kMost = 4096;
    std::atomic<uintptr_t> base[kMost] = {};
    std::atomic<size_t> size{0};   // of every image: they are all one file
    std::atomic<size_t> count{0};

    bool Add(void* reserved, size_t imageSize) {
        const size_t n = count.load();
        if (n == kMost) return false;
        size = imageSize;
        base[n] = reinterpret_cast<uintptr_t>(reserved);
        count = n + 1;
        return true;
    }
    // The guard that holds `at`, or none.
    std::optional<uintptr_t> Holding(uintptr_t at) const {
        for (size_t i = 0, n = count.load(); i < n; ++i)
            if (at >= base[i].load() && at - base[i].load() < size.load()) return base[i].load();
        return std::nullopt;
    }
    void ReleaseAll() {
        for (size_t i = 0, n = count.exchange(0); i < n; ++i)
            ::VirtualFree(reinterpret_cast<void*>(base[i].load()), 0, MEM_RELEASE);
    }
};
Guards guards;

// A fault inside an unloaded image is module code or data used after
// FreeLibrary: said on standard error, with the offset in the image to look
// up in the DLL's symbols, before the process goes down with it.
LONG CALLBACK ReportUseAfterUnload(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const uintptr_t at = record.ExceptionInformation[1];
    if (const std::optional<uintptr_t> base = guards.Holding(at)) {
        std::fprintf(stderr,
                     "reload: thread %lu touched offset 0x%llx of a module image unloaded at %p "
                     "(instruction at %p)\n",
                     ::GetCurrentThreadId(), static_cast<unsigned long long>(at - *base),
                     reinterpret_cast<void*>(*base), record.ExceptionAddress);
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

size_t ImageSize(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
}

void PrintTo(Link link, std::ostream* out) { *out << LinkName(link); }

// What the host's window saw of the module, for a cycle that stalled.
std::string WindowSeen(const host::InProcessHost& window) {
    const host::InProcessRecording rec = window.Snapshot();
    std::string text = "the window got commands";
    for (const host::ControlRecord& control : rec.controls) text += " " + std::to_string(control.command);
    return text + " and made " + std::to_string(rec.dispatchCalls) + " dispatch calls";
}

class Reload : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        handler_ = ::AddVectoredExceptionHandler(1, &ReportUseAfterUnload);
        // The switch is on from the start; every cycle's first update of the
        // charger gauge reads it, so charging steps run on every event.
        ASSERT_NE(panel_.CreateNamedVariable("BatteryCharger", 1.0), 0);
        const wchar_t* serve = GetParam() == Link::Pipe  ? L"--no-tcp --tick-ms 1 --instances 16"
                               : GetParam() == Link::Tcp ? L"--pipe - --publish-ports --tick-ms 1"
                                                         : nullptr;
        if (serve != nullptr) {
            ASSERT_TRUE(server_.Start(serve)) << "simhost serve did not start: " << server_.said();
        }
    }
    void TearDown() override {
        if (panel_.Loaded()) {
            panel_.ModuleStop();
            panel_.Unload();
        }
        if (server_.running()) std::printf("[ server   ] %s\n", server_.Stop().c_str());
        guards.ReleaseAll();
        ::RemoveVectoredExceptionHandler(handler_);
    }

    // One cycle, from LoadLibrary to the unloaded image's reservation.
    void Cycle(int index) {
        const StopAt stop = static_cast<StopAt>(index % 3);
        const Link link = GetParam();

        host::LinkServerOptions options;
        options.tcp = false;
        if (link == Link::InProcess) {
            options.tickInterval = 1ms;
        } else {
            options.pipeName = L"-";  // only the window's counterpart: it serves nothing
            options.tickInterval = 0ms;
        }
        host::LinkServer server(options);
        if (link == Link::InProcess) {
            ASSERT_TRUE(server.Start()) << server.LastError();
        }
        host::InProcessHost window(server);
        ASSERT_TRUE(window.ok());

        std::string error;
        ASSERT_TRUE(panel_.Load(test_support::ModuleBesideThisProgram(), &error)) << error;
        const HMODULE image = panel_.Module();
        const size_t imageSize = ImageSize(image);
        panel_.ModuleStart();
        panel_.UpdateGauge("charger");

        if (stop == StopAt::AfterReply) {
            // The handshake goes out as the reply is dispatched, just before the
            // module's subscription: the server starts its flood as the module stops.
            EXPECT_TRUE(WaitUntil([&] {
                window.Pump();
                for (const host::ControlRecord& control : window.Snapshot().controls)
                    if (control.command == host::kCommandHandshake) return true;
                return false;
            }, kWait)) << "cycle " << index << ": the open reply was never dispatched; " << WindowSeen(window);
        }
        if (stop == StopAt::MidFlood) {
            const size_t steps = 1 + static_cast<size_t>(index * 7 % 25);
            size_t taken = 0;
            EXPECT_TRUE(WaitUntil([&] {
                window.Pump();
                for (const char* gauge : {"charger", "meter", "digital meter"}) panel_.UpdateGauge(gauge);
                taken += panel_.log().Count(host::PanelOp::RefreshVariable);  // one per charging step
                panel_.log().Clear();
                return taken >= steps;
            }, kWait)) << "cycle " << index << ": " << taken << " charging steps of " << steps << "; "
                                 << WindowSeen(window);
        }
        panel_.ModuleStop();
        EXPECT_EQ(panel_.log().Count(host::PanelOp::Unexpected), 0u);
        panel_.log().Clear();
        panel_.Unload();

        // Unmapped, and from now on out of reach.
        MEMORY_BASIC_INFORMATION region{};
        ASSERT_EQ(::VirtualQuery(image, &region, sizeof region), sizeof region);
        ASSERT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << "cycle " << index << ": the image is still mapped";
        ASSERT_GE(region.RegionSize, imageSize);
        void* reserved = ::VirtualAlloc(image, imageSize, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_EQ(reserved, static_cast<void*>(image));
        ASSERT_TRUE(guards.Add(reserved, imageSize)) << "more cycles than guards";
        EXPECT_EQ(::GetModuleHandleW(L"BatteryChargerGauges.dll"), nullptr);

        // The host's main loop goes on while its server still writes. On the
        // in-process link once the server has seen the connection end: what
        // its host had queued for the link until then is dropped, never
        // delivered into an unloaded module.
        if (link == Link::InProcess) {
            EXPECT_TRUE(server.WaitFor([](const host::Recording& rec) {
                return !rec.connections.empty() && rec.connections.back().state != host::ConnectionState::Open;
            }, kWait)) << "cycle " << index << ": the module left its connection open";
        }
        const auto flooding = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < flooding) {
            window.Pump();
            ::Sleep(1);
        }
        if (link == Link::InProcess) {
            const host::LinkLedger ledger = window.Audit();
            EXPECT_TRUE(ledger.clean()) << "cycle " << index << ": " << ledger.Describe();
        }
    }

    host::Battery battery_{12.0};
    host::PanelHost panel_{battery_};
    test_support::ServerProcess server_;
    void* handler_ = nullptr;
};

void ExpectWithin(const char* what, int64_t baseline, int64_t last, int64_t allowance) {
    ASSERT_GE(baseline, 0) << what << " could not be counted";
    EXPECT_LE(last - baseline, allowance) << what << ": " << baseline << " after cycle 10, " << last
                                          << " after the last";
}

TEST_P(Reload, TwoHundredCyclesLeaveTheProcessAsCycleTenLeftIt) {
    const int cycles = CiOrSoak(200, 2000);
    const auto started = std::chrono::steady_clock::now();
    Census afterTen;
    for (int index = 0; index < cycles; ++index) {
        const int failures = FailuresSoFar();
        Cycle(index);
        if (FailuresSoFar() != failures) return;  // one cycle's failure tells it all
        if (index == 9) afterTen = TakeCensus();
    }
    const Census last = TakeCensus();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ExpectWithin("heap bytes", afterTen.heapBytes, last.heapBytes, kByteAllowance);
    ExpectWithin("heap blocks", afterTen.heapBlocks, last.heapBlocks, kBlockAllowance);
    ExpectWithin("handles", afterTen.handles, last.handles, kHandleAllowanceReload);
    ExpectWithin("threads", afterTen.threads, last.threads, kThreadAllowance);
    ExpectWithin("loaded modules", afterTen.modules, last.modules, 0);

    const std::string link = LinkName(GetParam());
    const double later = cycles - 10;
    ReportFigure(link + " heap bytes per cycle after cycle 10", (last.heapBytes - afterTen.heapBytes) / later, "B");
    ReportFigure(link + " heap blocks after the last cycle against cycle 10",
                 static_cast<double>(last.heapBlocks - afterTen.heapBlocks), "blocks");
    ReportFigure(link + " handles after the last cycle against cycle 10",
                 static_cast<double>(last.handles - afterTen.handles), "handles");
    ReportFigure(link + " threads after the last cycle against cycle 10",
                 static_cast<double>(last.threads - afterTen.threads), "threads");
    ReportFigure(link + " cycles", cycles, "cycles");
    ReportFigure(link + " time per cycle", seconds / cycles, "s");
}

INSTANTIATE_TEST_SUITE_P(Links, Reload, ::testing::Values(Link::Pipe, Link::Tcp, Link::InProcess),
                         [](const ::testing::TestParamInfo<Link>& param) { return LinkName(param.param); });

// The close procedure waits for channelCount to reach 0 and then lets the
// simulator unload the module. So the count may drop only once the last
// channel's members are destroyed and its storage is freed: after that only
// the return from the completion routine is left. This program's own client
// (the same code as the module's) is watched as its storage goes.
TEST(ChannelCount, DropsOnlyOnceTheLastChannelIsFreed) {
    host::LinkServerOptions options;
    options.tcp = false;
    options.tickInterval = 0ms;
    host::LinkServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();
    simlink::SimLinkClient* client = nullptr;
    ASSERT_EQ(simlink::ClientOpen(&client, "reload", nullptr, 0, nullptr, simlink::kNoConfiguration), S_OK);
    ASSERT_EQ(simlink::channelCount.load(), 1);
    test_support::WatchFree(client, []() -> int64_t { return simlink::channelCount.load(); });
    EXPECT_EQ(simlink::ClientClose(client), S_OK);
    ASSERT_TRUE(WaitUntil([] { return simlink::channelCount.load() == 0; }));
    EXPECT_EQ(test_support::WatchedFreeFigure(), 1) << "the count dropped before the channel's storage was freed";
}

}  // namespace
}  // namespace reliability
