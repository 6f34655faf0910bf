// The one result type and its propagation macros, and the digit split under every number text.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/shortest.hpp"

namespace korvel {
namespace core_result_test {
namespace {

// A default Result<void> holds no error and tests true; one built from CoreError::refused tests
// false and keeps the error's text.
TEST(Result, EveryResultTestsTrueExactlyWhenItHoldsNoError) {
    const Result<void> done;
    const Result<void> refused = CoreError::refused("nein");
    EXPECT_TRUE(done);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "nein");

    // A value that is itself false still tests true: the test is about the error, not the value.
    const Result<bool> no = false;
    const Result<int> zero = 0;
    const Result<int> failed = CoreError::out_of_range("x", 2.0, 0.0, 1.0);
    EXPECT_TRUE(no);
    // Dereferencing gives the held value, which here is false even though the result tests true.
    EXPECT_FALSE(*no);
    EXPECT_TRUE(zero);
    EXPECT_FALSE(failed);
}

// Steps that record that they ran, so a test sees where propagation stopped.
struct Steps {
    // Step names in call order; a test compares this list with the steps it expects to have run.
    std::vector<std::string> ran;

    // The name is recorded before the pass flag is checked, so a failing check still appears in
    // ran; its error text is the name plus " failed", e.g. "second failed".
    Result<void> check(std::string name, bool pass) {
        ran.push_back(name);
        if (!pass) return CoreError::refused(name + " failed");
        return {};
    }
    // A unique_ptr cannot be copied, so the assign macro in run must move the value out of this
    // result.
    Result<std::unique_ptr<int>> make(int value, bool pass) {
        ran.push_back("make");
        if (!pass) return CoreError::refused("make failed");
        return std::make_unique<int>(value);
    }
    // add never fails, so "add" is missing from ran only when an earlier step stopped run.
    Result<int> add(int a, int b) {
        ran.push_back("add");
        return a + b;
    }

    // Two checks, a move-only value declared from its result, then one assigned to a variable.
    Result<int> run(bool first, bool second, bool third) {
        // On an error KORVEL_TRY returns it from run at once, so no later step records itself.
        KORVEL_TRY(check("first", first));
        KORVEL_TRY(check("second", second));
        // This form declares a new const variable from the value, here the pointer to 41.
        KORVEL_ASSIGN_OR_RETURN(const std::unique_ptr<int> made, make(41, third));
        int total = 0;
        // This form assigns to an existing variable: 41 + 1 gives total 42.
        KORVEL_ASSIGN_OR_RETURN(total, add(*made, 1));
        return total;
    }
};

TEST(Result, TheMacrosPassTheFirstErrorUpAndRunNothingAfterIt) {
    struct Case {
        bool first, second, third;
        std::string outcome;
        std::vector<std::string> ran;
    };
    // Each row lists the three pass flags, the expected value or error text, and the steps
    // expected to run; ran always ends at the first failing step.
    const Case cases[] = {
        {true, true, true, "42", {"first", "second", "make", "add"}},
        {false, true, true, "first failed", {"first"}},
        {true, false, true, "second failed", {"first", "second"}},
        {true, true, false, "make failed", {"first", "second", "make"}},
    };
    for (const Case& c : cases) {
        Steps steps;
        const Result<int> r = steps.run(c.first, c.second, c.third);
        // On success the outcome is the value as text, e.g. "42"; otherwise it is the error's
        // text.
        EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.outcome) << c.first << c.second << c.third;
        EXPECT_EQ(steps.ran, c.ran) << c.first << c.second << c.third;
    }
}

// digits holds the shortest digits that read back to the same double, without the sign; exponent
// is the power of ten of the first digit. 2.5e-6 gives "25" at -6, and append_positional writes
// "0.0000025" with no exponent.
TEST(ShortestDigits, SplitsTheShortestRoundTripDigitsFromTheirExponent) {
    struct Case {
        double value;
        std::string digits;
        int exponent;
        std::string positional;
    };
    // Both zeros give "0" at exponent 0. The largest double's 17 digits at exponent 308 are padded
    // with 292 zeros to 309 digits, and denorm_min's "5" at -324 comes after 323 zeros.
    const Case cases[] = {
        {0.0, "0", 0, "0"},
        {-0.0, "0", 0, "0"},
        {100.0, "1", 2, "100"},
        {-1.25, "125", 0, "1.25"},
        {0.1, "1", -1, "0.1"},
        {2.5e-6, "25", -6, "0.0000025"},
        {1.2345678901234568e20, "12345678901234568", 20, "123456789012345680000"},
        {std::numeric_limits<double>::denorm_min(), "5", -324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157", 308,
         "17976931348623157" + std::string(292, '0')},
    };
    for (const Case& c : cases) {
        const ShortestDigits d = shortest_digits(c.value);
        // digits is read for count characters, the length shortest_digits reports.
        EXPECT_EQ(std::string(d.digits, static_cast<std::size_t>(d.count)), c.digits) << c.value;
        EXPECT_EQ(d.exponent, c.exponent) << c.value;
        std::string text;
        append_positional(text, d);
        EXPECT_EQ(text, c.positional) << c.value;
    }
}

}  // namespace
}  // namespace core_result_test
}  // namespace korvel
