// Text drawn into an Image in stb_easy_font's small bitmap face, each of its
// pixels `scale` x `scale` picture pixels. The face is ASCII; a glyph stands
// about 7 face pixels high above its baseline row and a line takes 12
// (descenders included), so kTextLineHeight * scale apart keeps lines clear.
// Pixels outside the picture are skipped.
#pragma once

#include "image.h"

#include <string>

namespace host {

inline constexpr int kTextLineHeight = 12;

// Draws `text` with its top left corner at (left, top). Not named DrawText:
// <windows.h> makes that a macro (DrawTextW) in the units that include it and
// not in the others, and this header needs no Windows header.
void DrawImageText(Image& image, int left, int top, const std::string& text, Rgb colour, int scale);

// The width `text` takes at `scale`.
int TextWidth(const std::string& text, int scale);

}  // namespace host
