/*
 * Tests for session::apply, which takes a State built by State::create, an operation and an
 * instant, and returns a result whose ok() and error() the tests check. Operations that do nothing
 * succeed and leave the view unchanged, and refused operations leave the fields they would touch
 * as they were. The needle rotation tests pin down how a requested angle is snapped and wrapped,
 * and the order of the carried-block and finite-value checks. The stop tests show that a move
 * halted partway holds the position it had reached.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numbers>

#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace core_session_test {
namespace {

using testing::at;
using testing::kT0;

// Both views are taken at the same instant at(1), so any difference in stage or needle tip could
// only come from the three operations.
TEST(Session, InertOperationsSucceedAndChangeNothing) {
    State state = State::create(kT0);
    const StateView before = state.view(at(1));
    for (const Operation& op :
         {Operation{op::GetState{}}, Operation{op::FastForward{}}, Operation{op::GrabImage{}}}) {
        EXPECT_TRUE(session::apply(state, op, at(1)).ok());
    }
    const StateView after = state.view(at(1));
    EXPECT_EQ(before.stage, after.stage);
    EXPECT_EQ(before.manipulator.tip, after.manipulator.tip);
}

// Even on a fresh state at kT0 session::apply refuses an auto focus, and the error carries the
// message below.
TEST(Session, AutoFunctionRunsOnlyThroughTheGateway) {
    State state = State::create(kT0);
    auto error = session::apply(state, op::AutoFunction{Beam::electron, AutoFunctionKind::focus}, kT0);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text(), "自动功能要经过网关运行");
}

// Each stored value is compared exactly, so the snapped angle must be bit-identical: 4.0 lies past
// π and wraps by 2π to about -2.283 before snapping, π + 0.001 snaps back to π, and -π is stored
// as π.
TEST(Session, NeedleRotationSnapsToStepsAndWraps) {
    const double pi = std::numbers::pi;
    struct Case {
        double rotation;
        double stored;
    };
    const Case cases[] = {
        {0.1, 0.10122909661567103},
        {4.0, -2.282890661608583},
        {pi + 0.001, pi},
        {-pi, pi},
    };
    for (const Case& c : cases) {
        State state = State::create(kT0);
        EXPECT_TRUE(session::apply(state, op::NeedleRotate{c.rotation}, kT0).ok());
        EXPECT_EQ(state.needle.rotation, c.stored) << c.rotation;
    }
}

// Rotation is set to 0.5 first so the test can see that a refused rotation writes nothing; the
// adaptor stays off for the same reason.
TEST(Session, CarriedPieceBlocksRotationAndAdaptor) {
    State state = State::create(kT0);
    state.needle.carried = CarriedBlock{};
    state.needle.rotation = 0.5;
    auto e1 = session::apply(state, op::NeedleRotate{0.1}, kT0);
    auto e2 = session::apply(state, op::NeedleAdaptor{true}, kT0);
    ASSERT_FALSE(e1.ok() || e2.ok());
    EXPECT_EQ(e1.error().text(), "带着块不能转针，要在提起前转");
    EXPECT_EQ(e2.error().text(), "针上带着块，先放下再装卸铜块");
    EXPECT_EQ(state.needle.rotation, 0.5);
    EXPECT_FALSE(state.needle.adaptor);
}

// The carried check comes first: with a block carried, a NaN or infinite angle gets the carried
// message rather than the out-of-range one.
TEST(Session, NonFiniteNeedleRotationIsRefusedAfterTheCarriedCheck) {
    for (const double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        State state = State::create(kT0);  // needle retracted: rotating is allowed there
        state.needle.rotation = 0.5;
        const auto refused = session::apply(state, op::NeedleRotate{bad}, kT0);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::OutOfRange);
        // The out-of-range text is the field name, the value as format_number prints it, then the
        // permitted range [-π, π].
        EXPECT_EQ(refused.error().text(),
                  "rotation = " + format_number(bad) +
                      " 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）");
        EXPECT_EQ(state.needle.rotation, 0.5);

        state.needle.carried = CarriedBlock{};
        const auto carried = session::apply(state, op::NeedleRotate{bad}, kT0);
        ASSERT_FALSE(carried.ok());
        EXPECT_EQ(carried.error().text(), "带着块不能转针，要在提起前转");
    }
}

// The accepted value is the upper limit itself, so the bound is inclusive; NaN is refused, printed
// as "NaN", and the earlier value is kept.
TEST(Session, PretiltLimits) {
    State state = State::create(kT0);
    EXPECT_TRUE(session::apply(state, op::SetPretilt{1.2217304763960306}, kT0).ok());
    EXPECT_EQ(state.stage.holder.pretilt, 1.2217304763960306);
    auto error = session::apply(state, op::SetPretilt{std::nan("")}, kT0);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text(),
              "pretilt = NaN 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）");
    EXPECT_EQ(state.stage.holder.pretilt, 1.2217304763960306);
}

// The needle moves from the origin to (2e-4, -2e-4, 1e-4) over 2 s. Stopping at at(1), halfway,
// leaves the tip at half that vector, and it is still there at at(5).
TEST(Session, NeedleStopHalfWayLeavesTheTipAtTheMidpoint) {
    State state = State::create(kT0);
    state.needle.from = {0.0, 0.0, 0.0};
    state.needle.to = {2e-4, -2e-4, 1e-4};
    state.needle.duration = 2.0;
    EXPECT_TRUE(session::apply(state, op::NeedleStop{}, at(1)).ok());
    EXPECT_EQ(state.needle.tip_at(at(5)), (Vec3{1e-4, -1e-4, 5e-5}));
    EXPECT_FALSE(state.needle.moving_at(at(1)));
}

// The stage moves x to 0.01 over 2 s. Stopping at at(1) holds x at 0.005 even at at(10), and the
// move's start stays kT0.
TEST(Session, StopStageHoldsThePoseReached) {
    State state = State::create(kT0);
    state.stage.to.x = 0.01;
    state.stage.duration = 2.0;
    state.stop_stage(at(1));
    EXPECT_DOUBLE_EQ(state.stage.pose_at(at(10)).x, 0.005);
    EXPECT_FALSE(state.stage.moving_at(at(1)));
    EXPECT_EQ(state.stage.start, kT0);
}

}  // namespace
}  // namespace core_session_test
}  // namespace korvel
