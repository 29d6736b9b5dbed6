// The picture of the real module's gauges: written as PNG at the size the
// layout gives, the needle turned by the voltage, and a missing bitmap
// reported as an error. Needle angles come from the module's scale table.
#include "panel_renderer.h"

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

    // 15 V points straight up: 90 pixels above the pivot lies on the needle
    // (white) at 15 V and on the face at 5 V.
    host::Rgb onNeedle = up.image.At(meter->x + 151, meter->y + 151 - 90);
    host::Rgb onFace = low.image.At(meter->x + 151, meter->y + 151 - 90);
    EXPECT_GT(onNeedle.r + onNeedle.g + onNeedle.b, 600) << "needle pixel not white";
    EXPECT_FALSE(onNeedle == onFace);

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
