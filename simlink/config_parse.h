// The pure-logic pieces of connection configuration: the section name an
// index selects, the lenient decimal reading of numeric values, and the
// storing of a text value cut to what a settings field holds. Portable: no
// Windows header, so that it also builds natively for fuzzing.
//
// Every output is NUL-terminated within its buffer, whatever the input.
#pragma once

#include <simlink/simlink_types.h>  // kNoConfiguration: the index that selects no file at all

#include <cstddef>
#include <cstdint>

namespace simlink {

// Section names are built in a buffer of this many characters; the longest
// one (index 4294967294) needs far fewer.
inline constexpr size_t kSectionNameCapacity = 40;

// Text fields of the settings hold at most 1023 characters and a terminator.
inline constexpr size_t kSettingTextCapacity = 1024;

// The section that an index selects: index 0 the plain section name, any
// other index the numbered form, written in decimal without leading zeros.
void SectionName(uint32_t index, wchar_t (&name)[kSectionNameCapacity]);

// Lenient decimal: optional leading white space, an optional sign, then
// digits up to the first other character. No leading digits reads as 0.
// Values beyond the signed 32-bit range saturate at its ends, so a huge
// setting stays huge (and non-zero) instead of wrapping to an arbitrary value.
int32_t ParseDecimal(const wchar_t* text);

// Stores text (null reads as empty) in a settings field, cut to its first
// 1023 characters.
void StoreSettingText(wchar_t (&field)[kSettingTextCapacity], const wchar_t* text);

}  // namespace simlink
