// The report as JSON, made by nlohmann-json; the fields are listed in
// docs/doctor.md. Absent things are null, never a row of "nothing here".
#include "json_report.h"

#include "advice.h"
#include "names.h"

#include <windows.h>

namespace doctor {

namespace {

using namespace simlink;
using Json = nlohmann::ordered_json;

Json TextOrNull(const std::wstring& text) { return text.empty() ? Json(nullptr) : Json(Utf8(text)); }

Json Files(const Report& r) {
    Json files = Json::array();
    for (const FolderFinding& f : r.folders)
        files.push_back({{"folder", FolderName(f.folder)},
                         {"path", TextOrNull(f.path)},
                         {"exists", f.exists},
                         {"hasSection", f.hasSection},
                         {"keysRead", f.keysRead}});
    return files;
}

Json Keys(const Report& r) {
    Json keys = Json::array();
    for (const KeyFinding& k : r.keys)
        keys.push_back({{"file", Utf8(k.file)},
                        {"key", Utf8(k.key)},
                        {"value", Utf8(k.value)},
                        {"effect", EffectName(k.effect)},
                        {"change", k.change},
                        {"problem", k.problem.empty() ? Json(nullptr) : Json(k.problem)}});
    return keys;
}

Json Settings(const Report& r) {
    if (!r.settings) return nullptr;
    const SettingsFinding& s = *r.settings;
    return {{"protocol", ProtocolName(s.protocol)},
            {"address", Utf8(s.address)},
            {"port", Utf8(s.port)},
            {"maxReceiveSize", s.maxReceiveSize},
            {"disableNagle", s.disableNagle}};
}

Json Ports(const Report& r) {
    Json ports = Json::array();
    for (const PortFinding& p : r.ports) {
        const bool found = p.outcome == RegistryPortOutcome::Read || p.outcome == RegistryPortOutcome::TooLong;
        const std::optional<uint16_t> number = PortNumber(p.port);
        ports.push_back({{"value", Utf8(p.valueName)},
                         {"family", ProtocolName(p.family)},
                         {"outcome", OutcomeName(p.outcome)},
                         {"registryStatus", p.status},
                         {"registryType", found ? Json(RegistryTypeName(p.type)) : Json(nullptr)},
                         {"text", found ? Json(Utf8(p.text)) : Json(nullptr)},
                         {"port", Utf8(p.port)},
                         {"portNumber", number ? Json(*number) : Json(nullptr)},
                         {"verdict", VerdictName(p.verdict)}});
    }
    return ports;
}

Json Attempts(const Report& r) {
    Json attempts = Json::array();
    for (const AttemptFinding& a : r.attempts) {
        const bool tcp = a.transport == ChannelTransport::Tcp;
        const bool failed = a.stage != ConnectStage::None;
        attempts.push_back({{"step", StepName(a.step)},
                            {"transport", tcp ? "tcp" : "pipe"},
                            {"family", tcp ? Json(ProtocolName(static_cast<ConnectionProtocol>(a.family)))
                                           : Json(nullptr)},
                            {"address", Utf8(a.address)},
                            {"port", Utf8(a.port)},
                            {"target", Utf8(a.target)},
                            {"lookedUp", TextOrNull(a.resolved)},
                            {"tried", a.tried},
                            {"connected", a.connected},
                            {"stage", failed ? Json(ConnectStageName(a.stage)) : Json(nullptr)},
                            {"error", a.error},
                            {"errorName", failed && !a.errorName.empty() ? Json(a.errorName) : Json(nullptr)},
                            {"errorText", failed ? Json(a.errorText) : Json(nullptr)},
                            {"milliseconds", a.milliseconds}});
    }
    return attempts;
}

Json Stop(const Report& r) {
    if (!r.stop) return nullptr;
    return {{"reason", StopName(*r.stop)}, {"text", StopText(r)}};
}

Json Result(const Report& r) {
    return {{"open", OpenResultName(r.openResult)},
            {"hresult", Hex8(static_cast<uint32_t>(r.result))},
            {"name", HresultName(r.result)},
            {"connected", r.connected()},
            {"milliseconds", r.openMilliseconds},
            {"close", r.closeResult ? Json(Hex8(static_cast<uint32_t>(*r.closeResult))) : Json(nullptr)}};
}

Json Reply(const Report& r) {
    if (!r.openReply) return nullptr;
    const OpenReplyFinding& reply = *r.openReply;
    return {{"requestSent", reply.requestSent},
            {"received", reply.received},
            {"size", reply.received ? Json(reply.size) : Json(nullptr)},
            {"linkId", reply.linkId ? Json(*reply.linkId) : Json(nullptr)},
            {"earlierMessages", reply.earlierMessages},
            {"connectionFailure", reply.connectionFailure != 0
                                      ? Json(Hex8(static_cast<uint32_t>(reply.connectionFailure)))
                                      : Json(nullptr)},
            {"milliseconds", reply.milliseconds}};
}

}  // namespace

nlohmann::ordered_json ToJson(const Report& r) {
    Json advice = Json::array();
    for (const Advice& a : r.advice) advice.push_back({{"situation", a.situation}, {"text", a.text}});
    return {{"schema", kJsonSchema},
            {"index", r.index},
            {"section", TextOrNull(r.section)},
            {"indexAccepted", r.indexAccepted},
            {"files", Files(r)},
            {"keys", Keys(r)},
            {"settings", Settings(r)},
            {"registryPorts", Ports(r)},
            {"attempts", Attempts(r)},
            {"stop", Stop(r)},
            {"result", Result(r)},
            {"openReply", Reply(r)},
            {"exitCode", ExitCodeOf(r)},
            {"advice", advice}};
}

}  // namespace doctor
