// The battery-voltage definition that the module makes and the tests send,
// as the stand-in server reads it: definition 128, "ELECTRICAL BATTERY
// VOLTAGE" in "Volts", a float64, with no datum id of its own. Only the
// epsilon differs from one sender to another.
#pragma once

#include "wire_server.h"

#include <gtest/gtest.h>

namespace test_support {

inline void ExpectBatteryVoltageDefinition(const host::DefineDatumFields& define, float epsilon) {
    EXPECT_EQ(define.definitionId, 128u);
    EXPECT_EQ(define.datumName, "ELECTRICAL BATTERY VOLTAGE");
    EXPECT_EQ(define.unitName, "Volts");
    EXPECT_EQ(define.dataType, 4u);
    EXPECT_EQ(define.epsilon, epsilon);
    EXPECT_EQ(define.datumId, 0xFFFFFFFFu);
}

}  // namespace test_support
