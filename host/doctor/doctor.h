// The connection doctor: why does a SimLink client connect, or not? It runs
// the client's own configuration reading and open sequence (ClientOpen with
// an observer, not a copy of them) for one configuration index, records what
// the observer is told, closes a client that connected, and says what it
// found: the three configuration files, each key and its effect, the
// resulting settings, the registry ports and whether they are well formed,
// each attempt with its Windows error and duration, the result, and what to
// try next in plain words.
//
// Diagnose opens a real connection: like any open, it must not overlap
// another open or close in the same process.
#pragma once

#include "open.h"  // OpenResult and the observer's reports

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::doctor {

struct FolderFinding {
    simlink::ConfigFolder folder;
    std::wstring path;            // empty: the folder could not be had, so it is skipped
    bool exists = false;
    bool sectionPresent = false;  // the index's section has key lines
    bool read = false;            // the open read its keys
};

struct KeyFinding {
    std::wstring file;
    std::wstring key;
    std::wstring value;  // empty: missing or empty
    simlink::KeyEffect effect;
    std::string effectText;  // the change, in words, e.g. "protocol IPv4"
};

struct SettingsFinding {
    simlink::ConnectionProtocol protocol;
    std::wstring address;
    std::wstring port;
    uint32_t maxReceiveSize;
    bool disableNagle;
};

struct PortFinding {
    simlink::ConnectionProtocol family;
    std::wstring valueName;
    simlink::RegistryPortOutcome outcome;
    uint32_t status;       // the registry call's result
    uint32_t type;         // REG_SZ etc., when the value was read
    std::wstring raw;      // the value's characters as found (up to its terminator)
    bool wellFormed;
    std::wstring port;     // what the client goes on with
    bool duringOpen;       // read by the open sequence; else by the doctor's own look first
};

struct AttemptFinding {
    simlink::AttemptStep step;
    simlink::ChannelTransport transport;
    int32_t family;          // 0 pipe, 2 IPv4, 23 IPv6
    std::wstring address;
    std::wstring port;
    std::wstring target;     // the pipe's full name, or address and port
    bool tried = false;      // Connect was called
    bool connected = false;
    simlink::ConnectStage stage = simlink::ConnectStage::None;
    uint32_t error = 0;
    std::string errorName;   // e.g. "ERROR_FILE_NOT_FOUND", when known
    std::string errorText;   // the system's text for the error
    double milliseconds = 0; // from the attempt's start to its end, without its shutdown
};

struct Advice {
    std::string situation;  // a short, stable name for scripts, e.g. "pipe-not-found"
    std::string text;
};

struct Report {
    uint32_t index = 0;
    std::wstring section;              // empty for the index that reads no file
    uint32_t indexCheck = 0;           // CheckConfigIndex: 0, or 3 for an index that names nothing
    std::vector<FolderFinding> folders;  // the three, in search order
    std::vector<KeyFinding> keys;
    std::optional<SettingsFinding> settings;  // none when the index was refused
    std::vector<PortFinding> ports;
    std::vector<AttemptFinding> attempts;
    simlink::OpenResult openResult{};
    int32_t result = 0;                // ClientOpen's HRESULT
    double openMilliseconds = 0;       // the whole open, failed attempts' shutdowns included
    std::optional<int32_t> closeResult;  // ClientClose's, after a successful open
    std::vector<Advice> advice;

    bool connected() const noexcept { return result == 0; }
};

// Runs the open for the index and gathers the report; the client is closed
// again when it connected.
Report Diagnose(uint32_t index);

std::string FormatText(const Report& report);
// One JSON object: index, section, folders, keys, settings, ports, attempts,
// result, advice.
std::string FormatJson(const Report& report);

// JSON string literal of UTF-8 text, quotes included.
std::string JsonString(const std::string& text);

// Names used in both outputs.
const char* ConnectStageName(simlink::ConnectStage stage) noexcept;
const char* ProtocolName(simlink::ConnectionProtocol protocol) noexcept;
std::string HresultName(int32_t result);
std::string Utf8(const std::wstring& text);

// "none" or a decimal (or 0x hexadecimal) number up to 4294967295.
std::optional<uint32_t> ParseIndex(const std::string& text);

}  // namespace host::doctor
