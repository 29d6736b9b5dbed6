// Text fields and message readers of the wire records.
#include "wire.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace simlink {
namespace {

using test_support::CaseName;

struct CopyCase {
    const char* name;
    bool nullText;
    size_t length;      // characters of the text
    uint32_t result;
    size_t stored;      // characters kept in the field
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }


class CopyFixedStringTest : public testing::TestWithParam<CopyCase> {};

// The field sits in a request filled with old bytes: the copy must write all
// of its own 256 bytes (text, terminator, zero tail) and nothing around them.
TEST_P(CopyFixedStringTest, FillsFieldAndNothingElse) {
    const CopyCase& c = GetParam();
    std::string text(c.length, 'x');
    for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);

    OpenRequest request;
    std::memset(&request, 0xAB, sizeof request);
    EXPECT_EQ(CopyFixedString(request.applicationName, c.nullText ? nullptr : text.c_str()), c.result);

    EXPECT_EQ(std::string(request.applicationName, c.stored), text.substr(0, c.stored));
    for (size_t i = c.stored; i < kTextFieldSize; ++i) {
        ASSERT_EQ(request.applicationName[i], '\0') << "byte " << i;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&request);
    for (size_t i = 0; i < sizeof request; ++i) {
        if (i >= offsetof(OpenRequest, applicationName) && i < offsetof(OpenRequest, fixedWords)) continue;
        ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " outside the field";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CopyFixedStringTest,
    testing::Values(CopyCase{"Null", true, 0, 0, 0},
                    CopyCase{"Empty", false, 0, 0, 0},
                    CopyCase{"Short", false, 3, 0, 3},
                    CopyCase{"Longest", false, 255, 0, 255},
                    CopyCase{"OneTooLong", false, 256, kTextTooLong, 255},
                    CopyCase{"FarTooLong", false, 1000, kTextTooLong, 255}),
    CaseName<CopyCase>);

struct ReaderCase {
    const char* name;
    bool (*read)(const void*, uint32_t, uint32_t*);
    size_t offset;  // the field's place in the message, written out: a wrong constant in wire.h must fail here
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }


class MessageReaderTest : public testing::TestWithParam<ReaderCase> {};

// A field that ends exactly at the message's end is read; one byte less and
// the reader refuses without touching its output. The message starts at an
// odd address inside a larger buffer whose bytes past the size are poison.
TEST_P(MessageReaderTest, ReadsOnlyWithinSize) {
    const ReaderCase& c = GetParam();
    const uint32_t size = static_cast<uint32_t>(c.offset + 4);
    std::vector<unsigned char> buffer(size + 8, 0xEE);
    unsigned char* message = buffer.data() + 1;
    std::memset(message, 0, size);
    const unsigned char field[4] = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(message + c.offset, field, sizeof field);

    uint32_t value = 7;
    EXPECT_FALSE(c.read(message, size - 1, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(c.read(nullptr, size, &value));
    EXPECT_TRUE(c.read(message, size, &value));
    EXPECT_EQ(value, 0x12345678u);
}

INSTANTIATE_TEST_SUITE_P(Fields, MessageReaderTest,
    testing::Values(ReaderCase{"Kind", ReadMessageKind, 8},
                    ReaderCase{"EventId", ReadEventId, 16},
                    ReaderCase{"OpenReplyLinkId", ReadOpenReplyLinkId, 300}),
    CaseName<ReaderCase>);

}  // namespace
}  // namespace simlink
