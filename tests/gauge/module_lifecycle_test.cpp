// ModuleStart's binding of "BatteryCharger" through the panel service: found
// when another gauge made it, created exactly once when it is absent, then
// read with the id obtained; the switch state itself is not written.
#include "module_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using gauge_test::ModuleTest;
using host::PanelOp;

TEST_F(ModuleTest, StartReusesAnExistingBatteryChargerVariable) {
    int32_t id = panel.CreateNamedVariable("BatteryCharger", 1.0);
    Start();

    auto calls = panel.log().Calls();
    ASSERT_EQ(calls.size(), 2u) << "Find, then Read; nothing else";
    EXPECT_EQ(calls[0].op, PanelOp::FindNamedVariable);
    EXPECT_EQ(calls[0].name, "BatteryCharger");
    EXPECT_EQ(calls[1].op, PanelOp::ReadNamedVariable);
    EXPECT_EQ(calls[1].id, id);
    EXPECT_EQ(panel.NamedVariableCount(), 1u);
    EXPECT_EQ(panel.NamedValue(id), 1.0);

    // The 1 read at start-up is what the first click turns over, before any
    // image update.
    panel.log().Clear();
    const std::optional<host::PanelPoint> centre = host::PanelHost::ActiveAreaCentre(panel.Gauge("charger"));
    ASSERT_TRUE(centre);
    ASSERT_EQ(panel.Click("charger", centre->x, centre->y), 0);
    auto writes = panel.log().Calls(PanelOp::WriteNamedVariable);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].id, id);
    EXPECT_TRUE(gauge_test::SameBits(writes[0].value, 0.0));
}

TEST_F(ModuleTest, StartAddsBatteryChargerOnceWhenAbsent) {
    Start();

    auto calls = panel.log().Calls();
    ASSERT_EQ(calls.size(), 3u) << "Find, Add, Read";
    EXPECT_EQ(calls[0].op, PanelOp::FindNamedVariable);
    EXPECT_EQ(calls[0].id, 0);
    EXPECT_EQ(calls[1].op, PanelOp::AddNamedVariable);
    EXPECT_EQ(calls[1].name, "BatteryCharger");
    EXPECT_NE(calls[1].id, 0);
    EXPECT_EQ(calls[2].op, PanelOp::ReadNamedVariable);
    EXPECT_EQ(calls[2].id, calls[1].id);
    EXPECT_EQ(panel.FindNamedVariable("BatteryCharger"), calls[1].id);
    EXPECT_EQ(panel.NamedVariableCount(), 1u);
}

}  // namespace
