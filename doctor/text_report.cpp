// The report in words, one section per step of the open. See text_report.h.
#include "text_report.h"

#include "advice.h"
#include "diagnose.h"
#include "host_identity.h"
#include "names.h"

#include <simlink/messages.h>

#include <windows.h>

namespace doctor {

namespace {

using namespace simlink;

// Text padded with spaces to a width, for the columns.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

std::string Indent(size_t columns) { return std::string(columns, ' '); }

std::string TypeNote(const PortFinding& p) {
    return p.type == REG_SZ || p.type == REG_EXPAND_SZ
               ? std::string()
               : " (stored as " + RegistryTypeName(p.type) + ", not a string)";
}

std::string PortText(const PortFinding& p) {
    switch (p.verdict) {
        case PortVerdict::Port:
            return Quoted(p.text) + "  port " + std::to_string(*PortNumber(p.text));
        case PortVerdict::PortNotAString:
            return Quoted(p.text) + "  port " + std::to_string(*PortNumber(p.text)) + TypeNote(p) +
                   ": the client does not check the type";
        case PortVerdict::NotAPort:
            return Quoted(p.text) + "  MALFORMED: not a port number 1 to 65535" + TypeNote(p) +
                   "; the client tries it as it is";
        case PortVerdict::TooLong:
            return (p.text.empty() ? std::string("MALFORMED") : Quoted(p.text) + "  MALFORMED") +
                   ": longer than nine characters, read as no port";
        case PortVerdict::NotPublished:
            return p.outcome == RegistryPortOutcome::NoKey
                       ? "not published (the key cannot be opened: error " + std::to_string(p.status) + ")"
                       : std::string("not published (no such value)");
        case PortVerdict::Unreadable: return "cannot be read: error " + std::to_string(p.status);
    }
    return {};
}

std::string SettingsText(const SettingsFinding& s) {
    return std::string("protocol ") + ProtocolName(s.protocol) + ", address " + Quoted(s.address) +
           ", port " + Quoted(s.port) + ", maxReceiveSize " + std::to_string(s.maxReceiveSize) +
           ", disableNagle " + (s.disableNagle ? "on" : "off");
}

std::string ErrorText(const AttemptFinding& a) {
    std::string text = "error " + std::to_string(a.error);
    if (!a.errorName.empty()) text += " " + a.errorName;
    if (!a.errorText.empty()) text += ": " + a.errorText;
    return text;
}

void Files(const Report& r, std::string& out) {
    out += "\nConfiguration files, in search order\n";
    for (const FolderFinding& f : r.folders) {
        out += "  " + Padded(FolderName(f.folder), 19);
        if (f.path.empty()) {
            out += "(folder not available: skipped)\n";
            continue;
        }
        out += Utf8(f.path) + "\n" + Indent(21);
        if (!f.exists) {
            out += "missing";
        } else if (r.section.empty()) {
            out += "exists";
        } else {
            out += f.hasSection ? "exists, has [" + Utf8(r.section) + "]"
                                : "exists, no [" + Utf8(r.section) + "] with keys";
            if (!f.keysRead) out += "; keys not read";
        }
        out += "\n";
    }
}

void Keys(const Report& r, std::string& out) {
    out += "\nKeys read\n";
    if (r.keys.empty()) out += "  (none: every key missing or empty)\n";
    std::wstring file;
    for (const KeyFinding& k : r.keys) {
        if (k.file != file) {
            file = k.file;
            out += "  " + Utf8(file) + "\n";
        }
        out += "    " + Padded(Utf8(k.key), 16) + Padded(Quoted(k.value), 23) + k.change +
               (k.problem.empty() ? std::string() : "; " + k.problem) + "\n";
    }
}

void Attempts(const Report& r, std::string& out) {
    out += "\nAttempts\n";
    if (r.attempts.empty()) out += "  (none)\n";
    int number = 0;
    for (const AttemptFinding& a : r.attempts) {
        out += "  " + std::to_string(++number) + " " + Padded(StepName(a.step), 10) + Utf8(a.target) + "\n";
        if (!a.resolved.empty() && a.resolved != a.address + L" port " + a.port)
            out += Indent(14) + "looked up as " + Utf8(a.resolved) + "\n";
        out += Indent(14);
        const std::string took = " (" + Decimals(a.milliseconds, 0) + " ms)\n";
        if (a.connected) {
            out += "connected" + took;
        } else if (a.stage != ConnectStage::None) {
            out += std::string("failed ") + ConnectStageName(a.stage) + ", " + ErrorText(a) + took;
        } else {
            out += "not tried: no port\n";
        }
    }
    const std::string stop = StopText(r);
    if (!stop.empty()) out += "  The sequence " + stop + ".\n";
}

std::string ReplyText(const OpenReplyFinding& reply) {
    const std::string took = " (" + Decimals(reply.milliseconds, 0) + " ms)";
    if (!reply.received) {
        if (!reply.requestSent)
            return "the connection failed (" + HresultText(reply.connectionFailure) +
                   ") before an open reply came, before the opening request could be sent";
        if (reply.connectionFailure != 0)
            return "the connection failed (" + HresultText(reply.connectionFailure) +
                   ") before an open reply came" + took;
        return "connected, but no open reply in " + std::to_string(kOpenReplyWait.count() / 1000) +
               " s: is this the simulator?";
    }
    std::string text = "open reply of " + std::to_string(reply.size) + " bytes" + took;
    if (reply.earlierMessages != 0)
        text += ", after " + std::to_string(reply.earlierMessages) + " message(s) of other kinds";
    // The fields the client reads in it: its size, and the link id at byte 300.
    if (reply.linkId) text += "; linkId " + std::to_string(*reply.linkId);
    const bool handshake = reply.size == kOpenReplyHandshakeSize && reply.linkId && *reply.linkId != 0;
    text += handshake ? " (inside the simulator's process it would start the in-process link)"
                      : " (not 308 bytes with a linkId other than 0: the in-process link would not start from it)";
    return text;
}

void Result(const Report& r, std::string& out) {
    out += "\nResult (the open took " + Decimals(r.openMilliseconds / 1000, 1) + " s)\n  " +
           HresultText(r.result) + ": ";
    if (r.connected()) {
        out += "connected on " + Utf8(r.attempts.back().target) + "\n";
        if (r.openReply) out += "  " + ReplyText(*r.openReply) + "\n";
        out += "  closed again" +
               (r.closeResult && *r.closeResult != 0 ? " (close gave " + HresultText(*r.closeResult) + ")"
                                                     : std::string()) +
               "\n";
    } else if (r.openResult == OpenResult::BadConfigIndex) {
        out += "the index names no configuration; nothing was tried\n";
    } else {
        out += "no attempt connected\n";
    }
}

}  // namespace

std::string FormatText(const Report& r) {
    std::string out = "SimLink connection doctor: configuration index " + IndexText(r.index) +
                      (r.section.empty() ? std::string(", no configuration file is read")
                                         : ", section [" + Utf8(r.section) + "]") +
                      "\n";
    Files(r, out);
    Keys(r, out);
    out += "\nSettings\n  " +
           (r.settings ? SettingsText(*r.settings) : std::string("(none: the index was refused)")) +
           "\n\nRegistry ports (HKEY_CURRENT_USER\\" + Utf8(hostsim::kRegistryKey) + ")\n";
    for (const PortFinding& p : r.ports) out += "  " + Padded(Utf8(p.valueName), 19) + PortText(p) + "\n";
    Attempts(r, out);
    Result(r, out);

    out += "\nWhat to try next\n";
    if (r.advice.empty()) out += "  nothing: the connection works and is answered\n";
    for (const Advice& a : r.advice) out += "  - " + a.text + "\n";
    return out;
}

}  // namespace doctor
