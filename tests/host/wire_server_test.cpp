#include "wire_server.h"

#include "host_identity.h"

#include "battery_definition.h"
#include "case_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using test_support::CaseName;

using host::ParseError;
using host::ParseRequest;
using host::ReadU32;

// Copies the bytes because reading a float through a byte pointer would break the aliasing rules.
// Nothing checks the range: the caller must know that offset + 4 lies within b.
float ReadF32(const std::vector<uint8_t>& b, size_t offset) {
    float f;
    std::memcpy(&f, b.data() + offset, 4);
    return f;
}

// Layouts checked at raw offsets, independent of the record structs.
TEST(WireServer, RequestsBuiltByTheHostSitAtTheirOffsetsAndParseBack) {
    std::vector<uint8_t> open = host::BuildOpenRequest("abc", 9);
    // The size is asserted, not just expected, because the raw reads below have no bounds check of
    // their own and a shorter buffer must end the test here.
    ASSERT_EQ(open.size(), 296u);
    EXPECT_EQ(ReadU32(open.data(), 0), 0x128u);
    EXPECT_EQ(ReadU32(open.data(), 4), 26u);
    EXPECT_EQ(ReadU32(open.data(), 8), 0xF0000001u);
    EXPECT_EQ(ReadU32(open.data(), 12), 9u);
    // Four bytes are compared for three letters, so the terminator is checked too.
    EXPECT_EQ(std::memcmp(open.data() + 16, "abc", 4), 0);
    EXPECT_EQ(open[273 + 0], 0);
    EXPECT_EQ(open[276], 0x00);  // 0x48535400 goes out as 00 54 53 48
    EXPECT_EQ(open[277], 0x54);
    EXPECT_EQ(open[278], 0x53);
    EXPECT_EQ(open[279], 0x48);
    EXPECT_EQ(ReadU32(open.data(), 280), 4u);
    auto o = ParseRequest(open.data(), open.size());
    ASSERT_TRUE(o.ok()) << host::ParseErrorText(o.error);
    EXPECT_EQ(std::get<host::OpenRequestFields>(o.body).applicationName, "abc");

    std::vector<uint8_t> define =
        host::BuildDefineDatumRequest(2, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.5f, 0xFFFFFFFF);
    // The offsets follow from two 256-byte text fields: the name starts at 20, the units at 20 +
    // 256 = 276, and the next word at 276 + 256 = 532. Three 4-byte values from there end at 544.
    ASSERT_EQ(define.size(), 544u);
    EXPECT_EQ(ReadU32(define.data(), 8), 0xF000000Cu);
    EXPECT_EQ(ReadU32(define.data(), 16), 128u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(define.data() + 20)), "ELECTRICAL BATTERY VOLTAGE");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(define.data() + 276)), "Volts");
    EXPECT_EQ(ReadU32(define.data(), 532), 4u);
    EXPECT_EQ(ReadF32(define, 536), 0.5f);
    EXPECT_EQ(ReadU32(define.data(), 540), 0xFFFFFFFFu);
    auto d = ParseRequest(define.data(), define.size());
    ASSERT_TRUE(d.ok()) << host::ParseErrorText(d.error);
    test_support::ExpectBatteryVoltageDefinition(std::get<host::DefineDatumFields>(d.body), 0.5f);

    double volts = 23.75;
    std::vector<uint8_t> set = host::BuildSetObjectDataRequest(3, 128, 0, 6, 1, 8, &volts);
    // The data follows the length word at 32, so it starts at 36, and one 8-byte double brings the
    // total to 44.
    ASSERT_EQ(set.size(), 44u);
    EXPECT_EQ(ReadU32(set.data(), 0), 44u);
    EXPECT_EQ(ReadU32(set.data(), 8), 0xF0000010u);
    EXPECT_EQ(ReadU32(set.data(), 24), 6u);
    EXPECT_EQ(ReadU32(set.data(), 28), 1u);
    EXPECT_EQ(ReadU32(set.data(), 32), 8u);
    auto s = ParseRequest(set.data(), set.size());
    ASSERT_TRUE(s.ok()) << host::ParseErrorText(s.error);
    const auto* sf = &std::get<host::SetObjectDataFields>(s.body);
    EXPECT_EQ(sf->definitionId, 128u);
    EXPECT_EQ(sf->flags, 6u);
    double back;
    ASSERT_EQ(sf->data.size(), 8u);
    std::memcpy(&back, sf->data.data(), 8);
    EXPECT_EQ(back, 23.75);

    // The longest text that fits: 255 characters and a terminator fill the 256 bytes from offset
    // 20, which gives 276 in all.
    std::string longest(255, 'x');
    std::vector<uint8_t> sub = host::BuildSubscribeEventRequest(4, 65, longest);
    ASSERT_EQ(sub.size(), 276u);
    EXPECT_EQ(ReadU32(sub.data(), 8), 0xF0000017u);
    EXPECT_EQ(ReadU32(sub.data(), 16), 65u);
    EXPECT_EQ(sub[20 + 255], 0);
    auto e = ParseRequest(sub.data(), sub.size());
    ASSERT_TRUE(e.ok()) << host::ParseErrorText(e.error);
    EXPECT_EQ(std::get<host::SubscribeEventFields>(e.body).eventName, longest);
}

// The bytes come from a function so that a request is built when its test runs, not while the
// static table is being initialized.
struct BadCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    ParseError error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Overwrites four bytes, lowest first, in its own copy: 277 (0x115) becomes 15 01 00 00. at()
// throws if the word would run past the end. The length stays as it was, so a case that resizes
// must also patch the size word at offset 0.
std::vector<uint8_t> Mutated(std::vector<uint8_t> b, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    return b;
}
std::vector<uint8_t> Sub() { return host::BuildSubscribeEventRequest(1, 65, "1sec"); }

class WireServerBadRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(WireServerBadRequest, IsRefusedWithItsReason) {
    std::vector<uint8_t> b = GetParam().bytes();
    auto parsed = ParseRequest(b.data(), b.size());
    EXPECT_EQ(parsed.error, GetParam().error) << host::ParseErrorText(parsed.error);
}

double kEight = 8.0;
// A case must get past the checks that would answer with a different reason. OpenCutShort
// therefore writes 200 into the size word after cutting to 200 bytes, or the mismatch could be
// reported instead. SizeNotTheTypes does the same with 280, leaving only the 276 bytes of a
// subscribe request to contradict it. In GarbageAfterTerminator the text "1sec" ends at byte 24,
// so byte 220 is past its terminator. The overlong text expects None, because the builder shortens
// it to a valid request.
const BadCase kBadCases[] = {
    {"FewerThan16Bytes", [] { auto b = Sub(); b.resize(10); return b; }, ParseError::TooShort},
    {"SizeFieldNotByteCount", [] { return Mutated(Sub(), 0, 277); }, ParseError::SizeMismatch},
    {"SizeNotTheTypes", [] { auto b = Sub(); b.resize(280); return Mutated(b, 0, 280); }, ParseError::SizeMismatch},
    {"OpenCutShort", [] { auto b = host::BuildOpenRequest("a", 1); b.resize(200); return Mutated(b, 0, 200); }, ParseError::TooShort},
    {"Version25", [] { return Mutated(Sub(), 4, 25); }, ParseError::BadVersion},
    {"UnknownType", [] { return Mutated(Sub(), 8, 0xF0000002); }, ParseError::UnknownType},
    {"SequenceZero", [] { return Mutated(Sub(), 12, 0); }, ParseError::BadSequence},
    {"OverlongTextCutByTheBuilder", [] { return host::BuildSubscribeEventRequest(1, 65, std::string(300, 'y')); },
     ParseError::None},
    {"NoTerminatorAtAll", [] { auto b = Sub(); std::memset(b.data() + 20, 'z', 256); return b; }, ParseError::UnterminatedText},
    {"GarbageAfterTerminator", [] { auto b = Sub(); b[20 + 200] = 0xA5; return b; }, ParseError::GarbageAfterText},
    {"FixedWordsWrong", [] { return Mutated(host::BuildOpenRequest("a", 1), 280, 5); }, ParseError::BadFixedWords},
    {"ElementCountZero", [] { return Mutated(host::BuildSetObjectDataRequest(1, 1, 0, 0, 1, 8, &kEight), 28, 0); },
     ParseError::BadElementCount},
    {"DataLengthWrong", [] { return Mutated(host::BuildSetObjectDataRequest(1, 1, 0, 0, 1, 8, &kEight), 32, 4); },
     ParseError::DataLengthMismatch},
    {"DataLengthBeyondTheBytes", [] { return Mutated(host::BuildSetObjectDataRequest(1, 1, 0, 0, 1, 8, &kEight), 32, 16); },
     ParseError::DataLengthMismatch},
};

// The last argument supplies the test name suffixes, which GoogleTest requires to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, WireServerBadRequest, ::testing::ValuesIn(kBadCases),
                         CaseName<BadCase>);

TEST(WireServer, MessagesCarryKindSizeAndTheirReadFields) {
    std::vector<uint8_t> reply = host::BuildOpenReply(0x1234, 7, "app", 3);
    ASSERT_EQ(reply.size(), 308u);
    EXPECT_EQ(ReadU32(reply.data(), 0), 308u);
    EXPECT_EQ(ReadU32(reply.data(), 8), 2u);
    EXPECT_EQ(ReadU32(reply.data(), 300), 0x1234u);
    EXPECT_EQ(ReadU32(reply.data(), 12), 7u);

    // An explicit size changes both the buffer length and the size word, while the kind stays 2.
    // Replies one byte off 308 thus remain consistent in themselves, and a receiver can turn them
    // down only for their length.
    for (uint32_t size : {307u, 309u}) {
        std::vector<uint8_t> odd = host::BuildOpenReply(5, 1, "", 0, size);
        ASSERT_EQ(odd.size(), size);
        EXPECT_EQ(ReadU32(odd.data(), 0), size);
        EXPECT_EQ(ReadU32(odd.data(), 8), 2u);
    }

    std::vector<uint8_t> event = host::BuildEventMessage(65, 3);
    // Only a minimum is set here: the last word read starts at 20 and ends at 24. The size word is
    // compared with the actual length instead of a fixed number.
    ASSERT_GE(event.size(), 24u);
    EXPECT_EQ(ReadU32(event.data(), 0), event.size());
    EXPECT_EQ(ReadU32(event.data(), 8), 4u);
    EXPECT_EQ(ReadU32(event.data(), 12), 0xFFFFFFFFu);  // no group
    EXPECT_EQ(ReadU32(event.data(), 16), 65u);
    EXPECT_EQ(ReadU32(event.data(), 20), 3u);

    // Twelve bytes is just enough for the three leading words, with the kind as the last of them
    // at offset 8.
    std::vector<uint8_t> other = host::BuildMessage(9, 12);
    EXPECT_EQ(other.size(), 12u);
    EXPECT_EQ(ReadU32(other.data(), 8), 9u);
}

}  // namespace
