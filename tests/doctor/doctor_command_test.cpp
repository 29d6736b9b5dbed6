// The doctor's two ways in, simlink-doctor.exe and `simhost doctor`: the
// same options and report, an exit code for each outcome, and JSON that
// nlohmann-json reads back.
#include "doctor_command.h"

#include "config_environment.h"
#include "link_server.h"
#include "program_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace doctor {
namespace {

using namespace std::chrono_literals;
using test_support::RunProgram;

// Mute: accepts and never answers; Closing: accepts and closes at once.
enum class Peer { None, Simulator, Mute, Closing };

// One run of the program. The expected text is searched for anywhere in the output, so for a JSON
// run it also fixes the spacing: no blank after the colon.
struct CommandCase {
    const char* name;
    Peer peer;
    std::wstring arguments;
    DWORD exitCode;
    std::string says;
};

const CommandCase kCases[] = {
    {"Answered", Peer::Simulator, L"", 0, "open reply of 308 bytes"},
    {"NothingListens", Peer::None, L"--index none", 1, "is the simulator running?"},
    {"JsonForScripts", Peer::None, L"--json", 1, "\"situation\":\"pipe-not-found\""},
    {"ConnectedButNotAnswered", Peer::Mute, L"--json", 3, "\"situation\":\"no-open-reply\""},
    {"ConnectedAndClosedAtOnce", Peer::Closing, L"--json", 3, "\"situation\":\"closed-before-open-reply\""},
    {"SectionMissing", Peer::Simulator, L"--index=9", 1, "E_INVALIDARG 0x80070057"},
    {"IndexNotANumber", Peer::None, L"--index five", 2, "--index: takes a number"},
    {"UnknownOption", Peer::None, L"--verbose", 2, "--verbose"},
    {"StrayArgument", Peer::None, L"3", 2, "not expected: 3"},
    {"Help", Peer::None, L"--help", 0, "--index N|none"},
};

void RunCases(const wchar_t* program, const std::wstring& prefix) {
    for (const CommandCase& c : kCases) {
        SCOPED_TRACE(c.name);
        simlink::testing::ConfigEnvironment environment;
        std::optional<host::LinkServer> server;
        if (c.peer != Peer::None) {
            host::LinkServerOptions options;
            options.tickInterval = 0ms;
            options.tcp = false;
            server.emplace(options);
            ASSERT_TRUE(server->Start()) << server->LastError();
            if (c.peer == Peer::Mute)
                server->ScriptNextConnection({.trigger = host::ScriptTrigger::OpenRequest,
                                              .steps = {host::ScriptStep::Stall()}});
            if (c.peer == Peer::Closing)
                server->ScriptNextConnection(
                    {.trigger = host::ScriptTrigger::Accepted, .steps = {host::ScriptStep::Close()}});
        }
        const test_support::ProgramRun run = RunProgram(program, prefix + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        if (c.arguments.find(L"--json") != std::wstring::npos) {
            const nlohmann::json json = nlohmann::json::parse(run.output, nullptr, false);
            ASSERT_FALSE(json.is_discarded()) << run.output;
            EXPECT_EQ(json["exitCode"], c.exitCode);
        }
    }
}

TEST(DoctorCommand, TheProgramOfItsOwn) { RunCases(L"simlink-doctor.exe", L""); }

// The prefix ends in a blank because the arguments are appended directly: "doctor " and "--json"
// become "doctor --json".
TEST(DoctorCommand, SimhostDoctorIsTheSame) { RunCases(L"simhost.exe", L"doctor "); }

}  // namespace
}  // namespace doctor
