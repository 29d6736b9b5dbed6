// The gauge module loaded into the stand-in panel host, as the tests of the
// module's records and gauges use it. The module is found beside the test
// program. ModuleStart is left to each test: whether "BatteryCharger" exists
// before it runs is part of what they test.
#pragma once

#include "panel_host.h"
#include "panel_layout.h"

#include "module_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gauge_test {

// Bitwise equality: tells -0.0 from 0.0 and lets a NaN equal a NaN.
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(panel.Load(test_support::ModuleBesideThisProgram(), &error)) << error;
    }
    void TearDown() override {
        if (started) panel.ModuleStop();
        EXPECT_EQ(panel.log().Count(host::PanelOp::Unexpected), 0u) << "an operation the module must not use";
        panel.Unload();
    }
    void Start() {
        panel.ModuleStart();
        started = true;
    }
    const void* Element(const char* gauge, std::size_t child = 0) {
        const void* e = host::PanelHost::Root(panel.Gauge(gauge));
        for (std::size_t i = 0; i < child && e; ++i) {
            auto kids = host::PanelHost::Children(e);
            e = kids.empty() ? nullptr : kids.front();
        }
        return e;
    }

    host::Battery battery{12.0};
    host::PanelHost panel{battery};
    bool started = false;
};

}  // namespace gauge_test
