// Stage moves: limits and their texts, timings, rotation wrapping, relative moves, homing.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/stage.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace stage_motion_test {
namespace {

// Checks how the stage takes and refuses absolute and relative moves and homing, called on the
// state (`move_stage`, `home_stage`), on its stage member (`move_to`), and through
// `session::apply`. Each case builds a `StageMove` with `move`, applies it to a fresh `State` made
// at `kT0`, then reads the stored trajectory (`from`, `to`, `start`, `duration`) and samples it
// with `pose_at` and `moving_at`. Refusal cases first start a move and raise the touch alarm, so
// that `expect_same_stage` can show a refused command leaves the running move, the alarm and the
// homed flag as they were.
constexpr double kPi = std::numbers::pi;
using testing::kT0;

// Degrees to radians, for example deg(180.0) is pi; the limits and targets below are stored in
// radians.
double deg(double d) { return d * kPi / 180.0; }
using testing::at;

// An empty optional leaves that axis out of the move, and `relative` defaults to an absolute move.
StageMove move(std::optional<double> x, std::optional<double> y, std::optional<double> z,
               std::optional<double> tilt, std::optional<double> rotation, bool relative = false) {
    StageMove m;
    m.x = x;
    m.y = y;
    m.z = z;
    m.tilt = tilt;
    m.rotation = rotation;
    m.relative = relative;
    return m;
}

// Compares every field a move or home could change, so an unchanged stage here means a refused
// command had no effect.
void expect_same_stage(const State& a, const State& b) {
    EXPECT_EQ(a.stage.from, b.stage.from);
    EXPECT_EQ(a.stage.to, b.stage.to);
    EXPECT_EQ(a.stage.start, b.stage.start);
    EXPECT_EQ(a.stage.duration, b.stage.duration);
    EXPECT_EQ(a.stage.z_offset, b.stage.z_offset);
    EXPECT_EQ(a.touch, b.touch);
    EXPECT_EQ(a.systems.homed, b.systems.homed);
}

// ---- Limits ----

struct RefusalCase {
    const char* name;
    StageMove move;
    // The exact expected error text, compared whole, numbers and range included.
    const char* text;
};

TEST(StageLimits, RefusalsInOrderWithTheirTexts) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    const std::vector<RefusalCase> cases = {
        {"x below", move(-0.056, {}, {}, {}, {}), "x = -0.056 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {"y above", move({}, 0.0551, {}, {}, {}), "y = 0.0551 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {"z above", move({}, {}, 0.0663, {}, {}), "z = 0.0663 超出允许范围 [-0.00025, 0.06625]（SI 单位）"},
        {"z below", move({}, {}, -0.0003, {}, {}), "z = -0.0003 超出允许范围 [-0.00025, 0.06625]（SI 单位）"},
        {"tilt above", move({}, {}, {}, deg(95.0), {}),
         "tilt = 1.6580627893946132 超出允许范围 [-0.6632251157578452, 1.5760323145508794]（SI 单位）"},
        {"x NaN", move(nan, {}, {}, {}, {}), "x = NaN 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {"tilt inf", move({}, {}, {}, -inf, {}),
         "tilt = -inf 超出允许范围 [-0.6632251157578452, 1.5760323145508794]（SI 单位）"},
        // Only the first failure, in the order x, y, z, tilt, rotation.
        {"all bad", move(0.1, 0.1, 0.1, 2.0, nan), "x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {"y first", move({}, -0.1, 0.1, 2.0, nan), "y = -0.1 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {"z first", move({}, {}, 0.1, 2.0, nan), "z = 0.1 超出允许范围 [-0.00025, 0.06625]（SI 单位）"},
        {"tilt before rotation", move({}, {}, {}, 2.0, nan),
         "tilt = 2 超出允许范围 [-0.6632251157578452, 1.5760323145508794]（SI 单位）"},
        // The rotation is free but must be a number.
        {"rotation NaN", move({}, {}, {}, {}, nan),
         "rotation = NaN 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        {"rotation inf", move({}, {}, {}, {}, inf),
         "rotation = inf 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        {"relative rotation -inf", move({}, {}, {}, {}, -inf, true),
         "rotation = -inf 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        // Relative offsets are checked on the sum: 0.03183 - 0.0003 is fine, +0.035 is not.
        {"relative z", move({}, {}, 0.035, {}, {}, true),
         "z = 0.06683 超出允许范围 [-0.00025, 0.06625]（SI 单位）"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case, so no case sees another's move.
        State s = State::create(kT0);
        // The refused move is tried at 0.5 s, part way through this one, so the test can show that
        // a refusal does not cancel or restart a running move.
        ASSERT_TRUE(s.move_stage(move(0.01, {}, {}, {}, {}), kT0).ok());  // a running move
        // Setting the alarm shows that a refusal neither clears nor changes it.
        s.touch = TouchedPart::fib_lens;
        const State before = s;
        const Result<void> e = s.move_stage(c.move, at(0.5));
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().kind(), CoreError::Kind::OutOfRange);
        EXPECT_EQ(e.error().text(), c.text);
        expect_same_stage(s, before);  // the running move and the alarm stay
    }
}

TEST(StageLimits, NarrowedTiltRangeNamesTheMachineRange) {
    State s = State::create(kT0);
    // With the range narrowed to -15 to 55 degrees, the refusal text gives these narrowed bounds
    // in radians, -0.2617993877991494 and 0.9599310885968813.
    s.stage.tilt_range = {deg(-15.0), deg(55.0)};
    Result<void> e = s.move_stage(move({}, {}, {}, deg(60.0), {}), kT0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(),
              "tilt = 1.0471975511965976 超出允许范围 [-0.2617993877991494, 0.9599310885968813]（SI 单位）");
    // The base of a move is the target, so a stage left standing outside a narrowed range
    // must be brought back into it before any other move is accepted.
    s.stage.from.tilt = s.stage.to.tilt = deg(80.0);
    // Only x is asked for, yet the tilt of 80 degrees kept from the target is checked and refused,
    // and `what()` names the axis.
    e = s.stage.move_to(move(0.001, {}, {}, {}, {}), kT0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().what(), "tilt");
    EXPECT_TRUE(s.stage.move_to(move(0.001, {}, {}, deg(50.0), {}), kT0).ok());
}

TEST(StageLimits, ClosedRangesAcceptTheirEnds) {
    State s = State::create(kT0);
    // Both ends of each closed range are accepted; a rotation of 10 or -10 passes because any
    // finite rotation is wrapped, not limited.
    EXPECT_TRUE(s.stage.move_to(move(0.055, -0.055, 0.06625, 1.5760323145508794, 10.0), kT0).ok());
    EXPECT_TRUE(s.stage.move_to(move(-0.055, 0.055, -0.00025, -0.6632251157578452, -10.0), kT0).ok());
    // The lower end is stored exactly as given.
    EXPECT_EQ(s.stage.to.z, -0.00025);
}

// ---- Timings ----

struct TimingCase {
    const char* name;
    StageMove move;
    double seconds;
};

// The expected times fit 5 mm/s for x and y taken together along the straight line, 2 mm/s for z,
// 10 deg/s for tilt and 30 deg/s for rotation, with the duration set by the slowest axis; for
// example 3 mm of x takes 0.6 s while 1 degree of tilt would take 0.1 s.
TEST(StageTravel, EveryAxisArrivesTogetherAtItsSlowestTime) {
    const std::vector<TimingCase> cases = {
        {"x 10 mm", move(0.01, {}, {}, {}, {}), 2.0},
        {"x and y along the line", move(0.003, -0.004, {}, {}, {}), 1.0},
        {"z 1 mm", move({}, {}, 0.03083, {}, {}), 0.5},
        {"tilt 52 deg", move({}, {}, {}, deg(52.0), {}), 5.2},
        {"rotation 180 deg", move({}, {}, {}, {}, kPi), 6.0},
        {"x dominates tilt", move(0.003, {}, {}, deg(1.0), {}), 0.6},
        {"rotation dominates", move(0.001, {}, {}, {}, deg(-90.0)), 3.0},
        {"nothing to do", move(0.0, 0.0, 0.03183, 0.0, 0.0), 0.0},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        ASSERT_TRUE(s.stage.move_to(c.move, kT0).ok());
        EXPECT_NEAR(s.stage.duration, c.seconds, 1e-12);
        EXPECT_EQ(s.stage.start, kT0);
        // Every move starts from the initial pose, where x, y, tilt and rotation are 0 and z is
        // 0.03183.
        EXPECT_EQ(s.stage.from, kInitialStagePose);
        const StagePose target = s.stage.to;
        // Half way in time is half way along every axis.
        const StagePose half = s.stage.pose_at(at(c.seconds / 2.0));
        EXPECT_NEAR(half.x, target.x / 2.0, 1e-12);
        EXPECT_NEAR(half.y, target.y / 2.0, 1e-12);
        // z starts at 0.03183 rather than 0, so its half way point is the mean of start and
        // target.
        EXPECT_NEAR(half.z, (0.03183 + target.z) / 2.0, 1e-12);
        EXPECT_NEAR(half.tilt, target.tilt / 2.0, 1e-12);
        EXPECT_NEAR(half.rotation, target.rotation / 2.0, 1e-12);
        // Moving until the end, at rest on the target afterwards.
        EXPECT_EQ(s.stage.moving_at(at(c.seconds * 0.99)), c.seconds > 0.0);
        EXPECT_FALSE(s.stage.moving_at(at(c.seconds + 1e-6)));
        // After the end the pose is exactly the target, with no interpolation error, hence the
        // exact comparisons.
        const StagePose end = s.stage.pose_at(at(c.seconds + 1.0));
        EXPECT_EQ(end.x, target.x);
        EXPECT_EQ(end.z, target.z);
        EXPECT_EQ(end.tilt, target.tilt);
    }
}

TEST(StageTravel, PoseBeforeTheStartIsTheStartingPose) {
    State s = State::create(kT0);
    // The move starts 1 s after kT0 and lasts 2 s, so kT0 falls before its start and at(2.0) falls
    // half way through, at x = 5 mm.
    ASSERT_TRUE(s.stage.move_to(move(0.01, {}, {}, {}, {}), at(1.0)).ok());
    EXPECT_EQ(s.stage.pose_at(kT0).x, 0.0);
    EXPECT_EQ(s.stage.pose_at(at(2.0)).x, 0.005);
}

TEST(StageTravel, ANewMoveStartsFromThePoseReached) {
    State s = State::create(kT0);
    ASSERT_TRUE(s.stage.move_to(move(0.01, {}, {}, {}, {}), kT0).ok());
    // Given at the half way point, 5 mm back to 0 at 5 mm/s takes 1 s.
    ASSERT_TRUE(s.stage.move_to(move(0.0, {}, {}, {}, {}), at(1.0)).ok());
    EXPECT_EQ(s.stage.from.x, 0.005);
    EXPECT_EQ(s.stage.start, at(1.0));
    EXPECT_DOUBLE_EQ(s.stage.duration, 1.0);
}

TEST(StageTravel, RelativeMovesAddToTheTarget) {
    State s = State::create(kT0);
    // The 10 mm of x take 2 s, while the 10 degrees of tilt alone would take 1 s.
    ASSERT_TRUE(s.stage.move_to(move(0.01, {}, {}, deg(10.0), {}), kT0).ok());
    // Half way through: 1 mm more goes beyond the 10 mm target, not beyond 5 mm.
    ASSERT_TRUE(s.stage.move_to(move(0.001, {}, {}, {}, {}, true), at(1.0)).ok());
    EXPECT_DOUBLE_EQ(s.stage.to.x, 0.011);
    EXPECT_EQ(s.stage.to.tilt, deg(10.0));  // absent axes keep the target
    EXPECT_EQ(s.stage.to.z, 0.03183);
    EXPECT_EQ(s.stage.from.x, 0.005);
    // x covers 6 mm, from the 5 mm reached to 11 mm, in 1.2 s; tilt covers the remaining 5
    // degrees, from 5 to 10, in 0.5 s, so x sets the time.
    EXPECT_DOUBLE_EQ(s.stage.duration, 1.2);
    // A relative offset of zero on every axis holds the target.
    ASSERT_TRUE(s.stage.move_to(move(0.0, 0.0, 0.0, 0.0, 0.0, true), at(1.5)).ok());
    EXPECT_DOUBLE_EQ(s.stage.to.x, 0.011);
}

TEST(StageTravel, RotationWrapsAndTurnsTheShorterWay) {
    State s = State::create(kT0);
    // 190 deg is stored as -170 deg.
    ASSERT_TRUE(s.stage.move_to(move({}, {}, {}, {}, deg(190.0)), kT0).ok());
    // This equals deg(-170.0).
    EXPECT_EQ(s.stage.to.rotation, -2.9670597283903604);
    // From 170 deg to -170 deg the stage turns 20 deg through 180 deg, in 2/3 s.
    s = State::create(kT0);
    // The move to 170 degrees takes about 5.67 s, so the stage has stopped before the next move at
    // 10 s.
    ASSERT_TRUE(s.stage.move_to(move({}, {}, {}, {}, deg(170.0)), kT0).ok());
    const Instant t1 = at(10.0);
    ASSERT_TRUE(s.stage.move_to(move({}, {}, {}, {}, deg(-170.0)), t1).ok());
    EXPECT_NEAR(s.stage.duration, 2.0 / 3.0, 1e-12);
    // After 1/3 s the stage has turned 10 degrees, from 170 to 180 degrees, which is stored as +pi
    // and not -pi.
    const double half = s.stage.pose_at(add_seconds(t1, 1.0 / 3.0)).rotation;
    EXPECT_NEAR(std::fabs(half), kPi, 1e-9);
    EXPECT_GT(half, 0.0);  // (-pi, pi]
    // After 0.5 s, 15 degrees past 170 gives 185 degrees, which wraps to -175.
    EXPECT_NEAR(s.stage.pose_at(add_seconds(t1, 0.5)).rotation, deg(-175.0), 1e-9);
    // Relative rotations add to the target and wrap too.
    ASSERT_TRUE(s.stage.move_to(move({}, {}, {}, {}, deg(-20.0), true), at(20.0)).ok());
    EXPECT_NEAR(s.stage.to.rotation, deg(170.0), 1e-12);
    // 170 plus 720 degrees wraps back to 170, where the stage already stands, so the move takes no
    // time.
    ASSERT_TRUE(s.stage.move_to(move({}, {}, {}, {}, deg(720.0), true), at(30.0)).ok());
    EXPECT_NEAR(s.stage.to.rotation, deg(170.0), 1e-12);
    EXPECT_NEAR(s.stage.duration, 0.0, 1e-12);
}

// ---- Homing ----

TEST(StageHome, HomesAllButZAndSetsHomed) {
    State s = State::create(kT0);
    // x and y together take about 4.5 s, so at 2 s the stage is still moving and homing must start
    // from the pose reached, not from the target.
    ASSERT_TRUE(s.stage.move_to(move(0.01, -0.02, 0.03, deg(20.0), deg(45.0)), kT0).ok());
    s.touch = TouchedPart::gis_nozzle;
    const Instant t1 = at(2.0);
    const StagePose reached = s.stage.pose_at(t1);
    ASSERT_TRUE(s.home_stage(t1).ok());
    // x, y, tilt and rotation go to 0 while z keeps its target of 0.03 and not the z reached.
    EXPECT_EQ(s.stage.to, (StagePose{0.0, 0.0, 0.03, 0.0, 0.0}));  // z target kept
    EXPECT_EQ(s.stage.from, reached);
    EXPECT_EQ(s.stage.start, t1);
    EXPECT_TRUE(s.systems.homed);
    EXPECT_EQ(s.touch, TouchedPart::gis_nozzle);  // homing neither raises nor clears the alarm
}

TEST(StageHome, RefusedHomeChangesNothing) {
    // Limits a stage can only meet by editing its state: a tilt range without 0, a z target
    // beyond travel.
    State s = State::create(kT0);
    // Homing drives tilt to 0, which this range leaves out, so the home is refused on tilt.
    s.stage.tilt_range = {0.1, 1.0};
    State before = s;
    Result<void> e = s.home_stage(kT0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "tilt = 0 超出允许范围 [0.1, 1]（SI 单位）");
    expect_same_stage(s, before);

    s = State::create(kT0);
    // Homing keeps the z target, so a target outside z travel is checked again and refused.
    s.stage.to.z = 0.07;
    before = s;
    e = s.home_stage(kT0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "z = 0.07 超出允许范围 [-0.00025, 0.06625]（SI 单位）");
    expect_same_stage(s, before);
    // A fresh state is not yet homed, and a refused home does not set the flag.
    EXPECT_FALSE(s.systems.homed);
}

// ---- Through the dispatcher ----

TEST(StageSession, MoveAndHomeAreDispatched) {
    State s = State::create(kT0);
    // `session::apply` sends `MoveStage` and `HomeStage` on to the same stage logic, with the same
    // limits and the same error fields.
    ASSERT_TRUE(session::apply(s, op::MoveStage{move(0.01, {}, {}, {}, {})}, kT0).ok());
    EXPECT_EQ(s.stage.to.x, 0.01);
    const Result<void> e = session::apply(s, op::MoveStage{move(1.0, {}, {}, {}, {})}, kT0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().what(), "x");
    ASSERT_TRUE(session::apply(s, op::HomeStage{}, at(1.0)).ok());
    EXPECT_EQ(s.stage.to.x, 0.0);
    EXPECT_TRUE(s.systems.homed);
}

}  // namespace
}  // namespace stage_motion_test
}  // namespace korvel
