// Draws the voltage chart. Text comes from stb_easy_font, whose quads are
// filled here pixel by pixel; lines are drawn with a simple anti-aliased
// stroke so the chart reads well at its small size.
#include "voltage_plot.h"

#include <stb_easy_font.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace host {
namespace {

// Turns the samples into a fixed-size chart by painting pixels into an Image held by Canvas.
// PlotVoltage first finds the ranges of time and voltage, builds the px and py mappings from them,
// and then paints back to front: shading, grid and labels, axes, ceiling, voltage line, title and
// legend. Later strokes cover earlier ones, so this order decides what stays visible. Lines and
// filled rectangles, which also make up the text, all end in Blend, where clipping to the image
// takes place.
constexpr int kWidth = 720;
constexpr int kHeight = 360;
constexpr int kLeft = 64, kRight = 20, kTop = 40, kBottom = 48;

constexpr Rgb kBackground{250, 250, 247};
constexpr Rgb kGrid{222, 222, 216};
constexpr Rgb kAxis{60, 60, 60};
constexpr Rgb kLine{20, 90, 200};
constexpr Rgb kCeiling{200, 60, 40};
constexpr Rgb kChargerShade{224, 240, 224};
constexpr Rgb kText{40, 40, 40};

class Canvas {
public:
    Canvas() {
        image_.width = kWidth;
        image_.height = kHeight;
        image_.pixels.assign(static_cast<std::size_t>(kWidth * kHeight), kBackground);
    }

    // Pixels outside the image and alphas of zero or less are dropped here, so callers may pass
    // coordinates past the edge. Each channel moves from the old colour to the new: 250 towards 20
    // at alpha 0.5 gives 135.
    void Blend(int x, int y, Rgb c, double alpha) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight || alpha <= 0.0) return;
        Rgb& p = image_.pixels[static_cast<std::size_t>(y * kWidth + x)];
        alpha = std::min(alpha, 1.0);
        auto mix = [alpha](uint8_t a, uint8_t b) {
            return static_cast<uint8_t>(std::lround(a + (b - a) * alpha));
        };
        p = {mix(p.r, c.r), mix(p.g, c.g), mix(p.b, c.b)};
    }

    // The right and bottom edges are exclusive, so rectangles that share an edge do not overlap.
    void FillRect(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x) Blend(x, y, c, 1.0);
    }

    // A line of the given width, anti-aliased by its distance to each pixel.
    void Line(double x0, double y0, double x1, double y1, Rgb c, double width, bool dashed = false) {
        // The box is widened by the full width. The stroke fades out at width / 2 + 0.5 from its
        // centre, which stays inside that margin for widths of 1 and more.
        int minX = static_cast<int>(std::floor(std::min(x0, x1) - width));
        int maxX = static_cast<int>(std::ceil(std::max(x0, x1) + width));
        int minY = static_cast<int>(std::floor(std::min(y0, y1) - width));
        int maxY = static_cast<int>(std::ceil(std::max(y0, y1) + width));
        double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
        for (int y = minY; y <= maxY; ++y) {
            for (int x = minX; x <= maxX; ++x) {
                // t is the nearest point's position along the segment, from 0 at the start to 1 at
                // the end. A segment of zero length takes t = 0 and becomes a dot, which avoids
                // dividing by zero.
                double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0.0;
                // Dashes repeat every 12 pixels along the line: 7 drawn, 5 left out.
                if (dashed && std::fmod(t * std::sqrt(len2), 12.0) > 7.0) continue;
                double d = std::hypot(x - (x0 + t * dx), y - (y0 + t * dy));
                // For the 2.2 wide voltage line alpha is 1.6 - d: full colour up to 0.6 pixels
                // from the centre, fading to nothing at 1.6.
                Blend(x, y, c, width / 2 + 0.5 - d);
            }
        }
    }

    // x and y give the top left corner, and scale enlarges each quad by whole pixels. The vertex
    // buffer is static and shared by all calls, so calls must not overlap.
    void Text(int x, int y, const std::string& text, Rgb c, int scale = 1) {
        // stb_easy_font emits quads of 4 vertices (x, y, z, colour), 16 bytes each.
        static char buffer[64 * 1024];
        int quads = stb_easy_font_print(0, 0, const_cast<char*>(text.c_str()), nullptr, buffer,
                                        static_cast<int>(sizeof buffer));
        const float* v = reinterpret_cast<const float*>(buffer);
        // A quad is four vertices of 16 bytes, hence 16 floats a step; v[0] and v[1] are its first
        // corner, v[8] and v[9] the opposite one.
        for (int q = 0; q < quads; ++q, v += 16) {
            int qx0 = static_cast<int>(v[0]), qy0 = static_cast<int>(v[1]);
            int qx1 = static_cast<int>(v[8]), qy1 = static_cast<int>(v[9]);
            FillRect(x + qx0 * scale, y + qy0 * scale, x + qx1 * scale, y + qy1 * scale, c);
        }
    }

    static int TextWidth(const std::string& text, int scale = 1) {
        return stb_easy_font_width(const_cast<char*>(text.c_str())) * scale;
    }

    // Moves the pixels out, so this has to be the last use of the canvas.
    Image Take() { return std::move(image_); }

private:
    Image image_;
};

// Fixed-point text of a value with `decimals` digits and an optional suffix.
std::string Format(double value, int decimals, const char* suffix = "") {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, value, suffix);
    return text;
}

// The smallest of 1, 2 and 5 times a power of ten that is at least `rough`.
double NiceStep(double rough) {
    // The logarithm needs a rough above zero, which holds because tMax is at least 1. For a run of
    // 7.3 s rough is about 1.22, power is 1, and the step becomes 2.
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= rough) return m * power;
    return 10.0 * power;
}

}  // namespace

Image PlotVoltage(const std::vector<VoltageSample>& samples, double ceilingVolts) {
    Canvas canvas;
    const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;

    // The starting values keep the chart valid without samples: time spans at least 1 s, and the
    // ceiling is in view whatever the voltages are.
    double tMax = 1.0, vMin = ceilingVolts, vMax = ceilingVolts;
    for (const VoltageSample& s : samples) {
        if (!std::isfinite(s.volts)) continue;
        tMax = std::max(tMax, s.seconds);
        vMin = std::min(vMin, s.volts);
        vMax = std::max(vMax, s.volts);
    }
    // Rounding outward after half a volt of margin keeps the range above zero for py. Voltages
    // from 22 to 24 give an axis from 21 to 25.
    vMin = std::floor(vMin - 0.5);
    vMax = std::ceil(vMax + 0.5);
    auto px = [&](double t) { return kLeft + t / tMax * plotW; };
    // Pixel rows grow downward, so vMax maps to kTop and vMin to the bottom of the plot.
    auto py = [&](double v) { return kTop + (vMax - v) / (vMax - vMin) * plotH; };

    // Shade the spans in which the charger was on.
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        // A span takes its state from the sample at its start; the left edge is cut to a whole
        // pixel and the right one rounded up, so neighbouring spans leave no gap.
        if (samples[i].chargerOn) {
            canvas.FillRect(static_cast<int>(px(samples[i].seconds)), kTop,
                            static_cast<int>(std::ceil(px(samples[i + 1].seconds))), kTop + plotH,
                            kChargerShade);
        }
    }

    // Grid and labels: one line per volt (or per 2 V when the range is wide), five time steps.
    double vStep = (vMax - vMin) > 12 ? 2.0 : (vMax - vMin) > 6 ? 1.0 : 0.5;
    // An axis from 21 to 25 spans 4 V and so steps by 0.5, giving nine lines. The small tolerance
    // keeps the last line when the additions round slightly high.
    for (double v = vMin; v <= vMax + 1e-9; v += vStep) {
        double y = py(v);
        canvas.Line(kLeft, y, kLeft + plotW, y, kGrid, 1.0);
        std::string label = Format(v, 1);
        canvas.Text(kLeft - 8 - Canvas::TextWidth(label), static_cast<int>(y) - 3, label, kText);
    }
    const double tStep = NiceStep(tMax / 6);
    for (double t = 0; t <= tMax + 1e-9; t += tStep) {
        double x = px(t);
        canvas.Line(x, kTop, x, kTop + plotH, kGrid, 1.0);
        std::string label = Format(t, tStep < 1 ? 1 : 0, " s");
        canvas.Text(static_cast<int>(x) - Canvas::TextWidth(label) / 2, kTop + plotH + 8, label, kText);
    }
    canvas.Line(kLeft, kTop, kLeft, kTop + plotH, kAxis, 1.5);
    canvas.Line(kLeft, kTop + plotH, kLeft + plotW, kTop + plotH, kAxis, 1.5);

    canvas.Line(kLeft, py(ceilingVolts), kLeft + plotW, py(ceilingVolts), kCeiling, 1.5, true);
    canvas.Text(kLeft + plotW - 70, static_cast<int>(py(ceilingVolts)) - 12,
                "ceiling " + Format(ceilingVolts, 0, " V"), kCeiling);

    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        const VoltageSample &a = samples[i], &b = samples[i + 1];
        // A segment with a non-finite end is left out, which leaves a gap in the line.
        if (std::isfinite(a.volts) && std::isfinite(b.volts))
            canvas.Line(px(a.seconds), py(a.volts), px(b.seconds), py(b.volts), kLine, 2.2);
    }

    canvas.Text(kLeft, 12, "Battery voltage (V) over time", kText, 2);
    canvas.FillRect(kLeft + plotW - 150, 14, kLeft + plotW - 138, 24, kChargerShade);
    canvas.Text(kLeft + plotW - 132, 15, "charger on", kText);
    return canvas.Take();
}

}  // namespace host
