// Vacuum, cryo, frost and sleep: the laws at chosen instants and the operations that drive them.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/gateway/gateway.hpp"
#include "systems/support.hpp"

namespace korvel {
namespace systems_systems_test {
namespace {

using namespace korvel::testing;

// Decades between atmosphere and base vacuum: 10^kL is 5e8, which is 1e5 / 2e-4, so pumping_law
// reaches 2e-4 exactly at 240 s and venting_law reaches 1e5 exactly at 180 s.
constexpr double kL = 8.698970004336019;
// The refusal text a vent returns while the stage is too cold; tests compare it byte for byte.
constexpr const char* kColdStage =
    "冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）";

// The pressure law written out term by term.
double pumping_law(double s) { return std::max(1e5 * std::pow(10.0, -kL * s / 240.0), 2e-4); }
// Climbs kL decades in 180 s from 2e-4, clamped at 1e5. For example, at 90 s it sits halfway in
// decades, about 2e-4 × 10^4.35.
double venting_law(double s) { return std::min(2e-4 * std::pow(10.0, kL * s / 180.0), 1e5); }

// Stage and shield both start and aim at 22 degrees, so their curves are flat at room temperature
// and a vent is never refused for cold. With the heat exchanger out, any later update_cryo keeps
// the targets at 22.
Systems warm_systems(Instant t0) {
    Systems s = Systems::initial(t0);
    s.heat_exchanger_in = false;
    s.stage_from = s.stage_target = 22.0;
    s.shield_from = s.shield_target = 22.0;
    return s;
}

// Pins the start values one by one, so any change to the initial machine shows up here first.
TEST(Systems, NewStateIsPumpedAndCold) {
    State s = State::create(kT0);
    const SystemsState v = s.systems.view(kT0);
    EXPECT_EQ(v.vacuum, VacuumState::pumped);
    EXPECT_EQ(v.chamber_pressure, 2e-4);
    EXPECT_EQ(v.gun_pressure, 5e-8);
    EXPECT_EQ(v.ion_column_pressure, 3e-6);
    EXPECT_EQ(v.n2_flow, 190.0);
    EXPECT_EQ(v.dewar_level, 1.0);
    EXPECT_TRUE(v.heat_exchanger_in);
    EXPECT_TRUE(v.shield_in);
    // The equilibrium of the cryo law for the start flow, to the last bit.
    EXPECT_EQ(v.stage_temperature, -184.94736842105263);
    EXPECT_EQ(v.shield_temperature, -188.94736842105263);
    // The stage equilibrium is 2100 / flow − 196. At 190 that is 11.0526 − 196 = −184.947, and the
    // shield sits 4 degrees lower.
    EXPECT_EQ(v.stage_temperature, 2100.0 / 190.0 - 196.0);
    EXPECT_EQ(v.contamination, 0.0);
    EXPECT_FALSE(v.devitrified || v.sleeping || v.homed);
    // Starting at equilibrium means neither phase reports pending work, so FastForward has nothing
    // to wait for.
    EXPECT_FALSE(s.systems.cryo_busy(kT0));
    EXPECT_FALSE(s.systems.vacuum_busy(kT0));
    // Re-targeting at equilibrium changes no temperature.
    s.systems.update_cryo(at(10.0));
    EXPECT_EQ(s.systems.stage_target, -184.94736842105263);
    EXPECT_EQ(s.systems.shield_target, -188.94736842105263);
}

// A refused vent must leave everything untouched: vacuum phase and its start, beams, ion voltage
// and the scene's edit list.
TEST(Systems, VentIsRefusedWhileTheStageIsCold) {
    State s = State::create(kT0);
    const Systems before = s.systems;
    EXPECT_EQ(text_of(run(s, op::Vent{}, at(5.0))), kColdStage);
    EXPECT_EQ(s.systems.vacuum, VacuumState::pumped);
    // An unchanged vacuum_since shows that no vent phase was started and then abandoned.
    EXPECT_EQ(s.systems.vacuum_since, before.vacuum_since);
    EXPECT_TRUE(s.electron.on);
    EXPECT_FALSE(s.ion.blanked);
    EXPECT_EQ(s.ion.voltage, 30000.0);
    EXPECT_TRUE(s.scene->edits.empty());
}

TEST(Systems, StageWarmsWithTheHeatExchangerOutUntilVentIsAllowed) {
    State s = State::create(kT0);
    CryoUpdate u;
    u.heat_exchanger_in = false;
    ASSERT_TRUE(run(s, op::SetCryo{u}, kT0).ok());
    EXPECT_EQ(s.systems.stage_target, 22.0);
    EXPECT_EQ(s.systems.shield_target, 22.0);
    // Warming relaxes with the slow 1800 s constant; the 600 s constant appears only when cooling.
    EXPECT_EQ(s.systems.stage_tau, 1800.0);
    EXPECT_EQ(s.systems.shield_tau, 1800.0);
    EXPECT_EQ(s.systems.stage_temperature(at(1000.0)),
              22.0 + (-184.94736842105263 - 22.0) * std::exp(-1000.0 / 1800.0));
    EXPECT_EQ(s.systems.shield_temperature(at(1000.0)),
              22.0 + (-188.94736842105263 - 22.0) * std::exp(-1000.0 / 1800.0));
    EXPECT_TRUE(s.systems.cryo_busy(at(1000.0)));
    // 20 degrees is passed after 1800 ln(206.95 / 2), about 8350 s.
    EXPECT_EQ(text_of(run(s, op::Vent{}, at(8340.0))), kColdStage);
    EXPECT_EQ(s.systems.vacuum, VacuumState::pumped);
    EXPECT_EQ(text_of(run(s, op::Vent{}, at(8360.0))), "ok");
    EXPECT_EQ(s.systems.vacuum, VacuumState::venting);
}

// The chamber is forced to vented by hand so that pump starts a full 240 s descent from 1e5.
TEST(Systems, PumpingFromAtmosphere) {
    Systems s = warm_systems(kT0);
    s.vacuum = VacuumState::vented;
    // Pumping from vented begins at the instant given, with no back-dating, because the pressure
    // is already at the top of the law.
    s.pump(kT0);
    EXPECT_EQ(s.vacuum, VacuumState::pumping);
    EXPECT_EQ(s.vacuum_since, kT0);
    struct Case {
        double seconds;
        bool busy;
    };
    // 240.0 is the first case not busy, so the busy window is half open: [since, since + 240).
    for (const Case c : std::vector<Case>{{0.0, true},
                                          {100.0, true},
                                          {193.0, true},
                                          {193.2, true},
                                          {239.9, true},
                                          {240.0, false},
                                          {500.0, false}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(s.chamber_pressure(at(c.seconds)), pumping_law(c.seconds));
        EXPECT_EQ(s.vacuum_busy(at(c.seconds)), c.busy);
    }
    // At the start instant the law gives exactly 1e5, with no clamp and no rounding.
    EXPECT_EQ(s.chamber_pressure(kT0), 1e5);
    // Good enough for gas injection at about 193.1 s.
    EXPECT_GT(s.chamber_pressure(at(193.0)), kGoodVacuum);
    EXPECT_LT(s.chamber_pressure(at(193.2)), kGoodVacuum);
    EXPECT_EQ(s.chamber_pressure(at(240.0)), 2e-4);
    // The ion column reading adds a millionth of the chamber pressure to its 3e-6 base. At 100 s
    // that is 3e-6 + 1e-6 × pumping_law(100).
    EXPECT_EQ(s.view(at(100.0)).ion_column_pressure, 3e-6 + 1e-6 * pumping_law(100.0));

    // The phase flips at the advance that finds 240 s passed.
    s.advance(at(239.9), false);
    EXPECT_EQ(s.vacuum, VacuumState::pumping);
    s.advance(at(240.0), false);
    EXPECT_EQ(s.vacuum, VacuumState::pumped);
    EXPECT_EQ(s.view(at(240.0)).ion_column_pressure, 3e-6);
    // Pumping a pumped chamber changes nothing.
    const Instant since = s.vacuum_since;
    // pump is idempotent on a pumped chamber; it neither restarts nor back-dates the phase.
    s.pump(at(300.0));
    EXPECT_EQ(s.vacuum, VacuumState::pumped);
    EXPECT_EQ(s.vacuum_since, since);
}

// Venting needs a warm stage, hence warm_systems. vent returns a Result because it can refuse,
// while pump does not.
TEST(Systems, VentingToAtmosphere) {
    Systems s = warm_systems(kT0);
    ASSERT_TRUE(s.vent(kT0).ok());
    EXPECT_EQ(s.vacuum, VacuumState::venting);
    EXPECT_EQ(s.vacuum_since, kT0);
    // Includes 179.9 and 180.0 so the open end of the busy window is checked at the boundary.
    for (double sec : {0.0, 60.0, 90.0, 179.9, 180.0, 400.0}) {
        SCOPED_TRACE(sec);
        EXPECT_EQ(s.chamber_pressure(at(sec)), venting_law(sec));
        EXPECT_EQ(s.vacuum_busy(at(sec)), sec < 180.0);
    }
    EXPECT_EQ(s.chamber_pressure(at(400.0)), 1e5);
    s.advance(at(179.9), false);
    EXPECT_EQ(s.vacuum, VacuumState::venting);
    s.advance(at(180.0), false);
    EXPECT_EQ(s.vacuum, VacuumState::vented);
    EXPECT_EQ(s.chamber_pressure(at(180.0)), 1e5);
    // Vented, the column reads 3e-6 + 1e-6 × 1e5, about 0.100003.
    EXPECT_EQ(s.view(at(180.0)).ion_column_pressure, 3e-6 + 1e-6 * 1e5);
    // Venting a vented chamber changes nothing.
    const Instant since = s.vacuum_since;
    // A second vent is accepted, not refused, but leaves vacuum_since where the first left it.
    EXPECT_TRUE(s.vent(at(200.0)).ok());
    EXPECT_EQ(s.vacuum, VacuumState::vented);
    EXPECT_EQ(s.vacuum_since, since);
}

// Reversing mid-phase back-dates the new phase's start, so pressure stays continuous and the new
// phase runs only its remaining share of decades.
TEST(Systems, PumpAndVentResumeFromThePressureReached) {
    Systems s = warm_systems(kT0);
    ASSERT_TRUE(s.vent(kT0).ok());
    // Pump after 90 s of venting: the start is back-dated so that the pressure does not jump.
    const double before_pump = s.chamber_pressure(at(90.0));
    s.pump(at(90.0));
    EXPECT_EQ(s.vacuum, VacuumState::pumping);
    EXPECT_NEAR(s.chamber_pressure(at(90.0)), before_pump, before_pump * 1e-8);
    // Halfway up in decades, so halfway down: the pumping phase began 120 s earlier.
    EXPECT_NEAR(seconds_since(s.vacuum_since, at(90.0)), 120.0, 1e-6);
    EXPECT_LT(s.vacuum_since, kT0);
    // It therefore ends 120 s after the pump, not 240 s.
    EXPECT_TRUE(s.vacuum_busy(at(209.9)));
    // Pumping started at −30 s relative to kT0, so it ends at −30 + 240 = 210 s; 209.9 and 210.1
    // straddle that end.
    EXPECT_FALSE(s.vacuum_busy(at(210.1)));
    // Venting again midway back-dates the other way.
    const double before_vent = s.chamber_pressure(at(150.0));
    ASSERT_TRUE(s.vent(at(150.0)).ok());
    EXPECT_EQ(s.vacuum, VacuumState::venting);
    EXPECT_NEAR(s.chamber_pressure(at(150.0)), before_vent, before_vent * 1e-8);
    // f is the share of the kL decades still above 2e-4. Pumping began at −30 s, so at 150 s it is
    // 180 of 240 s in; f is 0.25 and the vent start moves 45 s back.
    const double f = std::log10(before_vent / 2e-4) / kL;
    EXPECT_NEAR(seconds_since(s.vacuum_since, at(150.0)), f * 180.0, 1e-6);
}

// Same back-dating, this time through session::apply and the State wrapper rather than Systems
// directly.
TEST(Systems, BackDatedPumpThroughOperations) {
    State s = warm_state();
    const Instant t = warm_at();
    ASSERT_EQ(text_of(run(s, op::Vent{}, t)), "ok");
    // Instants add in nanoseconds: 90'000'000'000 is 90 s after the vent.
    const double reached = s.systems.chamber_pressure(t + 90'000'000'000);
    ASSERT_EQ(text_of(run(s, op::Pump{}, t + 90'000'000'000)), "ok");
    EXPECT_EQ(s.systems.vacuum, VacuumState::pumping);
    EXPECT_NEAR(s.systems.chamber_pressure(t + 90'000'000'000), reached, reached * 1e-8);
    // Only vacuum is pending; the warm stage adds no cryo work.
    EXPECT_EQ(s.pending_at(t + 90'000'000'000), std::vector<Pending>{Pending::vacuum});
}

// The stage target is 2100 / flow − 196, capped at 22, with the shield 4 below. A zero flow, an
// empty dewar or the heat exchanger out sends both to 22.
TEST(Systems, CryoTargets) {
    struct Case {
        double n2_flow;
        double dewar;
        bool heat_exchanger_in;
        double stage;
        double shield;
    };
    // Flow 10 gives 210 − 196 = 14 and shield 10. Flow 9 overshoots room temperature, so the stage
    // is held at 22 and the shield at 18.
    const std::vector<Case> cases = {
        {190.0, 1.0, true, -184.94736842105263, -188.94736842105263},
        {300.0, 1.0, true, -189.0, -193.0},
        {10.0, 1.0, true, 14.0, 10.0},
        {9.0, 1.0, true, 22.0, 18.0},  // 2100 / 9 - 196 is above room temperature
        {0.0, 1.0, true, 22.0, 22.0},
        {190.0, 0.0, true, 22.0, 22.0},
        {190.0, 1.0, false, 22.0, 22.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n2_flow);
        Systems s = Systems::initial(kT0);
        s.n2_flow = c.n2_flow;
        s.dewar_level = c.dewar;
        s.heat_exchanger_in = c.heat_exchanger_in;
        s.update_cryo(kT0);
        EXPECT_EQ(s.stage_target, c.stage);
        EXPECT_EQ(s.shield_target, c.shield);
        // Cooling relaxes with 600 s, warming (or staying) with 1800 s.
        EXPECT_EQ(s.stage_tau, c.stage < -184.94736842105263 ? 600.0 : 1800.0);
    }
}

// A change mid-curve rebases stage_from to the temperature reached, so the reading does not jump.
TEST(Systems, TemperatureCurvesStayContinuousAcrossChanges) {
    State s = State::create(kT0);
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ASSERT_TRUE(run(s, op::SetCryo{out}, kT0).ok());
    // Sampled before the operation, so the comparison below measures any jump the change
    // introduces.
    const double at_change = s.systems.stage_temperature(at(900.0));
    CryoUpdate in;
    in.heat_exchanger_in = true;
    in.n2_flow = 300.0;
    // Heat exchanger back in plus flow 300 turns the warming curve into a cooling one toward −189.
    ASSERT_TRUE(run(s, op::SetCryo{in}, at(900.0)).ok());
    EXPECT_NEAR(s.systems.stage_temperature(at(900.0)), at_change, 1e-12);
    EXPECT_EQ(s.systems.stage_target, -189.0);
    EXPECT_EQ(s.systems.stage_tau, 600.0);
    EXPECT_EQ(s.systems.stage_since, at(900.0));
    // After one 600 s time constant the remaining gap to −189 has shrunk by a factor of e.
    EXPECT_EQ(s.systems.stage_temperature(at(1500.0)),
              -189.0 + (s.systems.stage_from - -189.0) * std::exp(-600.0 / 600.0));
}

// Out-of-range flows, NaN and infinity are rejected with the offending field named and the value
// printed as written.
TEST(Systems, SetCryoRejectsAFlowOutOfRange) {
    struct Case {
        double flow;
        const char* text;
    };
    const std::vector<Case> cases = {
        {301.0, "n2_flow = 301 超出允许范围 [0, 300]（SI 单位）"},
        {-0.5, "n2_flow = -0.5 超出允许范围 [0, 300]（SI 单位）"},
        {std::nan(""), "n2_flow = NaN 超出允许范围 [0, 300]（SI 单位）"},
        {INFINITY, "n2_flow = inf 超出允许范围 [0, 300]（SI 单位）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        State s = State::create(kT0);
        CryoUpdate u;
        u.n2_flow = c.flow;
        u.heat_exchanger_in = false;
        u.refill_dewar = true;
        // The same update also carries heat exchanger out and a refill, to show the whole update
        // is dropped when one field fails.
        const Result<void> e = run(s, op::SetCryo{u}, at(3600.0));
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().kind(), CoreError::Kind::OutOfRange);
        EXPECT_EQ(e.error().what(), "n2_flow");
        EXPECT_EQ(e.error().text(), c.text);
        // Nothing of the update is applied.
        EXPECT_EQ(s.systems.n2_flow, 190.0);
        EXPECT_TRUE(s.systems.heat_exchanger_in);
        // dewar_since still at kT0 shows the refill did not run either.
        EXPECT_EQ(s.systems.dewar_since, kT0);
    }
    // Both bounds are inclusive.
    for (double edge : {0.0, 300.0}) {
        State s = State::create(kT0);
        CryoUpdate u;
        u.n2_flow = edge;
        EXPECT_TRUE(run(s, op::SetCryo{u}, kT0).ok());
        EXPECT_EQ(s.systems.n2_flow, edge);
    }
}

// Frost rate in metres per second, by vacuum phase, shield and stage temperature.
TEST(Systems, FrostRate) {
    struct Case {
        const char* name;
        VacuumState vacuum;
        bool shield_in;
        double stage;
        double rate;
    };
    // Shielded ice grows 3 nm an hour, 8.33e-13 m/s, and pumping with the shield in gives the
    // same. An open stage grows 1.25e-11 m/s. A vented chamber, a stage at −150 or a warm stage
    // gives none.
    const std::vector<Case> cases = {
        {"shielded", VacuumState::pumped, true, -185.0, 3e-9 / 3600.0},
        {"open", VacuumState::pumped, false, -185.0, 1.25e-11},
        {"pumping", VacuumState::pumping, true, -185.0, 8.333333333333333e-13},
        {"venting", VacuumState::venting, false, -185.0, 1.25e-11},
        {"vented", VacuumState::vented, false, -185.0, 0.0},
        {"at -150", VacuumState::pumped, false, -150.0, 0.0},
        {"warm", VacuumState::pumped, true, 20.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Systems s = Systems::initial(kT0);
        s.vacuum = c.vacuum;
        s.shield_in = c.shield_in;
        s.stage_from = s.stage_target = c.stage;
        EXPECT_EQ(s.frost_rate(at(100.0)), c.rate);
        // view adds the unbanked growth since frost_since, 100 s here, to the banked contamination
        // without storing anything.
        EXPECT_EQ(s.view(at(100.0)).contamination, 100.0 * c.rate);
        // update_cryo banks that growth into both frost and contamination and restarts the frost
        // clock.
        s.update_cryo(at(100.0));
        EXPECT_EQ(s.frost, 100.0 * c.rate);
        EXPECT_EQ(s.contamination, 100.0 * c.rate);
        EXPECT_EQ(s.frost_since, at(100.0));
    }
}

// The stage reaches −150 when 22 − 206.95 e^(−t/1800) = −150, so t = 1800 ln(206.95 / 172), about
// 333 s.
TEST(Systems, FrostRateIsJudgedAtTheInstantAsked) {
    // The stage crosses -150 degrees about 333 s after the heat exchanger comes out: an update
    // after that adds nothing for the whole interval.
    Systems s = Systems::initial(kT0);
    s.heat_exchanger_in = false;
    s.update_cryo(kT0);
    // The rate looks only at the instant passed, not at the interval, so 300 s is still cold
    // enough and 400 s is not.
    EXPECT_GT(s.frost_rate(at(300.0)), 0.0);
    EXPECT_EQ(s.frost_rate(at(400.0)), 0.0);
    s.update_cryo(at(400.0));
    EXPECT_EQ(s.frost, 0.0);
    EXPECT_EQ(s.contamination, 0.0);
}

// 300 s of shielded growth, 2.5e-10 m, is enough for one coat edit; flushing moves it out of frost
// but keeps it in contamination.
TEST(Systems, FlushFrostMovesIceIntoTheScene) {
    State s = State::create(kT0);
    s.flush_frost(at(300.0));
    ASSERT_EQ(s.scene->edits.size(), 1u);
    const Edit& ice = s.scene->edits[0];
    EXPECT_EQ(ice.kind, EditKind::coat);
    EXPECT_EQ(ice.material, Material::Ice);
    // 300 × 3e-9 / 3600 = 2.5e-10 m, just above the 2e-10 layer threshold.
    EXPECT_EQ(ice.thickness(), 300.0 * (3e-9 / 3600.0));
    EXPECT_EQ(s.systems.frost, 0.0);
    EXPECT_EQ(s.systems.frost_since, at(300.0));
    EXPECT_EQ(s.systems.contamination, 300.0 * (3e-9 / 3600.0));
}

// Below the threshold frost is left banked rather than dropped, so later flushes still see it.
TEST(Systems, FlushFrostKeepsIceTooThinForALayer) {
    State s = State::create(kT0);
    // 100 s of shielded growth is below the 2e-10 m layer threshold: nothing is lost.
    s.flush_frost(at(100.0));
    EXPECT_TRUE(s.scene->edits.empty());
    EXPECT_EQ(s.systems.frost, 100.0 * (3e-9 / 3600.0));
    s.flush_frost(at(200.0));
    EXPECT_TRUE(s.scene->edits.empty());
    // At 300 s the banked total first passes 2e-10 m; 100 s gives 8.3e-11 and 200 s gives 1.7e-10.
    s.flush_frost(at(300.0));
    ASSERT_EQ(s.scene->edits.size(), 1u);
    EXPECT_NEAR(s.scene->edits[0].thickness(), 300.0 * (3e-9 / 3600.0), 1e-24);
    EXPECT_EQ(s.systems.frost, 0.0);
    // The ice in the scene and the contamination reading agree.
    EXPECT_EQ(s.scene->edits[0].thickness(), s.systems.contamination);
}

// flush_frost puts a new Scene in place of the old one instead of editing it, so a view that took
// the old pointer still sees its empty edit list.
TEST(Systems, FlushFrostDoesNotTouchAViewsScene) {
    State s = State::create(kT0);
    const std::shared_ptr<const Scene> held = s.scene;
    s.flush_frost(at(600.0));
    EXPECT_TRUE(held->edits.empty());
    EXPECT_EQ(s.scene->edits.size(), 1u);
}

// The dewar drains only while the heat exchanger is in; emptying raises the targets, but only when
// an advance notices.
TEST(Systems, DewarDrainsThenTheStageWarms) {
    Systems s = Systems::initial(kT0);
    // Level falls 0.0045 × flow / 25 per hour. At 190 that is 0.0342 an hour, so the dewar is
    // empty after 25 / 0.855 ≈ 29.24 h ≈ 105263 s.
    EXPECT_EQ(s.dewar_at(at(3600.0)), 1.0 - 0.0045 * 190.0 * 1.0 / 25.0);
    // Empty after 25 / (0.0045 * 190) hours, about 105263 s.
    EXPECT_GT(s.dewar_at(at(105000.0)), 0.0);
    EXPECT_EQ(s.dewar_at(at(105300.0)), 0.0);
    // The dewar is not empty yet at 105000 s, so the cold target stands.
    s.advance(at(105000.0), false);
    EXPECT_EQ(s.stage_target, -184.94736842105263);
    // The warm-up starts at the advance that notices the empty dewar.
    s.advance(at(110000.0), false);
    EXPECT_EQ(s.dewar_level, 0.0);
    EXPECT_EQ(s.stage_target, 22.0);
    EXPECT_EQ(s.shield_target, 22.0);
    EXPECT_EQ(s.stage_tau, 1800.0);
    EXPECT_EQ(s.stage_since, at(110000.0));
    EXPECT_EQ(s.stage_temperature(at(110100.0)),
              22.0 + (-184.94736842105263 - 22.0) * std::exp(-100.0 / 1800.0));
    EXPECT_TRUE(s.cryo_busy(at(110100.0)));
    // With the heat exchanger out the dewar is not drained.
    Systems out = Systems::initial(kT0);
    out.heat_exchanger_in = false;
    EXPECT_EQ(out.dewar_at(at(200000.0)), 1.0);
}

// A refill resets the level and the drain clock and retargets from the temperature reached,
// cooling with the 600 s constant.
TEST(Systems, RefillRestoresTheColdTargets) {
    State s = State::create(kT0);
    // This advance empties the dewar and starts the warm-up checked just after it.
    s.advance(at(110000.0));
    ASSERT_EQ(s.systems.stage_target, 22.0);
    const double warming = s.systems.stage_temperature(at(112000.0));
    CryoUpdate u;
    u.refill_dewar = true;
    ASSERT_TRUE(run(s, op::SetCryo{u}, at(112000.0)).ok());
    EXPECT_EQ(s.systems.dewar_level, 1.0);
    EXPECT_EQ(s.systems.dewar_since, at(112000.0));
    EXPECT_EQ(s.systems.stage_target, -184.94736842105263);
    EXPECT_EQ(s.systems.stage_tau, 600.0);
    // Continuity again: refilling bends the curve without moving its current point.
    EXPECT_NEAR(s.systems.stage_temperature(at(112000.0)), warming, 1e-12);
    EXPECT_EQ(s.systems.view(at(112000.0)).dewar_level, 1.0);
}

// advance's second argument says whether the sample is vitreous; only then does a stage strictly
// above −135 mark it devitrified.
TEST(Systems, DevitrificationNeedsAVitreousSampleAboveMinus135) {
    struct Case {
        double stage;
        bool vitreous;
        bool devitrified;
    };
    // −135 itself is not enough, and a warm stage with a non-vitreous sample does not devitrify.
    for (const Case c : std::vector<Case>{{-134.0, true, true},
                                          {-135.0, true, false},
                                          {-184.9, true, false},
                                          {22.0, false, false}}) {
        SCOPED_TRACE(c.stage);
        Systems s = Systems::initial(kT0);
        s.heat_exchanger_in = false;
        s.stage_from = s.stage_target = c.stage;
        // Heat exchanger out and from equal to target keep the stage fixed at the case temperature
        // during the advance.
        s.advance(at(1.0), c.vitreous);
        EXPECT_EQ(s.devitrified, c.devitrified);
    }
    // Once set, cooling down again does not clear it.
    Systems s = Systems::initial(kT0);
    s.stage_from = -100.0;
    s.advance(kT0, true);
    ASSERT_TRUE(s.devitrified);
    s.advance(at(10000.0), true);
    EXPECT_TRUE(s.devitrified);
    // The new state's first grid carries cells: warming it spoils the sample.
    State st = warm_state();
    st.advance(warm_at());
    EXPECT_TRUE(st.view(warm_at()).systems.devitrified);
}

// Vent shuts down the gas injection and makes the beams safe in one step, turning an open valve's
// dose into a layer first.
TEST(Systems, VentShutsDownTheInstrument) {
    State s = warm_state();
    s.ion.blanked = true;  // no imaging erosion in the edit list
    Instant t = warm_at();
    // Only heating here; inserting and opening wait until the crucible has warmed.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, heat_on()), t)), "ok");
    t = t + 2'000'000'000'000;  // 2000 s: the crucible has settled at its setpoint
    GasUpdate in_and_open;
    in_and_open.insert = true;
    in_and_open.open = true;
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, in_and_open), t)), "ok");
    ASSERT_TRUE(s.gis_ports[0].open_since);
    // A cure field is planted so the test can show that venting leaves the cure map unchanged.
    s.cure_fields = {CureField{1e-5, 1e-5, {}, {1, 0, 0}, {0, 1, 0}, 3.0}};

    // 10 s of open valve before the vent.
    const Instant vent_at = t + 10'000'000'000;
    ASSERT_EQ(text_of(run(s, op::Vent{}, vent_at)), "ok");
    EXPECT_EQ(s.systems.vacuum, VacuumState::venting);
    // The valve's 10 s dose became the precursor layer; the cure map is left alone.
    ASSERT_EQ(s.scene->edits.size(), 1u);
    EXPECT_EQ(s.scene->edits[0].material, Material::PtPrecursor);
    // The 10 s dose gives a 1e-6 m precursor coat.
    EXPECT_EQ(s.scene->edits[0].thickness(), 10.0 * 100.0 / 100.0 * 1.0 * 1e-7);
    EXPECT_TRUE(holds_field(s.cure_fields, 1e-5, 3.0));
    for (const GisPort& p : s.gis_ports) {
        EXPECT_FALSE(p.heat);
        EXPECT_FALSE(p.inserted);
        EXPECT_FALSE(p.open_since);
    }
    EXPECT_FALSE(s.electron.on);
    EXPECT_TRUE(s.ion.blanked);
    EXPECT_EQ(s.ion.voltage, 5000.0);

    // Venting a vented chamber still makes the beams safe.
    s.advance(vent_at + 200'000'000'000);
    ASSERT_EQ(s.systems.vacuum, VacuumState::vented);
    s.electron.on = true;
    s.ion.blanked = false;
    s.ion.voltage = 30000.0;
    const Instant since_vented = s.systems.vacuum_since;
    // Beams are switched back on by hand first, to show a repeated vent still turns them off
    // without restarting the phase.
    ASSERT_EQ(text_of(run(s, op::Vent{}, vent_at + 300'000'000'000)), "ok");
    EXPECT_EQ(s.systems.vacuum, VacuumState::vented);
    EXPECT_EQ(s.systems.vacuum_since, since_vented);
    EXPECT_FALSE(s.electron.on);
    EXPECT_TRUE(s.ion.blanked);
    EXPECT_EQ(s.ion.voltage, 5000.0);
}

// Even with the stage warm, frost banked earlier is flushed to the scene before the vent.
TEST(Systems, VentFlushesTheFrostFirst) {
    // A stage warm enough to vent but a frost banked while it was cold.
    State s = warm_state();
    s.ion.blanked = true;  // no imaging erosion in the edit list
    // Placed directly in frost so the flushed layer's thickness is known exactly.
    s.systems.frost = 5e-9;
    ASSERT_EQ(text_of(run(s, op::Vent{}, warm_at())), "ok");
    ASSERT_EQ(s.scene->edits.size(), 1u);
    EXPECT_EQ(s.scene->edits[0].material, Material::Ice);
    // The coat carries exactly the banked amount; the warm stage adds none.
    EXPECT_EQ(s.scene->edits[0].thickness(), 5e-9);
    EXPECT_EQ(s.systems.frost, 0.0);
}

// Unlike vent, sleep drops an open valve's dose instead of turning it into a layer, and leaves the
// nozzles inserted.
TEST(Systems, SleepShutsValvesWithoutALayerAndWakeTurnsBothBeamsOn) {
    State s = State::create(kT0);
    s.ion.blanked = true;  // no imaging erosion in the edit list
    // Both crucibles heat from kT0; only the carbon port is inserted and opened later.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, heat_on()), kT0)), "ok");
    ASSERT_EQ(text_of(run(s, gas_op(Gas::w_dep, heat_on()), kT0)), "ok");
    GasUpdate in_and_open;
    in_and_open.insert = true;
    in_and_open.open = true;
    ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, in_and_open), at(2000.0))), "ok");
    ASSERT_TRUE(s.gis_ports[1].open_since);
    const std::size_t edits = s.scene->edits.size();

    // 10 s after opening, so a dose exists that vent would have laid down.
    ASSERT_EQ(text_of(run(s, op::Sleep{}, at(2010.0))), "ok");
    EXPECT_TRUE(s.systems.sleeping);
    EXPECT_TRUE(s.systems.view(at(2010.0)).sleeping);
    EXPECT_EQ(s.scene->edits.size(), edits);  // the dose is dropped
    for (const GisPort& p : s.gis_ports) {
        EXPECT_FALSE(p.heat);
        EXPECT_FALSE(p.open_since);
    }
    EXPECT_TRUE(s.gis_ports[1].inserted);  // sleep only switches the heaters off
    EXPECT_FALSE(s.electron.on);
    EXPECT_FALSE(s.ion.on);
    // The crucible cools from where it was.
    EXPECT_EQ(s.gis_ports[2].since, at(2010.0));
    EXPECT_NEAR(s.gis_ports[2].temperature(at(2010.0)), 65.0, 1e-9);
    EXPECT_LT(s.gis_ports[2].temperature(at(2030.0)), 64.0);

    // Wake turns both beams on whatever they were before the sleep; the lines below show it with
    // the ion beam off.
    ASSERT_EQ(text_of(run(s, op::WakeUp{}, at(2100.0))), "ok");
    EXPECT_FALSE(s.systems.sleeping);
    EXPECT_TRUE(s.electron.on);
    EXPECT_TRUE(s.ion.on);

    // wake_up turns on a beam that was off before the sleep.
    s.ion.on = false;
    ASSERT_EQ(text_of(run(s, op::Sleep{}, at(2200.0))), "ok");
    ASSERT_EQ(text_of(run(s, op::WakeUp{}, at(2300.0))), "ok");
    EXPECT_TRUE(s.ion.on);
}

// More flow cools toward −189 with the 600 s constant, so cryo is pending until the stage is
// within a degree of its target.
TEST(Systems, PendingFollowsVacuumAndCryo) {
    State s = State::create(kT0);
    CryoUpdate u;
    u.n2_flow = 300.0;
    ASSERT_TRUE(run(s, op::SetCryo{u}, kT0).ok());
    // The vacuum is pumped and steady, so cryo is the only pending item.
    EXPECT_EQ(s.pending_at(at(10.0)), std::vector<Pending>{Pending::cryo});
    // Within 1 degree of -189 after 600 ln(4.05), about 840 s.
    EXPECT_TRUE(s.systems.cryo_busy(at(830.0)));
    EXPECT_FALSE(s.systems.cryo_busy(at(850.0)));
}

// The same sequence through the gateway, which records each operation, refused ones included.
TEST(Systems, WarmVentAndPumpThroughTheGateway) {
    Gateway g(State::create(monotonic_now()));
    // Returns an empty StateView on failure, so later expectations fail instead of the test
    // crashing.
    auto ok = [&](const Operation& op) {
        Result<Outcome> r = g.operate(op);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? std::move(r).value().into_state() : StateView{};
    };
    CryoUpdate out;
    out.heat_exchanger_in = false;
    ok(op::SetCryo{out});
    StateView v = ok(op::FastForward{{Pending::cryo}});
    EXPECT_GT(v.systems.stage_temperature, 21.0);
    EXPECT_TRUE(v.systems.devitrified);  // the first grid carries vitreous cells
    v = ok(op::Vent{});
    EXPECT_EQ(v.systems.vacuum, VacuumState::venting);
    EXPECT_FALSE(v.electron.on);
    EXPECT_TRUE(v.ion.blanked);
    v = ok(op::FastForward{{Pending::vacuum}});
    EXPECT_EQ(v.systems.vacuum, VacuumState::vented);
    EXPECT_EQ(v.systems.chamber_pressure, 1e5);
    const Result<Outcome> refused = g.operate(op::SetGas{Gas::pt_dep, insert(true)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "样品室没抽好真空：先抽真空再插 GIS / 开阀");
    v = ok(op::Pump{});
    EXPECT_EQ(v.systems.vacuum, VacuumState::pumping);
    v = ok(op::FastForward{{Pending::vacuum}});
    EXPECT_EQ(v.systems.vacuum, VacuumState::pumped);
    EXPECT_EQ(v.systems.chamber_pressure, 2e-4);
    v = ok(op::Sleep{});
    EXPECT_TRUE(v.systems.sleeping);
    EXPECT_FALSE(v.electron.on || v.ion.on);
    v = ok(op::WakeUp{});
    EXPECT_FALSE(v.systems.sleeping);
    EXPECT_TRUE(v.electron.on && v.ion.on);

    const Recording r = g.recording_current();
    // Nine entries: SetCryo, FastForward, Vent, FastForward, the refused SetGas, Pump,
    // FastForward, Sleep and WakeUp.
    ASSERT_EQ(r.ops.size(), 9u);
    for (std::size_t i = 0; i < r.ops.size(); ++i) {
        SCOPED_TRACE(i);
        // Only entry 4, the SetGas refused for a vented chamber, carries an error.
        EXPECT_EQ(r.ops[i].error.has_value(), i == 4);
    }
}

}  // namespace
}  // namespace systems_systems_test
}  // namespace korvel
