/*
 * Checks the wording of core errors and a few model helpers. Out-of-range messages write each
 * number positionally with its shortest digits, padding large values with zeros instead of using
 * exponent form, and spell NaN, inf and -0 as shown; refusals pass their text through unchanged.
 * Also pinned are check_range's inclusive bounds, operation names by variant position, and how an
 * Outcome converts between a state and an image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/gateway/gateway.hpp"
#include "core/model/operation.hpp"

namespace korvel {
namespace core_errors_test {
namespace {

TEST(CoreErrorText, OutOfRangeNumbersArePositionalAndShortest) {
    struct Case {
        double value;
        double min;
        double max;
        std::string text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1e-8 comes out as 0.00000001 and 1e21 as a full integer, while -0.0 keeps its sign as -0.
    const Case cases[] = {
        {1.3, -1.2217304763960306, 1.2217304763960306,
         "pretilt = 1.3 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）"},
        {nan, -1.2217304763960306, 1.2217304763960306,
         "pretilt = NaN 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）"},
        {-0.0, 1e-8, 1e-3, "pretilt = -0 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {2.5e-6, 0.0, 100.0, "pretilt = 0.0000025 超出允许范围 [0, 100]（SI 单位）"},
        {inf, -inf, 1e-8, "pretilt = inf 超出允许范围 [-inf, 0.00000001]（SI 单位）"},
        {0.0165, 30000.0, 1e21, "pretilt = 0.0165 超出允许范围 [30000, 1000000000000000000000]（SI 单位）"},
        // Beyond its shortest digits a large value is padded with zeros, not written with the
        // digits of its exact integer value (123456789012345683968, 99999999999999991611392).
        {1.2345678901234568e20, -1e23, 9007199254740993.0,
         "pretilt = 123456789012345680000 超出允许范围 [-100000000000000000000000, 9007199254740992]（SI 单位）"},
        {-1.5e300, 0.0, 1.0, "pretilt = -15" + std::string(299, '0') + " 超出允许范围 [0, 1]（SI 单位）"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoreError::out_of_range("pretilt", c.value, c.min, c.max).text(), c.text);
    }
}

TEST(CoreErrorText, RefusalsCarryTheirMessageUnchanged) {
    EXPECT_EQ(CoreError::refused("自动功能要经过网关运行").text(), "自动功能要经过网关运行");
    EXPECT_EQ(CoreError::refused("块 3 已焊").text(), "块 3 已焊");
}

TEST(CoreErrorText, RangeCheckFailsOnNaNAndOutsideOnly) {
    // A value equal to the bound passes; 0.0551, just beyond it, fails.
    EXPECT_TRUE(check_range("x", 0.055, -0.055, 0.055).ok());
    EXPECT_FALSE(check_range("x", 0.0551, -0.055, 0.055).ok());
    // NaN fails even though it is neither below nor above the range.
    EXPECT_FALSE(check_range("x", std::nan(""), -0.055, 0.055).ok());
}

TEST(Operations, NamesFollowTheVariantOrder) {
    EXPECT_EQ(operation_name(Operation{op::GetState{}}), "get_state");
    EXPECT_EQ(operation_name(Operation{op::GrabImage{}}), "grab_image");
    EXPECT_EQ(operation_name(Operation{op::SetFieldWidth{}}), "set_field_width");
    // Type names are looked up by index: 3 gives LinkZ and 30 gives GrabImage.
    EXPECT_EQ(operation_type_name(3), "LinkZ");
    EXPECT_EQ(operation_type_name(30), "GrabImage");
}

TEST(Outcome, Conversions) {
    StateView view;
    view.moving = true;
    // An outcome built from a state alone has no image to give.
    EXPECT_FALSE(Outcome(view).into_image().has_value());

    GrabbedImage image;
    image.state.moving = true;
    image.pixels = {1, 2, 3};
    image.width = 3;
    image.height = 1;
    // An image outcome still yields its state, and converts back to the image with its pixels
    // intact.
    EXPECT_TRUE(Outcome(image).into_state().moving);
    auto back = Outcome(image).into_image();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pixels.size(), 3u);
}

}  // namespace
}  // namespace core_errors_test
}  // namespace korvel
