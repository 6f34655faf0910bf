// The vector target chooser: the names KORVEL_SIMD takes, what it refuses and why, and that a
// program with a bad value stops at once with the message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/base/simd.hpp"

namespace korvel {
namespace core_simd_test {
namespace {

using ::testing::HasSubstr;

// A linear search of the supported list, which decides whether each name should parse or be
// refused.
bool supported(SimdTarget target) {
    const std::vector<SimdTarget>& all = simd_targets_supported();
    return std::find(all.begin(), all.end(), target) != all.end();
}

// scalar comes last in the list, after any vector targets the processor has.
TEST(SimdTarget, SupportedListEndsWithThePlainCode) {
    const std::vector<SimdTarget>& all = simd_targets_supported();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), SimdTarget::scalar);
#if defined(__x86_64__)
    // neon and sve are ARM vector units, so an x86-64 build never lists them.
    EXPECT_FALSE(supported(SimdTarget::neon));
    EXPECT_FALSE(supported(SimdTarget::sve));
#endif
}

TEST(SimdTarget, EveryNameRoundTripsOrIsRefusedForThisProcessor) {
    for (SimdTarget target :
         {SimdTarget::scalar, SimdTarget::avx2, SimdTarget::avx512, SimdTarget::neon, SimdTarget::sve}) {
        const std::string name(simd_target_name(target));
        SCOPED_TRACE(name);
        const Result<SimdTarget> parsed = parse_simd_target(name);
        // A supported name must parse back to the same target; any other is refused with a text
        // that also names scalar.
        if (supported(target)) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().text();
            EXPECT_EQ(*parsed, target);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_THAT(parsed.error().text(), HasSubstr("this processor has no such vector unit"));
            EXPECT_THAT(parsed.error().text(), HasSubstr("scalar"));  // what it has instead
        }
    }
}

TEST(SimdTarget, UnknownNamesAreRefusedWithTheChoices) {
    // Matching is exact: a different case, a leading or trailing space, or a near name are all
    // refused, and the error lists every valid name.
    for (const char* text : {"avx", "AVX2", "sse4", " scalar", "avx512 "}) {
        SCOPED_TRACE(text);
        const Result<SimdTarget> parsed = parse_simd_target(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_THAT(parsed.error().text(), HasSubstr("names no target"));
        EXPECT_THAT(parsed.error().text(), HasSubstr("avx512, avx2, neon, sve or scalar"));
    }
}

TEST(SimdTargetDeathTest, BadEnvironmentValueStopsTheProgram) {
    // The threadsafe style runs the statement in a fresh child process, so setting KORVEL_SIMD
    // there leaves the parent's environment untouched; simd_target must then exit with code 2 and
    // print the message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KORVEL_SIMD", "mmx", 1);
            (void)simd_target();
        },
        ::testing::ExitedWithCode(2), "KORVEL_SIMD=mmx names no target");
}

}  // namespace
}  // namespace core_simd_test
}  // namespace korvel
