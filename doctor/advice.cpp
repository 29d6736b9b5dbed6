// Verdicts and advice. Every word is checked against what the client does:
// the registry's type is not checked, a port text goes to the name lookup as
// it is, and the fallbacks move on only from the local and loopback
// addresses. See advice.h.
#include "advice.h"

#include "host_identity.h"
#include "names.h"

#include <winsock2.h>
#include <windows.h>

#include <vector>

namespace doctor {

namespace {

using namespace simlink;

// One row per situation. In a text, {name} is filled from the finding that
// raised it. Rows marked `always` are shown even when a connection was
// made, for they are wrong wherever they stand.
struct AdviceRow {
    // The name that callers pass to Add and that scripts read in the report. Add takes the first
    // row whose name matches, so each name needs a row of its own.
    const char* situation;
    bool always;
    const char* text;
};

const AdviceRow kAdvice[] = {
    {"bad-config-index", false,
     "no SimLink.cfg in the three folders has a section [{section}] with a key in it, so the "
     "index was refused and nothing was tried: add the section to one of the files, or open "
     "with index 0 (its section is optional) or none"},
    {"unrecognised-protocol", true,
     "Protocol = \"{raw}\" in {file} is not Auto, IPv4, IPv6 or Pipe and is ignored"},
    {"config-port-out-of-range", true,
     "Port = \"{raw}\" in {file} is not a port number from 1 to 65535, so no TCP connect to it "
     "can work: set it to the port the simulator listens on"},
    {"malformed-registry-port", true,
     "the registry value {value} holds {raw}{type}, which is not a port number from 1 to 65535 "
     "(the client {consequence}): delete the value and restart the simulator so that it "
     "publishes its port again"},
    {"registry-port-not-a-string", true,
     "the registry value {value} holds the port {port} as {type}, not as the string the simulator "
     "writes; the client does not check the type and uses it all the same, but something other "
     "than the simulator wrote it: delete the value and restart the simulator"},
    {"configured-attempt-failed", true,
     "the configured {step} attempt on {target} failed ({error}); only the fallback on "
     "{fallback} connected: correct the Protocol, Address and Port keys of [{section}] or "
     "remove them"},
    {"no-open-reply", true,
     "connected on {target}, but no open reply in 2 s: is this the simulator?"},
    {"closed-before-open-reply", true,
     "connected on {target}, but the connection failed ({error}) before an open reply came: "
     "is this the simulator?"},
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
     "nothing listens on {where}: is the simulator running with its TCP server on, and is that "
     "its port?"},
    {"tcp-unreachable", false,
     "no answer from {where}: check the address, the network and any firewall"},
    {"tcp-unresolved", false,
     "{target} cannot be resolved: check the Address and Port keys (a port is a number, or a "
     "service name this machine knows)"},
    {"no-port", false,
     "the {family} step had no port, so it tried nothing: no Port key gave one and the "
     "simulator published none in {value}; is it running with its TCP server on?"},
    {"winsock-not-started", false,
     "Windows Sockets would not start (error {error}), so no TCP step could run"},
    {"out-of-memory", false, "the client ran out of memory at {stage}"},
    {"attempt-failed", false,
     "the attempt on {target} failed at {stage} with error {error}: see its text above"},
};

// One placeholder of a row's text: `key` is the name without braces, `value` is UTF-8 text put in
// its place.
struct Fill {
    std::string key;
    std::string value;
};

// Looks up the row, fills its text and appends it to report.advice, unless a made connection
// silences the row or the same advice is already there. Advice therefore stands in the order in
// which Advise raises it.
void Add(Report& report, const char* situation, const std::vector<Fill>& fills) {
    for (const AdviceRow& row : kAdvice) {
        // One side is made a std::string because == on two plain C strings would compare their
        // addresses.
        if (std::string(row.situation) != situation) continue;
        if (report.connected() && !row.always) return;
        std::string text = row.text;
        // A fill that the text does not mention changes nothing, so callers can hand one shared
        // list to several rows. A placeholder without a fill stays in the text with its braces, so
        // every name used in a row must be in its caller's list.
        for (const Fill& f : fills) {
            const std::string placeholder = "{" + f.key + "}";
            for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, placeholder.size(), f.value);
        }
        // Compared after filling: two attempts that fail alike on one target give one entry, while
        // the same situation on two targets gives two.
        for (const Advice& a : report.advice)
            if (a.situation == situation && a.text == text) return;
        report.advice.push_back({situation, text});
        return;
    }
}

// Both string types count, so a port stored as REG_EXPAND_SZ gets the verdict Port and no advice.
bool IsString(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// False also when there are no settings, as after a refused index; Judge then leaves the keys
// without a problem.
bool IsTcp(const std::optional<SettingsFinding>& settings) {
    return settings && settings->protocol != ConnectionProtocol::Pipe;
}

// The text is judged before the type. "500" in a value that is not a string is PortNotAString,
// since the client can still use it, but "abc" is NotAPort whatever its type. A missing key and a
// missing value mean the same here: nothing was published.
PortVerdict VerdictOf(const PortFinding& p) {
    switch (p.outcome) {
        case RegistryPortOutcome::Read:
            if (!PortNumber(p.text)) return PortVerdict::NotAPort;
            return IsString(p.type) ? PortVerdict::Port : PortVerdict::PortNotAString;
        case RegistryPortOutcome::TooLong: return PortVerdict::TooLong;
        case RegistryPortOutcome::NoKey:
        case RegistryPortOutcome::NoValue: return PortVerdict::NotPublished;
        case RegistryPortOutcome::QueryFailed: break;
    }
    // Reached by QueryFailed, so a registry error is not mistaken for a port that was never
    // published.
    return PortVerdict::Unreadable;
}

// Gives the number and, when known, its name: "2 ERROR_FILE_NOT_FOUND", or just "2".
std::string ErrorOf(const AttemptFinding& a) {
    return std::to_string(a.error) + (a.errorName.empty() ? "" : " " + a.errorName);
}

// Where a TCP connect went: the address and port looked up, and the texts
// they came from when those say something else.
std::string WhereOf(const AttemptFinding& a) {
    const std::wstring asGiven = a.address + L" port " + a.port;
    // The lookup failed or was not made, so the attempt's own target is all there is to show.
    if (a.resolved.empty()) return Utf8(a.target);
    if (a.resolved == asGiven) return Utf8(a.resolved);
    return Utf8(a.resolved) + " (address " + Quoted(a.address) + " and port " + Quoted(a.port) +
           " as looked up)";
}

// A port that has advice of its own: its attempt's failure follows from it.
bool PortExplained(const Report& report, const AttemptFinding& a) {
    // Needs the problem texts that Judge sets. The value is compared with the attempt's port
    // because a fallback may have used a different one, whose failure deserves its own advice.
    for (const KeyFinding& k : report.keys)
        if (!k.problem.empty() && k.effect == KeyEffect::PortSet && k.value == a.port) return true;
    // The protocol's enum value is compared directly with the attempt's address family. A value
    // that was too long left the client with no port, so it explains only an attempt whose port is
    // empty; one that is no port number was tried as found, so the texts must be equal.
    for (const PortFinding& p : report.ports)
        if (static_cast<int32_t>(p.family) == a.family &&
            ((p.verdict == PortVerdict::TooLong && a.port.empty()) ||
             (p.verdict == PortVerdict::NotAPort && p.port == a.port)))
            return true;
    return false;
}

// Turns one failed attempt into a situation, chosen by the stage it reached and then by the error
// code. Attempts that connected, or whose bad port already has advice, are passed over.
void AdviseAttempt(Report& report, const AttemptFinding& a) {
    if (a.connected || PortExplained(report, a)) return;
    // Among the rows raised here only no-port shows the family and the registry value, so it does
    // not matter that a pipe attempt would be labelled IPv4.
    const bool v6 = a.family == static_cast<int32_t>(ConnectionProtocol::IPv6);
    const std::vector<Fill> fills = {
        {"target", Utf8(a.target)},
        {"where", WhereOf(a)},
        {"address", Utf8(a.address)},
        {"family", v6 ? "IPv6" : "IPv4"},
        {"value", Utf8(v6 ? hostsim::kPortValueIPv6 : hostsim::kPortValueIPv4)},
        {"stage", ConnectStageName(a.stage)},
        {"error", ErrorOf(a)}};
    // No stage was reached, so there is no error to explain; the one thing to report is that
    // Connect was never called for want of a port.
    if (a.stage == ConnectStage::None) {
        if (!a.tried) Add(report, "no-port", fills);
        return;
    }
    const uint32_t e = a.error;
    // Stays in force for a stage or an error code that the switch does not single out, so such a
    // failure still gets its number and stage in the advice.
    const char* situation = "attempt-failed";
    switch (a.stage) {
        case ConnectStage::StartWinsock: situation = "winsock-not-started"; break;
        case ConnectStage::CreateClient:
        case ConnectStage::StartConnection: situation = "out-of-memory"; break;
        case ConnectStage::OpenPipe:
            // The codes of these tests do not overlap, so at most one applies: 2 or 3 gives
            // pipe-not-found, 5 gives pipe-access-denied, and 53 gives pipe-machine-unreachable.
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
        case ConnectStage::ConnectSocket:
            // A refusal (10061) means that the machine answered but nothing listens on the port,
            // whereas a timeout (10060) or a missing route points to the address, the network or a
            // firewall. Hence two situations with different advice.
            if (e == WSAECONNREFUSED) situation = "tcp-refused";
            if (e == WSAETIMEDOUT || e == WSAEHOSTUNREACH || e == WSAENETUNREACH ||
                e == WSAEADDRNOTAVAIL)
                situation = "tcp-unreachable";
            break;
        default: break;
    }
    Add(report, situation, fills);
}

// Raises advice for the three verdicts where a value exists but is not what the simulator writes.
// Judge must have set the verdict, which otherwise still has its default, NotPublished.
void AdvisePort(Report& report, const PortFinding& p) {
    // A remark to follow the raw text, empty for string types. The "type" in `fills` below is the
    // bare type name instead, because the text of registry-port-not-a-string puts it in
    // mid-sentence.
    const std::string type = IsString(p.type) ? std::string() : " (as " + RegistryTypeName(p.type) + ", not a string)";
    const std::vector<Fill> fills = {{"value", Utf8(p.valueName)},
                                     {"port", Utf8(p.port)},
                                     {"type", RegistryTypeName(p.type)}};
    switch (p.verdict) {
        case PortVerdict::PortNotAString: Add(report, "registry-port-not-a-string", fills); break;
        case PortVerdict::NotAPort:
            Add(report, "malformed-registry-port",
                {{"value", Utf8(p.valueName)}, {"raw", Quoted(p.text)}, {"type", type},
                 {"consequence", "tries it as it is"}});
            break;
        // Shares its row with NotAPort and differs in the consequence: the client drops this text
        // and goes on with no port. When no characters were kept, words stand in for the raw text.
        case PortVerdict::TooLong:
            Add(report, "malformed-registry-port",
                {{"value", Utf8(p.valueName)},
                 {"raw", p.text.empty() ? std::string("more than nine characters") : Quoted(p.text)},
                 {"type", type},
                 {"consequence", "reads it as no port"}});
            break;
        // An unpublished port is no fault in itself; if a TCP step needed it, AdviseAttempt raises
        // no-port.
        default: break;
    }
}

// The open went to a fallback although the configuration asked for another
// transport or place, and that attempt failed.
void AdviseFallback(Report& report) {
    if (!report.connected() || report.attempts.size() < 2 || !report.settings) return;
    const SettingsFinding& s = *report.settings;
    // A pipe with neither address nor port does not count as configured, so its failure before a
    // fallback raises nothing about correcting keys.
    const bool configured = s.protocol != ConnectionProtocol::Pipe || !s.address.empty() || !s.port.empty();
    const AttemptFinding& first = report.attempts.front();
    if (!configured || first.connected) return;
    // The first attempt is the configured one and the last is the one that connected, since a
    // connection ends the sequence.
    Add(report, "configured-attempt-failed",
        {{"step", StepName(first.step)},
         {"target", Utf8(first.target)},
         {"error", first.stage == ConnectStage::None ? std::string("no port: nothing was tried")
                                                    : std::string(ConnectStageName(first.stage)) + ", error " + ErrorOf(first)},
         {"fallback", Utf8(report.attempts.back().target)},
         {"section", Utf8(report.section)}});
}

void AdviseReply(Report& report) {
    // A report without a connection has no reply to judge; its failure is left to the advice on
    // the attempts.
    if (!report.connected() || !report.openReply || report.openReply->received) return;
    const std::vector<Fill> fills = {{"target", Utf8(report.attempts.back().target)},
                                     {"error", HresultText(report.openReply->connectionFailure)}};
    // A failure code of 0 means that the wait ran out with the connection still up.
    Add(report, report.openReply->connectionFailure != 0 ? "closed-before-open-reply" : "no-open-reply",
        fills);
}

}  // namespace

bool AllDigits(const std::wstring& text) {
    // Without this test the loop would accept an empty text as digits.
    if (text.empty()) return false;
    for (const wchar_t c : text)
        if (c < L'0' || c > L'9') return false;
    return true;
}

std::optional<uint16_t> PortNumber(const std::wstring& text) {
    if (!AllDigits(text)) return std::nullopt;
    uint32_t number = 0;
    for (const wchar_t c : text) {
        number = number * 10 + static_cast<uint32_t>(c - L'0');
        // Tested after each digit, so `number` never passes 655359 and cannot overflow however
        // long the text is. "00080" gives 80; "65536" is refused at its last digit.
        if (number > 65535) return std::nullopt;
    }
    if (number == 0) return std::nullopt;
    return static_cast<uint16_t>(number);
}

// Must run before Advise, which reads the verdicts and problems set here.
void Judge(Report& report) {
    for (PortFinding& p : report.ports) p.verdict = VerdictOf(p);
    // A Port key is a TCP port only when the settings go to TCP first; for a
    // pipe it names the pipe, and any text will do.
    if (!IsTcp(report.settings)) return;
    // Only digits out of range are a problem, such as "0" or "70000". A text like "http" is left
    // alone, because the name lookup may know it as a service.
    for (KeyFinding& k : report.keys)
        if (k.effect == KeyEffect::PortSet && AllDigits(k.value) && !PortNumber(k.value))
            k.problem = "not a port number from 1 to 65535";
}

// Words the stop reason around the last attempt, the one at which the sequence ended.
std::string StopText(const Report& report) {
    if (!report.stop || report.attempts.empty()) return {};
    const AttemptFinding& last = report.attempts.back();
    const std::string after = "after the " + std::string(StepName(last.step)) + " attempt";
    switch (*report.stop) {
        case SequenceStop::Connected: return "connected at the " + std::string(StepName(last.step)) + " attempt";
        case SequenceStop::NoClientObject: return "stopped " + after + ": no memory for its client";
        case SequenceStop::WinsockNotStarted: return "stopped " + after + ": Windows Sockets would not start";
        case SequenceStop::PipeNotLocal:
            return "stopped " + after + ": its address " + Quoted(last.address) +
                   " is another machine, and only a pipe on this machine (an empty address or \".\") "
                   "falls back to TCP";
        case SequenceStop::NotIPv6Loopback:
            return "stopped " + after + ": its address " + Quoted(last.address) +
                   " is not \"::1\", and only the IPv6 loopback falls back to IPv4";
        case SequenceStop::NotIPv4Loopback:
            return "stopped " + after + ": its address " + Quoted(last.address) +
                   " is not \"127.0.0.1\", and only the IPv4 loopback falls back to the standard pipe";
        case SequenceStop::EndOfList: return "stopped " + after + ": it is the last of the list";
    }
    return {};
}

void Advise(Report& report) {
    if (report.openResult == OpenResult::BadConfigIndex)
        Add(report, "bad-config-index", {{"section", Utf8(report.section)}});
    for (const KeyFinding& k : report.keys) {
        if (k.effect == KeyEffect::ProtocolUnrecognised)
            Add(report, "unrecognised-protocol", {{"raw", Utf8(k.value)}, {"file", Utf8(k.file)}});
        if (!k.problem.empty() && k.effect == KeyEffect::PortSet)
            Add(report, "config-port-out-of-range", {{"raw", Utf8(k.value)}, {"file", Utf8(k.file)}});
    }
    for (const PortFinding& p : report.ports) AdvisePort(report, p);
    AdviseFallback(report);
    AdviseReply(report);
    for (const AttemptFinding& a : report.attempts) AdviseAttempt(report, a);
}

std::vector<std::string> SituationNames() {
    std::vector<std::string> names;
    for (const AdviceRow& row : kAdvice) names.push_back(row.situation);
    return names;
}

}  // namespace doctor
