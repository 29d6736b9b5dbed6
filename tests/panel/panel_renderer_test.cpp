// The picture of the real module's gauges: each gauge where the layout puts
// it, written as PNG at the picture's size, the needle turned by the voltage,
// the read-out's text lit, an image set's picture picked by its value, and a
// missing bitmap reported as an error. Needle angles come from the
// module's scale table, and from a table of the test's own that sweeps the
// other way round.
#include "panel_renderer.h"

#include "bitmap_resource.h"
#include "panel_layout.h"

#include "module_path.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

namespace L = host::layout;

class PanelRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(panel.Load(test_support::ModuleBesideThisProgram(), &error)) << error;
    }
    host::PanelPicture Render(double volts) {
        battery.SetVoltage(volts);
        std::vector<host::GaugeUpdate> updates;
        for (const std::string& name : panel.GaugeNames()) updates.push_back(panel.UpdateGauge(name));
        std::string error;
        auto pic = host::RenderPanel(panel, updates, &error);
        EXPECT_TRUE(pic) << error;
        return pic ? *pic : host::PanelPicture{};
    }
    const host::GaugePlacement* Placement(const host::PanelPicture& pic, const std::string& name) {
        for (const auto& p : pic.placements)
            if (p.name == name) return &p;
        return nullptr;
    }

    host::Battery battery{12.0};
    host::PanelHost panel{battery};
};

TEST_F(PanelRendererTest, WritesThePanelAndTurnsTheNeedle) {
    // The module's callbacks need no start-up to be drawn: its connection
    // attempt is kept out of this test.
    host::PanelPicture up = Render(15.0), low = Render(5.0);
    ASSERT_EQ(up.placements.size(), 3u);
    const host::GaugePlacement* meter = Placement(up, "meter");
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->scale, 1);
    EXPECT_EQ(meter->width, 302);
    EXPECT_EQ(Placement(up, "charger")->scale, 4);

    // The layout: 20-pixel margins, the 302-pixel dial on the left and 30
    // pixels to the right column, where the two 50 x 25 gauges drawn 4 times
    // over are spread so that the last one's label (6 + 14 pixels below it)
    // ends at the bottom margin. The dial and its label set the height.
    EXPECT_EQ(up.image.width, 20 + 302 + 30 + 200 + 20);
    EXPECT_EQ(up.image.height, 20 + 302 + 6 + 14 + 20);
    struct Place {
        const char* name;
        int x, y;
    } places[] = {{"meter", 20, 20}, {"charger", 352, 20}, {"digital meter", 352, 362 - 20 - 14 - 6 - 100}};
    for (const Place& p : places) {
        const host::GaugePlacement* g = Placement(up, p.name);
        ASSERT_NE(g, nullptr) << p.name;
        EXPECT_EQ(g->x, p.x) << p.name;
        EXPECT_EQ(g->y, p.y) << p.name;
    }

    // 15 V points straight up: 90 pixels above the pivot lies on the needle
    // (white) at 15 V and on the face at 5 V.
    host::Rgb onNeedle = up.image.At(meter->x + 151, meter->y + 151 - 90);
    host::Rgb onFace = low.image.At(meter->x + 151, meter->y + 151 - 90);
    EXPECT_GT(onNeedle.r + onNeedle.g + onNeedle.b, 600) << "needle pixel not white";
    EXPECT_FALSE(onNeedle == onFace);

    // The read-out draws its text's lit segments in the element's colour
    // (red): "15.00V" lights the two segments of a 1 more than "5.00V".
    auto litPixels = [&](const host::PanelPicture& pic) {
        const host::GaugePlacement* d = Placement(pic, "digital meter");
        int lit = 0;
        if (!d) return -1;  // the placement test above has already failed
        for (int y = 0; y < d->height * d->scale; ++y)
            for (int x = 0; x < d->width * d->scale; ++x)
                if (pic.image.At(d->x + x, d->y + y) == host::Rgb{255, 0, 0}) ++lit;
        return lit;
    };
    const int litLow = litPixels(low);
    EXPECT_GT(litLow, 0);
    EXPECT_GT(litPixels(up), litLow);

    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    char narrow[MAX_PATH] = {};
    ::WideCharToMultiByte(CP_ACP, 0, dir, -1, narrow, MAX_PATH, nullptr, nullptr);
    std::string path = std::string(narrow) + "panel_renderer_test.png";
    std::string error;
    ASSERT_TRUE(host::WritePng(up.image, path, &error)) << error;
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, up.image.width);
    EXPECT_EQ(h, up.image.height);
    std::size_t at = 3 * static_cast<std::size_t>((meter->y + 61) * w + meter->x + 151);
    EXPECT_EQ(pixels[at], onNeedle.r);
    EXPECT_EQ(pixels[at + 1], onNeedle.g);
    stbi_image_free(pixels);
    std::remove(path.c_str());
}

TEST_F(PanelRendererTest, NeedleAngleFollowsTheScaleTable) {
    const void* needle = host::PanelHost::Children(host::PanelHost::Children(host::PanelHost::Root(panel.Gauge("meter")))[0])[0];
    auto deg = [&](double v) { return *host::NeedleAngle(needle, v) * 180.0 / 3.14159265358979323846; };
    auto pointDeg = [](double px, double py) { return std::atan2(py - 151, px - 151) * 180.0 / 3.14159265358979323846; };
    const double zero = pointDeg(18, 226);
    EXPECT_NEAR(deg(0.0), zero, 1e-9);
    EXPECT_NEAR(deg(-2.0), zero, 1e-9);                                   // held at the lowest point
    EXPECT_NEAR(deg(std::numeric_limits<double>::quiet_NaN()), zero, 1e-9);
    EXPECT_NEAR(deg(15.0), pointDeg(150, 1) + 360.0, 1e-9);               // one sweep, past the jump of atan2
    EXPECT_NEAR(deg(40.0), pointDeg(282, 226) + 360.0, 1e-9);
    EXPECT_NEAR(deg(7.5), (pointDeg(2, 124) + 360.0 + pointDeg(52, 34) + 360.0) / 2, 1e-9);
    EXPECT_GT(deg(30.0) - deg(0.0), 230.0);
    EXPECT_LT(deg(30.0) - deg(0.0), 250.0);
}

// A needle of the host's own whose scale runs the other way round, across
// the negative x axis: from just above it (-174.3 degrees) to just below it
// (+174.3 degrees, unwrapped to -185.7), so halfway points straight left.
TEST(NeedleAngle, FollowsAScaleThatCrossesTheJumpOfAtan2TheOtherWay) {
    unsigned char points[2 * L::kScalePointSize] = {};
    const int32_t pointY[2] = {99, 101};
    for (std::size_t i = 0; i < 2; ++i) {
        L::WriteAt<int32_t>(points + i * L::kScalePointSize, L::kScalePointX, 90);
        L::WriteAt<int32_t>(points + i * L::kScalePointSize, L::kScalePointY, pointY[i]);
        L::WriteAt<double>(points + i * L::kScalePointSize, L::kScalePointValue, 10.0 * static_cast<double>(i));
    }
    unsigned char needle[L::kNeedleSize] = {};
    L::WriteAt<int32_t>(needle, L::kElementX, 100);
    L::WriteAt<int32_t>(needle, L::kElementY, 100);
    L::WriteAt<const void*>(needle, L::kNeedleScale, points);
    L::WriteAt<int32_t>(needle, L::kNeedleScaleCount, 2);

    auto deg = [&](double v) { return *host::NeedleAngle(needle, v) * 180.0 / 3.14159265358979323846; };
    const double first = std::atan2(-1.0, -10.0) * 180.0 / 3.14159265358979323846;
    EXPECT_NEAR(deg(0.0), first, 1e-9);
    EXPECT_NEAR(deg(5.0), -180.0, 1e-9);
    EXPECT_NEAR(deg(10.0), -360.0 - first, 1e-9);
}

TEST_F(PanelRendererTest, ImageSetShowsThePictureItsValueSelects) {
    // A gauge of the host's own: the module's plate, and over it the two
    // charger pictures (512, 513) as an image set whose value picks one.
    unsigned char plate[L::kStaticImageSize] = {};
    L::WriteAt<int32_t>(plate, L::kElementResourceId, 256);
    unsigned char images[L::kImageSetSize] = {};
    L::WriteAt<int32_t>(images, L::kElementKind, L::kImageSet);
    L::WriteAt<int32_t>(images, L::kElementResourceId, 512);
    L::WriteAt<int32_t>(images, L::kImageSetCount, 2);
    std::string error;
    auto off = host::LoadBitmapResource(panel.Module(), 512, &error);
    auto on = host::LoadBitmapResource(panel.Module(), 513, &error);
    ASSERT_TRUE(off && on) << error;

    struct Case {
        double value;
        bool called;
        const host::Bitmap* shown;
    } cases[] = {
        {0.0, true, &*off},   {1.0, true, &*on},    {0.6, true, &*on},  {0.4, true, &*off},
        {7.0, true, &*on},    {-3.0, true, &*off},  {std::numeric_limits<double>::quiet_NaN(), true, &*off},
        {1.0, false, &*off},  // no callback ran: the first picture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << (c.called ? "" : ", not called"));
        host::GaugeUpdate g;
        g.name = "switch";
        host::ElementUpdate root, set;
        root.element = plate;
        root.kind = L::kStaticImage;
        set.element = images;
        set.kind = L::kImageSet;
        set.called = c.called;
        set.value = c.value;
        g.elements = {root, set};
        auto pic = host::RenderPanel(panel, {g}, &error);
        ASSERT_TRUE(pic) << error;
        const host::GaugePlacement& p = pic->placements.at(0);
        // Canvas pixel 4x + 2 samples gauge pixel x.
        int wrong = 0;
        for (int y = 0; y < c.shown->height; ++y)
            for (int x = 0; x < c.shown->width; ++x)
                if (!(pic->image.At(p.x + p.scale * x + 2, p.y + p.scale * y + 2) == c.shown->At(x, y))) ++wrong;
        EXPECT_EQ(wrong, 0) << "pixels not from the selected picture";
    }
}

TEST_F(PanelRendererTest, MissingBitmapIsAnError) {
    // A gauge of the host's own whose plate names a bitmap the module lacks.
    unsigned char plate[L::kStaticImageSize] = {};
    L::WriteAt<int32_t>(plate, L::kElementResourceId, 999);
    host::GaugeUpdate g;
    g.name = "made up";
    host::ElementUpdate root;
    root.element = plate;
    root.kind = L::kStaticImage;
    g.elements.push_back(root);
    std::string error;
    EXPECT_FALSE(host::RenderPanel(panel, {g}, &error));
    EXPECT_NE(error.find("999"), std::string::npos) << error;
    EXPECT_NE(error.find("made up"), std::string::npos) << error;
}

}  // namespace
