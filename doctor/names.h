// Names and short texts that both reports use: of the doctor's verdicts, of
// Windows errors and HRESULTs, of registry types, and UTF-8 from the
// client's UTF-16 texts.
#pragma once

#include "findings.h"

#include <cstdint>
#include <string>

namespace doctor {

// The client's enums are named beside them (open_observer.h, open.h).
const char* VerdictName(PortVerdict verdict) noexcept;
// "REG_SZ", ..., or the number for a type without a name.
std::string RegistryTypeName(uint32_t type);

// The errors an open meets in practice by their symbol ("WSAECONNREFUSED");
// empty for others.
std::string ErrorName(uint32_t code);
// The system's own text for an error, without its line end.
std::string SystemText(uint32_t code);
// The client's own name of the result (ResultName: "S_OK", "E_FAIL",
// "STATUS_PIPE_BROKEN"), else "HRESULT_FROM_WIN32(ERROR_PIPE_BUSY)" for a
// wrapped Win32 error, else the hexadecimal.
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
