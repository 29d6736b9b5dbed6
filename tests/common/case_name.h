// The name of a table-driven case, for INSTANTIATE_TEST_SUITE_P: the row's
// own `name`, so that a failure names the condition and not an index.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace test_support
