// What the connection doctor found in one run: the records that the observer
// fills as the client's open sequence goes (open_recorder.h), the verdicts
// and advice drawn from them (advice.h), and the open reply. The text and the
// JSON report (text_report.h, json_report.h) only print them.
//
// Texts are as the client had them (UTF-16); the reports convert.
#pragma once

#include "open.h"  // OpenResult and the observer's reports

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace doctor {

struct FolderFinding {
    simlink::ConfigFolder folder;
    std::wstring path;            // empty: the folder could not be had, so it is skipped
    bool exists = false;
    bool hasSection = false;      // the index's section has key lines
    bool keysRead = false;        // the open read the section's keys from this (existing) file
};

// A key that had a value; missing and empty keys change nothing and are not kept.
struct KeyFinding {
    std::wstring file;
    std::wstring key;
    std::wstring value;
    simlink::KeyEffect effect;
    std::string change;   // in words, e.g. "protocol IPv4"
    std::string problem;  // empty, or what is wrong with the value (advice.h)
};

struct SettingsFinding {
    simlink::ConnectionProtocol protocol;
    std::wstring address;
    std::wstring port;
    uint32_t maxReceiveSize;
    bool disableNagle;
};

// What a registry port is worth, judged by what the client does with it.
enum class PortVerdict : uint32_t {
    Port,            // a port number 1 to 65535 in a string value: what the simulator writes
    PortNotAString,  // a port number, but the value is not a string; the client takes it all the same
    NotAPort,        // text that is no port number 1 to 65535: the client tries it as it is
    TooLong,         // more than nine characters: the client goes on with no port
    NotPublished,    // no key or no value
    Unreadable,      // the registry query failed otherwise
};

struct PortFinding {
    simlink::ConnectionProtocol family;
    std::wstring valueName;
    simlink::RegistryPortOutcome outcome;
    uint32_t status;       // the registry call's result
    uint32_t type;         // REG_SZ etc., when the value was read
    std::wstring text;     // the value's characters as found (up to its terminator)
    std::wstring port;     // what the client goes on with
    PortVerdict verdict = PortVerdict::NotPublished;
};

struct AttemptFinding {
    simlink::AttemptStep step;
    simlink::ChannelTransport transport;
    int32_t family;          // 0 pipe, 2 IPv4, 23 IPv6
    std::wstring address;
    std::wstring port;
    std::wstring target;     // the pipe's full name, or address and port in words
    // TCP: the address and port the client's name lookup gives for them (the
    // first answer, the one it connects to); empty when the lookup fails.
    std::wstring resolved;
    bool tried = false;      // Connect was called
    bool connected = false;
    simlink::ConnectStage stage = simlink::ConnectStage::None;
    uint32_t error = 0;
    std::string errorName;   // e.g. "ERROR_FILE_NOT_FOUND", when known
    std::string errorText;   // the system's text for the error
    double milliseconds = 0; // from the attempt's start to its end, without its shutdown
};

// What came back on a connection that was made. The open builds and sends
// the opening request only after it connected, so a peer that closes at once
// ends it either before the request can go out (ClientOpen then fails with
// the connection's failure) or after (the first dispatch does): the same
// situation, told apart only by requestSent.
struct OpenReplyFinding {
    bool requestSent = true;   // ClientOpen sent the opening request
    bool received = false;     // a message of kind OpenReply arrived in time
    uint32_t size = 0;         // its total size
    std::optional<uint32_t> linkId;  // its u32 at byte 300, when it is that long
    uint32_t earlierMessages = 0;    // messages of other kinds before it
    int32_t connectionFailure = 0;   // ClientOpen's or ClientDispatch's code when the connection failed instead
    double milliseconds = 0;   // from the end of ClientOpen to the reply (or to giving up)
};

struct Advice {
    std::string situation;  // a short, stable name for scripts, e.g. "pipe-not-found"
    std::string text;
};

struct Report {
    uint32_t index = 0;
    std::wstring section;              // empty for the index that reads no file
    bool indexAccepted = true;         // CheckConfigIndex gave 0
    std::vector<FolderFinding> folders;  // the three, in search order
    std::vector<KeyFinding> keys;
    std::optional<SettingsFinding> settings;  // none when the index was refused
    std::vector<PortFinding> ports;    // the doctor's own look at both values, before the open
    std::vector<AttemptFinding> attempts;
    std::optional<simlink::SequenceStop> stop;  // none when the index was refused
    simlink::OpenResult openResult{};
    int32_t result = 0;                // ClientOpen's HRESULT
    double openMilliseconds = 0;       // the whole open, failed attempts' shutdowns included
    std::optional<OpenReplyFinding> openReply;  // after an attempt connected
    std::optional<int32_t> closeResult;  // ClientClose's, after a successful open
    std::vector<Advice> advice;

    // An attempt connected, whatever became of the connection afterwards.
    bool connected() const noexcept { return stop == simlink::SequenceStop::Connected; }
    bool answered() const noexcept { return connected() && openReply && openReply->received; }
};

// The program's exit code for a report.
enum ExitCode : int {
    kExitAnswered = 0,      // connected, and the open reply came
    kExitNotConnected = 1,
    kExitUsage = 2,
    kExitNoOpenReply = 3,   // connected, but nothing answered the opening request in time
};
int ExitCodeOf(const Report& report) noexcept;

}  // namespace doctor
