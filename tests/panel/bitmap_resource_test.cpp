// Parsing the bytes of an 8-bit bitmap resource, and the errors for what
// the panel system cannot draw.
#include "bitmap_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A 3 x 2 bitmap, palette {red, green, blue, white}, rows padded to 4 bytes.
std::vector<unsigned char> MakeBitmap(int32_t height, uint16_t bits = 8, uint32_t colours = 4) {
    std::vector<unsigned char> b(40 + 4 * 4 + 2 * 4, 0);
    auto put32 = [&](std::size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
    put32(0, 40);
    put32(4, 3);
    put32(8, static_cast<uint32_t>(height));
    b[12] = 1;
    std::memcpy(&b[14], &bits, 2);
    put32(32, colours);
    const unsigned char palette[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    std::memcpy(&b[40], palette, 16);
    const unsigned char rows[8] = {0, 1, 2, 0, 3, 3, 0, 0};  // first stored row, second stored row
    std::memcpy(&b[56], rows, 8);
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
        {"no rows", MakeBitmap(0), "size"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(host::ParseBitmapResource(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
