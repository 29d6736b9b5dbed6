// The names of what an observer of the open sequence is told of, one table
// per enum. See open_observer.h.
#include "open_observer.h"

#include "enum_names.h"

namespace simlink {

namespace {

constexpr ValueName<ConfigFolder> kFolders[] = {
    {ConfigFolder::PublicDocuments, "public documents"},
    {ConfigFolder::Documents, "documents"},
    {ConfigFolder::CurrentDirectory, "current directory"},
};
constexpr ValueName<ConnectionProtocol> kProtocols[] = {
    {ConnectionProtocol::Pipe, "Pipe"},
    {ConnectionProtocol::IPv4, "IPv4"},
    {ConnectionProtocol::IPv6, "IPv6"},
};
constexpr ValueName<KeyEffect> kEffects[] = {
    {KeyEffect::NoValue, "none"},
    {KeyEffect::ProtocolSet, "protocol"},
    {KeyEffect::ProtocolSetPortFromRegistry, "protocol and registry port"},
    {KeyEffect::ProtocolUnrecognised, "unrecognised"},
    {KeyEffect::AddressSet, "address"},
    {KeyEffect::PortSet, "port"},
    {KeyEffect::MaxReceiveSizeRaised, "raised"},
    {KeyEffect::MaxReceiveSizeKept, "kept"},
    {KeyEffect::DisableNagleSet, "nagle"},
};
constexpr ValueName<RegistryPortOutcome> kOutcomes[] = {
    {RegistryPortOutcome::Read, "read"},
    {RegistryPortOutcome::NoKey, "no key"},
    {RegistryPortOutcome::NoValue, "no value"},
    {RegistryPortOutcome::TooLong, "too long"},
    {RegistryPortOutcome::QueryFailed, "query failed"},
};
constexpr ValueName<AttemptStep> kSteps[] = {
    {AttemptStep::FirstPipe, "pipe"},
    {AttemptStep::IPv6, "IPv6"},
    {AttemptStep::IPv4, "IPv4"},
    {AttemptStep::LastPipe, "last pipe"},
};
constexpr ValueName<SequenceStop> kStops[] = {
    {SequenceStop::Connected, "connected"},
    {SequenceStop::NoClientObject, "no client object"},
    {SequenceStop::WinsockNotStarted, "Windows Sockets not started"},
    {SequenceStop::PipeNotLocal, "pipe on another machine"},
    {SequenceStop::NotIPv6Loopback, "not the IPv6 loopback"},
    {SequenceStop::NotIPv4Loopback, "not the IPv4 loopback"},
    {SequenceStop::EndOfList, "end of the list"},
};
constexpr ValueName<ConnectStage> kStages[] = {
    {ConnectStage::None, "none"},
    {ConnectStage::StartWinsock, "starting Windows Sockets"},
    {ConnectStage::CreateClient, "creating the client"},
    {ConnectStage::OpenPipe, "opening the pipe"},
    {ConnectStage::WaitPipe, "waiting for a free pipe instance"},
    {ConnectStage::ResolveAddress, "resolving the address"},
    {ConnectStage::CreateSocket, "creating the socket"},
    {ConnectStage::ConnectSocket, "connecting"},
    {ConnectStage::BindCompletion, "binding the completion routine"},
    {ConnectStage::StartConnection, "setting up the receive state"},
};

}  // namespace

const char* FolderName(ConfigFolder folder) noexcept { return NameIn(kFolders, folder); }
const char* ProtocolName(ConnectionProtocol protocol) noexcept { return NameIn(kProtocols, protocol); }
const char* EffectName(KeyEffect effect) noexcept { return NameIn(kEffects, effect); }
const char* OutcomeName(RegistryPortOutcome outcome) noexcept { return NameIn(kOutcomes, outcome); }
const char* StepName(AttemptStep step) noexcept { return NameIn(kSteps, step); }
const char* StopName(SequenceStop stop) noexcept { return NameIn(kStops, stop); }
const char* ConnectStageName(ConnectStage stage) noexcept { return NameIn(kStages, stage); }

}  // namespace simlink
