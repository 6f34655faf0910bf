// Seeded faults: every kind drawn by a seed, seen in the state or the image, and put right with
// the instrument's own controls; the same seed giving the same start and the same first frames;
// and the eucentric scenario that from difficulty 1 on only the tilt-and-correct loop finishes.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/angles.hpp"
#include "core/gateway/gateway.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/stage.hpp"
#include "core/scene/specimen/grid.hpp"
#include "core/state/session.hpp"
#include "core/training/faults.hpp"
#include "json/scenario.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_faults_test {
namespace {

using testing::centre_ray_at;
using testing::GatewayTrainee;

constexpr Instant kT0{1'000'000'000'000};

// An instrument driven at chosen instants, from a scenario's opening at t0.
class Bench {
public:
    explicit Bench(const std::vector<Operation>& opening) {
        std::vector<Recorded> entries;
        for (const Operation& op : opening)
            entries.push_back(Recorded{0.0, op, std::nullopt, false, {}, 0.0, std::nullopt});
        state_ = session::replay(entries, entries.size(), kT0);
        t_ = kT0;
        settle();
    }
    std::string run(const Operation& op) {
        state_.advance(t_);
        const Result<void> r = session::apply(state_, op, t_);
        state_.advance(t_);
        return r.ok() ? "ok" : r.error().text();
    }
    // On until none of `which` is busy (the stage and the needle by default).
    void settle(const std::vector<Pending>& which = {Pending::stage, Pending::needle}) {
        const std::optional<std::int64_t> span = state_.fast_forward_span(which, t_);
        wait(span ? static_cast<double>(*span) / 1e9 : 0.0);
    }
    void wait(double seconds) {
        t_ = add_seconds(t_, seconds);
        state_.advance(t_);
    }
    StateView view() const { return state_.view(t_); }

private:
    State state_ = State::create(kT0);
    Instant t_;
};

Operation move_stage(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                     std::optional<double> rotation, bool relative) {
    StageMove m;
    m.x = x;
    m.y = y;
    m.z = z;
    m.rotation = rotation;
    m.relative = relative;
    return op::MoveStage{m};
}

Operation column(Beam beam, ColumnUpdate u) { return op::SetBeam{beam, std::move(u)}; }

double hypot2(const std::array<double, 2>& a, const std::array<double, 2>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1]);
}

// Where a beam's image centre meets the specimen.
Vec3 centre_on_specimen(const StateView& v, Beam beam) {
    const BeamFrame f = scan_frame(v, beam);
    const Trace hit = v.scene->trace(f.origin, f.dir, 1e-9, 3e-4);
    EXPECT_TRUE(hit.hit());
    return hit.p;
}

// The start every fault is drawn on: cells on grid 1, the test chip under the beams, both beams
// focused on it, the Pt gas warming.
std::vector<Operation> focused_start() {
    SpecimenConfig samples;
    const std::vector<Operation> base{op::SetSamples{samples, true},
                                      move_stage(0.006, 0.0, std::nullopt, std::nullopt, false)};
    Scenario probe;
    probe.start = base;
    Bench b(scenario_opening(probe, default_machine(), 0, 0));
    const StateView v = b.view();
    std::vector<Operation> start = base;
    start.push_back(op::SetFocus{Beam::electron, v.electron.sample_distance});
    start.push_back(op::SetFocus{Beam::ion, v.ion.sample_distance});
    GasUpdate heat;
    heat.heat = true;
    start.push_back(op::SetGas{Gas::pt_dep, heat});
    return start;
}

// One fault kind: how far the instrument is from how it started (0 when it is as it started),
// and what a trainee sends to put it right, judged from the view.
struct FaultCase {
    FaultKind kind;
    std::function<double(const StateView& now, const StateView& nominal)> off;
    std::function<std::vector<Operation>(const StateView& now, const StateView& nominal)> fix;
    double tolerance;
    std::vector<Pending> wait_for{Pending::stage, Pending::needle};  // what to let finish
};

std::vector<FaultCase> fault_cases() {
    auto defocus = [](Beam beam) {
        return [beam](const StateView& v, const StateView&) {
            return std::fabs(v.beam(beam).sample_distance - v.beam(beam).working_distance);
        };
    };
    auto refocus = [](Beam beam) {
        return [beam](const StateView& v, const StateView&) {
            return std::vector<Operation>{op::SetFocus{beam, v.beam(beam).sample_distance}};
        };
    };
    auto stigmator_off = [](Beam beam) {
        return [beam](const StateView& v, const StateView& n) {
            return hypot2(v.beam(beam).stigmator, n.beam(beam).stigmator);
        };
    };
    auto stigmate = [](Beam beam) {
        return [beam](const StateView&, const StateView& n) {
            ColumnUpdate u;
            u.stigmator = n.beam(beam).stigmator;
            return std::vector<Operation>{column(beam, u)};
        };
    };
    auto shift_off = [](Beam beam) {
        return [beam](const StateView& v, const StateView&) {
            return hypot2(v.beam(beam).beam_shift, {0.0, 0.0});
        };
    };
    auto unshift = [](Beam beam) {
        return [beam](const StateView&, const StateView&) {
            ColumnUpdate u;
            u.beam_shift = std::array<double, 2>{0.0, 0.0};
            return std::vector<Operation>{column(beam, u)};
        };
    };
    return {
        {FaultKind::sem_defocus, defocus(Beam::electron), refocus(Beam::electron), 1e-9},
        {FaultKind::fib_defocus, defocus(Beam::ion), refocus(Beam::ion), 1e-9},
        {FaultKind::sem_astigmatism, stigmator_off(Beam::electron), stigmate(Beam::electron), 0.0},
        {FaultKind::fib_astigmatism, stigmator_off(Beam::ion), stigmate(Beam::ion), 0.0},
        {FaultKind::sem_beam_shift, shift_off(Beam::electron), unshift(Beam::electron), 0.0},
        {FaultKind::fib_beam_shift, shift_off(Beam::ion), unshift(Beam::ion), 0.0},
        {FaultKind::sem_levels,
         [](const StateView& v, const StateView& n) {
             return std::fabs(v.electron.brightness - n.electron.brightness) +
                    std::fabs(v.electron.contrast - n.electron.contrast);
         },
         [](const StateView&, const StateView& n) {
             ColumnUpdate u;
             u.brightness = n.electron.brightness;
             u.contrast = n.electron.contrast;
             return std::vector<Operation>{column(Beam::electron, u)};
         },
         0.0},
        {FaultKind::sem_scan_rotation,
         [](const StateView& v, const StateView&) { return std::fabs(v.electron.scan_rotation); },
         [](const StateView&, const StateView&) {
             ColumnUpdate u;
             u.scan_rotation = 0.0;
             return std::vector<Operation>{column(Beam::electron, u)};
         },
         0.0},
        {FaultKind::stage_offset,
         [](const StateView& v, const StateView& n) {
             return std::hypot(v.stage.x - n.stage.x, v.stage.y - n.stage.y);
         },
         [](const StateView&, const StateView& n) {
             return std::vector<Operation>{
                 move_stage(n.stage.x, n.stage.y, std::nullopt, std::nullopt, false)};
         },
         1e-12},
        {FaultKind::z_error,
         [](const StateView& v, const StateView& n) { return std::fabs(v.specimen.z - n.specimen.z); },
         [](const StateView& v, const StateView& n) {
             return std::vector<Operation>{
                 move_stage(std::nullopt, std::nullopt, v.specimen.z - n.specimen.z, std::nullopt, true)};
         },
         1e-12},
        {FaultKind::stage_rotation,
         [](const StateView& v, const StateView& n) {
             return std::fabs(wrap_angle(v.stage.rotation - n.stage.rotation));
         },
         [](const StateView&, const StateView& n) {
             return std::vector<Operation>{
                 move_stage(std::nullopt, std::nullopt, std::nullopt, n.stage.rotation, false)};
         },
         1e-12},
        {FaultKind::gis_cold,
         [](const StateView& v, const StateView&) { return v.gis[0].heat == Heat::warm ? 0.0 : 1.0; },
         [](const StateView&, const StateView&) {
             GasUpdate heat;
             heat.heat = true;
             return std::vector<Operation>{op::SetGas{Gas::pt_dep, heat}};
         },
         0.0,
         {Pending::stage, Pending::gis_heating}},
        {FaultKind::grid_rotation,
         // The grid's bars line up with the stage axes again once the stage turns them back.
         [](const StateView& v, const StateView&) {
             return std::fabs(wrap_angle(v.samples.grid1.rotation + v.stage.rotation));
         },
         [](const StateView& v, const StateView&) {
             return std::vector<Operation>{
                 move_stage(std::nullopt, std::nullopt, std::nullopt, -v.samples.grid1.rotation, false)};
         },
         1e-12},
        {FaultKind::ion_misalignment,
         // The ion image centre back where it was, by the ion beam shift.
         [](const StateView& v, const StateView& n) {
             return length(centre_on_specimen(v, Beam::ion) - centre_on_specimen(n, Beam::ion));
         },
         [](const StateView& v, const StateView&) {
             ColumnUpdate u;
             const Vec2 off = v.machine.condition.ion_misalignment;
             u.beam_shift = std::array<double, 2>{-off.x, -off.y};
             return std::vector<Operation>{column(Beam::ion, u)};
         },
         1e-9},
        {FaultKind::needle_offset,
         // The inserted tip moved to where the nominal one rests, by the needle's own drive.
         [](const StateView& v, const StateView&) {
             return v.manipulator.status == NeedleStatus::inserted
                        ? length(v.manipulator.tip - kNeedleInsertPoint)
                        : 1.0;
         },
         [](const StateView&, const StateView&) {
             return std::vector<Operation>{
                 op::NeedleMove{kNeedleInsertPoint.x, kNeedleInsertPoint.y, kNeedleInsertPoint.z, false}};
         },
         1e-9},
    };
}

TEST(Faults, EveryKindDrawnSeenAndCorrected) {
    const std::vector<Operation> start = focused_start();
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Scenario scenario;
        scenario.start = start;
        scenario.faults = {FaultSpec{c.kind, 1, {}, std::nullopt, std::nullopt}};
        const std::vector<Operation> plain = scenario_opening(scenario, default_machine(), 21, 0);
        const std::vector<Operation> drawn = scenario_opening(scenario, default_machine(), 21, 2);
        // Drawn: one operation more than the start, right after it.
        ASSERT_EQ(drawn.size(), plain.size() + 1);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), drawn.begin()));

        Bench nominal(plain);
        Bench faulty(drawn);
        nominal.settle(c.wait_for);
        faulty.settle(c.wait_for);
        if (c.kind == FaultKind::needle_offset) {
            // The needle comes in over a linked Z only.
            for (Bench* b : {&nominal, &faulty}) {
                ASSERT_EQ(b->run(op::LinkZ{}), "ok");
                ASSERT_EQ(b->run(op::NeedleInsert{}), "ok");
                b->settle(c.wait_for);
            }
        }
        const StateView n = nominal.view();
        EXPECT_LE(c.off(n, n), c.tolerance);
        // Seen.
        const StateView v = faulty.view();
        EXPECT_GT(c.off(v, n), c.tolerance) << "the fault does not show";
        // Put right.
        for (const Operation& op : c.fix(v, n)) ASSERT_EQ(faulty.run(op), "ok");
        faulty.settle(c.wait_for);
        EXPECT_LE(c.off(faulty.view(), n), c.tolerance);
    }
}

// A few faults only the image shows a trainee: the grid's bars turned, other cells on the grid,
// the ion image off. Each changes the picture against the nominal one.
TEST(Faults, ImagesShowGridLayoutAndIonFaults) {
    Gateway renderer(State::create(kT0));
    SpecimenConfig samples;
    Scenario scenario;
    scenario.start = {op::SetSamples{samples, true}};
    for (const FaultKind kind :
         {FaultKind::grid_rotation, FaultKind::load_layout, FaultKind::ion_misalignment}) {
        SCOPED_TRACE(static_cast<int>(kind));
        scenario.faults = {FaultSpec{kind, 1, {}, std::nullopt, std::nullopt}};
        const Beam beam = kind == FaultKind::ion_misalignment ? Beam::ion : Beam::electron;
        const ImageRequest request{beam, 96, 64, 1e-7, std::nullopt};
        ColumnUpdate field;
        field.horizontal_field_width = 1.2e-4;
        auto picture = [&](std::uint32_t difficulty) {
            Bench b(scenario_opening(scenario, default_machine(), 3, difficulty));
            EXPECT_EQ(b.run(column(beam, field)), "ok");
            const StateView v = b.view();
            return renderer.render(v, *resolve_image_request(request, v), 1).pixels;
        };
        EXPECT_NE(picture(0), picture(2));
    }
}

// Another layout puts other cells on the grid: a trainee finds one and centres it.
TEST(Faults, OtherCellsAreFoundAndCentred) {
    SpecimenConfig samples;
    Scenario scenario;
    scenario.start = {op::SetSamples{samples, true}};
    scenario.faults = {FaultSpec{FaultKind::load_layout, 1, {}, std::nullopt, std::nullopt}};
    Bench b(scenario_opening(scenario, default_machine(), 8, 1));
    const std::uint32_t layout = b.view().samples.grid1.layout;
    ASSERT_NE(layout, 0u);
    // The first lattice square along x that holds a cell under this layout, clear of the bars.
    std::optional<Cell> cell;
    for (int i = 0; i < 40 && !cell; ++i) {
        cell = cell_at((i + 0.5) * 15e-6, 67.5e-6, layout);
        if (cell && !(specimen_detail::bar_distance(200, cell->centre.x, cell->centre.y) > 5e-6))
            cell.reset();
    }
    ASSERT_TRUE(cell);
    const Vec3 under = centre_ray_at(b.view(), Beam::electron, cell->centre.z);
    ASSERT_EQ(b.run(move_stage(under.x - cell->centre.x, under.y - cell->centre.y, std::nullopt, std::nullopt,
                               true)),
              "ok");
    b.settle();
    const Vec3 now = centre_ray_at(b.view(), Beam::electron, cell->centre.z);
    const Sdf inside = b.view().scene->apply(now);
    EXPECT_LT(inside.d, 0.0);
    EXPECT_TRUE(inside.m == Material::Cytoplasm || inside.m == Material::Nucleus ||
                inside.m == Material::Lipid)
        << static_cast<int>(inside.m);
}

// The creep after a move shows as a stage that keeps going; it dies away within minutes, and the
// beam shift takes back what it crept.
TEST(Faults, StageDriftDiesAwayAndTheBeamShiftTakesItBack) {
    SpecimenConfig samples;
    Scenario scenario;
    scenario.start = {op::SetSamples{samples, true},
                      move_stage(0.006, 0.0, std::nullopt, std::nullopt, false)};
    scenario.faults = {FaultSpec{FaultKind::stage_drift, 1, {}, std::nullopt, std::nullopt}};
    Bench b(scenario_opening(scenario, default_machine(), 4, 3));
    const MachineCondition drift = b.view().machine.condition;
    ASSERT_GT(drift.stage_drift, 1.2e-7);
    const Vec3 feature = centre_ray_at(b.view(), Beam::electron, 0.0);
    // Seen: a minute later the stage has crept on.
    const StagePose before = b.view().stage;
    b.wait(60.0);
    const double crept = std::hypot(b.view().stage.x - before.x, b.view().stage.y - before.y);
    EXPECT_GT(crept, 0.5 * drift.stage_drift * kStageDriftSeconds * (1.0 - std::exp(-1.0)));
    // Waited out: over a further minute after five it hardly moves.
    b.wait(300.0);
    const StagePose settled = b.view().stage;
    b.wait(60.0);
    EXPECT_LT(std::hypot(b.view().stage.x - settled.x, b.view().stage.y - settled.y), 0.01 * crept);
    // The beam shift brings the feature back under the cross (scan axes are the stage's here).
    const Vec3 there = centre_ray_at(b.view(), Beam::electron, 0.0);
    ColumnUpdate shift;
    shift.beam_shift = std::array<double, 2>{feature.x - there.x, feature.y - there.y};
    ASSERT_EQ(b.run(column(Beam::electron, shift)), "ok");
    EXPECT_LT(length(centre_ray_at(b.view(), Beam::electron, 0.0) - feature), 1e-9);
}

// The same seed: the same start operations and the same first frames, drawn in a fresh
// renderer from the instrument those operations give at a fixed instant. Another seed draws
// another start.
TEST(Faults, SameSeedSameStartAndFirstFrames) {
    auto opening = [](std::uint64_t seed) {
        GatewayTrainee s;
        s.start("lamella", seed, 3);
        return s.gateway().recording_current();
    };
    auto first_frames = [](const Recording& r) {
        State state = session::replay(r.ops, r.ops.size(), kT0);
        const Instant at = kT0 + state.fast_forward_span({Pending::stage}, kT0).value_or(0);
        state.advance(at);
        const StateView v = state.view(at);
        Gateway fresh(State::create(kT0));
        std::vector<std::vector<std::uint8_t>> frames;
        for (const Beam beam : {Beam::electron, Beam::ion}) {
            const ImageRequest request{beam, 128, 96, 1e-7, std::nullopt};
            frames.push_back(
                fresh.render(v, *resolve_image_request(request, v), fresh.frames_rendered()).pixels);
        }
        return frames;
    };
    const Recording a = opening(1234);
    const Recording b = opening(1234);
    const Recording c = opening(1235);
    ASSERT_EQ(a.ops.size(), b.ops.size());
    for (std::size_t i = 0; i < a.ops.size(); ++i) EXPECT_EQ(a.ops[i].op, b.ops[i].op) << i;
    EXPECT_EQ(a.seed, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(a.difficulty, std::optional<std::uint32_t>(3));
    EXPECT_TRUE(first_frames(a) == first_frames(b));
    bool same_start = a.ops.size() == c.ops.size();
    for (std::size_t i = 0; same_start && i < a.ops.size(); ++i) same_start = a.ops[i].op == c.ops[i].op;
    EXPECT_FALSE(same_start);
    EXPECT_FALSE(first_frames(a) == first_frames(c));
}

// At difficulty 0 nothing is drawn, seed or none; the recording keeps a given seed.
TEST(Faults, DifficultyZeroDrawsNothing) {
    GatewayTrainee s;
    s.start("lamella", 99, 0);
    const Recording r = s.gateway().recording_current();
    EXPECT_EQ(r.ops.size(), 2u);  // the machine and the grids
    EXPECT_EQ(r.seed, std::optional<std::uint64_t>(99));
    EXPECT_EQ(r.difficulty, std::optional<std::uint32_t>(0));

    GatewayTrainee plain;
    plain.start("lamella");
    EXPECT_FALSE(plain.gateway().recording_current().seed);
    EXPECT_FALSE(plain.gateway().recording_current().difficulty);
    const Result<StateView> too_hard =
        plain.gateway().training_start(TrainingStart{ScenarioId::lamella, std::nullopt, 4, false});
    ASSERT_FALSE(too_hard.ok());
    EXPECT_EQ(too_hard.error().text(), "difficulty = 4 超出允许范围 [0, 3]（SI 单位）");
}

// The tilt-and-correct loop: a feature under the electron cross at stage tilt 0 moves in the
// electron image when the stage tilts unless it sits at the eucentric point; Z takes it back.
void tilt_and_correct(GatewayTrainee& s, double tilt) {
    for (int i = 0; i < 3; ++i) {
        s.tilt_to(0.0);
        const Vec3 feature = centre_ray_at(s.view(), Beam::electron, 0.0);
        s.tilt_to(tilt);
        const double moved = holder_to_chamber(s.view().specimen, feature).y;
        s.tilt_to(0.0);
        StageMove z;
        z.z = -moved / std::sin(tilt);
        z.relative = true;
        ASSERT_EQ(s.run(op::MoveStage{z}), "ok");
        s.settle({Pending::stage});
    }
    s.tilt_to(tilt);
}

TEST(Faults, EucentricFromDifficultyOneNeedsTheTiltLoop) {
    for (std::uint32_t difficulty : {1u, 3u}) {
        SCOPED_TRACE(difficulty);
        GatewayTrainee s;
        s.start("eucentric", 77, difficulty);
        s.settle({Pending::stage});
        const double error = s.view().machine.condition.eucentric_error;
        EXPECT_GE(std::fabs(error), 6e-6);

        // Link Z, the nominal working distance, focus, link again: off by the instrument's error.
        ColumnUpdate field;
        field.horizontal_field_width = 2e-5;
        ASSERT_EQ(s.run(op::SetBeam{Beam::electron, field}), "ok");
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
        ASSERT_EQ(s.run(op::LinkZ{}), "ok");
        StageMove nominal;
        nominal.z = s.view().machine.sem_wd;
        ASSERT_EQ(s.run(op::MoveStage{nominal}), "ok");
        s.settle({Pending::stage});
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
        ASSERT_EQ(s.run(op::LinkZ{}), "ok");
        const double tilt = s.view().machine.column_angle - s.view().holder.pretilt;
        s.tilt_to(tilt);
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
        Evaluation ev = s.evaluation();
        EXPECT_FALSE(ev.checks[1].ok) << ev.checks[1].detail;
        EXPECT_FALSE(ev.done);

        // The loop of the third hint.
        tilt_and_correct(s, tilt);
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
        ASSERT_EQ(s.run(op::LinkZ{}), "ok");
        ev = s.evaluation();
        EXPECT_TRUE(ev.done) << s.failing();
    }
}

// What the eucentric scenario's third hint tells the trainee to watch: at the column angle the
// stage's Z runs along the ion beam, so a Z step leaves the FIB image where it was and moves the
// SEM image.
TEST(Faults, AtTheColumnAngleZMovesTheSemImageAndNotTheFibImage) {
    GatewayTrainee s;
    s.start("eucentric", 77, 0);
    s.settle({Pending::stage});
    s.tilt_to(s.view().machine.column_angle - s.view().holder.pretilt);
    const Vec3 electron = centre_on_specimen(s.view(), Beam::electron);
    const Vec3 ion = centre_on_specimen(s.view(), Beam::ion);
    StageMove z;
    z.z = 1e-5;
    z.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{z}), "ok");
    s.settle({Pending::stage});
    EXPECT_LT(length(centre_on_specimen(s.view(), Beam::ion) - ion), 0.2e-6);
    EXPECT_GT(length(centre_on_specimen(s.view(), Beam::electron) - electron), 5e-6);
}

}  // namespace
}  // namespace training_faults_test
}  // namespace korvel

namespace korvel {
namespace training_faults_test {
namespace {

// A tissue block cut free under the ion beam, welded to the needle by redeposition and lifted
// (the steps of the lift-out scenario's first hints).
void lift_block(GatewayTrainee& s, double weld_depth = 1e-6) {
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");
    const double top = testing::surface_top(*s.view().scene, 0.0, 0.0);
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");
    s.tilt_to(s.view().machine.column_angle);
    ASSERT_EQ(s.mill({s.rectangle({0.0, 4e-6, top}, 14e-6, 2e-6, 14e-6),
                      s.rectangle({-6e-6, -2e-6, top}, 2e-6, 14e-6, 14e-6)}),
              "ok");
    s.tilt_to(0.0);
    ASSERT_EQ(s.mill({s.rectangle({0.0, -6.6e-6, top}, 14e-6, 2e-6, 14e-6)}), "ok");
    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    s.settle({Pending::needle});
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top + 3e-6}), "ok");
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top - 2e-6}), "ok");
    const Vec3 tip = s.tip_h();
    ASSERT_EQ(s.mill({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, weld_depth)}), "ok");
    ASSERT_EQ(s.mill({s.rectangle({6e-6, -5e-6, top}, 2e-6, 10e-6, 12e-6)}), "ok");
    ASSERT_EQ(s.run(op::LiftOut{}), "ok");
    ASSERT_EQ(s.needle_to(s.tip_h() + Vec3{0.0, 0.0, 1e-5}), "ok");
}

// Carries the lifted block across to grid 2 and brings its lowest corner `gap` above the grid
// bar under it (0: down onto the bar); then welds it there by milling the bar in front of its
// foot and sets it down.
std::string land_on_grid2(GatewayTrainee& s, double gap) {
    const double parked_x = s.tip_h().x;
    if (s.run(op::NeedleRetract{}) != "ok") return "retract";
    s.settle({Pending::needle});
    s.shift_stage(-(6e-3 - parked_x), 0.0);
    if (s.run(op::NeedleInsert{}) != "ok") return "insert";
    s.settle({Pending::needle});
    auto lowest_corner = [&]() {
        double low = 1.0;
        for (const Vec3& p : block_vertices(s.view().scene->bodies.at(0))) low = std::min(low, p.z);
        return low;
    };
    Scene grids;
    grids.specimen = s.view().samples;
    const double bar = testing::surface_top(grids, 6e-3, s.tip_h().y);
    (void)s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar - 2e-6});
    (void)s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar - gap});
    if (!s.view().manipulator.carrying) return "dropped: " + s.view().manipulator.event.value_or("");
    // The foot of the piece: its lowest point inside.
    const StateView v = s.view();
    const Body hanging = v.scene->bodies.at(0);
    const Vec3 foot = testing::foot_of(*v.scene, 0, hanging);
    if (s.mill({s.rectangle({foot.x, foot.y - 2.5e-6, bar}, 3e-6, 2e-6, 5e-7)}) != "ok") return "weld";
    return s.run(op::PlaceDown{});
}

// A weaker weld shows in EasyLift's load readout, and it gives way when the carried block is set
// down onto the grid bar, which a sound weld takes. Brought down short of the bar, as the last
// hint says, and welded across the gap, the block lands all the same.
TEST(Faults, WeakWeldShowsInTheLoadReadoutAndLandsWithAGap) {
    const std::shared_ptr<ScenarioCatalogue> scenarios = json::builtin_catalogue();
    Scenario weak = *scenarios->find(ScenarioId::lift_out);
    weak.info.id = ScenarioId("weak_weld_practice");
    weak.faults = {FaultSpec{FaultKind::weak_weld, 1, {{0.9, 0.9}}, std::nullopt, std::nullopt}};
    scenarios->set_files({{"weak_weld_practice.json", weak}}, {});

    GatewayTrainee sound(scenarios);
    sound.start("weak_weld_practice", 1, 0);
    lift_block(sound);
    GatewayTrainee pressed(scenarios);
    pressed.start("weak_weld_practice", 1, 1);
    lift_block(pressed);
    GatewayTrainee gentle(scenarios);
    gentle.start("weak_weld_practice", 1, 1);
    lift_block(gentle);

    // Seen: a tenth of the sound weld's strength.
    ASSERT_TRUE(sound.view().manipulator.load && pressed.view().manipulator.load);
    EXPECT_NEAR(
        pressed.view().manipulator.load->force_capacity / sound.view().manipulator.load->force_capacity, 0.1,
        1e-9);
    // Down onto the bar: the sound weld takes it, the weak one does not.
    EXPECT_EQ(land_on_grid2(sound, -1e-6), "ok");
    EXPECT_NE(land_on_grid2(pressed, -1e-6), "ok");
    // Short of the bar, the weak weld holds and the block lands.
    EXPECT_EQ(land_on_grid2(gentle, 1e-6), "ok");
}

}  // namespace
}  // namespace training_faults_test
}  // namespace korvel
