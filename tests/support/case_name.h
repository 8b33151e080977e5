// A table row's name as a test name: "frame cut short" reads as
// FrameCutShort in the list of tests and in a --gtest_filter.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string camel_case(std::string_view name) {
    std::string out;
    bool upper = true;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

// For INSTANTIATE_TEST_SUITE_P over rows that have a `name`.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return camel_case(info.param.name);
}

}  // namespace testsupport
