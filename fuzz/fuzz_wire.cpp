// Fuzz target for the wire helpers. CopyFixedString is compared with a
// plain model of the field (text, terminator, zero tail; the first 255
// characters and a terminator at byte 255 when the text does not fit), on a
// field full of old bytes and with texts allocated to their exact length, so
// a read past the terminator or past 256 characters is caught. The message
// readers get messages allocated to exactly the size they are told, at an odd
// address, and must read nothing beyond it.
#include "wire.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace simlink;

namespace {

void CheckCopy(FuzzedDataProvider& input) {
    char field[kTextFieldSize];
    std::memset(field, input.ConsumeIntegral<uint8_t>(), sizeof field);
    const bool nullText = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::vector<uint8_t> bytes =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));

    // The text ends at its first zero byte; without one, 256 bytes or more are
    // given as exactly 256 characters and no terminator.
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) ++length;
    const bool terminated = length < kTextFieldSize;
    if (!terminated) length = kTextFieldSize;
    std::vector<char> text(terminated ? length + 1 : length);
    if (length > 0) std::memcpy(text.data(), bytes.data(), length);
    if (terminated) text[length] = '\0';

    const uint32_t result = CopyFixedString(field, nullText ? nullptr : text.data());

    const size_t kept = nullText ? 0 : (terminated ? length : kTextFieldSize - 1);
    CHECK(result == (nullText || terminated ? 0 : kTextTooLong));
    CHECK(std::memcmp(field, text.data(), kept) == 0);
    for (size_t i = kept; i < kTextFieldSize; ++i) CHECK(field[i] == '\0');
}

void CheckReaders(FuzzedDataProvider& input) {
    const uint32_t size = input.ConsumeIntegralInRange<uint32_t>(0, 320);
    std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(size);
    bytes.resize(size);
    // One spare byte in front, so that the message starts at an odd address.
    auto* block = static_cast<uint8_t*>(std::malloc(size + 1));
    CHECK(block != nullptr);
    uint8_t* message = block + 1;
    if (size > 0) std::memcpy(message, bytes.data(), size);

    auto expected = [&](size_t offset, uint32_t* value) {
        if (size < offset + 4) return false;
        *value = static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
                 static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
        return true;
    };
    struct Reader {
        bool (*read)(const void*, uint32_t, uint32_t*);
        size_t offset;
    };
    const Reader readers[] = {{ReadMessageKind, offsetof(MessageHeader, kind)},
                              {ReadEventId, kEventIdOffset},
                              {ReadOpenReplyLinkId, kOpenReplyLinkIdOffset}};
    for (const Reader& reader : readers) {
        uint32_t want = 0;
        uint32_t got = 0xDEADBEEF;
        const bool present = expected(reader.offset, &want);
        CHECK(reader.read(message, size, &got) == present);
        CHECK(got == (present ? want : 0xDEADBEEF));
    }
    std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        CheckCopy(input);
    } else {
        CheckReaders(input);
    }
    return 0;
}
