// How sure an auto focus is of its peak, on specimens a trainee meets: a bare grid bar at a
// small field has nothing to focus on, the cell-covered grid at the default field has.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/base/time.hpp"
#include "core/gateway/gateway.hpp"
#include "core/imaging/autofunction.hpp"
#include "tests/support/scenarios.hpp"

namespace korvel {
namespace autofunction_confidence_test {
namespace {

TEST(AutoFocusConfidence, AFieldWithoutDetailIsReported) {
    // The lamella scenario starts with the electron beam over a grid bar; at the 20 µm field
    // its first hint asks for, nothing in view changes with focus but the noise (its search
    // measured a peak 0.03 % over its floor; the default field's, in the test of a focus from
    // a defocused start, is 2.9 times its floor).
    Gateway bare(State::create(monotonic_now()), testing::shipped_scenarios());
    (void)bare.training_start(ScenarioId::lamella);
    ColumnUpdate small;
    small.horizontal_field_width = 20e-6;
    ASSERT_TRUE(bare.operate(op::SetBeam{Beam::electron, small}).ok());
    const double before = bare.snapshot(bare.now()).electron.working_distance;
    auto out = bare.operate(op::AutoFunction{Beam::electron, AutoFunctionKind::focus});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value().notice(), "自动对焦不可靠：视场内没有足够的细节");
    EXPECT_EQ(out.value().notice(Locale::en),
              "Auto focus unreliable: not enough detail in the field of view");
    // The search's "best" value is picked out of the noise: the focus stays where it was.
    EXPECT_EQ(out.value().state().electron.working_distance, before);
    // Only the focus reports it: other operations carry no notice.
    auto plain = bare.operate(op::SetBeam{Beam::electron, small});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().notice(), "");
}

TEST(AutoFocusConfidence, TheRuleOnTheMetricAlone) {
    struct Case {
        double peak, floor;
        bool reliable;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{100.0, 100.0, false}, Case{124.0, 100.0, false}, Case{126.0, 100.0, true},
                          Case{400.0, 100.0, true}, Case{1.0, 0.0, true}, Case{-inf, inf, false}}) {
        EXPECT_EQ(focus_reliable(FocusSearch{0.004, c.peak, c.floor}), c.reliable)
            << c.peak << " over " << c.floor;
    }
}

TEST(AutoFocusConfidence, TwoTopsEitherSideOfFocusAreNoClearPeak) {
    struct Case {
        const char* name;
        std::vector<double> metrics;
        bool two;
    };
    const std::vector<Case> cases = {
        // The finest pass on the chip at 20 µm (per floor): one top, falling away on both sides.
        {"chip", {1.67, 1.75, 1.84, 1.93, 2.03, 2.15, 2.28, 2.23, 2.16, 2.10, 2.04, 1.99, 1.94}, false},
        // The chip with a strong astigmatism: two line foci, a 6 % dip between.
        {"astigmatic chip", {7.06, 8.20, 9.58, 9.79, 9.37, 9.08, 8.99, 9.10, 9.38, 9.46, 8.35, 7.17}, true},
        {"second top on the left", {9.46, 9.38, 9.10, 8.99, 9.08, 9.37, 9.79, 9.58, 8.20}, true},
        // A rise within the margin, or a second top far down the flank, is no second focus.
        {"ripple", {2.00, 2.05, 2.10, 2.08, 2.09, 2.06}, false},
        {"low bump", {1.0, 1.1, 0.6, 0.7, 0.6}, false},
        {"flat", {1.0, 1.0, 1.0, 1.0}, false},
        {"no numbers", {std::nan(""), std::nan("")}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(two_peaks(c.metrics), c.two) << c.name;

    // Through the search: a metric with two tops 100 µm apart leaves a search the rule does not
    // trust, however high the tops stand over the floor.
    const auto tops = [](const ColumnSettings& s) {
        const double a = (s.working_distance - 0.00395) / 3e-5;
        const double b = (s.working_distance - 0.00405) / 3e-5;
        return 1.0 + 8.0 * std::exp(-a * a) + 7.6 * std::exp(-b * b);
    };
    ColumnSettings settings = Column::initial(Beam::electron).settings();
    settings.horizontal_field_width = 2e-5;
    const FocusSearch search = focus_search(AutoContext{Beam::electron, tops}, settings);
    EXPECT_TRUE(search.two_peaks);
    EXPECT_GT(search.peak, 5.0 * search.floor);
    EXPECT_FALSE(focus_reliable(search));
    const auto single = [](const ColumnSettings& s) {
        const double a = (s.working_distance - 0.00405) / 3e-5;
        return 1.0 + 8.0 * std::exp(-a * a);
    };
    EXPECT_TRUE(focus_reliable(focus_search(AutoContext{Beam::electron, single}, settings)));
}

}  // namespace
}  // namespace autofunction_confidence_test
}  // namespace korvel
