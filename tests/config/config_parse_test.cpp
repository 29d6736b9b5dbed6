// Section names, lenient decimals and cut texts; built natively as well.
#include "config_parse.h"

#include "host_identity.h"

#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <string>

namespace simlink {
namespace {

// The numbered section form, expanded here independently: the text around
// the format's "%u" with the index's decimal digits between.
std::wstring NumberedSection(uint32_t index) {
    const std::wstring format = hostsim::kConfigSectionFormat;
    const size_t at = format.find(L"%u");
    // Skips the two characters of "%u": for index 7 the result is "SimLink.7".
    return format.substr(0, at) + std::to_wstring(index) + format.substr(at + 2);
}

TEST(SectionName, IndexZeroIsThePlainName) {
    wchar_t name[kSectionNameCapacity];
    SectionName(0, name);
    EXPECT_EQ(std::wstring(name), hostsim::kConfigSection);
}

TEST(SectionName, OtherIndexesAreNumberedWithoutLeadingZeros) {
    // The two largest indexes lie above INT32_MAX, so formatting them as signed would give "-2"
    // and "-1" and fail here.
    for (uint32_t index : {1u, 7u, 10u, 100u, 4294967294u, 4294967295u}) {
        wchar_t name[kSectionNameCapacity];
        SectionName(index, name);
        EXPECT_EQ(std::wstring(name), NumberedSection(index)) << index;
    }
}

struct DecimalCase {
    const wchar_t* text;
    int32_t expected;
};

// Blanks are skipped only before the sign: "  42x" gives 42, but "- 5" gives 0 because no digit
// follows the sign. Reading stops at the first other character, and a value outside 32 bits stays
// at the nearer end of the range.
TEST(ParseDecimal, IsLenientAndSaturates) {
    const DecimalCase cases[] = {
        {L"123", 123},
        {L"  42x", 42},
        {L"\t\r\n-17", -17},
        {L"\v\f 9", 9},  // the rest of C's isspace blanks
        {L"+5", 5},
        {L"007", 7},
        {L"abc", 0},
        {L"", 0},
        {L"-", 0},
        {L"- 5", 0},
        {L"1 2", 1},
        {L"2147483647", INT32_MAX},
        {L"2147483648", INT32_MAX},
        {L"4294967296", INT32_MAX},  // wrapping would give 0
        {L"99999999999999999999999999", INT32_MAX},
        {L"-2147483648", INT32_MIN},
        {L"-2147483649", INT32_MIN},
        {L"-99999999999999999999999999", INT32_MIN},
        {nullptr, 0},
    };
    for (const DecimalCase& c : cases) {
        // The message needs its own text for the null case, since a null string cannot be
        // streamed.
        EXPECT_EQ(ParseDecimal(c.text), c.expected) << (c.text ? c.text : L"(null)");
    }
}

TEST(StoreSettingText, CutsToTheFirst1023Characters) {
    struct Case {
        std::wstring text;
        std::wstring expected;
    };
    // The lengths 1023, 1024 and 1500 lie at the limit, one past it and well past it; the cut
    // keeps the start of the text.
    const Case cases[] = {
        {L"", L""},
        {L"host", L"host"},
        {std::wstring(1023, L'a'), std::wstring(1023, L'a')},
        {std::wstring(1023, L'a') + L"b", std::wstring(1023, L'a')},
        {std::wstring(1500, L'c'), std::wstring(1023, L'c')},
    };
    for (const Case& c : cases) {
        wchar_t field[kSettingTextCapacity];
        // Filled with a non-zero character, so the terminator can come only from the call; a zero
        // left in the field by chance would hide a missing one.
        std::wmemset(field, L'z', kSettingTextCapacity);
        StoreSettingText(field, c.text.c_str());
        EXPECT_EQ(std::wstring(field), c.expected) << c.text.size();
    }
    // The field starts with text in it, which shows that a null source empties it and does not
    // leave it alone.
    wchar_t field[kSettingTextCapacity] = {L'x', L'\0'};
    StoreSettingText(field, nullptr);
    EXPECT_EQ(std::wstring(field), L"");
}

}  // namespace
}  // namespace simlink
