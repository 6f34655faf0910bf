// How sure an auto focus is of its peak, on specimens a trainee meets: a bare grid bar at a
// small field has nothing to focus on, the cell-covered grid at the default field has.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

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
    EXPECT_EQ(out.value().notice(), kFocusUnreliableNotice);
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

}  // namespace
}  // namespace autofunction_confidence_test
}  // namespace korvel
