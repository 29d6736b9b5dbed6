// The charger switch: what its image callback returns and writes for each
// value of "BatteryCharger", what a click writes after it, and two clicks
// with no image update between them.
#include "module_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using gauge_test::ModuleTest;
using gauge_test::SameBits;
using host::PanelOp;

class ChargerGaugeTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        if (HasFatalFailure()) return;
        id = panel.CreateNamedVariable("BatteryCharger", 0.0);
        Start();
        switchImage = Element("charger", 1);
        ASSERT_NE(switchImage, nullptr);
        panel.log().Clear();
    }
    std::vector<double> Writes() {
        std::vector<double> out;
        for (const auto& c : panel.log().Calls(PanelOp::WriteNamedVariable)) {
            EXPECT_EQ(c.id, id);
            out.push_back(c.value);
        }
        return out;
    }

    int32_t id = 0;
    const void* switchImage = nullptr;
};

TEST_F(ChargerGaugeTest, ImageCallbackAndClickByStoredValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double stored;
        double shown;                  // the image callback's result
        std::optional<double> written; // by the image callback
        double clickWrites;            // by a click right after
    } cases[] = {
        {0.0, 0.0, std::nullopt, 1.0},
        {1.0, 1.0, std::nullopt, 0.0},
        {-0.0, -0.0, std::nullopt, 1.0},
        {0.5, 1.0, 1.0, 1.0},  // 1 - 0.5 is not 0: the click writes 1 again
        {2.0, 1.0, 1.0, 1.0},
        {nan, 1.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored);
        ASSERT_TRUE(panel.SetNamedValue(id, c.stored));
        panel.log().Clear();

        host::ElementUpdate u = panel.CallElement(switchImage);
        ASSERT_TRUE(u.called);
        EXPECT_TRUE(SameBits(u.value, c.shown)) << u.value;
        auto reads = panel.log().Calls(PanelOp::ReadNamedVariable);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].id, id);
        std::vector<double> expected;
        if (c.written) expected.push_back(*c.written);
        EXPECT_EQ(Writes(), expected);

        panel.log().Clear();
        EXPECT_EQ(panel.Click("charger", 49, 24), 0);
        EXPECT_EQ(Writes(), std::vector<double>{c.clickWrites});
        EXPECT_EQ(panel.log().Count(PanelOp::ReadNamedVariable), 0u) << "a click reads nothing";
    }
}

TEST_F(ChargerGaugeTest, SecondClickWithoutImageUpdateWritesTheSameState) {
    ASSERT_TRUE(panel.SetNamedValue(id, 1.0));
    ASSERT_TRUE(panel.CallElement(switchImage).called);
    panel.log().Clear();
    EXPECT_EQ(panel.Click("charger", 0, 0), 0);
    EXPECT_EQ(panel.Click("charger", 10, 10), 0);
    EXPECT_EQ(Writes(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(panel.NamedValue(id), 0.0);

    // The next image update reads the new state back and shows it.
    host::ElementUpdate u = panel.CallElement(switchImage);
    EXPECT_TRUE(SameBits(u.value, 0.0));
    EXPECT_EQ(panel.Click("charger", 10, 10), 0);
    EXPECT_EQ(panel.NamedValue(id), 1.0);
    // Outside the active area nothing is called.
    EXPECT_FALSE(panel.Click("charger", 50, 12).has_value());
    EXPECT_FALSE(panel.Click("charger", 12, 25).has_value());
}

}  // namespace
