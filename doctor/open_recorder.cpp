// The observer that fills a Report. See open_recorder.h.
#include "open_recorder.h"

#include "names.h"
#include "pipe_stream.h"

namespace doctor {

namespace {

using namespace simlink;
using Clock = std::chrono::steady_clock;

std::string ChangeText(const KeyReport& r) {
    const ConnectionSettings& s = r.settings;
    switch (r.effect) {
        case KeyEffect::NoValue: return "missing or empty: no change";
        case KeyEffect::ProtocolSet: return std::string("protocol ") + ProtocolName(s.protocol);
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
        wchar_t name[kPipeNameChars];
        FormatPipeName(name, a.address[0] != L'\0' ? a.address : L".",
                       a.port[0] != L'\0' ? a.port : nullptr);
        return name;
    }
    // The empty name is looked up as this machine.
    const std::wstring address =
        a.address[0] != L'\0' ? std::wstring(a.address) : L"(empty address: this machine)";
    if (a.port[0] == L'\0') return address + L", no port";
    return address + L" port " + a.port;
}

}  // namespace

OpenRecorder::OpenRecorder(Report& report) : report_(report) {}

void OpenRecorder::IndexChecked(uint32_t, const wchar_t*, uint32_t result) {
    report_.indexAccepted = result == 0;
}

void OpenRecorder::ConfigFileProbed(const ConfigFileReport& r) {
    FolderFinding& f = report_.folders[static_cast<size_t>(r.folder)];
    f.folder = r.folder;
    f.path = r.path != nullptr ? r.path : L"";
    f.exists = r.exists;
    f.hasSection = r.sectionPresent;
    // A missing file reads as one whose keys are all missing: nothing was read from it.
    f.keysRead = f.keysRead || (r.phase == ConfigPhase::Settings && r.exists);
}

void OpenRecorder::KeyRead(const KeyReport& r) {
    if (r.effect == KeyEffect::NoValue) return;
    report_.keys.push_back({r.file, r.key, r.value, r.effect, ChangeText(r), {}});
}

void OpenRecorder::RegistryPortRead(const RegistryPortReport& r) {
    if (duringOpen_) return;
    std::wstring text;
    if (r.data != nullptr) {
        const auto* characters = reinterpret_cast<const wchar_t*>(r.data);
        for (uint32_t i = 0; i < r.bytes / sizeof(wchar_t) && characters[i] != L'\0'; ++i)
            text += characters[i];
    }
    report_.ports.push_back({r.family, r.valueName, r.outcome, r.status, r.type, text, r.port, {}});
}

void OpenRecorder::SettingsGathered(const ConnectionSettings& s) {
    report_.settings = SettingsFinding{s.protocol, s.address, s.port, s.maxReceiveSize, s.disableNagle};
}

void OpenRecorder::AttemptBegun(const ConnectAttempt&) { begun_ = Clock::now(); }

void OpenRecorder::AttemptEnded(const ConnectAttempt& a) {
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - begun_).count();
    const bool failed = a.failure.stage != ConnectStage::None;
    report_.attempts.push_back({a.step, a.transport, a.family, a.address, a.port, TargetOf(a), {},
                                a.connectTried, a.connected, a.failure.stage, a.failure.error,
                                failed ? ErrorName(a.failure.error) : std::string(),
                                failed ? SystemText(a.failure.error) : std::string(), milliseconds});
}

void OpenRecorder::SequenceStopped(AttemptStep, SequenceStop reason) { report_.stop = reason; }

void OpenRecorder::Finished(OpenResult result) { report_.openResult = result; }

}  // namespace doctor
