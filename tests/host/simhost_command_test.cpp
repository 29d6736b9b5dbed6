// simhost's command line as a script and a reader meet it: `serve` stopped
// by a duration or a stop file with no standard input to hold open, and help
// texts whose placeholders say what each option takes.
#include "program_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using test_support::RunProgram;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The summary line `serve` prints when it stops.
constexpr char kSummary[] = "connections 0, requests 0, subscriptions 0, definitions 0, object data 0, ticks 0";

TEST(SimhostServe, StopsAfterItsDurationWithStandardInputEnded) {
    const auto start = std::chrono::steady_clock::now();
    const test_support::ProgramRun run =
        RunProgram(L"simhost.exe", L"serve --pipe \\\\.\\pipe\\simhost-serve-duration --no-tcp --tick-ms 0 --duration-s 2", 30000);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Contains(run.output, "ready")) << run.output;
    EXPECT_TRUE(Contains(run.output, kSummary)) << run.output;
    // Its input (NUL) ended at once: it still served its two seconds.
    EXPECT_GE(seconds, 2.0);
}

TEST(SimhostServe, StopsWhenItsStopFileAppears) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring stopFile = std::wstring(folder) + L"simhost-serve-stop-" + std::to_wstring(::GetCurrentProcessId());
    ::DeleteFileW(stopFile.c_str());

    test_support::ProgramRun run;
    std::chrono::steady_clock::time_point ended{};
    std::thread serve([&] {
        run = RunProgram(L"simhost.exe",
                         L"serve --pipe \\\\.\\pipe\\simhost-serve-stop-file --no-tcp --tick-ms 0 --stop-file \"" + stopFile + L"\"",
                         60000);
        ended = std::chrono::steady_clock::now();
    });
    // Still serving a while later: the ended input does not stop it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const HANDLE made = ::CreateFileW(stopFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    ::CloseHandle(made);
    const auto created = std::chrono::steady_clock::now();
    serve.join();
    const auto seconds = std::chrono::duration<double>(ended - created).count();
    ::DeleteFileW(stopFile.c_str());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Contains(run.output, kSummary)) << run.output;
    EXPECT_GE(seconds, 0.0) << "it stopped before the file was there";
    EXPECT_LT(seconds, 10.0);
}

struct HelpCase {
    const wchar_t* command;
    std::vector<std::string> shows;
};

// Placeholders name what an option takes; no bare "V", and the module,
// which defaults to the one beside simhost.exe, is not required.
TEST(SimhostHelp, PlaceholdersSayWhatEachOptionTakes) {
    const HelpCase cases[] = {
        {L"render --help", {"--module DLL", "--out FILE.png REQUIRED", "--voltage VOLTS", "--charger on|off"}},
        {L"demo --help", {"--module DLL", "--events N", "--clock-ms MS", "--out DIR", "--load VOLTS"}},
        {L"serve --help", {"--pipe NAME|-", "--tick-ms MS", "--instances N", "--duration-s S", "--stop-file PATH"}},
        {L"scenario --help", {"FILE REQUIRED", "--module DLL", "--out DIR", "--columns N"}},
        {L"doctor --help", {"--index N|none"}},
    };
    for (const HelpCase& c : cases) {
        const test_support::ProgramRun run = RunProgram(L"simhost.exe", c.command);
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.exitCode, 0u);
        for (const std::string& part : c.shows) EXPECT_TRUE(Contains(run.output, part)) << part;
        EXPECT_FALSE(Contains(run.output, " V ")) << "a bare placeholder";
        EXPECT_FALSE(Contains(run.output, "--module DLL REQUIRED"));
    }
}

TEST(SimhostHelp, MistakesExitWithTwo) {
    for (const wchar_t* command : {L"", L"fly", L"serve --tick-ms 70000", L"render --module x.dll"}) {
        const test_support::ProgramRun run = RunProgram(L"simhost.exe", command);
        EXPECT_EQ(run.exitCode, 2u) << run.output;
    }
}

}  // namespace
