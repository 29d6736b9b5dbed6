// The contact sheet: the pictures of a scenario's render steps in one
// picture, in a grid read left to right and top to bottom, each with its
// caption beneath (wrapped to the picture's width, at most kCaptionLines
// lines, the last cut with "...") and a dimmer note right under the caption
// (which render and which line of the scenario).
//
// Every cell has the size of the largest picture plus the caption band, and
// a smaller picture is centred in its cell, so the cells line up whatever the
// module's panel looks like.
#pragma once

#include "image.h"

#include <string>
#include <vector>

namespace host::workbench {

inline constexpr int kSheetMargin = 16;
inline constexpr int kSheetGap = 16;
inline constexpr int kCaptionScale = 2;
inline constexpr int kCaptionLines = 3;
inline constexpr int kNoteScale = 2;

struct SheetEntry {
    const Image* picture = nullptr;
    std::string caption;
    std::string note;
};

// `text` cut at blanks into lines no wider than `width` at `scale`; a word
// wider than that on its own is cut where it no longer fits. At most
// `maxLines` lines; when text is left over, the last line ends in "...".
std::vector<std::string> WrapText(const std::string& text, int width, int scale, int maxLines);

// Empty for no entries. `columns` is held to 1 .. the number of entries.
Image ComposeContactSheet(const std::vector<SheetEntry>& entries, int columns);

}  // namespace host::workbench
