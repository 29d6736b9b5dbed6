// Drawing gauges into a picture. Each gauge is drawn on its own canvas in
// gauge coordinates (pixel i covers [i, i+1)); a canvas pixel asks every
// layer, bottom first, for its colour at the canvas pixel's place in the gauge.
// Layers read the module's records only through the host's layout offsets.
#include "panel_renderer.h"

#include "bitmap_resource.h"
#include "image_text.h"
#include "panel_layout.h"

#include <algorithm>
#include <cmath>
#include <map>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace host {

namespace L = layout;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr Rgb kPanelColour{38, 41, 46};
constexpr Rgb kLabelColour{176, 182, 190};
constexpr int kMargin = 20;
constexpr int kColumnGap = 30;
constexpr int kSmallScale = 4;
constexpr int kLabelGap = 6;
constexpr int kLabelScale = 2;
// With the label gap this makes 20 picture pixels that the layout reserves beneath each gauge,
// whatever the gauge's own scale.
constexpr int kLabelHeight = 7 * kLabelScale;

// Pure black marks a see-through pixel in a bitmap. A colour one step away from black, such as (1,
// 0, 0), is drawn as it is.
bool IsKey(Rgb c) noexcept { return c.r == 0 && c.g == 0 && c.b == 0; }

// Rounds to the nearest step instead of cutting off: 38 under 255 at alpha 0.5 gives 146.5 and so
// 147. The clamp keeps the result between the two inputs, so it fits a byte.
Rgb Mix(Rgb under, Rgb over, double alpha) noexcept {
    alpha = std::clamp(alpha, 0.0, 1.0);
    auto m = [alpha](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(std::lround(a + (b - a) * alpha));
    };
    return Rgb{m(under.r, over.r), m(under.g, over.g), m(under.b, over.b)};
}

// ---- seven-segment text ---------------------------------------------------

struct Point {
    double x, y;
};
using Polygon = std::vector<Point>;

// The cross product tells on which side of each edge q lies. A point with edges on both sides of
// it is outside, so either winding order works. A zero counts for neither side, which makes points
// on the border inside. The polygon has to be convex for this to hold.
bool InsideConvex(const Polygon& p, Point q) noexcept {
    bool positive = false, negative = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        Point a = p[i], b = p[(i + 1) % p.size()];
        double cross = (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
        positive |= cross > 0;
        negative |= cross < 0;
        if (positive && negative) return false;
    }
    return true;
}

// The face, in gauge pixels: a digit cell is kDigitWidth x kDigitHeight,
// segments kStroke thick, the whole leaning right by kSlant per pixel of height.
constexpr double kDigitWidth = 7.0;
constexpr double kDigitHeight = 14.0;
constexpr double kStroke = 1.7;
constexpr double kSegmentGap = 0.35;
constexpr double kCharGap = 1.3;
constexpr double kDotWidth = 2.6;
constexpr double kSlant = 0.08;

// A six-cornered bar that comes to a point at both ends, yc being its centre line. Each tip is
// pulled in by kSegmentGap so that neighbouring segments do not touch. The bar for segment a runs
// from 0.85 to 6.15 and so has its tips at 1.2 and 5.8.
Polygon Horizontal(double x0, double x1, double yc) {
    double h = kStroke / 2;
    x0 += kSegmentGap;
    x1 -= kSegmentGap;
    return {{x0, yc}, {x0 + h, yc - h}, {x1 - h, yc - h}, {x1, yc}, {x1 - h, yc + h}, {x0 + h, yc + h}};
}

// The same bar upright: xc is the centre line and the tips are at the top and bottom.
Polygon Vertical(double xc, double y0, double y1) {
    double h = kStroke / 2;
    y0 += kSegmentGap;
    y1 -= kSegmentGap;
    return {{xc, y0}, {xc + h, y0 + h}, {xc + h, y1 - h}, {xc, y1}, {xc - h, y1 - h}, {xc - h, y0 + h}};
}

// Segments a to g of a digit cell with its top left at the origin.
std::vector<Polygon> DigitSegments() {
    // Centre lines lie half a stroke inside the cell, so the outer edges of the bars fall on its
    // border: segment a covers y from 0 to 1.7. The order of the list must match the bits in
    // SegmentMask.
    double w = kDigitWidth, hh = kDigitHeight, s = kStroke / 2;
    return {
        Horizontal(s, w - s, s),            // a
        Vertical(w - s, s, hh / 2),         // b
        Vertical(w - s, hh / 2, hh - s),    // c
        Horizontal(s, w - s, hh - s),       // d
        Vertical(s, hh / 2, hh - s),        // e
        Vertical(s, s, hh / 2),             // f
        Horizontal(s, w - s, hh / 2),       // g
    };
}

// Bit i set: segment i (a = 0) lit.
unsigned SegmentMask(char c) noexcept {
    // For example '2' is 0x5B, bits 0, 1, 3, 4 and 6: segments a, b, d, e and g. A character that
    // is not listed lights nothing, but LayOutText still gives it a cell of unlit segments.
    switch (c) {
    case '0': return 0x3F;
    case '1': return 0x06;
    case '2': return 0x5B;
    case '3': return 0x4F;
    case '4': return 0x66;
    case '5': return 0x6D;
    case '6': return 0x7D;
    case '7': return 0x07;
    case '8': return 0x7F;
    case '9': return 0x6F;
    case '-': return 0x40;
    default: return 0;
    }
}

// The text laid out as lit and unlit polygons in gauge coordinates.
struct TextShapes {
    std::vector<Polygon> lit;
    std::vector<Polygon> unlit;
};

// Centres the text in the box both ways. "12.4" is three digits, a dot and three gaps: 21 + 2.6 +
// 3.9 = 27.5 wide, so in a box 40 wide it starts 6.25 from the left. Text wider than the box
// sticks out equally on both sides.
TextShapes LayOutText(const std::string& text, double boxX, double boxY, double boxW, double boxH) {
    auto advance = [](char c) { return c == '.' ? kDotWidth : kDigitWidth; };
    double total = 0;
    for (char c : text) total += advance(c) + kCharGap;
    // The loop added a gap after the last character too; without taking it off, the text would sit
    // left of the centre.
    if (!text.empty()) total -= kCharGap;
    double x = boxX + (boxW - total) / 2;
    double top = boxY + (boxH - kDigitHeight) / 2;
    TextShapes out;
    auto place = [&](Polygon p, double originX, bool lit) {
        // Works on a copy, so the shared segment list stays at the origin. The slant needs the
        // height within the cell, so x must be moved before y is: a point at the top shifts right
        // by 14 * 0.08 = 1.12, one at the foot not at all.
        for (Point& q : p) {
            q.x += originX + (kDigitHeight - q.y) * kSlant;
            q.y += top;
        }
        (lit ? out.lit : out.unlit).push_back(std::move(p));
    };
    static const std::vector<Polygon> segments = DigitSegments();
    for (char c : text) {
        if (c == '.') {
            // Half the side of a square dot standing on the foot of the digits: 1.02, so the dot
            // is 2.04 wide and fits the 2.6 that advance allows it.
            double s = kStroke * 0.6;
            place(Polygon{{kDotWidth / 2 - s, kDigitHeight - 2 * s}, {kDotWidth / 2 + s, kDigitHeight - 2 * s},
                          {kDotWidth / 2 + s, kDigitHeight}, {kDotWidth / 2 - s, kDigitHeight}},
                  x, true);
        } else if (c == 'V' || c == 'v') {
            // Two strokes meeting at the foot: a seven-segment face has no V.
            double w = kDigitWidth, hh = kDigitHeight, sw = kStroke * 1.15;
            place(Polygon{{0.3, 0}, {0.3 + sw, 0}, {w / 2 + sw / 2, hh}, {w / 2 - sw / 2, hh}}, x, true);
            place(Polygon{{w - 0.3 - sw, 0}, {w - 0.3, 0}, {w / 2 + sw / 2, hh}, {w / 2 - sw / 2, hh}}, x, true);
        } else {
            unsigned mask = SegmentMask(c);
            // All seven segments are placed, lit or not, because the unlit ones are drawn faintly
            // as well.
            for (unsigned i = 0; i < 7; ++i) place(segments[i], x, (mask >> i) & 1u);
        }
        x += advance(c) + kCharGap;
    }
    return out;
}

// ---- gauge canvas ---------------------------------------------------------

class BitmapCache {
public:
    // Bitmaps are loaded on first use, so the module must stay loaded for as long as Get may be
    // called.
    explicit BitmapCache(HMODULE module) : module_(module) {}
    // The pointer stays good for the life of the cache, since a std::map does not move its entries
    // when others are added. A failed load is not remembered: null is returned and the next
    // request for that id tries again.
    const Bitmap* Get(int id, std::string* error) {
        auto it = cache_.find(id);
        if (it != cache_.end()) return &it->second;
        auto bmp = LoadBitmapResource(module_, id, error);
        if (!bmp) return nullptr;
        return &cache_.emplace(id, std::move(*bmp)).first->second;
    }

private:
    HMODULE module_;
    std::map<int, Bitmap> cache_;
};

struct Canvas {
    int scale = 1;
    int width = 0;  // in gauge pixels
    int height = 0;
    Image image;    // (width * scale) x (height * scale)

    // Rows are stored one after another from the top. There is no range check, so callers keep x
    // and y within the image's size.
    Rgb& Pixel(int x, int y) { return image.pixels[static_cast<std::size_t>(y * image.width + x)]; }
    // The place in the gauge (index space: pixel i's centre is at i) of a canvas pixel's centre.
    double GaugeX(int x) const { return (x + 0.5) / scale - 0.5; }
    // At scale 4 the canvas rows 0 to 3 give -0.375, -0.125, 0.125 and 0.375, which all round to
    // gauge row 0. At scale 1 the result is y itself.
    double GaugeY(int y) const { return (y + 0.5) / scale - 0.5; }
};

// A bitmap placed with its (ax, ay) at (ex, ey), sampled at the nearest pixel.
void DrawBitmap(Canvas& c, const Bitmap& bmp, int ex, int ey, int ax, int ay, bool opaque) {
    // Goes through the canvas and looks up the bitmap, not the other way round, so an enlarged
    // canvas gets no holes. With ey 30 and ay 5, gauge row 30 shows bitmap row 5, row 25 shows row
    // 0, and row 24 falls outside and is left alone. With opaque set, black pixels are drawn as
    // black.
    for (int y = 0; y < c.image.height; ++y) {
        long by = std::lround(c.GaugeY(y)) - ey + ay;
        if (by < 0 || by >= bmp.height) continue;
        for (int x = 0; x < c.image.width; ++x) {
            long bx = std::lround(c.GaugeX(x)) - ex + ax;
            if (bx < 0 || bx >= bmp.width) continue;
            Rgb px = bmp.At(static_cast<int>(bx), static_cast<int>(by));
            if (opaque || !IsKey(px)) c.Pixel(x, y) = px;
        }
    }
}

// The needle turned by `angle` about (ex, ey), its (ax, ay) there. Bilinear:
// the four neighbours are weighed, the black ones counting as empty, so the
// needle's edges blend into what lies beneath.
void DrawNeedle(Canvas& c, const Bitmap& bmp, int ex, int ey, int ax, int ay, double angle) {
    // Each canvas pixel is turned back into the bitmap by the inverse rotation. As y grows
    // downwards, a positive angle turns clockwise on the picture: at a quarter turn, a point 10
    // below the pivot reads the bitmap 10 to the right of the anchor. NeedleAngle measures its
    // angles the same way.
    double cs = std::cos(angle), sn = std::sin(angle);
    for (int y = 0; y < c.image.height; ++y) {
        for (int x = 0; x < c.image.width; ++x) {
            double dx = c.GaugeX(x) - ex, dy = c.GaugeY(y) - ey;
            double sx = ax + dx * cs + dy * sn;
            double sy = ay - dx * sn + dy * cs;
            // The border of one pixel around the bitmap is kept, because a place there can still
            // have a neighbour inside, and that gives the outer edge its soft fade.
            if (sx < -1 || sy < -1 || sx > bmp.width || sy > bmp.height) continue;
            int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            double fx = sx - x0, fy = sy - y0;
            double r = 0, g = 0, b = 0, cover = 0;
            // Bit 0 of k picks the column and bit 1 the row. The four weights add up to 1, so
            // cover is the share of the sample that the needle fills.
            for (int k = 0; k < 4; ++k) {
                int px = x0 + (k & 1), py = y0 + (k >> 1);
                if (px < 0 || py < 0 || px >= bmp.width || py >= bmp.height) continue;
                Rgb s = bmp.At(px, py);
                if (IsKey(s)) continue;
                double w = ((k & 1) ? fx : 1 - fx) * ((k >> 1) ? fy : 1 - fy);
                r += w * s.r;
                g += w * s.g;
                b += w * s.b;
                cover += w;
            }
            if (cover <= 0) continue;
            // Dividing by cover gives the average of the filled neighbours alone; otherwise the
            // empty ones would darken the edge. Two white neighbours of weight 0.25 give plain
            // white with cover 0.5, which is then mixed half and half with what lies beneath. The
            // check above also keeps a zero out of the division.
            Rgb colour{static_cast<uint8_t>(std::lround(r / cover)), static_cast<uint8_t>(std::lround(g / cover)),
                       static_cast<uint8_t>(std::lround(b / cover))};
            c.Pixel(x, y) = Mix(c.Pixel(x, y), colour, cover);
        }
    }
}

// A polygon's bounds, edges included: no point outside them is inside it.
struct Bounds {
    double left, top, right, bottom;
    bool Holds(Point q) const noexcept { return q.x >= left && q.x <= right && q.y >= top && q.y <= bottom; }
};

Bounds BoundsOf(const Polygon& p) noexcept {
    Bounds b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (Point q : p) {
        b.left = std::min(b.left, q.x);
        b.right = std::max(b.right, q.x);
        b.top = std::min(b.top, q.y);
        b.bottom = std::max(b.bottom, q.y);
    }
    return b;
}

// Polygons filled with 4 x 4 samples per canvas pixel. Each polygon's bounds
// are looked at before the polygon: the live panel redraws the text at
// every change, and most samples are far from most segments.
void FillShapes(Canvas& c, const std::vector<Polygon>& shapes, Rgb colour, double strength) {
    if (shapes.empty()) return;
    constexpr int kSamples = 4;
    std::vector<Bounds> bounds;
    for (const Polygon& p : shapes) bounds.push_back(BoundsOf(p));
    Bounds all = bounds.front();
    for (const Bounds& b : bounds)
        all = {std::min(all.left, b.left), std::min(all.top, b.top), std::max(all.right, b.right),
               std::max(all.bottom, b.bottom)};
    for (int y = 0; y < c.image.height; ++y) {
        if ((y + 1.0) / c.scale < all.top || static_cast<double>(y) / c.scale > all.bottom) continue;
        for (int x = 0; x < c.image.width; ++x) {
            if ((x + 1.0) / c.scale < all.left || static_cast<double>(x) / c.scale > all.right) continue;
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    Point q{(x + (sx + 0.5) / kSamples) / c.scale, (y + (sy + 0.5) / kSamples) / c.scale};
                    for (std::size_t i = 0; i < shapes.size(); ++i) {
                        if (bounds[i].Holds(q) && InsideConvex(shapes[i], q)) {
                            ++hits;
                            break;
                        }
                    }
                }
            }
            if (hits) c.Pixel(x, y) = Mix(c.Pixel(x, y), colour, strength * hits / (kSamples * kSamples));
        }
    }
}

// A COLORREF keeps red in its lowest byte, so 0x000000FF is full red. The top byte is ignored.
Rgb FromColorRef(uint32_t c) noexcept {
    return Rgb{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
               static_cast<uint8_t>((c >> 16) & 0xFF)};
}

// Returns false in every case, so a caller can report and leave in one statement. The message is
// dropped when error is null.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// Draws over what earlier elements left on the canvas, so the order of the calls decides what lies
// on top. Positions come from the module's record, while the value and text are those captured in
// the update; no callback runs here.
bool DrawElement(Canvas& c, BitmapCache& bitmaps, const ElementUpdate& u, bool isRoot, std::string* error) {
    const void* e = u.element;
    int32_t resource = L::ReadAt<int32_t>(e, L::kElementResourceId);
    int ex = L::ReadAt<int32_t>(e, L::kElementX), ey = L::ReadAt<int32_t>(e, L::kElementY);
    int ax = L::ReadAt<int32_t>(e, L::kElementAnchorX), ay = L::ReadAt<int32_t>(e, L::kElementAnchorY);
    switch (u.kind) {
    case L::kStaticImage: {
        const Bitmap* bmp = bitmaps.Get(resource, error);
        if (!bmp) return false;
        DrawBitmap(c, *bmp, ex, ey, ax, ay, isRoot);
        return true;
    }
    case L::kImageSet: {
        // At least 1, because std::clamp needs its upper limit not to be below the lower one.
        int32_t count = std::max(1, L::ReadAt<int32_t>(e, L::kImageSetCount));
        // NaN has to be replaced before the conversion to int, which is undefined for it. An
        // element without a callback shows the first image.
        double v = u.called && !std::isnan(u.value) ? u.value : 0.0;
        // The images of a set have consecutive resource ids. With a count of 3, a value of 1.6
        // picks resource + 2, 5 also picks resource + 2, and -1 picks the first.
        int index = static_cast<int>(std::clamp(std::round(v), 0.0, static_cast<double>(count - 1)));
        const Bitmap* bmp = bitmaps.Get(resource + index, error);
        if (!bmp) return false;
        DrawBitmap(c, *bmp, ex, ey, ax, ay, isRoot);
        return true;
    }
    case L::kNeedle: {
        const Bitmap* bmp = bitmaps.Get(resource, error);
        if (!bmp) return false;
        auto angle = NeedleAngle(e, u.called ? u.value : 0.0);
        if (!angle) return Fail(error, "needle element without a usable scale table");
        DrawNeedle(c, *bmp, ex, ey, ax, ay, *angle);
        return true;
    }
    case L::kText: {
        double bw = L::ReadAt<int32_t>(e, L::kTextBoxWidth), bh = L::ReadAt<int32_t>(e, L::kTextBoxHeight);
        // Only the first of the record's three colours is used, for lit and unlit segments alike.
        Rgb colour = FromColorRef(L::ReadAt<uint32_t>(e, L::kTextColours));
        // Unlit segments faintly first, as on a real display.
        TextShapes shapes = LayOutText(u.text, ex, ey, bw, bh);
        FillShapes(c, shapes.unlit, colour, 0.14);
        FillShapes(c, shapes.lit, colour, 1.0);
        return true;
    }
    default:
        return Fail(error, "element of unknown kind " + std::to_string(u.kind));
    }
}

std::optional<Canvas> DrawGauge(BitmapCache& bitmaps, const GaugeUpdate& g, std::string* error) {
    if (g.elements.empty()) {
        Fail(error, "gauge \"" + g.name + "\" has no elements");
        return std::nullopt;
    }
    // Elements come in drawing order, so the first one is the root. Its bitmap sets the size of
    // the canvas, and whatever other elements draw beyond that is cut off.
    const void* root = g.elements.front().element;
    const Bitmap* plate = bitmaps.Get(L::ReadAt<int32_t>(root, L::kElementResourceId), error);
    if (!plate) {
        if (error) *error = "gauge \"" + g.name + "\": " + *error;
        return std::nullopt;
    }
    Canvas c;
    c.width = plate->width;
    c.height = plate->height;
    // Plates less than 100 pixels wide are enlarged: one of 60 x 40 gets a canvas of 240 x 160.
    // RenderPanel also sorts the gauges into its two columns by this scale.
    c.scale = plate->width >= 100 ? 1 : kSmallScale;
    c.image.width = c.width * c.scale;
    c.image.height = c.height * c.scale;
    c.image.pixels.assign(static_cast<std::size_t>(c.image.width) * static_cast<std::size_t>(c.image.height),
                          kPanelColour);
    // Only the root is drawn opaque; in the bitmaps above it, black lets the plate show through.
    for (std::size_t i = 0; i < g.elements.size(); ++i) {
        std::string why;
        if (!DrawElement(c, bitmaps, g.elements[i], i == 0, &why)) {
            Fail(error, "gauge \"" + g.name + "\": " + why);
            return std::nullopt;
        }
    }
    return c;
}

// Cuts off what passes the right or bottom edge only, so x0 and y0 must not be negative.
void Blit(Image& dst, const Image& src, int x0, int y0) {
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            if (x0 + x < dst.width && y0 + y < dst.height)
                dst.pixels[static_cast<std::size_t>((y0 + y) * dst.width + x0 + x)] = src.At(x, y);
}

void DrawLabel(Image& dst, const std::string& text, int centreX, int top) {
    DrawImageText(dst, centreX - TextWidth(text, kLabelScale) / 2, top, text, kLabelColour, kLabelScale);
}

}  // namespace

// Turns each scale point's position around the pivot into an angle in radians and interpolates
// between them by value. Points at 10 with angle 1.0 and at 14 with angle 2.0 give 1.25 for the
// value 11. The result is empty when there is no table or its count is outside 1 to 64; a single
// point gives a fixed angle.
std::optional<double> NeedleAngle(const void* needle, double value) {
    const void* scale = L::PointerAt(needle, L::kNeedleScale);
    int32_t count = L::ReadAt<int32_t>(needle, L::kNeedleScaleCount);
    if (!scale || count < 1 || count > 64) return std::nullopt;
    double cx = L::ReadAt<int32_t>(needle, L::kElementX), cy = L::ReadAt<int32_t>(needle, L::kElementY);
    struct Mark {
        double value, angle;
    };
    std::vector<Mark> marks;
    for (int32_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(scale) + static_cast<std::size_t>(i) * L::kScalePointSize;
        double a = std::atan2(L::ReadAt<int32_t>(p, L::kScalePointY) - cy, L::ReadAt<int32_t>(p, L::kScalePointX) - cx);
        // Unwrapped, each point within half a turn of the one before: the
        // sweep may pass the negative x axis, where atan2 jumps.
        if (!marks.empty()) {
            while (a - marks.back().angle > kPi) a -= 2 * kPi;
            while (a - marks.back().angle <= -kPi) a += 2 * kPi;
        }
        // After a point at 170 degrees, one at -170 is stored as 190, so the needle moves 20
        // degrees between them instead of 340 the other way.
        marks.push_back({L::ReadAt<double>(p, L::kScalePointValue), a});
    }
    // The table may list its values in falling order too. Sorting has to wait until the angles are
    // unwrapped, since that compares neighbours in the table's own order. Equal values keep that
    // order.
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& x, const Mark& y) { return x.value < y.value; });
    // Values beyond either end hold the needle at the end mark, and NaN rests it at the lowest
    // one.
    if (std::isnan(value) || value <= marks.front().value) return marks.front().angle;
    if (value >= marks.back().value) return marks.back().angle;
    for (std::size_t i = 1; i < marks.size(); ++i) {
        if (value <= marks[i].value) {
            const Mark& lo = marks[i - 1];
            const Mark& hi = marks[i];
            double t = hi.value > lo.value ? (value - lo.value) / (hi.value - lo.value) : 0.0;
            return lo.angle + t * (hi.angle - lo.angle);
        }
    }
    return marks.back().angle;
}

// Draws all gauges first and lays them out afterwards, because the picture's size depends on
// theirs. The updates hold pointers into the module's records, so they must come from the module
// that is loaded now. One gauge that fails makes the whole result empty.
std::optional<PanelPicture> RenderPanel(const PanelHost& host, const std::vector<GaugeUpdate>& gauges,
                                        std::string* error) {
    if (!host.Loaded()) {
        Fail(error, "no module is loaded");
        return std::nullopt;
    }
    BitmapCache bitmaps(host.Module());
    // The pointers refer to the caller's vector, which outlives these lists.
    std::vector<std::pair<const GaugeUpdate*, Canvas>> large, small;
    for (const GaugeUpdate& g : gauges) {
        auto canvas = DrawGauge(bitmaps, g, error);
        if (!canvas) return std::nullopt;
        (canvas->scale == 1 ? large : small).emplace_back(&g, std::move(*canvas));
    }

    // Left column: the large gauges side by side; right column: the small ones stacked.
    int leftWidth = 0, leftHeight = 0;
    for (auto& [g, c] : large) {
        // The gap is added from the second gauge on: two canvases 200 wide make 200 + 230 = 430.
        leftWidth += c.image.width + (leftWidth ? kColumnGap : 0);
        leftHeight = std::max(leftHeight, c.image.height + kLabelGap + kLabelHeight);
    }
    int rightWidth = 0, rightHeight = 0;
    for (auto& [g, c] : small) {
        rightWidth = std::max(rightWidth, c.image.width);
        // Two canvases 160 high, each with 20 for its label, make 180 + 210 = 390.
        rightHeight += c.image.height + kLabelGap + kLabelHeight + (rightHeight ? kColumnGap : 0);
    }
    PanelPicture pic;
    // The column gap is needed only when both columns exist. With no gauges at all, the picture is
    // a plain 40 x 40 square of margins.
    pic.image.width = kMargin * 2 + leftWidth + (leftWidth && rightWidth ? kColumnGap : 0) + rightWidth;
    pic.image.height = kMargin * 2 + std::max(leftHeight, rightHeight);
    pic.image.pixels.assign(static_cast<std::size_t>(pic.image.width) * static_cast<std::size_t>(pic.image.height),
                            kPanelColour);

    auto place = [&](const GaugeUpdate* g, const Canvas& c, int x, int y) {
        Blit(pic.image, c.image, x, y);
        DrawLabel(pic.image, g->name, x + c.image.width / 2, y + c.image.height + kLabelGap);
        // The position is in picture pixels but width and height are in gauge pixels, so a gauge
        // point (gx, gy) begins at x + gx * scale, y + gy * scale.
        pic.placements.push_back({g->name, x, y, c.scale, c.width, c.height});
    };
    int x = kMargin;
    for (auto& [g, c] : large) {
        // Centres the row by its tallest member, so all the large gauges share one top edge. With
        // a left height of 320 beside a right height of 390, that edge is at 20 + 35 = 55.
        place(g, c, x, kMargin + (pic.image.height - 2 * kMargin - leftHeight) / 2);
        x += c.image.width + kColumnGap;
    }
    int rightX = leftWidth ? kMargin + leftWidth + kColumnGap : kMargin;
    // Spread the small gauges over the column's height.
    int spare = pic.image.height - 2 * kMargin - rightHeight;
    // Three gauges with 100 to spare get gaps of 30 + 50 = 80. The size check avoids a division by
    // zero for a single gauge, which is centred in the height instead. The spare height is never
    // negative, as the picture is at least as high as this column.
    int gap = small.size() > 1 ? kColumnGap + spare / static_cast<int>(small.size() - 1) : 0;
    int y = kMargin + (small.size() == 1 ? spare / 2 : 0);
    for (auto& [g, c] : small) {
        place(g, c, rightX + (rightWidth - c.image.width) / 2, y);
        y += c.image.height + kLabelGap + kLabelHeight + gap;
    }
    return pic;
}

namespace {

std::vector<unsigned char> RgbBytes(const Image& image) {
    std::vector<unsigned char> bytes;
    bytes.reserve(image.pixels.size() * 3);
    for (const Rgb& p : image.pixels) {
        bytes.push_back(p.r);
        bytes.push_back(p.g);
        bytes.push_back(p.b);
    }
    return bytes;
}

}  // namespace

std::string EncodePng(const Image& image, int compressionLevel) {
    const std::vector<unsigned char> bytes = RgbBytes(image);
    std::string png;
    // stb's level is a setting of the process: set for this call only (the
    // renderer is used from one thread at a time, the host's).
    const int level = stbi_write_png_compression_level;
    stbi_write_png_compression_level = compressionLevel;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        },
        &png, image.width, image.height, 3, bytes.data(), image.width * 3);
    stbi_write_png_compression_level = level;
    return png;
}

bool WritePng(const Image& image, const std::string& path, std::string* error) {
    if (image.width <= 0 || image.height <= 0) return Fail(error, "empty picture");
    const std::vector<unsigned char> bytes = RgbBytes(image);
    if (!stbi_write_png(path.c_str(), image.width, image.height, 3, bytes.data(), image.width * 3))
        return Fail(error, "could not write " + path);
    return true;
}

}  // namespace host
