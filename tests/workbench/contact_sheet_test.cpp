// The contact sheet: its size from the pictures, the columns and the caption
// band, each picture in its cell, captions drawn beneath, and captions
// wrapped to the cell's width.
#include "contact_sheet.h"

#include "image_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::Image;
using host::Rgb;
using host::workbench::ComposeContactSheet;
using host::workbench::SheetEntry;
using host::workbench::WrapText;
namespace wb = host::workbench;

// One flat colour throughout, so a test can tell picture from background and caption ink by
// comparing pixels.
Image Filled(int width, int height, Rgb colour) {
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width * height), colour);
    return image;
}

// A one-line caption under every picture, and its note.
constexpr int kBand = 10 + host::kTextLineHeight * wb::kCaptionScale + 4 + host::kTextLineHeight * wb::kNoteScale;

const Rgb kRed{200, 0, 0};
const Rgb kBlue{0, 0, 200};

TEST(ContactSheet, SizeFollowsPicturesColumnsAndCaptions) {
    Image a = Filled(200, 100, kRed), b = Filled(120, 60, kBlue), c = Filled(200, 100, kRed);
    std::vector<SheetEntry> three = {{&a, "one", "render 1"}, {&b, "two", "render 2"}, {&c, "three", "render 3"}};
    struct Layout {
        int columns, width, height;
    };
    const int m = wb::kSheetMargin, g = wb::kSheetGap;
    // Each cell is as large as the largest picture, 200 by 100, so the 120 by 60 one does not
    // change the sums. Three columns make one row: three cells and two gaps across, one cell and
    // its band down. Two columns make two rows, the second with a single cell, which adds one gap
    // to the height.
    for (Layout l : {Layout{3, 2 * m + 3 * 200 + 2 * g, 2 * m + 100 + kBand},
                     Layout{2, 2 * m + 2 * 200 + g, 2 * m + 2 * (100 + kBand) + g},
                     Layout{1, 2 * m + 200, 2 * m + 3 * (100 + kBand) + 2 * g},
                     Layout{0, 2 * m + 200, 2 * m + 3 * (100 + kBand) + 2 * g},     // held to 1
                     Layout{9, 2 * m + 3 * 200 + 2 * g, 2 * m + 100 + kBand}}) {  // held to 3
        Image sheet = ComposeContactSheet(three, l.columns);
        EXPECT_EQ(sheet.width, l.width) << l.columns << " columns";
        EXPECT_EQ(sheet.height, l.height) << l.columns << " columns";
        EXPECT_EQ(sheet.pixels.size(), static_cast<std::size_t>(sheet.width * sheet.height));
    }
    // No pictures give an empty image, not a sheet made of margins alone.
    EXPECT_EQ(ComposeContactSheet({}, 3).width, 0);
}

TEST(ContactSheet, PlacesEachPictureInItsCellWithItsCaptionBeneath) {
    Image a = Filled(200, 100, kRed), b = Filled(120, 60, kBlue);
    Image sheet = ComposeContactSheet({{&a, "one", "render 1"}, {&b, "two", "render 2"}}, 2);
    const int m = wb::kSheetMargin;
    // The corner lies in the margin, outside any cell, so its colour serves as the reference for
    // everything not drawn on.
    const Rgb background = sheet.At(0, 0);
    // The first fills its cell; the smaller second is centred in the next one.
    EXPECT_EQ(sheet.At(m, m), kRed);
    // Pixels m to m + 199 belong to the 200 wide picture, so m + 200 is already the first column
    // of the gap.
    EXPECT_EQ(sheet.At(m + 199, m + 99), kRed);
    EXPECT_EQ(sheet.At(m + 200, m), background);
    // Centring leaves (200 - 120) / 2 = 40 pixels at the left and (100 - 60) / 2 = 20 above the
    // smaller picture.
    const int left = m + 200 + wb::kSheetGap + 40, top = m + 20;
    EXPECT_EQ(sheet.At(left, top), kBlue);
    EXPECT_EQ(sheet.At(left + 119, top + 59), kBlue);
    EXPECT_EQ(sheet.At(left - 1, top), background);
    EXPECT_EQ(sheet.At(left, top - 1), background);

    // Under each cell, ink in the caption band; none outside the cells' columns.
    auto inkIn = [&](int x0, int x1, int y0, int y1) {
        // Counts pixels that differ from the background; the upper bounds are exclusive, so
        // neighbouring areas share no pixel.
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += sheet.At(x, y) == background ? 0 : 1;
        return n;
    };
    // The band starts at the cell's lower edge, 100 below the margin, even under the second
    // picture, which ends 20 pixels higher.
    const int bandTop = m + 100, bandBottom = m + 100 + kBand;
    EXPECT_GT(inkIn(m, m + 200, bandTop, bandBottom), 0);
    EXPECT_GT(inkIn(m + 200 + wb::kSheetGap, m + 400 + wb::kSheetGap, bandTop, bandBottom), 0);
    EXPECT_EQ(inkIn(0, m, 0, sheet.height), 0);
    // Margin and gap are searched over the full height, so a caption running past its cell's side
    // would be counted.
    EXPECT_EQ(inkIn(m + 200, m + 200 + wb::kSheetGap, 0, sheet.height), 0);
}

TEST(ContactSheet, CaptionInkGrowsWithItsText) {
    Image a = Filled(200, 100, kRed);
    auto ink = [&](const std::string& caption) {
        Image sheet = ComposeContactSheet({{&a, caption, ""}}, 1);
        int n = 0;
        // Neither background nor picture red leaves only caption pixels; the note is empty and
        // adds none.
        for (const Rgb& p : sheet.pixels) n += p == sheet.At(0, 0) || p == kRed ? 0 : 1;
        return n;
    };
    EXPECT_EQ(ink(""), 0);
    EXPECT_GT(ink("22 V"), 0);
    EXPECT_GT(ink("22 V, charger off"), ink("22 V"));
}

TEST(ContactSheet, WrapsAtBlanksToTheWidth) {
    // Measured from the text itself, so "one two" fits exactly and one more word must go to a new
    // line.
    const int width = host::TextWidth("one two", 1);
    EXPECT_EQ(WrapText("one two", width, 1, 3), (std::vector<std::string>{"one two"}));
    // Blanks at the ends vanish and a run of them between words becomes one.
    EXPECT_EQ(WrapText("  one   two ", width, 1, 3), (std::vector<std::string>{"one two"}));
    EXPECT_EQ(WrapText("one two one", width, 1, 3), (std::vector<std::string>{"one two", "one"}));
    EXPECT_EQ(WrapText("one two one two", width, 1, 3), (std::vector<std::string>{"one two", "one two"}));
    // Empty text yields no lines at all, not one empty line.
    EXPECT_EQ(WrapText("", width, 1, 3), (std::vector<std::string>{}));
    // The width is taken at the scale given.
    EXPECT_EQ(WrapText("one two", 2 * width, 2, 3), (std::vector<std::string>{"one two"}));
    // At scale 2 the text needs 2 * width pixels; one pixel less forces the break.
    EXPECT_EQ(WrapText("one two", 2 * width - 1, 2, 3), (std::vector<std::string>{"one", "two"}));
}

TEST(ContactSheet, CutsAWordTooWideForALine) {
    const int width = host::TextWidth("aaaa", 1);
    // Ten letters at four to a line are cut into 4, 4 and 2.
    EXPECT_EQ(WrapText("aaaaaaaaaa", width, 1, 5), (std::vector<std::string>{"aaaa", "aaaa", "aa"}));
    // The piece left from a cut word stays open for the next word: "aa" and "b" share a line.
    EXPECT_EQ(WrapText("aaaaaa b", width, 1, 5), (std::vector<std::string>{"aaaa", "aa b"}));
}

TEST(ContactSheet, EndsTheLastLineWithDotsWhenTextIsLeftOver) {
    const int width = host::TextWidth("one two three", 1);
    auto lines = WrapText("one two three four five six seven", width, 1, 2);
    // An assertion that ends the test, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "one two three");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "...");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[1].rfind("four", 0), 0u) << lines[1];
    // The dots count towards the width, so words must give way to them.
    EXPECT_LE(host::TextWidth(lines[1], 1), width);
    // Nothing left over: no dots.
    EXPECT_EQ(WrapText("one two three four", width, 1, 2), (std::vector<std::string>{"one two three", "four"}));
}

}  // namespace
