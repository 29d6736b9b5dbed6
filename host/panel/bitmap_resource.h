// A module's bitmap resources as the panel system reads them: an RT_BITMAP
// resource (a BITMAPINFOHEADER, its palette, then the rows) turned into RGB
// pixels, top row first. Only 8-bit palettised, uncompressed bitmaps are
// accepted; anything else is an error with a message, never a crash.
#pragma once

#include "image.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;  // width * height, top row first
    Rgb At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Parses the bytes of an RT_BITMAP resource.
std::optional<Bitmap> ParseBitmapResource(const void* data, std::size_t size, std::string* error);

// Finds, loads and parses bitmap resource `id` of a loaded module.
std::optional<Bitmap> LoadBitmapResource(HMODULE module, int id, std::string* error);

}  // namespace host
