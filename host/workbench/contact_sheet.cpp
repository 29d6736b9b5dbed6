// Lays out and draws the contact sheet. Caption bands are as tall as the
// longest wrapped caption needs, the same for every cell.
#include "contact_sheet.h"

#include "image_text.h"

#include <algorithm>

namespace host::workbench {
namespace {

// Builds one picture out of many in two passes: the first finds the largest picture and wraps
// every caption to that width, the second draws each cell at a place worked out from its index.
// Measuring has to be finished before drawing, because the band and so the sheet's height depend
// on the longest wrapped caption. The wrapped lines are kept per entry, so that what was measured
// is also what is drawn. Nothing is kept between calls.
constexpr Rgb kSheetColour{22, 24, 28};
constexpr Rgb kCaptionColour{236, 236, 230};
constexpr Rgb kNoteColour{140, 147, 156};
constexpr int kCaptionGap = 10;  // between a picture and its caption
constexpr int kNoteGap = 4;      // between the caption and the note

// Places the top left corner of src at (left, top) of dst. Rows and columns that land outside dst
// are skipped one by one, so a picture may hang over any edge.
void Blit(Image& dst, const Image& src, int left, int top) {
    for (int y = 0; y < src.height; ++y) {
        if (top + y < 0 || top + y >= dst.height) continue;
        for (int x = 0; x < src.width; ++x) {
            if (left + x < 0 || left + x >= dst.width) continue;
            dst.pixels[static_cast<std::size_t>((top + y) * dst.width + left + x)] = src.At(x, y);
        }
    }
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before the next word
            // is gathered.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

// Greedy: a word joins the current line while both fit, otherwise the line is closed and the same
// word is tried again on an empty one. Rejoining words with one space collapses longer runs of
// blanks. A negative maxLines means no limit, and 0 gives no lines.
std::vector<std::string> WrapText(const std::string& text, int width, int scale, int maxLines) {
    auto fits = [&](const std::string& s) { return TextWidth(s, scale) <= width; };
    std::vector<std::string> lines;
    std::string line;
    for (std::string word : Words(text)) {
        for (;;) {
            std::string candidate = line.empty() ? word : line + " " + word;
            if (fits(candidate)) {
                line = std::move(candidate);
                break;
            }
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
                continue;
            }
            // A word too wide for a line of its own: as much of it as fits
            // (one character at least, so that the loop moves on).
            std::size_t n = 1;
            while (n < word.size() && fits(word.substr(0, n + 1))) ++n;
            // What is left of the word goes round again. If four characters fit, "abcdefghij"
            // gives the lines "abcd" and "efgh", and "ij" stays in `line`, where the next word may
            // join it.
            lines.push_back(word.substr(0, n));
            word.erase(0, n);
            if (word.empty()) break;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));

    if (maxLines >= 0 && lines.size() > static_cast<std::size_t>(maxLines)) {
        lines.resize(static_cast<std::size_t>(maxLines));
        if (!lines.empty()) {
            std::string& last = lines.back();
            while (!last.empty() && !fits(last + "...")) last.pop_back();
            while (!last.empty() && last.back() == ' ') last.pop_back();
            last += "...";
        }
    }
    return lines;
}

Image ComposeContactSheet(const std::vector<SheetEntry>& entries, int columns) {
    Image sheet;
    if (entries.empty()) return sheet;
    const int count = static_cast<int>(entries.size());
    columns = std::clamp(columns, 1, count);
    const int rows = (count + columns - 1) / columns;

    int cellWidth = 1, cellHeight = 1;
    for (const SheetEntry& e : entries) {
        if (!e.picture) continue;
        cellWidth = std::max(cellWidth, e.picture->width);
        cellHeight = std::max(cellHeight, e.picture->height);
    }
    std::vector<std::vector<std::string>> captions;
    std::size_t captionLines = 0;
    for (const SheetEntry& e : entries) {
        captions.push_back(WrapText(e.caption, cellWidth, kCaptionScale, kCaptionLines));
        captionLines = std::max(captionLines, captions.back().size());
    }
    const int captionLineHeight = kTextLineHeight * kCaptionScale;
    const int band = kCaptionGap + static_cast<int>(captionLines) * captionLineHeight + kNoteGap +
                     kTextLineHeight * kNoteScale;

    sheet.width = 2 * kSheetMargin + columns * cellWidth + (columns - 1) * kSheetGap;
    sheet.height = 2 * kSheetMargin + rows * (cellHeight + band) + (rows - 1) * kSheetGap;
    sheet.pixels.assign(static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height),
                        kSheetColour);

    for (int i = 0; i < count; ++i) {
        const SheetEntry& e = entries[static_cast<std::size_t>(i)];
        const int left = kSheetMargin + (i % columns) * (cellWidth + kSheetGap);
        const int top = kSheetMargin + (i / columns) * (cellHeight + band + kSheetGap);
        const int centre = left + cellWidth / 2;
        if (e.picture)
            Blit(sheet, *e.picture, centre - e.picture->width / 2, top + (cellHeight - e.picture->height) / 2);
        int y = top + cellHeight + kCaptionGap;
        for (const std::string& line : captions[static_cast<std::size_t>(i)]) {
            DrawImageText(sheet, centre - TextWidth(line, kCaptionScale) / 2, y, line, kCaptionColour, kCaptionScale);
            y += captionLineHeight;
        }
        y += kNoteGap;
        DrawImageText(sheet, centre - TextWidth(e.note, kNoteScale) / 2, y, e.note, kNoteColour, kNoteScale);
    }
    return sheet;
}

}  // namespace host::workbench
