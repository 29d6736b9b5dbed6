// What the open sequence reports as it goes, for a tool that explains why a
// connection was or was not made: the configuration files probed and read,
// each key and its effect, the registry ports, every attempt and the result.
//
// The observer reaches the sequence as one pointer in ConnectionSettings
// (and as an argument of the two configuration steps that run before the
// settings exist). It is null when the module opens, and every report site
// then costs one compare; nothing is measured or probed for a null observer.
//
// Reports are made on the opening thread, in the order the sequence does
// things. The texts and records they point at are valid during the call only.
// An observer must not call into the client: the sequence is in the middle
// of an open.
#pragma once

#include "channel_stream.h"
#include "connection_settings.h"

#include <cstdint>

namespace simlink {

enum class OpenResult : int32_t;

// Which step of the sequence probed a file.
enum class ConfigPhase : uint32_t {
    IndexCheck,  // CheckConfigIndex, looking for the index's section
    Settings,    // ReadConfiguration, about to read the file's keys
};

struct ConfigFileReport {
    ConfigPhase phase;
    ConfigFolder folder;
    const wchar_t* path;     // null: the folder or a path in it could not be had; skipped
    const wchar_t* section;  // SectionName of the index
    bool exists;             // path names a file (false when path is null)
    bool sectionPresent;     // SectionPresent gave 0: the section has key lines
};

// What one key of a section did to the settings.
enum class KeyEffect : uint32_t {
    NoValue,               // missing or empty: nothing changed
    ProtocolSet,           // a recognised "Protocol"; settings.protocol is the result
    ProtocolSetPortFromRegistry,  // "IPv4"/"IPv6" with a port gathered before: the
                                  // registry's port replaced it (empty when there is none)
    ProtocolUnrecognised,  // not Auto, IPv4, IPv6 or Pipe: nothing changed
    AddressSet,
    PortSet,
    MaxReceiveSizeRaised,
    MaxReceiveSizeKept,    // not above the limit so far, or not a number
    DisableNagleSet,       // settings.disableNagle is the result
};

struct KeyReport {
    const wchar_t* file;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;  // as the profile reader returned it; empty when missing
    KeyEffect effect;
    const ConnectionSettings& settings;  // after the key
};

enum class RegistryPortOutcome : uint32_t {
    Read,      // the port text is the value
    NoKey,     // the simulator's key cannot be opened (status: RegOpenKeyExW's)
    NoValue,   // the key has no such value (ERROR_FILE_NOT_FOUND)
    TooLong,   // more than nine characters (ERROR_MORE_DATA, or ten with no terminator)
    QueryFailed,  // any other status of RegQueryValueExW
};

struct RegistryPortReport {
    ConnectionProtocol family;
    const wchar_t* valueName;
    RegistryPortOutcome outcome;
    uint32_t status;      // the registry call's LSTATUS
    uint32_t type;        // the value's registry type, when the query succeeded
    const uint8_t* data;  // the bytes read (null unless the query succeeded)
    uint32_t bytes;
    const wchar_t* port;  // the port text the client goes on with, whatever its type and text
};

// The four steps of the decision list.
enum class AttemptStep : uint32_t { FirstPipe, IPv6, IPv4, LastPipe };

// One attempt: the step, the client's transport and what its Connect was
// (or would have been) given. connectTried, connected and failure are
// filled when the attempt has ended.
struct ConnectAttempt {
    AttemptStep step;
    ChannelTransport transport;
    int32_t family;  // 0 for a pipe, else 2 or 23
    const wchar_t* address;
    const wchar_t* port;
    uint32_t maxReceiveSize;
    bool disableNagle;
    bool connectTried;  // false: a TCP step with an empty port, or a failure before Connect
    bool connected;
    ConnectFailure failure;
};

// Why the decision list ended with the attempt it did.
enum class SequenceStop : uint32_t {
    Connected,
    NoClientObject,     // the attempt's client could not be created
    WinsockNotStarted,  // a TCP step could not start Windows Sockets
    PipeNotLocal,       // the pipe step's address names another machine: no TCP fallback
    NotIPv6Loopback,    // the IPv6 step's address is not "::1": no IPv4 fallback
    NotIPv4Loopback,    // the IPv4 step's address is not "127.0.0.1": no last pipe
    EndOfList,          // the last pipe attempt failed
};

// The names the doctor shows for what an observer is told of: short texts
// ("last pipe", "no key"), "?" for a value outside the enum.
const char* FolderName(ConfigFolder folder) noexcept;
const char* ProtocolName(ConnectionProtocol protocol) noexcept;
const char* EffectName(KeyEffect effect) noexcept;
const char* OutcomeName(RegistryPortOutcome outcome) noexcept;
const char* StepName(AttemptStep step) noexcept;
const char* StopName(SequenceStop stop) noexcept;
const char* ConnectStageName(ConnectStage stage) noexcept;

class OpenObserver {
public:
    virtual ~OpenObserver() = default;

    // CheckConfigIndex's answer: 0, or kNoSuchConfiguration.
    virtual void IndexChecked(uint32_t /*index*/, const wchar_t* /*section*/, uint32_t /*result*/) {}
    virtual void ConfigFileProbed(const ConfigFileReport& /*report*/) {}
    virtual void KeyRead(const KeyReport& /*report*/) {}
    virtual void RegistryPortRead(const RegistryPortReport& /*report*/) {}
    // The settings after every file, before the first attempt.
    virtual void SettingsGathered(const ConnectionSettings& /*settings*/) {}
    // Before the attempt's client is created (a TCP step has started Windows
    // Sockets by then; when they would not start, Begun and Ended come at once).
    virtual void AttemptBegun(const ConnectAttempt& /*attempt*/) {}
    // Right after the attempt's Connect (or the failure that kept it from
    // one), before a failed attempt's client is shut down: the time between
    // the two reports is the attempt's own.
    virtual void AttemptEnded(const ConnectAttempt& /*attempt*/) {}
    // The decision list's end: its last step and why nothing followed.
    virtual void SequenceStopped(AttemptStep /*step*/, SequenceStop /*reason*/) {}
    virtual void Finished(OpenResult /*result*/) {}
};

}  // namespace simlink
