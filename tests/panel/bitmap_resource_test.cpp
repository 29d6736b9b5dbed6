// Parsing the bytes of an 8-bit bitmap resource, and the errors for what
// the panel system cannot draw.
#include "bitmap_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

void Put32(std::vector<unsigned char>& b, std::size_t offset, uint32_t v) { std::memcpy(&b[offset], &v, 4); }

// A 3 x 2 bitmap, palette {red, green, blue, white}, rows padded to 4 bytes.
// The header is `headerSize` bytes (zeros past the 40 read); `colours` is the
// header's palette count, and with 0 the palette holds all 256 entries (the
// four colours, then black). Any other count still lays out four entries.
std::vector<unsigned char> MakeBitmap(int32_t height, uint16_t bits = 8, uint32_t colours = 4,
                                      uint32_t headerSize = 40) {
    const std::size_t entries = colours == 0 ? 256 : 4;
    std::vector<unsigned char> b(headerSize + entries * 4 + 2 * 4, 0);
    Put32(b, 0, headerSize);
    Put32(b, 4, 3);
    Put32(b, 8, static_cast<uint32_t>(height));
    b[12] = 1;
    std::memcpy(&b[14], &bits, 2);
    Put32(b, 32, colours);
    const unsigned char palette[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    std::memcpy(&b[headerSize], palette, 16);
    const unsigned char rows[8] = {0, 1, 2, 0, 3, 3, 0, 0};  // first stored row, second stored row
    std::memcpy(&b[headerSize + entries * 4], rows, 8);
    return b;
}

// The bitmap with one 32-bit header field changed.
std::vector<unsigned char> WithField(std::size_t offset, uint32_t v) {
    auto b = MakeBitmap(2);
    Put32(b, offset, v);
    return b;
}

TEST(BitmapResource, RowsArePlacedByTheHeightsSign) {
    const host::Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    auto bottomUp = MakeBitmap(2);
    auto bmp = host::ParseBitmapResource(bottomUp.data(), bottomUp.size(), nullptr);
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->width, 3);
    EXPECT_EQ(bmp->height, 2);
    EXPECT_EQ(bmp->pixels, (std::vector<host::Rgb>{white, white, red, red, green, blue}));

    auto topDown = MakeBitmap(-2);
    bmp = host::ParseBitmapResource(topDown.data(), topDown.size(), nullptr);
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->pixels, (std::vector<host::Rgb>{red, green, blue, white, white, red}));
}

TEST(BitmapResource, PaletteAndPixelsFollowTheHeaderSizeAndColourCount) {
    const host::Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"a 124-byte header", MakeBitmap(2, 8, 4, 124)},
        {"colour count 0: a palette of 256", MakeBitmap(2, 8, 0)},
    };
    for (const Case& c : cases) {
        auto bmp = host::ParseBitmapResource(c.bytes.data(), c.bytes.size(), nullptr);
        ASSERT_TRUE(bmp) << c.what;
        EXPECT_EQ(bmp->pixels, (std::vector<host::Rgb>{white, white, red, red, green, blue})) << c.what;
    }
}

TEST(BitmapResource, UnusableResourcesGiveAnError) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* message;
    } cases[] = {
        {"24-bit", MakeBitmap(2, 24), "not 8-bit"},
        {"pixels cut short", [] { auto b = MakeBitmap(2); b.resize(b.size() - 1); return b; }(), "too short"},
        {"header cut short", std::vector<unsigned char>(20, 0), "shorter than"},
        {"palette too large", MakeBitmap(2, 8, 300), "palette"},
        {"no rows", MakeBitmap(0), "size 3 x 0"},
        {"no columns", WithField(4, 0), "size 0 x 2"},
        {"run-length compressed", WithField(16, 1), "compression 1"},
        {"header size below 40", WithField(0, 12), "header size 12"},
        {"header size past the end", WithField(0, 1000), "header size 1000"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(host::ParseBitmapResource(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
