// Section names, lenient decimals and cut text of the connection
// configuration. Each writer stops one character short of its buffer's end
// and terminates there, so no input can run past a buffer.
#include "config_parse.h"

#include "host_identity.h"

#include <climits>

namespace simlink {

namespace {

// Appends text to name[at...], never past the last character of the buffer.
size_t Append(wchar_t (&name)[kSectionNameCapacity], size_t at, const wchar_t* text) {
    while (*text != L'\0' && at + 1 < kSectionNameCapacity) name[at++] = *text++;
    return at;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

void SectionName(uint32_t index, wchar_t (&name)[kSectionNameCapacity]) {
    size_t at = 0;
    if (index == 0) {
        at = Append(name, at, hostsim::kConfigSection);
    } else {
        wchar_t digits[11] = {};
        size_t count = 0;
        do {
            digits[count++] = static_cast<wchar_t>(L'0' + index % 10);
            index /= 10;
        } while (index != 0);
        wchar_t number[11] = {};
        for (size_t i = 0; i < count; ++i) number[i] = digits[count - 1 - i];

        // The numbered form is a format with one "%u"; only that is expanded.
        for (const wchar_t* f = hostsim::kConfigSectionFormat; *f != L'\0';) {
            if (f[0] == L'%' && f[1] == L'u') {
                at = Append(name, at, number);
                f += 2;
            } else {
                const wchar_t one[2] = {*f++, L'\0'};
                at = Append(name, at, one);
            }
        }
    }
    name[at] = L'\0';
}

int32_t ParseDecimal(const wchar_t* text) {
    if (text == nullptr) return 0;
    while (IsBlank(*text)) ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-') negative = (*text++ == L'-');

    // Accumulated as a magnitude in 64 bits and capped once it passes the
    // largest magnitude of either sign, so the loop never overflows.
    constexpr int64_t kCap = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        magnitude = magnitude * 10 + (*text - L'0');
        if (magnitude > kCap) magnitude = kCap;
    }
    if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at most: fits
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

void StoreSettingText(wchar_t (&field)[kSettingTextCapacity], const wchar_t* text) {
    size_t at = 0;
    if (text != nullptr) {
        while (at + 1 < kSettingTextCapacity && text[at] != L'\0') {
            field[at] = text[at];
            ++at;
        }
    }
    field[at] = L'\0';
}

}  // namespace simlink
