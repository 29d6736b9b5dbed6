// Reading a module's 8-bit bitmap resources. The header is read field by
// field at its offsets (the resource holds no BITMAPFILEHEADER), every size is
// checked against the resource's length before a byte is read, and rows are
// padded to 4 bytes. A positive height means the rows are stored bottom-up.
#include "bitmap_resource.h"

#include <cstring>

namespace host {

namespace {

// Finds a bitmap in a loaded module and turns its bytes into an image that owns its pixels.
// LoadBitmapResource locates the bytes and hands them with their length to ParseBitmapResource,
// which validates the header, builds a colour table and looks each pixel up in it. Get does no
// bounds check of its own, so the 40-byte test has to stay ahead of the first field read. A
// failure leaves a message through the optional error pointer and returns an empty optional.
template <typename T>
T Get(const unsigned char* p, std::size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

}  // namespace

std::optional<Bitmap> ParseBitmapResource(const void* data, std::size_t size, std::string* error) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!p || size < 40) {
        Fail(error, "bitmap resource shorter than its 40-byte header");
        return std::nullopt;
    }
    uint32_t headerSize = Get<uint32_t>(p, 0);
    int32_t width = Get<int32_t>(p, 4);
    int32_t height = Get<int32_t>(p, 8);
    uint16_t bits = Get<uint16_t>(p, 14);
    uint32_t compression = Get<uint32_t>(p, 16);
    uint32_t coloursUsed = Get<uint32_t>(p, 32);
    if (headerSize < 40 || headerSize > size) {
        Fail(error, "bitmap header size " + std::to_string(headerSize) + " is not valid");
        return std::nullopt;
    }
    if (bits != 8 || compression != BI_RGB) {
        Fail(error, "bitmap is not 8-bit uncompressed (" + std::to_string(bits) + " bits, compression " +
                        std::to_string(compression) + ")");
        return std::nullopt;
    }
    bool bottomUp = height > 0;
    // Widened before negating, because the lowest int32 height has no positive int32 counterpart.
    int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
    if (width <= 0 || rows == 0 || width > 8192 || rows > 8192) {
        Fail(error, "bitmap size " + std::to_string(width) + " x " + std::to_string(height) + " is not valid");
        return std::nullopt;
    }
    std::size_t colours = coloursUsed == 0 ? 256 : coloursUsed;
    if (colours > 256) {
        Fail(error, "bitmap palette of " + std::to_string(colours) + " colours");
        return std::nullopt;
    }
    // Rounds up to a multiple of 4: a width of 10 gives 13 with the low two bits cleared, so 12
    // bytes per stored row.
    std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
    std::size_t paletteAt = headerSize;
    std::size_t pixelsAt = paletteAt + colours * 4;
    // The earlier limits on header size, palette and dimensions keep this sum small, so it cannot
    // wrap and pass by accident.
    if (pixelsAt + stride * static_cast<std::size_t>(rows) > size) {
        Fail(error, "bitmap resource of " + std::to_string(size) + " bytes is too short for its pixels");
        return std::nullopt;
    }

    // All 256 entries exist and start black, so a pixel byte beyond a shorter palette still
    // indexes inside the array.
    Rgb palette[256]{};
    for (std::size_t i = 0; i < colours; ++i) {
        const unsigned char* q = p + paletteAt + 4 * i;  // RGBQUAD: blue, green, red, reserved
        palette[i] = Rgb{q[2], q[1], q[0]};
    }
    Bitmap bmp;
    bmp.width = width;
    bmp.height = static_cast<int>(rows);
    bmp.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
    for (int64_t y = 0; y < rows; ++y) {
        // With 3 bottom-up rows, output row 0 comes from stored row 2 and output row 2 from stored
        // row 0.
        int64_t stored = bottomUp ? rows - 1 - y : y;
        const unsigned char* row = p + pixelsAt + stride * static_cast<std::size_t>(stored);
        for (int32_t x = 0; x < width; ++x)
            bmp.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                palette[row[x]];
    }
    return bmp;
}

std::optional<Bitmap> LoadBitmapResource(HMODULE module, int id, std::string* error) {
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
    if (!found) {
        Fail(error, "bitmap resource " + std::to_string(id) + " is missing from the module");
        return std::nullopt;
    }
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    DWORD size = ::SizeofResource(module, found);
    if (!data) {
        Fail(error, "bitmap resource " + std::to_string(id) + " could not be loaded");
        return std::nullopt;
    }
    // The parser's message goes into a local string first, so that the resource id can be put in
    // front of it.
    std::string why;
    auto bmp = ParseBitmapResource(data, size, &why);
    if (!bmp) Fail(error, "bitmap resource " + std::to_string(id) + ": " + why);
    return bmp;
}

}  // namespace host
