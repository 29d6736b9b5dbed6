// The connection doctor: an observer that copies what the open sequence
// reports into a Report, the run around ClientOpen, the advice table, and
// the text and JSON forms of a report. See doctor.h.
#include "doctor.h"

#include "host_identity.h"
#include "open.h"
#include <simlink/simlink.h>

#include <chrono>
#include <cstdio>
#include <iterator>

namespace host::doctor {

namespace {

using namespace simlink;
using Clock = std::chrono::steady_clock;

// Opens a SimLink connection once under observation and turns what happened into findings, advice
// and two printable forms. Diagnose runs the sequence: it prepares the Report, reads both
// published ports, performs the open, closes the client if there is one, and has AdviseAll draw
// the conclusions last. In between, Recorder's callbacks write what they are told into that same
// Report. FormatText and FormatJson work from the finished Report alone and share the helpers that
// name stages, protocols and results, so the two forms use the same words.
constexpr char kApplicationName[] = "SimLink connection doctor";

// Declared ahead because AdviseAll needs it, while its definition stands with the output helpers
// further down.
std::string HresultText(int32_t result);

// ---- names and texts ------------------------------------------------------

struct ErrorName {
    uint32_t code;
    const char* name;
};
// The # operator takes the argument before macro expansion, so the table holds the constant's name
// as text next to its number. The cast brings constants of differing integer types to the one type
// that is compared.
#define SIMLINK_DOCTOR_NAMED(code) {static_cast<uint32_t>(code), #code}
// The errors an open meets in practice; others are shown by number and text.
const ErrorName kErrorNames[] = {
    SIMLINK_DOCTOR_NAMED(ERROR_FILE_NOT_FOUND),    SIMLINK_DOCTOR_NAMED(ERROR_PATH_NOT_FOUND),
    SIMLINK_DOCTOR_NAMED(ERROR_ACCESS_DENIED),     SIMLINK_DOCTOR_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    SIMLINK_DOCTOR_NAMED(ERROR_BAD_NETPATH),       SIMLINK_DOCTOR_NAMED(ERROR_BAD_NET_NAME),
    SIMLINK_DOCTOR_NAMED(ERROR_INVALID_PARAMETER), SIMLINK_DOCTOR_NAMED(ERROR_SEM_TIMEOUT),
    SIMLINK_DOCTOR_NAMED(ERROR_BAD_PATHNAME),      SIMLINK_DOCTOR_NAMED(ERROR_PIPE_BUSY),
    SIMLINK_DOCTOR_NAMED(ERROR_MORE_DATA),         SIMLINK_DOCTOR_NAMED(ERROR_NETWORK_UNREACHABLE),
    SIMLINK_DOCTOR_NAMED(ERROR_HOST_UNREACHABLE),  SIMLINK_DOCTOR_NAMED(WSAEACCES),
    SIMLINK_DOCTOR_NAMED(WSAEMFILE),               SIMLINK_DOCTOR_NAMED(WSAEAFNOSUPPORT),
    SIMLINK_DOCTOR_NAMED(WSAEADDRNOTAVAIL),        SIMLINK_DOCTOR_NAMED(WSAENETDOWN),
    SIMLINK_DOCTOR_NAMED(WSAENETUNREACH),          SIMLINK_DOCTOR_NAMED(WSAETIMEDOUT),
    SIMLINK_DOCTOR_NAMED(WSAECONNREFUSED),         SIMLINK_DOCTOR_NAMED(WSAEHOSTUNREACH),
    SIMLINK_DOCTOR_NAMED(WSASYSNOTREADY),          SIMLINK_DOCTOR_NAMED(WSAVERNOTSUPPORTED),
    SIMLINK_DOCTOR_NAMED(WSATYPE_NOT_FOUND),       SIMLINK_DOCTOR_NAMED(WSAHOST_NOT_FOUND),
    SIMLINK_DOCTOR_NAMED(WSATRY_AGAIN),            SIMLINK_DOCTOR_NAMED(WSANO_RECOVERY),
    SIMLINK_DOCTOR_NAMED(WSANO_DATA),
};
#undef SIMLINK_DOCTOR_NAMED

// Returns an empty string for a code outside the table; callers then show the number alone.
std::string ErrorNameOf(uint32_t code) {
    for (const ErrorName& e : kErrorNames)
        if (e.code == code) return e.name;
    return {};
}

// The system's own text for an error, without its line end.
std::string SystemText(uint32_t code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this pointer, which is why its address is passed under a cast and why LocalFree must
    // follow. Inserts are ignored because no arguments are supplied for them.
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the lookup fails, text is still null and length is 0, so the result is an empty string
    // and ErrorText leaves out the colon.
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' '))
        message.pop_back();
    return Utf8(message);
}

// Used by both output forms, so a change of wording here also changes values in the JSON. The
// question mark covers a number outside the enumeration.
const char* FolderName(ConfigFolder folder) {
    switch (folder) {
        case ConfigFolder::PublicDocuments: return "public documents";
        case ConfigFolder::Documents: return "documents";
        case ConfigFolder::CurrentDirectory: return "current directory";
    }
    return "?";
}

const char* StepName(AttemptStep step) {
    switch (step) {
        case AttemptStep::FirstPipe: return "pipe";
        case AttemptStep::IPv6: return "IPv6";
        case AttemptStep::IPv4: return "IPv4";
        case AttemptStep::LastPipe: return "last pipe";
    }
    return "?";
}

const char* OutcomeName(RegistryPortOutcome outcome) {
    switch (outcome) {
        case RegistryPortOutcome::Read: return "read";
        case RegistryPortOutcome::NoKey: return "no key";
        case RegistryPortOutcome::NoValue: return "no value";
        case RegistryPortOutcome::TooLong: return "too long";
        case RegistryPortOutcome::QueryFailed: return "query failed";
    }
    return "?";
}

// The short word for the JSON "effect" field. EffectText below gives the full sentence for the
// same value, so a new KeyEffect needs a case in both.
const char* EffectName(KeyEffect effect) {
    switch (effect) {
        case KeyEffect::NoValue: return "none";
        case KeyEffect::ProtocolSet: return "protocol";
        case KeyEffect::ProtocolSetPortFromRegistry: return "protocol and registry port";
        case KeyEffect::ProtocolUnrecognised: return "unrecognised";
        case KeyEffect::AddressSet: return "address";
        case KeyEffect::PortSet: return "port";
        case KeyEffect::MaxReceiveSizeRaised: return "raised";
        case KeyEffect::MaxReceiveSizeKept: return "kept";
        case KeyEffect::DisableNagleSet: return "nagle";
    }
    return "?";
}

const char* OpenResultName(OpenResult result) {
    switch (result) {
        case OpenResult::Opened: return "Opened";
        case OpenResult::Failed: return "Failed";
        case OpenResult::BadConfigIndex: return "BadConfigIndex";
    }
    return "?";
}

std::string Quoted(const std::wstring& text) { return "\"" + Utf8(text) + "\""; }

// Words the effect of one key from the settings that came with the same KeyReport, so the sentence
// belongs to that moment of the reading and not to the final settings.
std::string EffectText(const KeyReport& r) {
    const ConnectionSettings& s = r.settings;
    switch (r.effect) {
        case KeyEffect::NoValue: return "missing or empty: no change";
        case KeyEffect::ProtocolSet: return std::string("protocol ") + ProtocolName(s.protocol);
        // This protocol case touches the port too: the registry's port takes the place of one that
        // an earlier key gave, or empties it when the registry has none. The sentence says so
        // because a Port key would otherwise seem to have been lost.
        case KeyEffect::ProtocolSetPortFromRegistry:
            return std::string("protocol ") + ProtocolName(s.protocol) +
                   (s.port[0] != L'\0'
                        ? "; the port so far replaced by the registry's " + Quoted(s.port)
                        : std::string("; the port so far emptied: the registry has none"));
        case KeyEffect::ProtocolUnrecognised: return "not Auto, IPv4, IPv6 or Pipe: ignored";
        case KeyEffect::AddressSet: return "address " + Quoted(s.address);
        case KeyEffect::PortSet: return "port " + Quoted(s.port);
        case KeyEffect::MaxReceiveSizeRaised:
            return "maxReceiveSize raised to " + std::to_string(s.maxReceiveSize);
        case KeyEffect::MaxReceiveSizeKept:
            return "maxReceiveSize stays " + std::to_string(s.maxReceiveSize) +
                   " (the key only raises it)";
        case KeyEffect::DisableNagleSet:
            return std::string("disableNagle ") + (s.disableNagle ? "on" : "off");
    }
    return {};
}

// What an attempt reached for, as the channel names it.
std::wstring TargetOf(const ConnectAttempt& a) {
    if (a.transport == ChannelTransport::Pipe) {
        // An empty address becomes ".", the local machine in a pipe name, and an empty port is
        // passed as null so that FormatPipeName can tell that none was given.
        wchar_t name[kPipeNameChars];
        FormatPipeName(name, a.address[0] != L'\0' ? a.address : L".",
                       a.port[0] != L'\0' ? a.port : nullptr);
        return name;
    }
    if (a.port[0] == L'\0') return std::wstring(a.address) + L", no port";
    return std::wstring(a.address) + L" port " + a.port;
}

// ---- the observer ---------------------------------------------------------

class Recorder final : public OpenObserver {
public:
    // Keeps a reference, so the Report must outlive the recorder; in Diagnose it is declared first
    // and is therefore destroyed last.
    explicit Recorder(Report& report) : report_(report) {}

    // False while Diagnose looks at the ports itself, true from just before the open. Each port
    // finding copies it, which lets the text form and the advice pass over the repeated reads.
    bool duringOpen = false;

    void IndexChecked(uint32_t, const wchar_t*, uint32_t result) override {
        report_.indexCheck = result;
    }

    // The folder's number is the index into the list, so Diagnose must have sized the list before
    // the first callback. When a folder is probed again, the path and the two presence flags take
    // the latest report, while read stays true once a settings pass with a path has been seen.
    void ConfigFileProbed(const ConfigFileReport& r) override {
        FolderFinding& f = report_.folders[static_cast<size_t>(r.folder)];
        f.folder = r.folder;
        f.path = r.path != nullptr ? r.path : L"";
        f.exists = r.exists;
        f.sectionPresent = r.sectionPresent;
        f.read = f.read || (r.phase == ConfigPhase::Settings && r.path != nullptr);
    }

    // The sentence is made here, while the report with its settings is at hand; later code has
    // just the stored text.
    void KeyRead(const KeyReport& r) override {
        report_.keys.push_back({r.file, r.key, r.value, r.effect, EffectText(r)});
    }

    // Keeps the raw text next to the port the client made of it, so that a malformed value can be
    // shown as it stands in the registry.
    void RegistryPortRead(const RegistryPortReport& r) override {
        std::wstring raw;
        if (r.data != nullptr) {
            const auto* text = reinterpret_cast<const wchar_t*>(r.data);
            // Registry data need not end in a null or be a whole number of characters, so the loop
            // is bounded by the byte count as well as by a null. Five bytes give at most two
            // characters; the odd byte is ignored.
            for (uint32_t i = 0; i < r.bytes / sizeof(wchar_t) && text[i] != L'\0'; ++i)
                raw += text[i];
        }
        report_.ports.push_back({r.family, r.valueName, r.outcome, r.status, r.type, raw,
                                 r.wellFormed, r.port, duringOpen});
    }

    // The settings are optional in the Report. If this callback does not come, they stay empty,
    // and the text form says that the index was refused while the JSON writes null.
    void SettingsGathered(const ConnectionSettings& s) override {
        report_.settings =
            SettingsFinding{s.protocol, s.address, s.port, s.maxReceiveSize, s.disableNagle};
    }

    // One start time is enough because attempts run one after another; AttemptEnded measures from
    // the latest AttemptBegun.
    void AttemptBegun(const ConnectAttempt&) override { begun_ = Clock::now(); }

    void AttemptEnded(const ConnectAttempt& a) override {
        // A stage of None means that nothing failed, which is also the state of a step that was
        // skipped for lack of a port. Looking up texts then would describe an error that did not
        // happen.
        const bool failed = a.failure.stage != ConnectStage::None;
        // Braced, so the time is read after the error's text was looked up.
        report_.attempts.push_back(
            {a.step, a.transport, a.family, a.address, a.port, TargetOf(a), a.connectTried, a.connected,
             a.failure.stage, a.failure.error, failed ? ErrorNameOf(a.failure.error) : std::string(),
             failed ? SystemText(a.failure.error) : std::string(),
             std::chrono::duration<double, std::milli>(Clock::now() - begun_).count()});
    }

    // Kept apart from the HRESULT because it separates a refused index from attempts that failed.
    void Finished(OpenResult result) override { report_.openResult = result; }

private:
    Report& report_;
    Clock::time_point begun_{};
};

// ---- advice ---------------------------------------------------------------

// One row per situation. In a text, {target}, {address}, {port}, {family},
// {value}, {raw}, {file}, {section}, {stage} and {error} are filled from
// the finding that raised it. Rows marked `always` are shown even when a
// connection was made, for they are wrong wherever they stand.
struct AdviceRow {
    // The key by which Advise finds the row. It also goes into the JSON, so renaming one changes
    // the output and every call that passes it.
    const char* situation;
    bool always;
    const char* text;
};

// A situation passed to Advise must match a row here letter for letter, or no advice appears. The
// row for a malformed registry port has one more placeholder, {consequence}, which AdviseAll
// fills.
const AdviceRow kAdvice[] = {
    {"bad-config-index", false,
     "no SimLink.cfg in the three folders has a section [{section}] with a key in it, so the "
     "index was refused and nothing was tried: add the section to one of the files, or open "
     "with index 0 (its section is optional) or none"},
    {"unrecognised-protocol", true,
     "Protocol = \"{raw}\" in {file} is not Auto, IPv4, IPv6 or Pipe and is ignored"},
    {"malformed-registry-port", true,
     "the registry value {value} holds {raw}, which is not a port number from 1 to 65535 "
     "as the simulator publishes it (the client {consequence}): delete the value and restart "
     "the simulator so that it publishes its port again"},
    {"pipe-not-found", false, "nothing listens on the pipe {target}: is the simulator running?"},
    {"pipe-busy", false,
     "every instance of the pipe {target} stayed busy for 5 seconds: other programs hold the "
     "simulator's connections; close one of them or try again"},
    {"pipe-machine-unreachable", false,
     "the machine \"{address}\" cannot be reached for its pipe: check the Address key, the "
     "network, and that the machine shares its pipes"},
    {"pipe-access-denied", false,
     "the pipe {target} refused this user: run the simulator and this program as the same user"},
    {"tcp-refused", false,
     "nothing listens on {address} port {port}: is the simulator running with its TCP server "
     "on, and is that its port?"},
    {"tcp-unreachable", false,
     "no answer from {address} port {port}: check the address, the network and any firewall"},
    {"tcp-unresolved", false,
     "{address} port {port} cannot be resolved: check the Address and Port keys (a port is a "
     "number, or a service name this machine knows)"},
    {"no-port", false,
     "the {family} step had no port, so it tried nothing: no Port key gave one and the "
     "simulator published none in {value}; is it running with its TCP server on?"},
    {"winsock-not-started", false,
     "Windows Sockets would not start (error {error}), so no TCP step could run"},
    {"out-of-memory", false, "the client ran out of memory at {stage}"},
    {"attempt-failed", false,
     "the attempt on {target} failed at {stage} with error {error}: see its text above"},
    {"open-request-not-sent", false,
     "a connection was made but the opening request could not be sent ({error}): the other "
     "side closed it at once; is it the simulator?"},
};

struct Fill {
    std::string key;
    std::string value;
};

// Finds the first row with this situation, fills in its text and adds it to the report. A
// situation without a row adds nothing.
void Advise(Report& report, const char* situation, const std::vector<Fill>& fills) {
    for (const AdviceRow& row : kAdvice) {
        if (std::string(row.situation) != situation) continue;
        // Once a connection was made, the failures on the way to it need no action, so they are
        // dropped here and the callers need not check.
        if (report.connected() && !row.always) return;
        std::string text = row.text;
        for (const Fill& f : fills) {
            const std::string placeholder = "{" + f.key + "}";
            for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, placeholder.size(), f.value);
        }
        // The first and the last pipe step can fail on the same target in the same way and so give
        // the same sentence; it is listed once. Texts that differ, for instance in their address,
        // are both kept.
        for (const Advice& a : report.advice)
            if (a.situation == situation && a.text == text) return;
        report.advice.push_back({situation, text});
        return;
    }
}

// Anything other than IPv6 reads as IPv4, pipe attempts included; the pipe texts do not use
// {family}, so this does not show there.
std::string FamilyName(int32_t family) {
    return family == static_cast<int32_t>(ConnectionProtocol::IPv6) ? "IPv6" : "IPv4";
}

std::wstring PortValueName(int32_t family) {
    return family == static_cast<int32_t>(ConnectionProtocol::IPv6) ? hostsim::kPortValueIPv6
                                                                    : hostsim::kPortValueIPv4;
}

void AdviseAttempt(Report& report, const AttemptFinding& a) {
    // All placeholders are filled up front, whichever row is chosen later; a fill without a
    // matching placeholder has no effect. The error reads like "10061 WSAECONNREFUSED", or is the
    // bare number when the table has no name for it.
    const std::vector<Fill> fills = {
        {"target", Utf8(a.target)},
        {"address", Utf8(a.address)},
        {"port", Utf8(a.port)},
        {"family", FamilyName(a.family)},
        {"value", Utf8(PortValueName(a.family))},
        {"stage", ConnectStageName(a.stage)},
        {"error", std::to_string(a.error) + (a.errorName.empty() ? "" : " " + a.errorName)}};
    if (a.connected) return;
    // Not connected and no failing stage: the step did not get as far as an error.
    if (a.stage == ConnectStage::None) {
        // A published value that was there but malformed has advice of its own.
        for (const PortFinding& p : report.ports)
            if (!p.duringOpen && static_cast<int32_t>(p.family) == a.family &&
                p.outcome == RegistryPortOutcome::TooLong)
                return;
        if (!a.tried) Advise(report, "no-port", fills);
        return;
    }
    const uint32_t e = a.error;
    // The fallback for stages and error codes that the switch does not single out; its text gives
    // the stage and the error and points to the report.
    const char* situation = "attempt-failed";
    switch (a.stage) {
        case ConnectStage::StartWinsock: situation = "winsock-not-started"; break;
        case ConnectStage::CreateClient:
        case ConnectStage::StartConnection: situation = "out-of-memory"; break;
        // The same stage fails for quite different reasons, so the code decides: a missing name
        // points to a simulator that is not running, a network path error to the machine, and a
        // denied access to the user. Other codes keep the fallback.
        case ConnectStage::OpenPipe:
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) situation = "pipe-not-found";
            if (e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME || e == ERROR_BAD_PATHNAME)
                situation = "pipe-machine-unreachable";
            if (e == ERROR_ACCESS_DENIED) situation = "pipe-access-denied";
            break;
        case ConnectStage::WaitPipe:
            // A wait that fails without a timeout means the server went away meanwhile.
            situation = e == ERROR_SEM_TIMEOUT || e == ERROR_PIPE_BUSY ? "pipe-busy" : "pipe-not-found";
            break;
        case ConnectStage::ResolveAddress: situation = "tcp-unresolved"; break;
        // A refusal comes from a machine that answered but has no listener on the port, whereas
        // the codes in the second test mean that no answer came or no route was found. They
        // therefore lead to different advice.
        case ConnectStage::ConnectSocket:
            if (e == WSAECONNREFUSED) situation = "tcp-refused";
            if (e == WSAETIMEDOUT || e == WSAEHOSTUNREACH || e == WSAENETUNREACH ||
                e == WSAEADDRNOTAVAIL)
                situation = "tcp-unreachable";
            break;
        default: break;
    }
    Advise(report, situation, fills);
}

// The order of the checks is the order in which the advice is printed: index, keys, published
// ports, attempts, opening request. It needs the finished open, since connected() decides what
// Advise suppresses.
void AdviseAll(Report& report) {
    if (report.openResult == OpenResult::BadConfigIndex)
        Advise(report, "bad-config-index", {{"section", Utf8(report.section)}});
    for (const KeyFinding& k : report.keys)
        if (k.effect == KeyEffect::ProtocolUnrecognised)
            Advise(report, "unrecognised-protocol", {{"raw", Utf8(k.value)}, {"file", Utf8(k.file)}});
    for (const PortFinding& p : report.ports) {
        // A value that is too long is there and wrong, so it counts as present; a missing key or
        // value and a failed query do not, and are no sign of a malformed port.
        const bool present = p.outcome == RegistryPortOutcome::Read ||
                             p.outcome == RegistryPortOutcome::TooLong;
        // Reads made during the open are passed over because the early look has already recorded
        // the same two values.
        if (p.duringOpen || !present || p.wellFormed) continue;
        const bool tooLong = p.outcome == RegistryPortOutcome::TooLong;
        // A value that was too long may have arrived without its data. The advice then describes
        // its length where it would otherwise quote an empty string.
        const std::string shown =
            tooLong && p.raw.empty() ? std::string("more than nine characters") : Quoted(p.raw);
        Advise(report, "malformed-registry-port",
               {{"value", Utf8(p.valueName)},
                {"raw", shown},
                {"consequence", tooLong ? "reads it as no port" : "tries it as it is"}});
    }
    for (const AttemptFinding& a : report.attempts) AdviseAttempt(report, a);
    // The open came back with a channel, yet connected() is false: no attempt failed, so the
    // reason is in the overall result and not among the attempts.
    if (report.openResult == OpenResult::Opened && !report.connected())
        Advise(report, "open-request-not-sent", {{"error", HresultText(report.result)}});
}

// ---- output helpers -------------------------------------------------------

// Text padded with spaces to a width, for the columns of the text form.
std::string Padded(std::string text, size_t width) {
    // Longer text is left whole and pushes its line to the right; nothing is cut to keep a column.
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

std::string Hex8(uint32_t value) {
    // Eight digits, the prefix and the terminator take 11 of the 16 characters.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string Decimals(double value, int places) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    return buffer;
}

std::string IndexText(uint32_t index) {
    // The text form names the special index; the JSON writes it as the plain number 4294967295.
    return index == kNoConfiguration ? std::string("none (0xFFFFFFFF)") : std::to_string(index);
}

std::string ErrorText(const AttemptFinding& a) {
    // Builds for instance "error 2 ERROR_FILE_NOT_FOUND: " followed by the system's text, leaving
    // out the name or the text when it is empty.
    std::string text = "error " + std::to_string(a.error);
    if (!a.errorName.empty()) text += " " + a.errorName;
    if (!a.errorText.empty()) text += ": " + a.errorText;
    return text;
}

std::string SettingsText(const SettingsFinding& s) {
    return std::string("protocol ") + ProtocolName(s.protocol) + ", address " + Quoted(s.address) +
           ", port " + Quoted(s.port) + ", maxReceiveSize " + std::to_string(s.maxReceiveSize) +
           ", disableNagle " + (s.disableNagle ? "on" : "off");
}

std::string PortText(const PortFinding& p) {
    switch (p.outcome) {
        case RegistryPortOutcome::Read:
            // Whether the value is well formed and which registry type it has are judged
            // separately, so one line can show both a readable port and the remark that it is not
            // stored as a string.
            return Quoted(p.raw) + (p.wellFormed ? "  well formed" : "  MALFORMED: not a port number 1 to 65535") +
                   (p.type != REG_SZ && p.type != REG_EXPAND_SZ
                        ? " (registry type " + std::to_string(p.type) + ", not a string)"
                        : std::string());
        case RegistryPortOutcome::NoKey:
            return "not published (the key cannot be opened: error " + std::to_string(p.status) + ")";
        case RegistryPortOutcome::NoValue: return "not published (no such value)";
        case RegistryPortOutcome::TooLong:
            // The quoted value appears if its data arrived; otherwise the line begins with the
            // verdict itself.
            return (p.raw.empty() ? std::string("MALFORMED") : Quoted(p.raw) + "  MALFORMED") +
                   ": longer than nine characters, read as no port";
        case RegistryPortOutcome::QueryFailed:
            return "cannot be read: error " + std::to_string(p.status);
    }
    return {};
}

// "E_FAIL 0x80004005".
std::string HresultText(int32_t result) {
    const std::string hex = Hex8(static_cast<uint32_t>(result));
    // HresultName falls back to the same hexadecimal form when it knows no name. Comparing the two
    // keeps the number from being printed twice.
    const std::string name = HresultName(result);
    return name == hex ? hex : name + " " + hex;
}

const char* JsonBool(bool value) { return value ? "true" : "false"; }
// The overloads let the JSON writer pass wide text and plain names alike; both end in JsonString,
// so quotes and escapes are added in one place.
std::string Json(const std::wstring& text) { return JsonString(Utf8(text)); }
std::string Json(const char* text) { return JsonString(text); }

}  // namespace

// ---- names shared by both outputs -------------------------------------------

const char* ConnectStageName(ConnectStage stage) noexcept {
    // The phrases are worded to follow "failed" in the text form and "failed at" in the advice,
    // and the JSON carries them too. A new stage also needs a look at the switch in AdviseAttempt.
    switch (stage) {
        case ConnectStage::None: return "none";
        case ConnectStage::StartWinsock: return "starting Windows Sockets";
        case ConnectStage::CreateClient: return "creating the client";
        case ConnectStage::OpenPipe: return "opening the pipe";
        case ConnectStage::WaitPipe: return "waiting for a free pipe instance";
        case ConnectStage::ResolveAddress: return "resolving the address";
        case ConnectStage::CreateSocket: return "creating the socket";
        case ConnectStage::ConnectSocket: return "connecting";
        case ConnectStage::BindCompletion: return "binding the completion routine";
        case ConnectStage::StartConnection: return "setting up the receive state";
    }
    return "?";
}

const char* ProtocolName(ConnectionProtocol protocol) noexcept {
    switch (protocol) {
        case ConnectionProtocol::Pipe: return "Pipe";
        case ConnectionProtocol::IPv4: return "IPv4";
        case ConnectionProtocol::IPv6: return "IPv6";
    }
    return "?";
}

std::string HresultName(int32_t result) {
    // The cast to unsigned is needed because failure codes have the top bit set and are negative
    // as int32_t, so they would not match these labels.
    switch (static_cast<uint32_t>(result)) {
        case 0: return "S_OK";
        case 0x80004005: return "E_FAIL";
        case 0x80070057: return "E_INVALIDARG";
        case 0x8007007A: return "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)";
        default: break;
    }
    // A failure the channel recorded is a Win32 error wrapped as an HRESULT.
    const auto code = static_cast<uint32_t>(result);
    // The upper half 0x8007 marks a wrapped Win32 error and the lower 16 bits are its code.
    // 0x8007274D holds 0x274D, which is 10061, and becomes HRESULT_FROM_WIN32(WSAECONNREFUSED); a
    // code outside the table appears as its decimal number. The cases above go first, so
    // 0x80070057 keeps its shorter name.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        const std::string name = ErrorNameOf(code & 0xFFFFu);
        return "HRESULT_FROM_WIN32(" + (name.empty() ? std::to_string(code & 0xFFFFu) : name) + ")";
    }
    return Hex8(code);
}

std::string Utf8(const std::wstring& text) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered before the
    // call.
    if (text.empty()) return {};
    // The first call only measures. As the length is passed explicitly, no terminator is counted,
    // and the string gets exactly the bytes that the second call writes.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed, which would make the bytes of a multi-byte UTF-8 character
        // negative and thus less than 0x20; the unsigned copy keeps them out of the escape branch.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    const char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[u >> 4];
                    out += digits[u & 0xF];
                } else {
                    out += c;  // UTF-8 passes through as it is
                }
        }
    }
    return out + "\"";
}

// Accepts "none", a decimal number, or hexadecimal digits after 0x or 0X. Signs, spaces and other
// characters give no value, and so does an empty string.
std::optional<uint32_t> ParseIndex(const std::string& text) {
    if (text == "none") return kNoConfiguration;
    // A bare "0x" is too short to count as hexadecimal; it is then read as decimal and refused at
    // the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    // The digit limits keep the sum well within 64 bits, so it cannot wrap before the range check.
    // Leading zeros count as digits: eleven of them are refused.
    if (text.size() == start || text.size() - start > (hex ? 8u : 10u)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    }
    // Ten decimal digits can exceed 32 bits: 4294967295 passes and 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// ---- the run ----------------------------------------------------------------

Report Diagnose(uint32_t index) {
    Report report;
    report.index = index;
    // Without a configuration the section stays empty, and both output forms take the empty
    // section as the sign that no file was read.
    if (index != kNoConfiguration) {
        wchar_t section[kSectionNameCapacity];
        SectionName(index, section);
        report.section = section;
    }
    // The recorder and the next line index this list by the folder's numeric value, so those
    // values must run from 0 to one less than the number of folders searched. Setting the folder
    // now gives the right name even to an entry that the open does not probe.
    report.folders.resize(std::size(kConfigSearchOrder));
    for (ConfigFolder folder : kConfigSearchOrder) report.folders[static_cast<size_t>(folder)].folder = folder;

    Recorder recorder(report);
    // The two published ports as they stand, through the client's own reading,
    // whether or not the open comes to need them.
    for (ConnectionProtocol family : {ConnectionProtocol::IPv6, ConnectionProtocol::IPv4}) {
        wchar_t port[kSettingTextCapacity];
        // The port text is discarded here; the finding reaches the report through the recorder's
        // RegistryPortRead.
        ReadRegistryPort(family, port, &recorder);
    }

    // Has to change between the early look and the open, or the ports read by the open would be
    // listed and advised on a second time.
    recorder.duringOpen = true;
    SimLinkClient* client = nullptr;
    const Clock::time_point start = Clock::now();
    report.result =
        ObservedClientOpen(&client, kApplicationName, nullptr, 0, nullptr, index, &recorder);
    // Taken before the close, so the figure covers the open alone, waits for busy pipes included.
    report.openMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A client exists only if the open handed one out, so closeResult stays empty otherwise. The
    // doctor wants the findings and not the connection, and gives it back at once.
    if (client != nullptr) report.closeResult = ClientClose(client);

    // The index that reads no file: the open looked at no folder, so show
    // where the files would be.
    if (index == kNoConfiguration) {
        for (FolderFinding& f : report.folders) {
            wchar_t path[MAX_PATH];
            // A folder whose path cannot be formed keeps its empty path and is printed as not
            // available.
            if (!ConfigFilePath(f.folder, path)) continue;
            f.path = path;
            f.exists = ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
        }
    }
    // Comes last because the advice depends on the whole report, above all on whether a connection
    // was made.
    AdviseAll(report);
    return report;
}

// ---- text -----------------------------------------------------------------

std::string FormatText(const Report& r) {
    std::string out = "SimLink connection doctor: configuration index " + IndexText(r.index) +
                      (r.section.empty() ? std::string(", no configuration file is read")
                                         : ", section [" + Utf8(r.section) + "]") +
                      "\n\nConfiguration files, in search order\n";
    // The folders are printed by index, so the heading's "in search order" rests on the folder
    // values following that order.
    for (const FolderFinding& f : r.folders) {
        out += "  " + Padded(FolderName(f.folder), 19);
        if (f.path.empty()) {
            out += "(folder not available: skipped)\n";
            continue;
        }
        // Two spaces of indent and a name column of 19 make 21, so the state on the next line
        // starts under the path.
        out += Utf8(f.path) + "\n" + std::string(21, ' ');
        if (!f.exists) {
            out += "missing";
        } else if (r.section.empty()) {
            out += "exists";
        } else {
            out += f.sectionPresent ? "exists, has [" + Utf8(r.section) + "]"
                                    : "exists, no [" + Utf8(r.section) + "] with keys";
        }
        // Tells apart a file that was probed from one whose keys were used for the settings.
        // Without a section nothing was to be read, so the remark is left out.
        if (!r.section.empty() && !f.read) out += "; keys not read";
        out += "\n";
    }

    out += "\nKeys read\n";
    std::wstring file;
    size_t shown = 0;
    for (const KeyFinding& k : r.keys) {
        // Keys without a value changed nothing and would bury the others; the JSON keeps them.
        if (k.effect == KeyEffect::NoValue) continue;
        // Writes the file's path once above its run of keys. The comparison is with the last key
        // shown, so a file whose keys were all empty gets no heading.
        if (k.file != file) {
            file = k.file;
            out += "  " + Utf8(file) + "\n";
        }
        out += "    " + Padded(Utf8(k.key), 16) + Padded(Quoted(k.value), 23) + k.effectText + "\n";
        ++shown;
    }
    if (shown == 0) out += "  (none: every key missing or empty)\n";

    out += "\nSettings\n  " +
           (r.settings ? SettingsText(*r.settings) : std::string("(none: the index was refused)")) +
           "\n\nRegistry ports (HKEY_CURRENT_USER\\" + Utf8(hostsim::kRegistryKey) + ")\n";
    for (const PortFinding& p : r.ports) {
        // Shows each published value once; the reads made by the open itself are in the JSON,
        // marked "open".
        if (p.duringOpen) continue;
        out += "  " + Padded(Utf8(p.valueName), 19) + PortText(p) + "\n";
    }

    out += "\nAttempts\n";
    if (r.attempts.empty()) out += "  (none)\n";
    int number = 0;
    for (const AttemptFinding& a : r.attempts) {
        // Indent, a one-digit number, a space and the step name padded to 10 make 14 characters,
        // the indent of the outcome line beneath the target.
        out += "  " + std::to_string(++number) + " " + Padded(StepName(a.step), 10) +
               Utf8(a.target) + "\n" + std::string(14, ' ');
        const std::string took = " (" + Decimals(a.milliseconds, 0) + " ms)\n";
        if (a.connected) {
            out += "connected" + took;
        } else if (a.stage != ConnectStage::None) {
            // A failing stage is tested before the last branch, so what remains are steps that
            // neither connected nor failed, those without a port.
            out += std::string("failed ") + ConnectStageName(a.stage) + ", " + ErrorText(a) + took;
        } else {
            out += "not tried: no port\n";
        }
    }

    out += "\nResult (the open took " + Decimals(r.openMilliseconds / 1000, 1) + " s)\n  " +
           HresultText(r.result) + ": ";
    if (r.connected()) {
        // Takes the last attempt as the one that connected, which relies on the sequence ending
        // with its first success.
        const AttemptFinding& a = r.attempts.back();
        // The close result is mentioned just when there is one and it is not zero, so an ordinary
        // run ends with "closed again".
        out += "connected on " + Utf8(a.target) + "; closed again" +
               (r.closeResult && *r.closeResult != 0 ? " (close gave " + HresultText(*r.closeResult) + ")"
                                                     : std::string()) +
               "\n";
    } else if (r.openResult == OpenResult::BadConfigIndex) {
        // This and the next branch must be told apart by openResult, since connected() is false
        // for both.
        out += "the index names no configuration; nothing was tried\n";
    } else if (r.openResult == OpenResult::Opened) {
        out += "connected, but the opening request could not be sent\n";
    } else {
        out += "no attempt connected\n";
    }

    out += "\nWhat to try next\n";
    if (r.advice.empty()) out += "  nothing: the connection works\n";
    for (const Advice& a : r.advice) out += "  - " + a.text + "\n";
    return out;
}

// ---- JSON -----------------------------------------------------------------

std::string FormatJson(const Report& r) {
    // Built by hand in a fixed order of fields. Text goes through Json or JsonString for its
    // quotes and escapes, while numbers and booleans are appended bare. A missing section is null,
    // not an empty string.
    std::string out = "{\"index\":" + std::to_string(r.index) +
                      ",\"section\":" + (r.section.empty() ? std::string("null") : Json(r.section)) +
                      ",\"indexCheck\":" + std::to_string(r.indexCheck) + ",\"folders\":[";
    for (size_t i = 0; i < r.folders.size(); ++i) {
        const FolderFinding& f = r.folders[i];
        // The comma goes before each element but the first, so an empty list comes out as [] and
        // none has a trailing comma.
        out += std::string(i ? "," : "") + "{\"folder\":" + Json(FolderName(f.folder)) +
               ",\"path\":" + (f.path.empty() ? std::string("null") : Json(f.path)) +
               ",\"exists\":" + JsonBool(f.exists) + ",\"sectionPresent\":" + JsonBool(f.sectionPresent) +
               ",\"read\":" + JsonBool(f.read) + "}";
    }
    out += "],\"keys\":[";
    for (size_t i = 0; i < r.keys.size(); ++i) {
        const KeyFinding& k = r.keys[i];
        out += std::string(i ? "," : "") + "{\"file\":" + Json(k.file) + ",\"key\":" + Json(k.key) +
               ",\"value\":" + Json(k.value) + ",\"effect\":" + Json(EffectName(k.effect)) +
               ",\"change\":" + JsonString(k.effectText) + "}";
    }
    out += "],\"settings\":";
    // The field is written either way, as an object or as null, so a reader can rely on its being
    // there.
    if (r.settings) {
        const SettingsFinding& s = *r.settings;
        out += "{\"protocol\":" + Json(ProtocolName(s.protocol)) + ",\"address\":" + Json(s.address) +
               ",\"port\":" + Json(s.port) + ",\"maxReceiveSize\":" + std::to_string(s.maxReceiveSize) +
               ",\"disableNagle\":" + JsonBool(s.disableNagle) + "}";
    } else {
        out += "null";
    }
    out += ",\"ports\":[";
    for (size_t i = 0; i < r.ports.size(); ++i) {
        const PortFinding& p = r.ports[i];
        // Holds every recorded read: "look" marks the two made ahead of the open, "open" those the
        // open made itself. The raw text and the port taken from it stand side by side.
        out += std::string(i ? "," : "") + "{\"value\":" + Json(p.valueName) +
               ",\"family\":" + Json(ProtocolName(p.family)) +
               ",\"during\":" + Json(p.duringOpen ? "open" : "look") +
               ",\"outcome\":" + Json(OutcomeName(p.outcome)) + ",\"status\":" + std::to_string(p.status) +
               ",\"type\":" + std::to_string(p.type) + ",\"raw\":" + Json(p.raw) +
               ",\"wellFormed\":" + JsonBool(p.wellFormed) + ",\"port\":" + Json(p.port) + "}";
    }
    out += "],\"attempts\":[";
    for (size_t i = 0; i < r.attempts.size(); ++i) {
        const AttemptFinding& a = r.attempts[i];
        // The error number is written even when nothing failed; "stage" then reads "none" and both
        // error texts are empty.
        out += std::string(i ? "," : "") + "{\"step\":" + Json(StepName(a.step)) +
               ",\"transport\":" + Json(a.transport == ChannelTransport::Pipe ? "pipe" : "tcp") +
               ",\"family\":" + std::to_string(a.family) + ",\"address\":" + Json(a.address) +
               ",\"port\":" + Json(a.port) + ",\"target\":" + Json(a.target) +
               ",\"tried\":" + JsonBool(a.tried) + ",\"connected\":" + JsonBool(a.connected) +
               ",\"stage\":" + Json(ConnectStageName(a.stage)) + ",\"error\":" + std::to_string(a.error) +
               ",\"errorName\":" + JsonString(a.errorName) + ",\"errorText\":" + JsonString(a.errorText) +
               ",\"milliseconds\":" + Decimals(a.milliseconds, 1) + "}";
    }
    // The HRESULT is given as eight hexadecimal digits in a string, with its name in a field of
    // its own. "close" is null when there was no client to close.
    out += "],\"result\":{\"open\":" + Json(OpenResultName(r.openResult)) +
           ",\"hresult\":" + JsonString(Hex8(static_cast<uint32_t>(r.result))) +
           ",\"name\":" + JsonString(HresultName(r.result)) +
           ",\"connected\":" + JsonBool(r.connected()) +
           ",\"milliseconds\":" + Decimals(r.openMilliseconds, 1) + ",\"close\":" +
           (r.closeResult ? JsonString(Hex8(static_cast<uint32_t>(*r.closeResult))) : std::string("null")) +
           "},\"advice\":[";
    for (size_t i = 0; i < r.advice.size(); ++i) {
        out += std::string(i ? "," : "") + "{\"situation\":" + JsonString(r.advice[i].situation) +
               ",\"text\":" + JsonString(r.advice[i].text) + "}";
    }
    // Closes the advice list and then the outer object; the result object was closed before the
    // list began.
    return out + "]}";
}

}  // namespace host::doctor
