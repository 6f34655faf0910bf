// Machine presets, machine changes and sample changes.

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/machine.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace column_machine_test {
namespace {

// Used to show that a NaN column angle is refused, with the text printing NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using testing::at;
using testing::kT0;

// Same helper as in the column tests: "(accepted)" on success, otherwise the error's text.
std::string error_text(const Result<void>& e) {
    return e.ok() ? std::string("(accepted)") : e.error().text();
}

// ---- The preset table ----

TEST(MachinePresets, Table) {
    struct Row {
        // The values expected from machine_preset for one preset: angles in radians, working
        // distances in metres, the ion source, and the cited source text.
        MachinePreset id;
        const char* name;
        double tilt_min, tilt_max, column_angle, sem_wd, fib_wd;
        IonSource source;
        const char* source_text;
    };
    // Radians as degrees * pi / 180 give them, digit for digit.
    const std::vector<Row> rows = {
        {MachinePreset::helios_hydra, "Thermo Helios 5 Hydra（等离子）", -0.6632251157578452,
         1.5760323145508794, 0.9075712110370514, 0.004, 0.0165, IonSource::plasma,
         "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
        {MachinePreset::helios_ga, "Thermo Helios 5（Ga）", -0.6632251157578452, 1.5760323145508794,
         0.9075712110370514, 0.004, 0.0165, IonSource::gallium,
         "52°、SEM 4 mm / FIB 16.5 mm：Helios PFIB 用户手册"},
        {MachinePreset::aquilos2, "Thermo Aquilos 2（冷冻，Ga）", -0.2617993877991494, 0.9599310885968813,
         0.9075712110370514, 0.004, 0.0165, IonSource::gallium,
         "冷冻台倾转 −15…+55°、AutoGrid 梭预倾 35°：Aquilos 2 规格与附件资料；Ga 源；夹角和工作距离按 Thermo 双束 52°、4/16.5 mm 估计"},
        {MachinePreset::arctis, "Thermo Arctis（冷冻，等离子）", -0.6632251157578452, 1.5760323145508794,
         0.9075712110370514, 0.004, 0.0165, IonSource::plasma,
         "Xe/Ar/O₂ 等离子源、Autoloader：Arctis 规格；夹角、工作距离和倾转范围按 Hydra 估计"},
        {MachinePreset::crossbeam550, "ZEISS Crossbeam 550（Ga）", -0.06981317007977318, 1.2217304763960306,
         0.9424777960769379, 0.005, 0.012, IonSource::gallium,
         "54°、SEM 5 mm / FIB 12 mm：Crossbeam 550 用户手册；台子倾转范围为估计"},
        {MachinePreset::crossbeam350, "ZEISS Crossbeam 350（Ga）", -0.06981317007977318, 1.2217304763960306,
         0.9424777960769379, 0.005, 0.0135, IonSource::gallium,
         "54°、SEM 5 mm / FIB 13.5 mm：Crossbeam 350 用户手册；台子倾转范围为估计"},
        {MachinePreset::tescan, "TESCAN（Ga，55°）", -0.5235987755982988, 1.5707963267948966,
         0.9599310885968813, 0.005, 0.009, IonSource::gallium,
         "55°：LYRA3 设备参数；SEM 5 mm：Solaris 资料；FIB 工作距离和倾转范围为估计"},
        {MachinePreset::ethos, "Hitachi Ethos NX5000（Ga）", -0.17453292519943295, 1.0297442586766543,
         0.9424777960769379, 0.005, 0.01, IonSource::gallium,
         "台子倾转 −10…59°：Hitachi 规格；夹角和工作距离为估计"},
        {MachinePreset::custom, "自定义", -0.6632251157578452, 1.5760323145508794, 0.9075712110370514, 0.004,
         0.0165, IonSource::plasma, "自己设置"},
    };
    // Nine presets in all. The loop compares every field of each entry, including that the entry's
    // id and its machine's preset both equal the row id.
    ASSERT_EQ(rows.size(), 9u);
    for (const Row& r : rows) {
        const MachinePresetEntry e = machine_preset(r.id);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(e.id, r.id);
        EXPECT_EQ(e.machine.preset, r.id);
        EXPECT_EQ(e.name, r.name);
        EXPECT_EQ(e.source, r.source_text);
        EXPECT_EQ(e.machine.tilt_range[0], r.tilt_min);
        EXPECT_EQ(e.machine.tilt_range[1], r.tilt_max);
        EXPECT_EQ(e.machine.column_angle, r.column_angle);
        EXPECT_EQ(e.machine.sem_wd, r.sem_wd);
        EXPECT_EQ(e.machine.fib_wd, r.fib_wd);
        EXPECT_EQ(e.machine.ion_source, r.source);
    }
    // Clients see the first eight rows; custom is the last.
    EXPECT_EQ(kClientMachinePresetCount, 8);
    EXPECT_EQ(static_cast<int>(MachinePreset::custom), kClientMachinePresetCount);
}

TEST(MachinePresets, NewInstrumentIsHeliosHydra) {
    // A new instrument uses the first preset's machine. State::create copies its tilt range into
    // the stage, and its SEM working distance becomes the stage's eucentric_wd.
    EXPECT_EQ(default_machine(), machine_preset(MachinePreset::helios_hydra).machine);
    const State s = State::create(kT0);
    EXPECT_EQ(s.machine, machine_preset(MachinePreset::helios_hydra).machine);
    EXPECT_EQ(s.stage.tilt_range, s.machine.tilt_range);
    EXPECT_EQ(s.stage.eucentric_wd, s.machine.sem_wd);
}

// ---- set_machine: checks ----

Machine hydra() { return machine_preset(MachinePreset::helios_hydra).machine; }

TEST(SetMachine, RangeRefusals) {
    // Each case edits one field of a copy of the default preset. A null text means the edit must
    // be accepted.
    struct Case {
        const char* name;
        void (*edit)(Machine&);
        const char* text;  // nullptr: accepted
    };
    // The accepted limits are column_angle [30°, 90°], sem_wd [1, 20] mm, fib_wd [3, 30] mm,
    // tilt_min [−90°, 0] and tilt_max [30°, 95°]. All are closed at both ends, and the texts print
    // radians in full round-trip digits. For example, 29.9° gives 0.52185… < 0.52360.
    const std::vector<Case> cases = {
        {"angle 30", [](Machine& m) { m.column_angle = 30 * std::numbers::pi / 180; }, nullptr},
        {"angle 90", [](Machine& m) { m.column_angle = 90 * std::numbers::pi / 180; }, nullptr},
        {"angle 29.9", [](Machine& m) { m.column_angle = 29.9 * std::numbers::pi / 180; },
         "column_angle = 0.5218534463463045 超出允许范围 [0.5235987755982988, 1.5707963267948966]（SI 单位）"},
        {"angle 100", [](Machine& m) { m.column_angle = 100 * std::numbers::pi / 180; },
         "column_angle = 1.7453292519943295 超出允许范围 [0.5235987755982988, 1.5707963267948966]（SI 单位）"},
        {"angle NaN", [](Machine& m) { m.column_angle = kNaN; },
         "column_angle = NaN 超出允许范围 [0.5235987755982988, 1.5707963267948966]（SI 单位）"},
        {"sem_wd low", [](Machine& m) { m.sem_wd = 0.0009; },
         "sem_wd = 0.0009 超出允许范围 [0.001, 0.02]（SI 单位）"},
        {"sem_wd high", [](Machine& m) { m.sem_wd = 0.021; },
         "sem_wd = 0.021 超出允许范围 [0.001, 0.02]（SI 单位）"},
        {"sem_wd ends", [](Machine& m) { m.sem_wd = 0.02; }, nullptr},
        {"fib_wd low", [](Machine& m) { m.fib_wd = 0.002; },
         "fib_wd = 0.002 超出允许范围 [0.003, 0.03]（SI 单位）"},
        {"fib_wd high", [](Machine& m) { m.fib_wd = 0.031; },
         "fib_wd = 0.031 超出允许范围 [0.003, 0.03]（SI 单位）"},
        {"tilt_min +1", [](Machine& m) { m.tilt_range[0] = 1 * std::numbers::pi / 180; },
         "tilt_min = 0.017453292519943295 超出允许范围 [-1.5707963267948966, 0]（SI 单位）"},
        {"tilt_min -91", [](Machine& m) { m.tilt_range[0] = -91 * std::numbers::pi / 180; },
         "tilt_min = -1.5882496193148399 超出允许范围 [-1.5707963267948966, 0]（SI 单位）"},
        {"tilt_min ends", [](Machine& m) { m.tilt_range[0] = 0.0; }, nullptr},
        {"tilt_max 96", [](Machine& m) { m.tilt_range[1] = 96 * std::numbers::pi / 180; },
         "tilt_max = 1.6755160819145563 超出允许范围 [0.5235987755982988, 1.6580627893946132]（SI 单位）"},
        {"tilt_max 29", [](Machine& m) { m.tilt_range[1] = 29 * std::numbers::pi / 180; },
         "tilt_max = 0.5061454830783556 超出允许范围 [0.5235987755982988, 1.6580627893946132]（SI 单位）"},
        {"tilt_max 95", [](Machine& m) { m.tilt_range[1] = 95 * std::numbers::pi / 180; }, nullptr},
    };
    // Each case gets a fresh State, so a previous case's machine cannot leak in.
    for (const Case& c : cases) {
        State s = State::create(kT0);
        Machine m = hydra();
        c.edit(m);
        const auto e = s.set_machine(m, kT0);
        if (c.text) {
            EXPECT_EQ(error_text(e), c.text) << c.name;
            // A refused machine leaves the State's machine as the default preset.
            EXPECT_EQ(s.machine, hydra()) << c.name;
        } else {
            EXPECT_TRUE(e.ok()) << c.name << ": " << error_text(e);
            // An accepted machine is stored whole and compared field for field.
            EXPECT_EQ(s.machine, m) << c.name;
        }
    }
}

TEST(SetMachine, CheckOrderAndNothingChanges) {
    State s = State::create(kT0);
    s.electron.working_distance = 0.0042;
    const Column electron = s.electron;
    const Column ion = s.ion;
    const StageMotion stage = s.stage;

    Machine m = machine_preset(MachinePreset::crossbeam550).machine;
    m.column_angle = 2.0;
    m.sem_wd = 1.0;
    m.fib_wd = 1.0;
    // tilt_range {1.0, 2.0} is bad at both ends: 1.0 > 0 breaks tilt_min, and 2.0 rad > 95° breaks
    // tilt_max.
    m.tilt_range = {1.0, 2.0};
    const std::vector<const char*> order = {"column_angle", "sem_wd", "fib_wd", "tilt_min", "tilt_max"};
    // Same pattern as the column check order: apply, expect the named field, check that nothing
    // changed, mend only that field, and go on. The order is angle, SEM distance, FIB distance,
    // tilt min, tilt max.
    for (const char* name : order) {
        const auto e = s.set_machine(m, at(1.0));
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().kind(), CoreError::Kind::OutOfRange);
        EXPECT_EQ(e.error().what(), name);
        EXPECT_EQ(s.machine, hydra());
        EXPECT_EQ(s.electron, electron);
        EXPECT_EQ(s.ion, ion);
        EXPECT_EQ(s.stage.z_offset, stage.z_offset);
        EXPECT_EQ(s.stage.eucentric_wd, stage.eucentric_wd);
        EXPECT_EQ(s.stage.tilt_range, stage.tilt_range);
        // Mend the field just reported.
        const std::string what(name);
        // Each mend lies inside its range. 0.9 rad is about 51.6°, 5 mm and 12 mm are inside their
        // distance ranges, and −0.1 and 1.2 rad are inside the tilt ranges.
        if (what == "column_angle") m.column_angle = 0.9;
        if (what == "sem_wd") m.sem_wd = 0.005;
        if (what == "fib_wd") m.fib_wd = 0.012;
        if (what == "tilt_min") m.tilt_range[0] = -0.1;
        if (what == "tilt_max") m.tilt_range[1] = 1.2;
    }
    EXPECT_TRUE(s.set_machine(m, at(1.0)).ok());
    EXPECT_EQ(s.machine, m);
}

// ---- set_machine: effects ----

TEST(SetMachine, HydraToCrossbeamKeepsSpecimenAndFocusPoints) {
    State s = State::create(kT0);
    // Stage standing at 80 degrees, electron focus at 4.2 mm, ion beam mid-way through a
    // species change at 12 kV.
    StagePose standing = s.stage.to;
    // 80° is inside the default preset's tilt maximum (1.576 rad) but beyond the new machine's
    // 1.2217 rad. Setting both from and to holds the stage still at that tilt.
    standing.tilt = 80 * std::numbers::pi / 180;
    standing.x = 0.001;
    s.stage.from = standing;
    s.stage.to = standing;
    s.electron.working_distance = 0.0042;
    ColumnUpdate u;
    u.voltage = 12000.0;
    u.species = IonSpecies::ar;
    // A species change leaves the ion column mid-switch at 12 kV, so the test can show the machine
    // change ending the switch.
    ASSERT_TRUE(s.ion.apply_update(u, kT0).ok());
    ASSERT_TRUE(s.ion.switch_until);

    const Instant t = at(5.0);
    // The stage reading and specimen pose are taken at the instant of the change, so they can be
    // compared after it.
    const StagePose reading = s.stage.pose_at(t);
    const SpecimenPose specimen = s.specimen_pose(t);
    const Machine cb = machine_preset(MachinePreset::crossbeam550).machine;
    ASSERT_TRUE(s.set_machine(cb, t).ok());

    EXPECT_EQ(s.machine, cb);
    // The stage reading and the specimen in the chamber are unchanged.
    EXPECT_EQ(s.stage.pose_at(t), reading);
    const SpecimenPose after = s.specimen_pose(t);
    // The specimen's height in the chamber is kept by shifting z_offset. It is compared to within
    // 1e-18 because the shift passes through floating-point subtraction.
    EXPECT_NEAR(after.z, specimen.z, 1e-18);
    EXPECT_EQ(after.x, specimen.x);
    EXPECT_EQ(after.tilt, specimen.tilt);
    // eucentric_wd takes the new machine's SEM distance of 5 mm.
    EXPECT_EQ(s.stage.eucentric_wd, 0.005);
    EXPECT_NEAR(s.stage.z_offset, 0.02768 - 0.001, 1e-18);
    // The new tilt range binds, but the 80 degree tilt is left standing.
    EXPECT_EQ(s.stage.tilt_range, cb.tilt_range);
    // The narrower tilt range is stored for later moves, but the pose already standing at 80° is
    // not clamped.
    EXPECT_EQ(s.stage.pose_at(t).tilt, standing.tilt);
    // Focus points stay in the chamber.
    EXPECT_NEAR(s.electron.working_distance, 0.0052, 1e-18);
    EXPECT_NEAR(s.ion.working_distance, 0.012, 1e-18);
    // The ion column re-fitted to gallium, its switch ended.
    EXPECT_EQ(s.ion.ion_source, IonSource::gallium);
    EXPECT_EQ(s.ion.species, IonSpecies::ga);
    // 12 kV is not on the gallium list. ln(16/12) ≈ 0.29 beats ln(12/8) ≈ 0.41, so it snaps to 16
    // kV. The current ends on 1e-10, which is a gallium entry.
    EXPECT_EQ(s.ion.voltage, 16000.0);
    EXPECT_EQ(s.ion.current, 1e-10);
    EXPECT_FALSE(s.ion.switch_until);
    // The view reports no switching once switch_until is cleared.
    EXPECT_FALSE(s.view(t).ion.switching);
    // The electron column keeps its settings.
    EXPECT_EQ(s.electron.voltage, 5000.0);
    EXPECT_EQ(s.electron.current, 5e-11);
}

TEST(SetMachine, SameMachineStillSnapsAndEndsSwitch) {
    State s = State::create(kT0);
    ColumnUpdate u;
    u.current = 5e-10;
    // 10 kV and 5e-10 A are accepted as given by apply_update, which does not snap them.
    u.voltage = 10000.0;
    u.species = IonSpecies::n2;
    ASSERT_TRUE(s.ion.apply_update(u, kT0).ok());
    // Setting the same machine again still re-fits. The values snap to 12 kV and 3e-10 A by the
    // log distances worked out in the column tests, and the switch ends.
    ASSERT_TRUE(s.set_machine(hydra(), at(1.0)).ok());
    EXPECT_EQ(s.ion.current, 3e-10);
    EXPECT_EQ(s.ion.voltage, 12000.0);
    // n2 is offered by plasma, so it is kept and not replaced by xe.
    EXPECT_EQ(s.ion.species, IonSpecies::n2);
    EXPECT_FALSE(s.ion.switch_until);
    // Both working distances stay put, because the change in the machine's distances is zero.
    EXPECT_EQ(s.electron.working_distance, 0.004);
    EXPECT_EQ(s.ion.working_distance, 0.0165);
}

TEST(SetMachine, CustomMachineStoredWhole) {
    State s = State::create(kT0);
    // A machine built by hand, not taken from the table, is accepted when every field is in range.
    Machine m;
    m.preset = MachinePreset::custom;
    m.column_angle = 0.8;
    m.sem_wd = 0.01;
    m.fib_wd = 0.02;
    m.ion_source = IonSource::gallium;
    m.tilt_range = {-0.5, 1.0};
    ASSERT_TRUE(s.set_machine(m, kT0).ok());
    EXPECT_EQ(s.machine, m);
    EXPECT_EQ(s.view(kT0).machine, m);
    // The expected values are written as old + (new − old), the same arithmetic the shift is
    // expected to use, so that exact equality holds despite rounding. The electron focus is 0.004
    // + 0.006 and the ion focus is 0.0165 + 0.0035.
    EXPECT_EQ(s.electron.working_distance, 0.004 + (0.01 - 0.004));
    EXPECT_EQ(s.ion.working_distance, 0.0165 + (0.02 - 0.0165));
}

// ---- set_samples ----

SpecimenConfig samples(std::uint32_t mesh1, std::uint32_t mesh2) {
    // Only the two mesh counts vary. Grid 1 carries tissue on a continuous film; grid 2 is empty
    // with no film.
    SpecimenConfig c;
    c.grid1 = {mesh1, Film::continuous, Load::tissue};
    c.grid2 = {mesh2, Film::none, Load::empty};
    return c;
}

Edit milled(double x) {
    // A removal edit: a 2 µm cube centred at x on the x axis.
    Edit e;
    e.kind = EditKind::remove;
    e.centre = {x, 0.0, 0.0};
    e.half = {1e-6, 1e-6, 1e-6};
    return e;
}

TEST(SetSamples, MeshRefusals) {
    struct Case {
        std::uint32_t mesh1, mesh2;
        const char* text;
    };
    // 250 lies inside the printed [100, 400] and is still refused, so the check is stricter than
    // the bounds it prints; 100, 200, 300 and 400 pass. Grid 1 is checked first, so (500, 100)
    // reports 500. The largest uint32 is printed in full.
    const std::vector<Case> cases = {
        {200, 250, "mesh = 250 超出允许范围 [100, 400]（SI 单位）"},
        {0, 250, "mesh = 0 超出允许范围 [100, 400]（SI 单位）"},
        {500, 100, "mesh = 500 超出允许范围 [100, 400]（SI 单位）"},
        {100, 4294967295u, "mesh = 4294967295 超出允许范围 [100, 400]（SI 单位）"},
        {400, 300, nullptr},
        {100, 200, nullptr},
    };
    for (const Case& c : cases) {
        State s = State::create(kT0);
        // An edit and some contamination are put in place so a refusal can be shown to keep them,
        // even though clear_edits is true.
        s.scene_mut().edits.push_back(milled(0.0));
        s.systems.contamination = 1e-9;
        const SpecimenConfig before = s.scene->specimen;
        const Systems systems_before = s.systems;
        // The second argument asks for the edits to be cleared. It takes effect only if the mesh
        // check passes.
        const auto e = s.set_samples(samples(c.mesh1, c.mesh2), true, at(10.0));
        if (c.text) {
            EXPECT_EQ(error_text(e), c.text);
            // All or nothing: grid 1 is not changed either, nor the ice, nor the edits.
            EXPECT_EQ(s.scene->specimen, before);
            EXPECT_EQ(s.systems.contamination, systems_before.contamination);
            EXPECT_EQ(s.systems.frost_since, systems_before.frost_since);
            EXPECT_EQ(s.scene->edits.size(), 1u);
        } else {
            EXPECT_TRUE(e.ok()) << error_text(e);
            EXPECT_EQ(s.scene->specimen, samples(c.mesh1, c.mesh2));
        }
    }
}

TEST(SetSamples, DiscardsIceAndKeepsHistory) {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(milled(0.0));
    s.scene_mut().edits.push_back(milled(1e-5));
    s.systems.devitrified = true;
    const Instant t = at(3600.0);
    // An hour of frost has grown on the cold stage.
    ASSERT_GT(s.systems.frost_at(t), 2e-10);

    // With clear_edits false, the edits stay. Frost is reset to 0 with frost_since set to the
    // change instant, contamination goes to 0, and devitrified is cleared.
    ASSERT_TRUE(s.set_samples(samples(300, 400), false, t).ok());
    EXPECT_EQ(s.scene->specimen, samples(300, 400));
    EXPECT_EQ(s.scene->edits.size(), 2u);
    EXPECT_EQ(s.systems.frost, 0.0);
    EXPECT_EQ(s.systems.frost_since, t);
    EXPECT_EQ(s.systems.contamination, 0.0);
    EXPECT_FALSE(s.systems.devitrified);
    EXPECT_EQ(s.view(t).systems.contamination, 0.0);
    EXPECT_EQ(s.view(t).samples, samples(300, 400));
}

TEST(SetSamples, ClearEditsDropsHistoryAndWhatHungOnIt) {
    State s = State::create(kT0);
    // scene_mut returns a mutable scene. This reference is used only before set_samples, which
    // replaces s.scene.
    Scene& scene = s.scene_mut();
    scene.edits.push_back(milled(0.0));
    Body body;
    body.prefix = 1;
    scene.bodies.push_back(body);
    Edit piece;
    piece.kind = EditKind::piece;
    scene.edits.push_back(piece);
    scene.body_edits.push_back({0, milled(2e-6)});
    // A carried block and a loose piece both refer to pieces cut by the edit history. Clearing
    // that history must drop them too.
    s.needle.carried = CarriedBlock{};
    s.loose_pieces = {0};

    // A view taken before keeps the scene it was given.
    const StateView before = s.view(kT0);
    ASSERT_TRUE(s.set_samples(samples(100, 100), true, at(1.0)).ok());

    // Clearing removes the edits only. Bodies and body_edits survive.
    EXPECT_TRUE(s.scene->edits.empty());
    EXPECT_EQ(s.scene->bodies.size(), 1u);
    EXPECT_EQ(s.scene->body_edits.size(), 1u);
    EXPECT_FALSE(s.needle.carried);
    EXPECT_TRUE(s.loose_pieces.empty());
    EXPECT_FALSE(s.view(at(1.0)).manipulator.carrying);
    EXPECT_EQ(before.scene->edits.size(), 2u);
    EXPECT_EQ(before.scene->specimen, State::create(kT0).scene->specimen);
}

TEST(SetSamples, KeepingEditsKeepsTheNeedleLoad) {
    State s = State::create(kT0);
    s.needle.carried = CarriedBlock{};
    s.loose_pieces = {3};
    // Without clearing, the needle's block and the loose piece ids are kept as they were.
    ASSERT_TRUE(s.set_samples(samples(200, 200), false, kT0).ok());
    EXPECT_TRUE(s.needle.carried);
    EXPECT_EQ(s.loose_pieces, std::vector<std::uint64_t>{3});
}

// ---- Through the dispatcher ----

TEST(ColumnOperations, DispatchedToTheChosenColumn) {
    State s = State::create(kT0);
    const Column electron = s.electron;
    const Column ion = s.ion;

    // session::apply routes each operation to the named column. SetFocus sets working_distance and
    // SetFieldWidth sets horizontal_field_width, and the other column must stay exactly as it was.
    ASSERT_TRUE(session::apply(s, op::SetFocus{Beam::electron, 0.005}, kT0).ok());
    Column expected = electron;
    expected.working_distance = 0.005;
    EXPECT_EQ(s.electron, expected);
    EXPECT_EQ(s.ion, ion);

    ASSERT_TRUE(session::apply(s, op::SetFieldWidth{Beam::ion, 1e-5}, kT0).ok());
    Column expected_ion = ion;
    expected_ion.horizontal_field_width = 1e-5;
    EXPECT_EQ(s.ion, expected_ion);
    EXPECT_EQ(s.electron, expected);

    // Operations go through the same checks as apply_update. The ion column shares the
    // working-distance range [0.5, 50] mm, and a field width of 0 falls below the lower end.
    EXPECT_EQ(error_text(session::apply(s, op::SetFocus{Beam::ion, 0.06}, kT0)),
              "working_distance = 0.06 超出允许范围 [0.0005, 0.05]（SI 单位）");
    EXPECT_EQ(error_text(session::apply(s, op::SetFieldWidth{Beam::electron, 0.0}, kT0)),
              "horizontal_field_width = 0 超出允许范围 [0.0000001, 0.003]（SI 单位）");

    ColumnUpdate u;
    u.species = IonSpecies::ar;
    // SetBeam carries a whole update. The same species is accepted on the ion column and refused
    // on the electron one.
    ASSERT_TRUE(session::apply(s, op::SetBeam{Beam::ion, u}, at(1.0)).ok());
    EXPECT_EQ(s.ion.species, IonSpecies::ar);
    EXPECT_EQ(error_text(session::apply(s, op::SetBeam{Beam::electron, u}, at(1.0))),
              "离子种类只有 FIB 能设");

    // The species change keeps the ion beam switching for 20 s.
    EXPECT_TRUE(s.view(at(6.0)).ion.switching);
    EXPECT_FALSE(s.view(at(21.0)).ion.switching);

    ASSERT_TRUE(
        session::apply(s, op::SetMachine{machine_preset(MachinePreset::tescan).machine}, at(2.0)).ok());
    EXPECT_EQ(s.machine.preset, MachinePreset::tescan);
    EXPECT_EQ(s.ion.species, IonSpecies::ga);

    // The mesh refusal passes through the dispatcher unchanged. A valid pair at the same instant
    // then applies.
    EXPECT_EQ(error_text(session::apply(s, op::SetSamples{samples(200, 250), false}, at(3.0))),
              "mesh = 250 超出允许范围 [100, 400]（SI 单位）");
    ASSERT_TRUE(session::apply(s, op::SetSamples{samples(200, 300), false}, at(3.0)).ok());
    EXPECT_EQ(s.scene->specimen, samples(200, 300));
}

}  // namespace
}  // namespace column_machine_test
}  // namespace korvel
