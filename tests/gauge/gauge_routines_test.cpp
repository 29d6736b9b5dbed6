// The seven gauge routines of every header hand the charger's root element
// and their further arguments to the tree routine of the same number, and
// give back its result.
#include "module_fixture.h"

#include <gtest/gtest.h>

namespace {

using gauge_test::ModuleTest;

TEST_F(ModuleTest, GaugeRoutinesPassTheChargerRootToTheTreeRoutines) {
    Start();
    const void* chargerRoot = host::PanelHost::Root(panel.Gauge("charger"));
    ASSERT_NE(chargerRoot, nullptr);
    const uint64_t first = 0x0000'7FFE'1234'5670;  // not the root: it must be replaced
    const uint64_t b = 0xFFFF'0000'AAAA'5555, c = 0x8000'0000'0000'0001, d = 42;
    for (const char* gauge : {"charger", "meter", "digital meter"}) {
        for (int n = 1; n <= 7; ++n) {
            SCOPED_TRACE(testing::Message() << gauge << " routine " << n);
            const uint64_t result = 0xC0DE'0000'0000'0000u + static_cast<uint64_t>(n) * 0x1'0000'0001u;
            panel.SetTreeRoutineResult(n, result);
            panel.log().Clear();
            // Routine 2 has one 64-bit argument, routine 5 one int32 (a negative one here).
            uint64_t arg = n == 2 ? 0x1122'3344'5566'7788u : n == 5 ? static_cast<uint64_t>(-7) : first;
            EXPECT_EQ(panel.CallGaugeRoutine(panel.Gauge(gauge), n, arg, b, c, d), result);

            auto calls = panel.log().Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, static_cast<host::PanelOp>(static_cast<int>(host::PanelOp::TreeRoutine1) + n - 1));
            EXPECT_EQ(calls[0].address, chargerRoot);
            std::array<uint64_t, 3> expected = {b, c, d};
            if (n == 2) expected = {0x1122'3344'5566'7788u, 0, 0};
            if (n == 5) expected = {static_cast<uint64_t>(-7), 0, 0};
            EXPECT_EQ(calls[0].args, expected);
        }
    }
}

}  // namespace
