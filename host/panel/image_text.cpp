// stb_easy_font hands out its glyphs as upright quads of four vertices of 16
// bytes each (x, y, z, colour); each quad is filled here pixel by pixel.
#include "image_text.h"

#include <stb/stb_easy_font.h>

#include <algorithm>
#include <vector>

namespace host {
namespace {

// stb_easy_font takes its text as a non-const char*.
std::vector<char> Terminated(const std::string& text) {
    std::vector<char> chars(text.begin(), text.end());
    chars.push_back('\0');
    return chars;
}

}  // namespace

void DrawImageText(Image& image, int left, int top, const std::string& text, Rgb colour, int scale) {
    std::vector<char> chars = Terminated(text);
    std::vector<float> quads(chars.size() * 270);  // the header's own bound per character, with room
    int count = stb_easy_font_print(0, 0, chars.data(), nullptr, quads.data(),
                                    static_cast<int>(quads.size() * sizeof(float)));
    for (int q = 0; q < count; ++q) {
        const float* v = quads.data() + q * 16;
        int x0 = left + static_cast<int>(v[0] * scale), y0 = top + static_cast<int>(v[1] * scale);
        int x1 = left + static_cast<int>(v[8] * scale), y1 = top + static_cast<int>(v[9] * scale);
        for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x)
                image.pixels[static_cast<std::size_t>(y * image.width + x)] = colour;
    }
}

int TextWidth(const std::string& text, int scale) {
    std::vector<char> chars = Terminated(text);
    return stb_easy_font_width(chars.data()) * scale;
}

}  // namespace host
