// Names and short texts that both reports use: of the client's enums, of
// Windows errors and HRESULTs, of registry types, and UTF-8 from the
// client's UTF-16 texts.
#pragma once

#include "findings.h"

#include <cstdint>
#include <string>

namespace doctor {

const char* FolderName(simlink::ConfigFolder folder) noexcept;
const char* StepName(simlink::AttemptStep step) noexcept;
const char* EffectName(simlink::KeyEffect effect) noexcept;
const char* OutcomeName(simlink::RegistryPortOutcome outcome) noexcept;
const char* VerdictName(PortVerdict verdict) noexcept;
const char* OpenResultName(simlink::OpenResult result) noexcept;
const char* StopName(simlink::SequenceStop stop) noexcept;
const char* ConnectStageName(simlink::ConnectStage stage) noexcept;
const char* ProtocolName(simlink::ConnectionProtocol protocol) noexcept;
// "REG_SZ", ..., or the number for a type without a name.
std::string RegistryTypeName(uint32_t type);

// The errors an open meets in practice by their symbol ("WSAECONNREFUSED");
// empty for others.
std::string ErrorName(uint32_t code);
// The system's own text for an error, without its line end.
std::string SystemText(uint32_t code);
// "S_OK", "E_FAIL", "HRESULT_FROM_WIN32(ERROR_PIPE_BUSY)", or the hexadecimal.
std::string HresultName(int32_t result);
// "E_FAIL 0x80004005".
std::string HresultText(int32_t result);
std::string Hex8(uint32_t value);

// "none (0xFFFFFFFF)" or the decimal index.
std::string IndexText(uint32_t index);
std::string Decimals(double value, int places);
std::string Utf8(const std::wstring& text);
std::string Quoted(const std::wstring& text);  // in double quotes, as UTF-8

}  // namespace doctor
