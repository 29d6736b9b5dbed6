// The two voltmeters fed through panel variable 752: the needle's value and
// the digital read-out's text, which must never reach past the host's 7-byte
// buffer (guard bytes follow it).
#include "module_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using gauge_test::ModuleTest;
using gauge_test::SameBits;

TEST_F(ModuleTest, NeedleAndReadOutFollowTheBatteryVoltage) {
    Start();
    const void* needle = Element("meter", 2);
    const void* text = Element("digital meter", 1);
    ASSERT_TRUE(needle && text);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double volts;
        double needle;
        const char* text;  // null: any text that fits
    } cases[] = {
        {31.7, 30.0, "31.70V"},   {-2.0, -2.0, "-2.00V"}, {0.004, 0.004, "0.00V"},
        {99.99, 30.0, "99.99V"},  {24.0, 24.0, "24.00V"}, {5.0, 5.0, "5.00V"},
        {30.0, 30.0, "30.00V"},   {-9.99, -9.99, "-9.99V"},
        // Texts that need more than 6 characters once rounded.
        {100.0, 30.0, "--.--V"},  {99.996, 30.0, "--.--V"}, {-10.0, -10.0, "--.--V"},
        {-9.996, -9.996, "--.--V"}, {1e300, 30.0, "--.--V"}, {-1e300, -1e300, "--.--V"},
        {nan, nan, nullptr},      {inf, 30.0, nullptr},     {-inf, -inf, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V");
        battery.SetVoltage(c.volts);

        host::ElementUpdate n = panel.CallElement(needle);
        ASSERT_TRUE(n.called);
        EXPECT_TRUE(SameBits(n.value, c.needle)) << n.value;

        host::ElementUpdate t = panel.CallElement(text);
        ASSERT_TRUE(t.called);
        EXPECT_TRUE(SameBits(t.value, 0.0));
        EXPECT_TRUE(t.textTerminated) << "no NUL within 7 bytes";
        EXPECT_TRUE(t.guardIntact) << "written past the 7-byte buffer";
        if (c.text) {
            EXPECT_EQ(t.text, c.text);
        }
    }
    EXPECT_EQ(panel.log().Calls().size(), 3u) << "the callbacks call no panel operation";
}

}  // namespace
