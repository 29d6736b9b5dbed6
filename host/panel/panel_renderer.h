// Draws a module's gauges, as one update left them, into one picture and
// writes it as PNG.
//
// Presentation: the panel is a dark grey sheet. Gauges whose plate is at
// least 100 pixels wide (the meter) stand in the left column at their own
// size; smaller ones (the charger, the digital meter) are scaled up four
// times, nearest-pixel so that their plates stay crisp, and stacked in the
// right column in the module's gauge order. Each gauge has its name beneath.
//
// Drawing rules: a gauge's root bitmap is opaque; every other bitmap is an
// overlay in which pure black is transparent. A needle turns about its
// element's (x, y) with its anchor there, sampled bilinearly; its angle comes
// from the scale table (see NeedleAngle). Image sets show bitmap
// resource_id + the callback's value (rounded, held to the image count). Text
// is drawn in a seven-segment face of the host's own, in the element's first
// colour, centred in its box, with the unlit segments faintly visible.
#pragma once

#include "image.h"
#include "panel_host.h"

#include <optional>
#include <string>
#include <vector>

namespace host {

// Where a gauge landed in the picture: gauge pixel (gx, gy) covers picture
// pixels x + gx * scale ... (each one scale x scale).
struct GaugePlacement {
    std::string name;
    int x = 0;
    int y = 0;
    int scale = 1;
    int width = 0;   // in gauge pixels
    int height = 0;
};

struct PanelPicture {
    Image image;
    std::vector<GaugePlacement> placements;
};

// The angle (radians, clockwise from the positive x axis, screen y pointing
// down) at which a needle element shows `value`: each scale point gives the
// direction of (px, py) seen from the element's (x, y); between neighbouring
// values the angle is interpolated linearly, beyond the ends it is held at the
// end point, and a value that is not a number rests at the lowest point.
// Empty when the element has no usable scale.
std::optional<double> NeedleAngle(const void* needleElement, double value);

// Draws the gauges of `gauges` from the bitmaps of the host's loaded module.
std::optional<PanelPicture> RenderPanel(const PanelHost& host, const std::vector<GaugeUpdate>& gauges,
                                        std::string* error);

bool WritePng(const Image& image, const std::string& path, std::string* error);
// The picture as PNG bytes, with zlib's compression level (stb's default is
// 8; 1 is several times quicker for a file a fifth larger). Empty when the
// picture is.
std::string EncodePng(const Image& image, int compressionLevel = 8);

}  // namespace host
