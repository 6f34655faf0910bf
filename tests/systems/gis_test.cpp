// Gas injection: port states, refusals, valve doses and flash coats, sputter coating, the cure map.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gateway/gateway.hpp"
#include "systems/support.hpp"

namespace korvel {
namespace systems_gis_test {
namespace {

using namespace korvel::testing;

// Expected refusal text when a port's valve is asked to open before its crucible is warm; the
// cold-port case, the frost test and the gateway test compare against it character for character.
constexpr const char* kNotWarm = "坩埚还没热好，等加热完成再开阀";
// Expected text when a second gas's needle is inserted while another is in; the "other needle
// before cold" case shows this check runs before the warmth check.
constexpr const char* kOtherNeedle = "已经有另一根 GIS 针插着，先把它退出";
// Expected text for inserting or opening while the chamber is vented or has pumped too briefly
// (100 s is refused, 200 s is accepted).
constexpr const char* kNoVacuum = "样品室没抽好真空：先抽真空再插 GIS / 开阀";

// Indexes the port array by the Gas enum's integer value, so the array order must follow the enum;
// it returns the stored port so tests can read open_since and the temperature law directly.
GisPort& port(State& s, Gas g) { return s.gis_ports[static_cast<std::size_t>(g)]; }

// Builds every port's view at t and picks g's by the same enum index.
GisPortState view_of(const State& s, Gas g, Instant t) {
    return gis::port_views(s.gis_ports, t)[static_cast<std::size_t>(g)];
}

// Heats `g` to `setpoint` from t0 and inserts it at t0 + 2000 s, when the crucible has settled.
State ready(Gas g, std::optional<double> setpoint = std::nullopt) {
    // Each call starts from a fresh state, so every test that uses this helper gets its own ports
    // and scene.
    State s = State::create(kT0);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void, and this one returns the state.
    EXPECT_EQ(text_of(run(s, gas_op(g, heat_on(setpoint)), kT0)), "ok");
    // 2000 s is far past the roughly 72 s the pt_dep heating test needs to come within 0.5
    // degrees, so the port counts as warm when later steps open it.
    EXPECT_EQ(text_of(run(s, gas_op(g, insert(true)), at(2000.0))), "ok");
    return s;
}

// Keeps scene edits that are coats of material m, in edit order; tests use it to count committed
// layers or to show that a refusal added none.
std::vector<Edit> coats_of(const State& s, Material m) {
    std::vector<Edit> out;
    for (const Edit& e : s.scene->edits) {
        if (e.kind == EditKind::coat && e.material == m) out.push_back(e);
    }
    return out;
}

TEST(Gis, NewPortsAreColdShutAndRetracted) {
    const GisPorts ports = gis::initial_ports(kT0);
    const std::vector<GisPortState> v = gis::port_views(ports, kT0);
    ASSERT_EQ(v.size(), 5u);
    // Working temperatures by port index; a new port's setpoint starts at its working temperature.
    const double working[] = {40.0, 45.0, 65.0, 40.0, 22.0};
    for (std::size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].gas, static_cast<Gas>(i));
        EXPECT_EQ(v[i].heat, Heat::cold);
        EXPECT_EQ(v[i].heat_progress, 0.0);
        EXPECT_EQ(v[i].setpoint, working[i]);
        EXPECT_EQ(v[i].working_temperature, working[i]);
        EXPECT_EQ(v[i].temperature, 22.0);
        // Flux doubles for every 10 degrees above the working temperature: pt_dep at 22 against 40
        // gives 2^-1.8, about 0.287.
        EXPECT_EQ(v[i].flux, std::pow(2.0, (22.0 - working[i]) / 10.0));
        EXPECT_EQ(v[i].flow, 100.0);
        EXPECT_FALSE(v[i].inserted || v[i].open);
        EXPECT_EQ(ports[i].since, kT0);
    }
}

// Each case builds a fresh state, applies one gas update 10 s after kT0, and checks the exact
// refusal text, unchanged ports and no new Pt coat.
TEST(Gis, RefusalsLeaveThePortsAlone) {
    struct Case {
        const char* name;
        std::function<void(State&)> setup;
        Gas gas;
        GasUpdate update;
        std::string text;
    };
    // Inserting pt_dep's needle while its crucible is cold is accepted; only opening needs warmth.
    auto pt_inserted = [](State& s) {
        ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, insert(true)), kT0)), "ok");
    };
    auto vented = [](State& s) { s.systems.vacuum = VacuumState::vented; };
    // Makes pumping start `seconds` before the 10 s instant at which each case runs, so the
    // chamber has pumped for exactly that long.
    auto pumping_for = [](double seconds) {
        return [seconds](State& s) {
            s.systems.vacuum = VacuumState::pumping;
            s.systems.vacuum_since = at(10.0 - seconds);
        };
    };
    // A cold port asked to insert, heat and open at once is refused outright, so heating in the
    // same update does not count toward the warmth check.
    GasUpdate all_at_once;
    all_at_once.insert = true;
    all_at_once.heat = true;
    all_at_once.open = true;
    GasUpdate insert_and_open = all_at_once;
    insert_and_open.heat = std::nullopt;
    // Both fields are out of range, but the expected text names flow, so flow is checked before
    // temperature.
    GasUpdate bad_flow_and_temperature;
    bad_flow_and_temperature.flow = 0.0;
    bad_flow_and_temperature.temperature = 100.0;
    auto flow = [](double f) {
        GasUpdate u;
        u.flow = f;
        return u;
    };
    auto temperature = [](double c) {
        GasUpdate u;
        u.temperature = c;
        return u;
    };
    const std::vector<Case> cases = {
        {"cold port", [](State&) {}, Gas::pt_dep, all_at_once, kNotWarm},
        {"other needle in", pt_inserted, Gas::c_dep, insert(true), kOtherNeedle},
        {"other needle before cold", pt_inserted, Gas::c_dep, insert_and_open, kOtherNeedle},
        {"flow low", [](State&) {}, Gas::c_dep, flow(0.001),
         "flow = 0.001 超出允许范围 [0.01, 100]（SI 单位）"},
        {"flow high", [](State&) {}, Gas::c_dep, flow(100.5),
         "flow = 100.5 超出允许范围 [0.01, 100]（SI 单位）"},
        {"flow NaN", [](State&) {}, Gas::c_dep, flow(std::nan("")),
         "flow = NaN 超出允许范围 [0.01, 100]（SI 单位）"},
        {"flow before temperature", [](State&) {}, Gas::c_dep, bad_flow_and_temperature,
         "flow = 0 超出允许范围 [0.01, 100]（SI 单位）"},
        {"pt_dep too cool", [](State&) {}, Gas::pt_dep, temperature(21.99),
         "temperature = 21.99 超出允许范围 [22, 65]（SI 单位）"},
        {"pt_dep too hot", [](State&) {}, Gas::pt_dep, temperature(65.01),
         "temperature = 65.01 超出允许范围 [22, 65]（SI 单位）"},
        {"w_dep too hot", [](State&) {}, Gas::w_dep, temperature(90.5),
         "temperature = 90.5 超出允许范围 [22, 90]（SI 单位）"},
        {"enh_etch infinite", [](State&) {}, Gas::enh_etch, temperature(INFINITY),
         "temperature = inf 超出允许范围 [22, 47]（SI 单位）"},
        {"vented insert", vented, Gas::pt_dep, insert(true), kNoVacuum},
        {"vented open", vented, Gas::pt_dep, open_valve(true), kNoVacuum},
        {"vacuum before needle",
         [&](State& s) {
             // Needle in first, then vented: the vacuum text wins over the other-needle text, so
             // the vacuum check comes first.
             pt_inserted(s);
             vented(s);
         },
         Gas::c_dep, insert(true), kNoVacuum},
        {"pumping 100 s", pumping_for(100.0), Gas::pt_dep, insert(true), kNoVacuum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        c.setup(s);
        // Snapshot taken after setup, so only the refused update itself is measured.
        const GisPorts before = s.gis_ports;
        const Result<void> e = run(s, gas_op(c.gas, c.update), at(10.0));
        EXPECT_EQ(text_of(e), c.text);
        // A refused update applies none of its fields; heat, insert and open are not applied even
        // in part.
        EXPECT_TRUE(same_ports(s.gis_ports, before));
        EXPECT_TRUE(coats_of(s, Material::PtPrecursor).empty());
    }
}

// Range bounds are inclusive. A needle can be inserted again, another gas's needle can be
// retracted while pt_dep is in, heating does not need vacuum, and 200 s of pumping is enough.
TEST(Gis, AcceptedEdgesOfTheChecks) {
    struct Case {
        const char* name;
        Gas gas;
        GasUpdate update;
        std::function<void(State&)> setup;
    };
    auto pt_inserted = [](State& s) {
        ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, insert(true)), kT0)), "ok");
    };
    GasUpdate lowest;
    lowest.temperature = 22.0;
    lowest.flow = 0.01;
    GasUpdate highest;
    highest.temperature = 65.0;
    highest.flow = 100.0;
    const std::vector<Case> cases = {
        {"22 degrees, 0.01 %", Gas::pt_dep, lowest, [](State&) {}},
        {"65 degrees, 100 %", Gas::pt_dep, highest, [](State&) {}},
        {"same needle again", Gas::pt_dep, insert(true), pt_inserted},
        {"retract another", Gas::c_dep, insert(false), pt_inserted},
        {"heat while vented", Gas::pt_dep, heat_on(),
         [](State& s) { s.systems.vacuum = VacuumState::vented; }},
        {"insert at 200 s of pumping", Gas::pt_dep, insert(true),
         [](State& s) {
             s.systems.vacuum = VacuumState::pumping;
             // Pumping starts 200 s before the 10 s instant of the operation.
             s.systems.vacuum_since = at(10.0 - 200.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        c.setup(s);
        EXPECT_EQ(text_of(run(s, gas_op(c.gas, c.update), at(10.0))), "ok");
    }
}

TEST(Gis, HeatingToTheSetpoint) {
    State s = State::create(kT0);
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, heat_on()), kT0)), "ok");
    EXPECT_EQ(view_of(s, Gas::pt_dep, kT0).heat, Heat::heating);
    EXPECT_EQ(view_of(s, Gas::pt_dep, kT0).heat_progress, 0.0);
    // First-order approach from 22 toward the 40-degree setpoint with a 20 s time constant: at 30
    // s, 40 - 18 e^-1.5, about 35.98.
    const double t30 = 40.0 + (22.0 - 40.0) * std::exp(-30.0 / 20.0);
    EXPECT_EQ(port(s, Gas::pt_dep).temperature(at(30.0)), t30);
    // Progress is 1 minus the remaining gap over the full span from 22 to the setpoint: 1 - 4.02 /
    // 18, about 0.777.
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(30.0)).heat_progress, 1.0 - std::fabs(t30 - 40.0) / 18.0);
    // While heating, the state reports gis_heating as pending at that instant.
    EXPECT_EQ(s.pending_at(at(30.0)), std::vector<Pending>{Pending::gis_heating});
    // Warm within 0.5 degrees, after 20 ln(18 / 0.5), about 71.7 s.
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(71.6)).heat, Heat::heating);
    // 71.8 s is just past 20 ln 36, about 71.67 s, when the gap falls under 0.5 degrees.
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(71.8)).heat, Heat::warm);
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(71.8)).heat_progress, 1.0);
    EXPECT_TRUE(s.pending_at(at(71.8)).empty());

    // Raising the setpoint of a warm crucible: heating again at once.
    GasUpdate hotter;
    hotter.temperature = 60.0;
    // At 2000 s the crucible sits at 40, so raising the setpoint to 60 reopens a 20-degree gap.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, hotter), at(2000.0))), "ok");
    const GisPortState v = view_of(s, Gas::pt_dep, at(2000.0));
    EXPECT_EQ(v.heat, Heat::heating);
    // The denominator is still setpoint minus 22, not the gap when the setpoint changed: 1 - 20 /
    // 38.
    EXPECT_NEAR(v.heat_progress, 1.0 - 20.0 / 38.0, 1e-12);
    EXPECT_EQ(v.setpoint, 60.0);

    // Heater off: cold at once while the crucible cools with the same law.
    GasUpdate off;
    off.heat = false;
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, off), at(2010.0))), "ok");
    const GisPort& p = port(s, Gas::pt_dep);
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(2010.0)).heat, Heat::cold);
    EXPECT_EQ(view_of(s, Gas::pt_dep, at(2010.0)).heat_progress, 0.0);
    // It had been rising toward 60 for 10 s, so it is still above 45 when the heater goes off.
    EXPECT_GT(p.temperature(at(2010.0)), 45.0);
    // Cooling toward 22 from temperature_at_since, the temperature recorded at the switch, with
    // the same 20 s constant: 20 s later the excess is scaled by e^-1.
    EXPECT_EQ(p.temperature(at(2030.0)), 22.0 + (p.temperature_at_since - 22.0) * std::exp(-20.0 / 20.0));
}

TEST(Gis, EtchGasIsWarmAsSoonAsItsHeaterIsOn) {
    State s = State::create(kT0);
    // enh_etch's working temperature equals room temperature, so switching its heater on makes it
    // warm at once with flux 2^0 = 1.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::enh_etch, heat_on()), kT0)), "ok");
    EXPECT_EQ(view_of(s, Gas::enh_etch, kT0).heat, Heat::warm);
    EXPECT_EQ(view_of(s, Gas::enh_etch, kT0).flux, 1.0);
}

TEST(Gis, ValveDosesBecomeFlashCoats) {
    struct Case {
        Gas gas;
        double flow;
        double setpoint;
        double working;
        double seconds;
        std::optional<Material> material;
        double per_dose;
    };
    const std::vector<Case> cases = {
        {Gas::pt_dep, 100.0, 40.0, 40.0, 10.0, Material::PtPrecursor, 1e-7},
        {Gas::pt_dep, 50.0, 50.0, 40.0, 10.0, Material::PtPrecursor, 1e-7},
        {Gas::c_dep, 100.0, 45.0, 45.0, 30.0, Material::Carbon, 1e-8},
        {Gas::w_dep, 25.0, 75.0, 65.0, 8.0, Material::PlatinumSputter, 1e-8},
        {Gas::ins_dep, 100.0, 30.0, 40.0, 20.0, Material::Oxide, 1e-8},
        {Gas::enh_etch, 100.0, 22.0, 22.0, 20.0, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.gas));
        GasUpdate settings = heat_on(c.setpoint);
        settings.flow = c.flow;
        State s = State::create(kT0);
        s.ion.blanked = true;  // no imaging erosion in the edit list
        ASSERT_EQ(text_of(run(s, gas_op(c.gas, settings), kT0)), "ok");
        ASSERT_EQ(text_of(run(s, gas_op(c.gas, insert(true)), at(2000.0))), "ok");
        ASSERT_EQ(text_of(run(s, gas_op(c.gas, open_valve(true)), at(2000.0))), "ok");
        const std::size_t edits = s.scene->edits.size();
        // Dose is seconds times flow/100 times 2^((setpoint - working)/10). For example, w_dep
        // gives 8 × 0.25 × 2 = 4, a 4e-8 m layer; ins_dep gives 20 × 1 × 0.5 = 10.
        const double dose = c.seconds * c.flow / 100.0 * std::pow(2.0, (c.setpoint - c.working) / 10.0);
        // open_doses reports each open valve's running dose at the given instant without
        // committing anything.
        ASSERT_EQ(gis::open_doses(s.gis_ports, at(2000.0 + c.seconds)),
                  (std::vector<GasDose>{{c.gas, dose}}));
        ASSERT_EQ(text_of(run(s, gas_op(c.gas, open_valve(false)), at(2000.0 + c.seconds))), "ok");
        // Shutting clears open_since.
        EXPECT_FALSE(port(s, c.gas).open_since);
        // The etch gas has no coat material, so shutting its valve adds no edit.
        if (!c.material) {
            EXPECT_EQ(s.scene->edits.size(), edits);
            continue;
        }
        // Shutting commits exactly one coat edit, appended last.
        ASSERT_EQ(s.scene->edits.size(), edits + 1);
        const Edit& e = s.scene->edits.back();
        EXPECT_EQ(e.kind, EditKind::coat);
        EXPECT_EQ(e.material, *c.material);
        // Thickness is dose times the gas's metres per dose unit.
        EXPECT_EQ(e.thickness(), dose * c.per_dose);
        // The coat's box is checked as all zero at the origin with unit axes.
        EXPECT_EQ(e.shape, EditShape::box);
        EXPECT_EQ(e.centre, (Vec3{0.0, 0.0, 0.0}));
        EXPECT_EQ(e.half, (Vec3{0.0, 0.0, 0.0}));
        EXPECT_EQ(e.axes[0], (Vec3{1.0, 0.0, 0.0}));
        EXPECT_EQ(e.axes[1], (Vec3{0.0, 1.0, 0.0}));
        EXPECT_EQ(e.axes[2], (Vec3{0.0, 0.0, 1.0}));
    }
}

TEST(Gis, PlatinumFlashOfTenSeconds) {
    // 10 s at 100 % and 40 degrees, and 10 s at 50 % and 50 degrees: both 1e-6 m.
    for (const auto& [flow, setpoint] : std::vector<std::pair<double, double>>{{100.0, 40.0}, {50.0, 50.0}}) {
        // Both settings give a dose of 10: 10 × 1 × 2^0 and 10 × 0.5 × 2^1. Times 1e-7 that makes
        // 1e-6 m.
        GasUpdate settings = heat_on(setpoint);
        settings.flow = flow;
        State s = State::create(kT0);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, settings), kT0)), "ok");
        GasUpdate in_and_open;
        in_and_open.insert = true;
        in_and_open.open = true;
        // Insert and open in one update is accepted once the port is warm.
        ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, in_and_open), at(2000.0))), "ok");
        ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(false)), at(2010.0))), "ok");
        const std::vector<Edit> coats = coats_of(s, Material::PtPrecursor);
        ASSERT_EQ(coats.size(), 1u);
        EXPECT_DOUBLE_EQ(coats[0].thickness(), 1e-6);
    }
}

TEST(Gis, ValveRules) {
    // Open with the needle out: accepted, the valve stays shut.
    {
        State s = State::create(kT0);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, heat_on()), kT0)), "ok");
        // Opening with the needle out is accepted, but nothing opens.
        EXPECT_EQ(text_of(run(s, gas_op(Gas::c_dep, open_valve(true)), at(2000.0))), "ok");
        EXPECT_FALSE(port(s, Gas::c_dep).open_since);
    }
    // Opening twice keeps the first opening; the dose is not banked on a flow change.
    {
        State s = ready(Gas::c_dep);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, open_valve(true)), at(2000.0))), "ok");
        // A second open keeps the original open_since, so the dose still runs from 2000 s.
        ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, open_valve(true)), at(2005.0))), "ok");
        EXPECT_EQ(port(s, Gas::c_dep).open_since, at(2000.0));
        GasUpdate half;
        half.flow = 50.0;
        ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, half), at(2010.0))), "ok");
        EXPECT_TRUE(port(s, Gas::c_dep).open_since);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::c_dep, open_valve(false)), at(2020.0))), "ok");
        const std::vector<Edit> coats = coats_of(s, Material::Carbon);
        ASSERT_EQ(coats.size(), 1u);
        // The whole 20 s is counted at the flow in force at shutting, 50 %: 20 × 0.5 × 1 × 1e-8 =
        // 1e-7 m. The 10 s at full flow is not banked separately.
        EXPECT_EQ(coats[0].thickness(), 20.0 * 50.0 / 100.0 * 1.0 * 1e-8);
    }
    // Switching the heater off, or retracting the needle, shuts the valve and commits the layer.
    for (const GasUpdate& shutting : {[] {
                                          GasUpdate u;
                                          u.heat = false;
                                          return u;
                                      }(),
                                      insert(false)}) {
        State s = ready(Gas::ins_dep);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::ins_dep, open_valve(true)), at(2000.0))), "ok");
        ASSERT_EQ(text_of(run(s, gas_op(Gas::ins_dep, shutting), at(2004.0))), "ok");
        EXPECT_FALSE(port(s, Gas::ins_dep).open_since);
        ASSERT_EQ(coats_of(s, Material::Oxide).size(), 1u);
        // 4 s open at 100 % and the working temperature: 4 × 1 × 1 × 1e-8 = 4e-8 m.
        EXPECT_EQ(coats_of(s, Material::Oxide)[0].thickness(), 4.0 * 100.0 / 100.0 * 1.0 * 1e-8);
    }
    // An update that leaves an inserted, heated port's valve alone.
    {
        State s = ready(Gas::w_dep);
        ASSERT_EQ(text_of(run(s, gas_op(Gas::w_dep, open_valve(true)), at(2000.0))), "ok");
        // Changing the setpoint of an inserted, open port leaves the valve open and commits
        // nothing.
        ASSERT_EQ(text_of(run(s, gas_op(Gas::w_dep, heat_on(80.0)), at(2001.0))), "ok");
        EXPECT_EQ(port(s, Gas::w_dep).open_since, at(2000.0));
        EXPECT_TRUE(coats_of(s, Material::PlatinumSputter).empty());
    }
}

TEST(Gis, OpenValvesShowTheirLayerSoFar) {
    State s = ready(Gas::pt_dep);
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(true)), at(2000.0))), "ok");
    // Even at the opening instant an open valve yields one live coat.
    EXPECT_TRUE(gis::open_coats(s.gis_ports, at(2000.0)).size() == 1);
    const std::vector<Edit> live = gis::open_coats(s.gis_ports, at(2005.0));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].material, Material::PtPrecursor);
    // The live coat for 5 s at full flow: 5 × 1e-7 = 5e-7 m. It stays out of the scene until the
    // valve shuts.
    EXPECT_EQ(live[0].thickness(), 5.0 * 100.0 / 100.0 * 1.0 * 1e-7);
    EXPECT_TRUE(coats_of(s, Material::PtPrecursor).empty());
    // Fresh ports have no open valves, so there are no live coats.
    EXPECT_TRUE(gis::open_coats(gis::initial_ports(kT0), at(5.0)).empty());
}

TEST(Gis, FrostIsFlushedEvenWhenThePortRefuses) {
    State s = State::create(kT0);
    // 300 s of frost on the cold stage; opening a cold port is refused after the flush.
    EXPECT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(true)), at(300.0))), kNotWarm);
    ASSERT_EQ(coats_of(s, Material::Ice).size(), 1u);
    EXPECT_EQ(s.systems.frost, 0.0);
    // The vacuum check comes before the flush.
    State p = State::create(kT0);
    p.systems.vacuum = VacuumState::pumping;
    // Pumping starts at the operation's own instant, so the vacuum check refuses and no flush
    // happens.
    p.systems.vacuum_since = at(300.0);
    EXPECT_EQ(text_of(run(p, gas_op(Gas::pt_dep, insert(true)), at(300.0))), kNoVacuum);
    // No edit at all, which shows the vacuum refusal comes before the flush.
    EXPECT_TRUE(p.scene->edits.empty());
}

TEST(Gis, PrecursorLayerStartsUncured) {
    const std::vector<CureField> map = {CureField{1e-5, 1e-5, {}, {1, 0, 0}, {0, 1, 0}, 3.0}};
    State s = ready(Gas::pt_dep);
    s.cure_fields = map;
    // Opening the pt_dep valve clears the cure map and restarts exposure timing at the opening
    // instant.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(true)), at(2000.0))), "ok");
    EXPECT_TRUE(s.cure_fields.empty());
    EXPECT_EQ(s.exposures_since, at(2000.0));
    // Opening it again (already open) keeps what the beams cured meanwhile.
    s.cure_fields = map;
    // Opening an already open valve is not a new opening, so the map survives.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(true)), at(2002.0))), "ok");
    EXPECT_TRUE(holds_field(s.cure_fields, 1e-5, 3.0));
    // Shutting lays a fresh precursor layer on top: uncured again.
    ASSERT_EQ(text_of(run(s, gas_op(Gas::pt_dep, open_valve(false)), at(2004.0))), "ok");
    EXPECT_TRUE(s.cure_fields.empty());
    EXPECT_EQ(s.exposures_since, at(2004.0));
    // Other gases leave the cure map alone.
    State c = ready(Gas::c_dep);
    c.cure_fields = map;
    // Carbon layers leave the cure map and the exposure time untouched; only the Pt precursor
    // resets them.
    ASSERT_EQ(text_of(run(c, gas_op(Gas::c_dep, open_valve(true)), at(2000.0))), "ok");
    ASSERT_EQ(text_of(run(c, gas_op(Gas::c_dep, open_valve(false)), at(2010.0))), "ok");
    EXPECT_TRUE(holds_field(c.cure_fields, 1e-5, 3.0));
}

TEST(Gis, SputterCoat) {
    struct Case {
        double seconds;
        double current_ma;
        std::string text;
    };
    const std::vector<Case> cases = {
        {600.0, 60.0, "ok"},
        {1.0, 1.0, "ok"},
        {0.5, 10.0, "seconds = 0.5 超出允许范围 [1, 600]（SI 单位）"},
        {601.0, 10.0, "seconds = 601 超出允许范围 [1, 600]（SI 单位）"},
        {std::nan(""), 10.0, "seconds = NaN 超出允许范围 [1, 600]（SI 单位）"},
        {60.0, 0.5, "current_ma = 0.5 超出允许范围 [1, 60]（SI 单位）"},
        {60.0, -INFINITY, "current_ma = -inf 超出允许范围 [1, 60]（SI 单位）"},
        {0.0, 100.0, "seconds = 0 超出允许范围 [1, 600]（SI 单位）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        State s = State::create(kT0);
        // No vacuum check: coating works on a vented chamber.
        s.systems.vacuum = VacuumState::vented;
        // Thickness is seconds × current in mA × 5e-11 m. Seconds must lie in [1, 600] and current
        // in [1, 60], and seconds is checked first (the last case is bad on both).
        EXPECT_EQ(text_of(run(s, op::SputterCoat{c.seconds, c.current_ma}, at(1.0))), c.text);
        const std::vector<Edit> coats = coats_of(s, Material::PlatinumSputter);
        if (c.text != "ok") {
            EXPECT_TRUE(coats.empty());
            continue;
        }
        ASSERT_EQ(coats.size(), 1u);
        EXPECT_EQ(coats[0].thickness(), c.seconds * c.current_ma * 5e-11);
    }
    State s = State::create(kT0);
    ASSERT_TRUE(s.sputter_coat(600.0, 60.0).ok());
    // 600 × 60 × 5e-11 = 1.8e-6 m, called directly on State instead of through run.
    EXPECT_DOUBLE_EQ(s.scene->edits.back().thickness(), 1.8e-6);
}

// ---- The cure map ----

CureField field(double half_width, double half_height, Vec3 centre, double dose) {
    // An axis-aligned rectangle with x and y axes; rotated fields are built inline.
    return CureField{half_width, half_height, centre, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, dose};
}

TEST(CureMap, ExposureRate) {
    const CureField footprint = field(1e-4, 2e-4 / 3.0, {0.0, 0.0, 0.0}, 0.0);
    const CureField e = gis::exposure(footprint, 20.0, 1e-10);
    // Dose rate is weight × current over the area 4 × half_width × half_height: 20 × 1e-10 /
    // 2.67e-8 = 0.075.
    EXPECT_EQ(e.dose, 20.0 * 1e-10 / (4.0 * 1e-4 * (2e-4 / 3.0)));
    EXPECT_EQ(e.half_width, footprint.half_width);
    // A degenerate footprint is floored at 1e-18 m^2.
    EXPECT_EQ(gis::exposure(field(0.0, 0.0, {}, 0.0), 1.0, 5e-11).dose, 5e-11 / 1e-18);
}

TEST(CureMap, WhichBeamsCure) {
    struct Case {
        const char* name;
        std::function<void(State&)> setup;
        std::vector<Beam> beams;
    };
    const std::vector<Case> cases = {
        {"both beams imaging", [](State&) {}, {Beam::electron, Beam::ion}},
        {"asleep", [](State& s) { s.systems.sleeping = true; }, {}},
        {"vented", [](State& s) { s.systems.vacuum = VacuumState::vented; }, {}},
        {"pumping, 193 s",
         [](State& s) {
             // Pumping for 193 s before kT0 is not enough to cure, while 194 s is.
             s.systems.vacuum = VacuumState::pumping;
             s.systems.vacuum_since = at(-193.0);
         },
         {}},
        {"pumping, 194 s",
         [](State& s) {
             s.systems.vacuum = VacuumState::pumping;
             s.systems.vacuum_since = at(-194.0);
         },
         {Beam::electron, Beam::ion}},
        {"electron off", [](State& s) { s.electron.on = false; }, {Beam::ion}},
        {"ion blanked", [](State& s) { s.ion.blanked = true; }, {Beam::electron}},
        {"ion switching species", [](State& s) { s.ion.switch_until = at(1.0); }, {Beam::electron}},
        {"ion switched", [](State& s) { s.ion.switch_until = kT0; }, {Beam::electron, Beam::ion}},
        {"patterning job", [](State& s) { s.patterning = PatterningJob{}; }, {Beam::electron}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        c.setup(s);
        const SpecimenPose pose = s.specimen_pose(kT0);
        // Exposures come in beam order, electron then ion, which is why cases list them that way.
        const std::vector<CureField> got = gis::beam_exposures(s, kT0, pose);
        ASSERT_EQ(got.size(), c.beams.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Beam b = c.beams[i];
            const CureField f = s.beam_footprint(b, pose);
            // The ion beam's current counts 20 times the electron beam's; the area is floored at
            // 1e-18 m².
            const double weight = b == Beam::electron ? 1.0 : 20.0;
            EXPECT_EQ(got[i].centre, f.centre);
            EXPECT_EQ(got[i].half_width, f.half_width);
            EXPECT_EQ(got[i].half_height, f.half_height);
            EXPECT_EQ(got[i].dose,
                      weight * s.column(b).current / std::max(4.0 * f.half_width * f.half_height, 1e-18));
        }
    }
}

TEST(CureMap, SettlingAddsDoseToMatchingFields) {
    const std::vector<CureField> exposures = {field(1e-4, 5e-5, {1e-6, 0.0, 0.0}, 2.0)};
    // Elapsed time times the exposure's dose rate is added: 2 × 3 s = 6.
    std::vector<CureField> map = gis::cure_fields_at({}, exposures, kT0, at(3.0));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].dose, 6.0);
    EXPECT_EQ(map[0].half_height, 5e-5);
    // Nothing passes in no time, and an earlier instant counts as no time.
    EXPECT_EQ(gis::cure_fields_at(map, exposures, at(3.0), at(3.0)).size(), 1u);
    // An end instant before the start counts as zero time, so nothing is appended.
    EXPECT_EQ(gis::cure_fields_at({}, exposures, at(3.0), at(1.0)).size(), 0u);
    // An exposure of zero dose is not appended.
    EXPECT_TRUE(gis::cure_fields_at({}, {field(1e-4, 5e-5, {}, 0.0)}, kT0, at(3.0)).empty());

    struct Case {
        const char* name;
        CureField exposure;
        std::size_t fields;
        double first_dose;
    };
    // Merging needs width and centre within 1e-12 and the same axes; height is ignored. A merge
    // gives 6 + 1 × 1 = 7; otherwise the exposure is appended and the first field keeps 6.
    const std::vector<Case> cases = {
        {"same rectangle", field(1e-4, 5e-5, {1e-6, 0.0, 0.0}, 1.0), 1, 7.0},
        {"height is not compared", field(1e-4, 9e-5, {1e-6, 0.0, 0.0}, 1.0), 1, 7.0},
        {"width within 1e-12", field(1e-4 + 5e-13, 5e-5, {1e-6, 0.0, 0.0}, 1.0), 1, 7.0},
        {"centre within 1e-12", field(1e-4, 5e-5, {1e-6 + 5e-13, 0.0, 0.0}, 1.0), 1, 7.0},
        {"centre 2e-12 away", field(1e-4, 5e-5, {1e-6 + 2e-12, 0.0, 0.0}, 1.0), 2, 6.0},
        {"other width", field(2e-4, 5e-5, {1e-6, 0.0, 0.0}, 1.0), 2, 6.0},
        {"turned axes", CureField{1e-4, 5e-5, {1e-6, 0.0, 0.0}, {0, 1, 0}, {-1, 0, 0}, 1.0}, 2, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CureField> next = gis::cure_fields_at(map, {c.exposure}, at(3.0), at(4.0));
        ASSERT_EQ(next.size(), c.fields);
        EXPECT_EQ(next[0].dose, c.first_dose);
        EXPECT_EQ(next[0].half_height, 5e-5);  // a merge keeps the field's own height
    }
    // Two identical exposures in one pass: the second joins the field the first appended.
    const CureField twin = field(3e-5, 3e-5, {0.0, 1e-5, 0.0}, 1.0);
    // Each twin adds 1 × 2 s; the first is appended with 2 and the second merges into it for 4.
    const std::vector<CureField> merged = gis::cure_fields_at({}, {twin, twin}, kT0, at(2.0));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].dose, 4.0);
}

TEST(CureMap, OnlyTheSixteenLargestDosesSurvive) {
    std::vector<CureField> map;
    for (int i = 0; i < 15; ++i) map.push_back(field(1e-5, 1e-5, {i * 1e-4, 0.0, 0.0}, 1.0 + i));
    // Four new rectangles: doses 0.5, 20, 3 (a tie with a stored field) and 100.
    const std::vector<CureField> exposures = {
        field(1e-5, 1e-5, {0.0, 1e-3, 0.0}, 0.5), field(1e-5, 1e-5, {0.0, 2e-3, 0.0}, 20.0),
        field(1e-5, 1e-5, {0.0, 3e-3, 0.0}, 3.0), field(1e-5, 1e-5, {0.0, 4e-3, 0.0}, 100.0)};
    // 15 stored plus 4 new makes 19 fields, more than 16. They are stable-sorted by descending
    // dose and cut to 16, which drops 2, 1 and 0.5.
    const std::vector<CureField> out = gis::cure_fields_at(map, exposures, kT0, at(1.0));
    ASSERT_EQ(out.size(), kMaxCureFields);
    std::vector<double> doses;
    for (const CureField& f : out) doses.push_back(f.dose);
    EXPECT_EQ(doses, (std::vector<double>{100, 20, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 3}));
    // Equal doses keep their order: the stored field before the new one.
    EXPECT_EQ(out[14].centre.x, 2e-4);
    EXPECT_EQ(out[15].centre.y, 3e-3);
    // Sixteen or fewer are left unsorted.
    const std::vector<CureField> few = gis::cure_fields_at(map, {exposures[0]}, kT0, at(1.0));
    ASSERT_EQ(few.size(), 16u);
    EXPECT_EQ(few[0].dose, 1.0);
    EXPECT_EQ(few[15].dose, 0.5);
}

TEST(CureMap, CuredFraction) {
    const std::vector<CureField> map = {
        field(1e-5, 5e-6, {0.0, 0.0, 0.0}, 1.0),
        field(1.5e-5, 2e-5, {2e-5, 0.0, 0.0}, 3.0),
    };
    struct Case {
        const char* name;
        Vec3 p;
        double dose;
    };
    // Dose sums over every field whose x-y rectangle contains the point, edges included. The point
    // (7e-6, 0) lies in both (1 + 3 = 4), and cure is 1 - e^-2, about 0.865.
    const std::vector<Case> cases = {
        {"both", {7e-6, 0.0, 0.0}, 4.0},
        {"first only", {-5e-6, 0.0, 0.0}, 1.0},
        {"on the first's corner", {-1e-5, 5e-6, 0.0}, 1.0},
        {"second only", {3e-5, 1e-5, 0.0}, 3.0},
        {"height matters", {7e-6, 6e-6, 0.0}, 3.0},
        {"depth does not", {7e-6, 0.0, 1.0}, 4.0},
        {"outside", {-2e-5, 0.0, 0.0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cured fraction is 1 - exp(-dose / 2); outside every field the dose is 0, so the fraction
        // is 0.
        EXPECT_EQ(cured_at(map, c.p), 1.0 - std::exp(-c.dose / 2.0));
    }
    EXPECT_EQ(cured_at({}, {0.0, 0.0, 0.0}), 0.0);
}

// ---- Through the gateway ----

TEST(Gis, GatewayRecordsRefusalsWithTheirText) {
    Gateway g(State::create(monotonic_now()));
    GasUpdate all_at_once;
    all_at_once.insert = true;
    all_at_once.heat = true;
    all_at_once.open = true;
    // Refused on warmth; heat and insert in the same update are not applied either.
    const Result<Outcome> refused = g.operate(gas_op(Gas::pt_dep, all_at_once));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kNotWarm);
    // Venting is refused here with the text recorded for the second operation.
    const Result<Outcome> vent = g.operate(op::Vent{});
    ASSERT_FALSE(vent.ok());
    const Result<Outcome> coat = g.operate(op::SputterCoat{10.0, 10.0});
    ASSERT_TRUE(coat.ok());
    // The chamber is still pumped after the refused vent, and sputter coating succeeds.
    EXPECT_EQ(coat.value().state().systems.vacuum, VacuumState::pumped);
    EXPECT_EQ(coat.value().state().scene->edits.back().thickness(), 10.0 * 10.0 * 5e-11);
    // Pumping an already pumped chamber is accepted.
    const Result<Outcome> pump = g.operate(op::Pump{});
    ASSERT_TRUE(pump.ok());
    const Recording r = g.recording_current();
    // Refused operations are recorded alongside accepted ones, each with its refusal text.
    ASSERT_EQ(r.ops.size(), 4u);
    EXPECT_EQ(r.ops[0].error, std::optional<std::string>(kNotWarm));
    EXPECT_EQ(r.ops[1].error,
              std::optional<std::string>(
                  "冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）"));
    EXPECT_FALSE(r.ops[2].error);
    EXPECT_FALSE(r.ops[3].error);
    // The refused operations left the ports and the vacuum as they were.
    const StateView v = g.snapshot(g.now());
    // The refused gas update left every port cold, out and shut.
    for (const GisPortState& p : v.gis) {
        EXPECT_FALSE(p.inserted || p.open);
        EXPECT_EQ(p.heat, Heat::cold);
    }
}

}  // namespace
}  // namespace systems_gis_test
}  // namespace korvel
