// A picture as the host draws it: RGB pixels, top row first. The renderer
// draws panels into one, the text face and the demo's chart draw on one, the
// workbench lays them out on a contact sheet, and WritePng stores one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;  // top row first
    Rgb At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

}  // namespace host
