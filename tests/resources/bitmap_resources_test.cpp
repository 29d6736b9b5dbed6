// The six gauge bitmaps as the panel system finds them: resources of the
// built module, loaded as a data file from beside this program (so none of
// the module's code runs). Checks the format the panel renderer reads (8-bit,
// uncompressed, 256 palette entries, bottom-up rows) and the colour-key
// convention it relies on: pure black is transparent in the overlays, so it
// must appear exactly where the gauges are meant to be see-through.
#include "win_handles.h"

#include "module_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct LoadedModuleTraits {
    using Type = HMODULE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type m) noexcept { ::FreeLibrary(m); }
};
using UniqueModule = simlink::UniqueResource<LoadedModuleTraits>;

constexpr WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033
constexpr DWORD kPaletteEntries = 256;

// One bitmap resource, as it lies in the module: BITMAPINFOHEADER, palette,
// pixel rows (the file header is not part of a BITMAP resource).
struct Dib {
    const BITMAPINFOHEADER* info = nullptr;
    DWORD size = 0;

    const RGBQUAD* palette() const { return reinterpret_cast<const RGBQUAD*>(info + 1); }
    const std::uint8_t* rows() const {
        return reinterpret_cast<const std::uint8_t*>(palette() + kPaletteEntries);
    }
    LONG stride() const { return (info->biWidth + 3) & ~3; }
    // (x, y) from the top left as displayed; rows are stored bottom-up.
    std::uint8_t index(int x, int y) const {
        return rows()[static_cast<size_t>(info->biHeight - 1 - y) * stride() + x];
    }
    RGBQUAD colour(int x, int y) const { return palette()[index(x, y)]; }
};

bool is_black(RGBQUAD c) { return c.rgbRed == 0 && c.rgbGreen == 0 && c.rgbBlue == 0; }

class BitmapResources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module_ = new UniqueModule(::LoadLibraryExW(test_support::ModuleBesideThisProgram().c_str(), nullptr,
            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        load_error_ = module_->valid() ? 0 : ::GetLastError();
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override {
        const std::wstring path = test_support::ModuleBesideThisProgram();
        ASSERT_TRUE(module_->valid()) << "cannot load " << std::string(path.begin(), path.end())
                                      << " as data, error " << load_error_;
    }

    // The bitmap `id` in English (US); info stays null if it is missing.
    static Dib find(WORD id) {
        Dib dib;
        HRSRC res = ::FindResourceExW(module_->get(), RT_BITMAP, MAKEINTRESOURCEW(id), kLanguage);
        if (!res) return dib;
        HGLOBAL data = ::LoadResource(module_->get(), res);
        if (!data) return dib;
        dib.info = static_cast<const BITMAPINFOHEADER*>(::LockResource(data));
        dib.size = ::SizeofResource(module_->get(), res);
        return dib;
    }

    static inline UniqueModule* module_ = nullptr;
    static inline DWORD load_error_ = 0;
};

struct BitmapCase {
    WORD id;
    LONG width;
    LONG height;
};

constexpr BitmapCase kBitmaps[] = {
    {256, 50, 25},    // plate behind the charger switch and the digital meter
    {512, 50, 25},    // charger off
    {513, 50, 25},    // charger on
    {768, 302, 302},  // dial face
    {1024, 165, 19},  // needle
    {1280, 302, 302}, // bezel
};

TEST_F(BitmapResources, EachHasItsSizeAndTheEightBitPaletteFormat) {
    for (const BitmapCase& c : kBitmaps) {
        SCOPED_TRACE(testing::Message() << "bitmap " << c.id);
        Dib dib = find(c.id);
        ASSERT_NE(dib.info, nullptr) << "no bitmap resource in language 1033";
        ASSERT_GE(dib.size, sizeof(BITMAPINFOHEADER));
        const BITMAPINFOHEADER& h = *dib.info;
        EXPECT_EQ(h.biSize, sizeof(BITMAPINFOHEADER));
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, c.height) << "a positive height: rows stored bottom-up";
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, 8);
        EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
        EXPECT_EQ(h.biClrUsed, kPaletteEntries) << "the palette count is stated, not implied by 0";
        const DWORD image = static_cast<DWORD>(((c.width + 3) & ~3) * c.height);
        EXPECT_EQ(h.biSizeImage, image);
        EXPECT_EQ(dib.size, sizeof(BITMAPINFOHEADER) + kPaletteEntries * sizeof(RGBQUAD) + image);
    }
}

// A pixel whose transparency (pure black) the gauges depend on.
struct Probe {
    WORD id;
    int x;
    int y;
    bool transparent;
    const char* what;
};

constexpr Probe kProbes[] = {
    {768, 151, 151, false, "face centre"},
    {1024, 52, 11, true, "hole in the needle hub, the pivot"},
    {1024, 0, 0, true, "needle corner"},
    {1024, 52, 5, false, "needle hub"},
    {1024, 150, 11, false, "needle pointer near the tip"},
    {1024, 35, 11, false, "needle tail"},
    {1280, 151, 151, true, "bezel centre, where the face shows"},
    {1280, 151, 8, true, "bezel opening just inside the ring"},
    {1280, 151, 0, false, "bezel edge"},
    {1280, 23, 23, false, "screw head, top left"},
    {1280, 278, 278, false, "screw head, bottom right"},
};

TEST_F(BitmapResources, PureBlackOnlyWhereTheGaugeIsSeeThrough) {
    for (const Probe& p : kProbes) {
        SCOPED_TRACE(testing::Message() << "bitmap " << p.id << ", " << p.what);
        Dib dib = find(p.id);
        ASSERT_NE(dib.info, nullptr);
        EXPECT_EQ(is_black(dib.colour(p.x, p.y)), p.transparent);
    }
    // Palette index 0 is the colour key; no other entry may be pure black,
    // or a dark area drawn in it would turn see-through.
    for (const BitmapCase& c : kBitmaps) {
        SCOPED_TRACE(testing::Message() << "bitmap " << c.id);
        Dib dib = find(c.id);
        ASSERT_NE(dib.info, nullptr);
        EXPECT_TRUE(is_black(dib.palette()[0]));
        for (DWORD i = 1; i < kPaletteEntries; ++i) {
            EXPECT_FALSE(is_black(dib.palette()[i])) << "palette entry " << i;
        }
    }
}

TEST_F(BitmapResources, ChargerPicturesAreWholePlatesWithWhiteOrGreenLetters) {
    struct Picture {
        WORD id;
        bool (*is_letter)(RGBQUAD);
    };
    const Picture pictures[] = {
        {256, [](RGBQUAD c) { return c.rgbGreen > 150; }},  // the plate: no letters at all
        {512, [](RGBQUAD c) { return c.rgbRed > 200 && c.rgbGreen > 200 && c.rgbBlue > 200; }},
        {513, [](RGBQUAD c) { return c.rgbGreen > 200 && c.rgbRed < 160 && c.rgbBlue < 160; }},
    };
    for (const Picture& pic : pictures) {
        SCOPED_TRACE(testing::Message() << "bitmap " << pic.id);
        Dib dib = find(pic.id);
        ASSERT_NE(dib.info, nullptr);
        int letter_pixels = 0;
        int blue_pixels = 0;
        for (int y = 0; y < dib.info->biHeight; ++y) {
            for (int x = 0; x < dib.info->biWidth; ++x) {
                RGBQUAD c = dib.colour(x, y);
                EXPECT_FALSE(is_black(c)) << "see-through pixel at " << x << ", " << y;
                if (pic.is_letter(c)) ++letter_pixels;
                if (c.rgbBlue > c.rgbRed && c.rgbBlue > c.rgbGreen) ++blue_pixels;
            }
        }
        const int area = dib.info->biWidth * dib.info->biHeight;
        EXPECT_GT(blue_pixels, area / 2) << "a dark-blue plate";
        if (pic.id == 256) {
            EXPECT_EQ(letter_pixels, 0);
        } else {
            EXPECT_GT(letter_pixels, 40) << "the letters CHG";
        }
    }
}

}  // namespace
