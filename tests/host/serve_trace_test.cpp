// `simhost serve --trace`: a JSON line per link record in both directions,
// to standard output or to a file, read back with nlohmann-json; the line's
// own form (every field, records not understood, text that is not UTF-8);
// the last line of a connection that a refused length prefix ended, and the
// count of them; and a trace file that cannot be made refused before
// anything is served.
#include "traffic_trace.h"

#include "case_name.h"
#include "host_identity.h"
#include "program_run.h"
#include "wire_server.h"

#include <simlink/simlink.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// GetTempPathW returns the folder with its trailing backslash, so the name is joined on directly.
// The process id keeps test programs that run at the same time off each other's files.
std::wstring TempPath(const std::wstring& name) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// Every line of `text` that is a JSON object, parsed; a line that starts
// like one and does not parse fails the test.
std::vector<Json> JsonLines(const std::string& text) {
    std::vector<Json> lines;
    for (size_t at = 0; at < text.size();) {
        // Without a further newline find gives npos and the end is clamped to the text's size, so
        // an unfinished last line is still read. For "a\nb" the ends are 1 and 3, and at = 4 then
        // stops the loop.
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Standard output also carries the program's ordinary messages; what does not start with a
        // brace is passed over.
        if (line.empty() || line.front() != '{') continue;
        // The third argument turns exceptions off, so bad JSON comes back as a discarded value and
        // is reported with its line, and the lines after it are still read.
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// The module's own exchange with the server: open, subscribe, define, one
// voltage, and an event dispatched back; then the server is told to stop.
struct TraceCase {
    const char* name;  // the case's name
    bool toFile;  // else standard output
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class ServeTrace : public ::testing::TestWithParam<TraceCase> {};

void ClientSession() {
    simlink::SimLinkClient* client = nullptr;
    // The server may still be starting: the pipe is waited for first.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!::WaitNamedPipeW(hostsim::kStandardPipeLocalName, 100) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(simlink::ClientOpen(&client, "C:\\gauges\\traced.dll", nullptr, 0, nullptr, simlink::kNoConfiguration),
              S_OK);
    const double volts = 22.05;
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    EXPECT_EQ(simlink::ClientDefineDatum(client, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", simlink::kDataTypeFloat64,
                                         0.0f, simlink::kUnassignedDatumId),
              S_OK);
    EXPECT_EQ(simlink::ClientSetObjectData(client, 128, simlink::kUserAircraft, 0, 1, 8, &volts), S_OK);
    // Until an event has come back (the server ticks every 50 ms).
    bool eventSeen = false;
    auto onMessage = [](const void* message, uint32_t size, void* context) {
        uint32_t kind = 0;
        if (size >= 12) std::memcpy(&kind, static_cast<const uint8_t*>(message) + 8, sizeof kind);
        if (kind == 4) *static_cast<bool*>(context) = true;
    };
    while (!eventSeen && std::chrono::steady_clock::now() < deadline) {
        simlink::ClientDispatch(client, onMessage, &eventSeen);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(eventSeen);
    simlink::ClientClose(client);
}

TEST_P(ServeTrace, OneJsonLinePerRecordInBothDirections) {
    // The server ends when this file appears. Any leftover is deleted first, as it could stop the
    // server early and would make CREATE_NEW fail.
    const std::wstring stopFile = TempPath(L"serve-trace-stop");
    const std::wstring traceFile = TempPath(L"serve-trace") + L".jsonl";
    ::DeleteFileW(stopFile.c_str());
    ::DeleteFileW(traceFile.c_str());
    const std::wstring trace = GetParam().toFile ? L"\"" + traceFile + L"\"" : L"-";

    // Written by the serving thread and read only after join, which is what makes the unlocked
    // access sound.
    test_support::ProgramRun run;
    std::thread serve([&] {
        run = test_support::RunProgram(
            L"simhost.exe", L"serve --no-tcp --tick-ms 50 --trace " + trace + L" --stop-file \"" + stopFile + L"\"",
            90000);
    });
    // The stop file is created after the session has ended, so the server is there for the whole
    // exchange. Its handle is closed at once, as only its existence matters.
    ClientSession();
    ::CloseHandle(::CreateFileW(stopFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    serve.join();
    ::DeleteFileW(stopFile.c_str());
    // Must come after the join: a fatal assertion returns, and destroying a thread that is still
    // joinable ends the program.
    ASSERT_EQ(run.exitCode, 0u) << run.output;

    std::string traced = run.output;
    if (GetParam().toFile) {
        std::FILE* in = ::_wfopen(traceFile.c_str(), L"rb");
        ASSERT_NE(in, nullptr) << "no trace file";
        traced.clear();
        char block[4096];
        for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) traced.append(block, n);
        std::fclose(in);
        // The trace goes to one place: with a file given, standard output must hold no JSON line
        // at all.
        EXPECT_TRUE(JsonLines(run.output).empty()) << "trace lines on standard output too:\n" << run.output;
        ::DeleteFileW(traceFile.c_str());
    }
    const std::vector<Json> lines = JsonLines(traced);
    SCOPED_TRACE(traced);

    // The exchange in order, then only events (ticks until the server stops).
    const std::vector<std::pair<const char*, const char*>> exchange = {
        {"client-to-host", "Open"},          {"host-to-client", "OpenReply"},
        {"client-to-host", "SubscribeEvent"}, {"client-to-host", "DefineDatum"},
        {"client-to-host", "SetObjectData"},  {"host-to-client", "EventMessage"}};
    ASSERT_GE(lines.size(), exchange.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json& line = lines[i];
        const auto& [direction, type] = exchange[std::min(i, exchange.size() - 1)];
        EXPECT_EQ(line["direction"], direction) << i;
        EXPECT_EQ(line["type"], type) << i;
        EXPECT_EQ(line["connection"], 0) << i;
        EXPECT_EQ(line["via"], "pipe") << i;
        EXPECT_TRUE(line["time"].is_number()) << i;
        if (i > 0) {
            EXPECT_GE(line["time"].get<double>(), lines[i - 1]["time"].get<double>()) << i;
        }
        // The sequence is null for exactly the lines from the server, and the key is expected in
        // both directions.
        EXPECT_EQ(line["sequence"].is_null(), std::string(direction) == "host-to-client") << i;
    }
    EXPECT_EQ(lines[0]["sequence"], 1);
    EXPECT_EQ(lines[0]["size"], 296);
    EXPECT_EQ(lines[0]["fields"]["applicationName"], "C:\\gauges\\traced.dll");
    EXPECT_EQ(lines[0]["fields"]["fixedWords"], Json({0, 0x48535400, 4, 0, 0, 0}));
    EXPECT_EQ(lines[1]["fields"]["requestSequence"], 1);
    EXPECT_EQ(lines[1]["fields"]["applicationName"], "C:\\gauges\\traced.dll");
    EXPECT_EQ(lines[1]["fields"]["protocolVersion"], 26);
    // Comparing the whole object also fails on a field too many, which the single lookups above
    // would let through.
    EXPECT_EQ(lines[2]["fields"], Json({{"eventId", 65}, {"eventName", "1sec"}}));
    EXPECT_EQ(lines[3]["fields"], Json({{"definitionId", 128},
                                        {"datumName", "ELECTRICAL BATTERY VOLTAGE"},
                                        {"unitName", "Volts"},
                                        {"dataType", 4},
                                        {"epsilon", 0.0},
                                        {"datumId", 0xFFFFFFFFu}}));
    EXPECT_EQ(lines[4]["fields"], Json({{"definitionId", 128},
                                        {"objectId", 0},
                                        {"flags", 0},
                                        {"elementCount", 1},
                                        {"elementSize", 8},
                                        {"data", {22.05}}}));
    EXPECT_EQ(lines[5]["fields"]["eventId"], 65);
    EXPECT_EQ(lines[5]["fields"]["groupId"], 0xFFFFFFFFu);
    // The reply fills index 1, so the sequence of these requests equals their line index.
    for (size_t i : {2, 3, 4}) EXPECT_EQ(lines[i]["sequence"], i) << i;
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeTrace,
                         ::testing::Values(TraceCase{"ToStandardOutput", false}, TraceCase{"ToAFile", true}),
                         test_support::CaseName<TraceCase>);

// A pipe client of raw bytes: writes, and reads until the server ends the
// connection (or a generous bound passes).
class RawPipe {
public:
    explicit RawPipe(const std::wstring& name)
        : pipe_(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr)),
          event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~RawPipe() {
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        ::CloseHandle(event_);
    }
    bool opened() const { return pipe_ != INVALID_HANDLE_VALUE; }

    bool Write(const std::vector<uint8_t>& bytes) {
        OVERLAPPED ov{};
        ov.hEvent = event_;
        DWORD done = 0;
        if (!::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        return ::GetOverlappedResult(pipe_, &ov, &done, TRUE) && done == bytes.size();
    }

    // True once a read meets the end of the connection.
    bool ReadUntilEnded(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            OVERLAPPED ov{};
            ov.hEvent = event_;
            DWORD got = 0;
            if (!::ReadFile(pipe_, buffer, sizeof buffer, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING)
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::WaitForSingleObject(event_, static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) !=
                WAIT_OBJECT_0) {
                ::CancelIoEx(pipe_, &ov);
                ::GetOverlappedResult(pipe_, &ov, &got, TRUE);
                return false;
            }
            if (!::GetOverlappedResult(pipe_, &ov, &got, FALSE)) return true;
        }
        return false;
    }

private:
    HANDLE pipe_;
    HANDLE event_;
};

struct RefusedPrefix {
    const char* name;
    uint32_t length;
    const char* problem;  // part of the line's problem
};

// A length prefix the server refuses ends its connection; the trace's last
// line of that connection says why and shows the bytes from the prefix on,
// as a record not understood does, and the end-of-run line counts them.
TEST(ServeTraceRefused, ALengthPrefixTheServerRefusesIsItsConnectionsLastLine) {
    const RefusedPrefix rows[] = {
        {"Zero", 0, "length prefix 0 is shorter than a request's 16-byte header"},
        {"One", 1, "length prefix 1 is shorter than a request's 16-byte header"},
        {"Fifteen", 15, "length prefix 15 is shorter than a request's 16-byte header"},
        {"AboveTheLargest", (1u << 20) + 1,
         "length prefix 1048577 is longer than the largest request the host frames (1048576 bytes)"},
        {"LargestSigned", 0x7FFFFFFF, "length prefix 2147483647 is longer than the largest"},
        {"NegativeOne", 0xFFFFFFFF, "length prefix 4294967295 is negative as a signed number (-1)"},
        {"MostNegative", 0x80000000, "length prefix 2147483648 is negative as a signed number (-2147483648)"},
    };
    const std::wstring pipe = L"\\\\.\\pipe\\serve-trace-refused-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring stopFile = TempPath(L"serve-trace-refused-stop");
    const std::wstring traceFile = TempPath(L"serve-trace-refused") + L".jsonl";
    ::DeleteFileW(stopFile.c_str());
    ::DeleteFileW(traceFile.c_str());

    test_support::ProgramRun run;
    std::thread serve([&] {
        run = test_support::RunProgram(L"simhost.exe",
                                       L"serve --pipe \"" + pipe + L"\" --no-tcp --tick-ms 0 --trace \"" + traceFile +
                                           L"\" --stop-file \"" + stopFile + L"\"",
                                       90000);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!::WaitNamedPipeW(pipe.c_str(), 100) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    for (const RefusedPrefix& row : rows) {
        SCOPED_TRACE(row.name);
        RawPipe client(pipe);
        ASSERT_TRUE(client.opened()) << ::GetLastError();
        std::vector<uint8_t> refused = {0, 0, 0, 0, 0xA1, 0xB2, 0xC3};
        std::memcpy(refused.data(), &row.length, sizeof row.length);
        EXPECT_TRUE(client.Write(host::BuildOpenRequest("refused.dll", 1)));
        EXPECT_TRUE(client.Write(refused));
        EXPECT_TRUE(client.ReadUntilEnded(30s)) << "the server did not end the connection";
    }
    ::CloseHandle(::CreateFileW(stopFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    serve.join();
    ::DeleteFileW(stopFile.c_str());
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find(", refused frames " + std::to_string(std::size(rows)) + ","), std::string::npos)
        << run.output;

    std::string traced;
    std::FILE* in = ::_wfopen(traceFile.c_str(), L"rb");
    ASSERT_NE(in, nullptr) << "no trace file";
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) traced.append(block, n);
    std::fclose(in);
    ::DeleteFileW(traceFile.c_str());
    const std::vector<Json> lines = JsonLines(traced);
    SCOPED_TRACE(traced);
    for (size_t connection = 0; connection < std::size(rows); ++connection) {
        const RefusedPrefix& row = rows[connection];
        SCOPED_TRACE(row.name);
        std::vector<Json> own;
        for (const Json& line : lines)
            if (line["connection"] == connection) own.push_back(line);
        // The open and its reply, then the refusal as the last line.
        ASSERT_EQ(own.size(), 3u);
        EXPECT_EQ(own[0]["type"], "Open");
        EXPECT_EQ(own[1]["type"], "OpenReply");
        const Json& last = own[2];
        EXPECT_EQ(last["direction"], "client-to-host");
        EXPECT_EQ(last["understood"], false);
        EXPECT_EQ(last["closedByHost"], true);
        EXPECT_NE(last["problem"].get<std::string>().find(row.problem), std::string::npos) << last["problem"];
        char prefix[9];
        std::snprintf(prefix, sizeof prefix, "%02x%02x%02x%02x", row.length & 0xFF, (row.length >> 8) & 0xFF,
                      (row.length >> 16) & 0xFF, row.length >> 24);
        EXPECT_EQ(last["firstBytes"], std::string(prefix) + "a1b2c3");
        EXPECT_EQ(last["size"], 7);
        EXPECT_TRUE(last["sequence"].is_null());
        EXPECT_FALSE(last.contains("fields"));
    }
}

// Bounded by a duration of one second, so a server that did start would still end by itself. The
// absence of "ready" shows that the refusal came before serving.
TEST(ServeTraceFile, OneThatCannotBeMadeIsRefused) {
    const test_support::ProgramRun run = test_support::RunProgram(
        L"simhost.exe", L"serve --no-tcp --tick-ms 0 --duration-s 1 --trace Z:\\no\\such\\folder\\trace.jsonl");
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("simhost serve: cannot write the trace to Z:\\no\\such\\folder\\trace.jsonl"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("ready"), std::string::npos) << run.output;
}

// The line's form apart from a run: numbers as numbers, bytes as hexadecimal
// text, a record not understood with its problem and first bytes, and text
// that is not UTF-8 written, not thrown on.
TEST(TraceLine, FieldsBytesAndRecordsNotUnderstood) {
    host::RecordDecoder decoder;
    const auto start = std::chrono::steady_clock::now();
    // Decodes one record and parses the line made from it; the parse throws if the line is not
    // JSON. Each record is stamped 1500 microseconds after start, which must show as 0.0015, so
    // time is in seconds from start.
    auto line = [&](host::TrafficDirection direction, const std::vector<uint8_t>& bytes, size_t connection = 3) {
        return Json::parse(host::TraceLine(
            decoder.Decode({start + 1500us, connection, host::LinkTransport::Tcp6, direction, bytes.data(), bytes.size()}),
            start));
    };
    const uint8_t data[3] = {0x01, 0xAB, 0xFF};
    // No definition 9 was ever decoded here, so the data stays bytes and is written as two
    // lower-case hex digits each. The size is 36 bytes before the data plus 3, so 39.
    const Json set = line(host::TrafficDirection::FromClient, host::BuildSetObjectDataRequest(4, 9, 1, 2, 1, 3, data));
    EXPECT_EQ(set["time"], 0.0015);
    EXPECT_EQ(set["connection"], 3);
    EXPECT_EQ(set["via"], "tcp6");
    EXPECT_EQ(set["code"], 0xF0000010u);
    EXPECT_EQ(set["size"], 39);
    EXPECT_EQ(set["fields"]["data"], "01abff");
    EXPECT_FALSE(set.contains("understood"));

    // The 14 bytes are the little-endian words 14, 26 and 9 and two zero bytes, which is how
    // firstBytes reads below. Being shorter than the limit, the record is shown whole.
    const Json unknown = line(host::TrafficDirection::ToClient, host::BuildMessage(9, 14));
    EXPECT_EQ(unknown["type"], "unknown");
    EXPECT_EQ(unknown["code"], 9);
    EXPECT_EQ(unknown["understood"], false);
    EXPECT_EQ(unknown["problem"], "a kind the host does not send");
    EXPECT_EQ(unknown["firstBytes"], "0e0000001a000000090000000000");
    EXPECT_TRUE(unknown["sequence"].is_null());
    EXPECT_FALSE(unknown.contains("fields"));

    // A lone 0xE9 is not valid UTF-8, so the line carries the replacement character U+FFFD, bytes
    // EF BF BD, in its place and the rest of the name is kept.
    const Json latin1 = line(host::TrafficDirection::FromClient, host::BuildSubscribeEventRequest(5, 1, "caf\xE9"));
    EXPECT_EQ(latin1["fields"]["eventName"], "caf\xEF\xBF\xBD");
}

}  // namespace
