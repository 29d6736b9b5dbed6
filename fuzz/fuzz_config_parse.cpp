// Fuzz target for the configuration's pure logic. ParseDecimal is compared
// with a model that works on the digit text itself (leading zeros stripped,
// then compared with the range's ends as text), so the two cannot share an
// overflow mistake. StoreSettingText gets a field full of old characters and
// a text allocated to its exact length; SectionName gets any index, and its
// name is read back.
#include "config_parse.h"

#include "host_identity.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

using namespace simlink;

namespace {

// A text of UTF-16 units, NUL-terminated, allocated to exactly its length.
std::unique_ptr<wchar_t[]> TakeText(FuzzedDataProvider& input, size_t* length) {
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 1500);
    std::wstring text;
    for (size_t i = 0; i < count && input.remaining_bytes() >= 2; ++i) {
        const auto unit = static_cast<wchar_t>(input.ConsumeIntegral<uint16_t>());
        if (unit == L'\0') break;
        text += unit;
    }
    *length = text.size();
    auto copy = std::make_unique<wchar_t[]>(text.size() + 1);
    std::wmemcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

bool Blank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

int32_t ModelDecimal(const wchar_t* text) {
    size_t at = 0;
    while (Blank(text[at])) ++at;
    bool negative = false;
    if (text[at] == L'+' || text[at] == L'-') negative = text[at++] == L'-';
    std::string digits;
    while (text[at] >= L'0' && text[at] <= L'9') digits += static_cast<char>(text[at++]);
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "" : digits.substr(first);
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits >= limit))
        return negative ? INT32_MIN : INT32_MAX;
    const int64_t value = digits.empty() ? 0 : std::stoll(digits);
    return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);

    const uint32_t index = input.ConsumeIntegral<uint32_t>();
    wchar_t name[kSectionNameCapacity];
    std::wmemset(name, L'#', kSectionNameCapacity);
    SectionName(index, name);
    CHECK(std::wmemchr(name, L'\0', kSectionNameCapacity) != nullptr);
    if (index == 0) {
        CHECK(std::wcscmp(name, hostsim::kConfigSection) == 0);
    } else {
        const std::wstring format = hostsim::kConfigSectionFormat;
        const size_t at = format.find(L"%u");
        CHECK(format.substr(0, at) + std::to_wstring(index) + format.substr(at + 2) == name);
    }

    size_t length = 0;
    const std::unique_ptr<wchar_t[]> text = TakeText(input, &length);
    CHECK(ParseDecimal(text.get()) == ModelDecimal(text.get()));

    wchar_t field[kSettingTextCapacity];
    std::wmemset(field, L'#', kSettingTextCapacity);
    StoreSettingText(field, text.get());
    const size_t kept = length < kSettingTextCapacity - 1 ? length : kSettingTextCapacity - 1;
    CHECK(std::wcslen(field) == kept);
    CHECK(std::wmemcmp(field, text.get(), kept) == 0);
    return 0;
}
