// Makes the recordings of a trainee's work at its typical steps that the render benchmarks and
// the imaging tests restore (tests/fixtures/recordings/*.json): each one is driven through a
// gateway with the operations a trainee sends from the page, then saved as the page saves a
// recording. Run by hand after a change to the instrument that the recordings should follow:
//
//     build/bench/make_recordings tests/fixtures/recordings
//
// The recordings are committed; the benchmarks and tests never run this.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/imaging/imaging.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/stage.hpp"
#include "json/recording.hpp"
#include "json/scenario.hpp"
#include "tests/support/driving.hpp"

namespace korvel {
namespace {

// A trainee at the page: every operation must be accepted, or the recording is not made.
class Trainee : public testing::TraineeHands<Trainee> {
public:
    Trainee() : gw_(State::create(monotonic_now()), json::builtin_catalogue()) {}

    Gateway& gateway() { return gw_; }

    std::string run(const Operation& op) {
        Result<Outcome> r = gw_.operate(op);
        if (!r) return r.error().text();
        return "ok";
    }
    void must(const Operation& op) { expect_ok(run(op), operation_name(op)); }
    void expect_ok(const std::string& outcome, std::string_view what) {
        if (outcome == "ok") return;
        std::fprintf(stderr, "make_recordings: %.*s refused: %s\n", static_cast<int>(what.size()),
                     what.data(), outcome.c_str());
        std::exit(1);
    }
    StateView view() { return gw_.snapshot(gw_.now()); }
    void start(ScenarioId id) {
        Result<StateView> r = gw_.training_start(id);
        expect_ok(r ? "ok" : r.error().text(), "training_start");
    }
    void settle(std::vector<Pending> which = {}) { must(op::FastForward{std::move(which)}); }

    // ---- What the page's controls send ----
    void beam(Beam b, const ColumnUpdate& update) { must(op::SetBeam{b, update}); }
    void field_width(Beam b, double hfw) {
        ColumnUpdate u;
        u.horizontal_field_width = hfw;
        beam(b, u);
    }
    void current(Beam b, double amperes) {
        ColumnUpdate u;
        u.current = amperes;
        beam(b, u);
    }
    void blank(Beam b, bool blanked) {
        ColumnUpdate u;
        u.blanked = blanked;
        beam(b, u);
    }
    void tilt_to(double tilt) {
        StageMove m;
        m.tilt = tilt;
        must(op::MoveStage{m});
        settle({Pending::stage});
    }
    // Focus the electron column on the specimen under it and link Z.
    void focus_and_link() {
        must(op::SetFocus{Beam::electron, view().electron.sample_distance});
        must(op::LinkZ{});
    }
    void gas(const GasUpdate& u) { must(op::SetGas{Gas::pt_dep, u}); }
    void mill_all(std::vector<Pattern> patterns) { expect_ok(mill(std::move(patterns)), "start_patterning"); }
    void needle_at(Vec3 h) { expect_ok(needle_to(h), "needle_move"); }

private:
    Gateway gw_;
};

// The specimen's surface height (holder) under (x, y).
double surface_top(const Scene& scene, double x, double y) {
    double z = 1.6e-4;
    while (scene.eval_specimen({x, y, z}).d > 0.0 && z > 0.0) z -= 1e-8;
    return z;
}

// Moves the stage until the electron column's centre cross falls on holder point (x, y).
void centre_on(Trainee& s, double x, double y) {
    for (int i = 0; i < 4; ++i) {
        const StateView v = s.view();
        const double th = v.electron.scan_rotation;
        const double ox = v.electron.image_offset[0];
        const double oy = v.electron.image_offset[1];
        const Vec3 p = chamber_to_holder(
            v.specimen, {ox * std::cos(th) - oy * std::sin(th), ox * std::sin(th) + oy * std::cos(th), 0.0});
        StageMove move;
        move.x = p.x - x;
        move.y = p.y - y;
        move.relative = true;
        s.must(op::MoveStage{move});
        s.settle({Pending::stage});
    }
}

// ---- The steps ----

// Focused on the specimen, Z linked, up to the eucentric height, focused and linked again.
void eucentric(Trainee& s) {
    s.focus_and_link();
    StageMove up;
    up.z = s.view().specimen.z;
    up.relative = true;
    s.must(op::MoveStage{up});
    s.settle({Pending::stage});
    s.focus_and_link();
}

// The lift-out scenario's tissue grid at the eucentric height, both columns on the block.
void tissue_loaded(Trainee& s) {
    s.start(ScenarioId::lift_out);
    eucentric(s);
    s.field_width(Beam::electron, 60e-6);
    s.field_width(Beam::ion, 60e-6);
    s.current(Beam::ion, 1e-11);
}

// A flash of platinum precursor over the block (4 s with the valve open), then the stage turned
// to face the ion beam: the precursor cures wherever the beams scan.
void tissue_flash_52(Trainee& s) {
    tissue_loaded(s);
    GasUpdate heat;
    heat.heat = true;
    s.gas(heat);
    s.settle({Pending::gis_heating});
    GasUpdate insert;
    insert.insert = true;
    s.gas(insert);
    GasUpdate open;
    open.open = true;
    s.gas(open);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    GasUpdate close;
    close.open = false;
    s.gas(close);
    GasUpdate out;
    out.insert = false;
    s.gas(out);
    GasUpdate cool;
    cool.heat = false;
    s.gas(cool);
    s.tilt_to(s.view().machine.column_angle);
    s.field_width(Beam::electron, 30e-6);
    s.field_width(Beam::ion, 50e-6);
}

// A cell of grid 1 under the cross, its ice milled off with the ion beam square to the surface
// and a trench either side of a wall about 1 µm thick (the rough pair).
constexpr double kCellX = -5.2e-5;
constexpr double kCellY = -4e-5;

double lamella_rough(Trainee& s) {
    s.start(ScenarioId::lamella);
    eucentric(s);
    centre_on(s, kCellX, kCellY);
    const double top = surface_top(*s.view().scene, kCellX, kCellY);
    s.tilt_to(s.view().machine.column_angle);
    s.field_width(Beam::ion, 30e-6);
    s.field_width(Beam::electron, 30e-6);
    s.current(Beam::ion, 1e-9);
    s.mill_all({s.rectangle({kCellX, kCellY, top}, 12e-6, 12e-6, 6e-7)});
    const double half = 0.6e-6;
    s.mill_all({s.rectangle({kCellX, kCellY + half + 2e-6, top}, 10e-6, 4e-6, 4e-6),
                s.rectangle({kCellX, kCellY - half - 2e-6, top}, 10e-6, 4e-6, 4e-6)});
    s.current(Beam::ion, 1e-11);
    return top;
}

// The rough lamella thinned from both faces at a low current, about 200 nm left, the ion beam
// blanked to spare it.
void lamella_polished(Trainee& s) {
    const double top = lamella_rough(s);
    s.current(Beam::ion, 1e-10);
    const double half = 0.17e-6;
    s.mill_all({s.rectangle({kCellX, kCellY + half + 0.25e-6, top}, 9e-6, 0.5e-6, 3e-6)});
    s.mill_all({s.rectangle({kCellX, kCellY - half - 0.25e-6, top}, 9e-6, 0.5e-6, 3e-6)});
    s.current(Beam::ion, 1e-11);
    s.field_width(Beam::electron, 15e-6);
    s.field_width(Beam::ion, 15e-6);
    s.blank(Beam::ion, true);
}

// A block of tissue cut free, welded to the needle by redeposition, lifted and raised 20 µm.
double liftout_on_needle(Trainee& s) {
    s.start(ScenarioId::lift_out);
    s.blank(Beam::ion, true);
    const double top = surface_top(*s.view().scene, 0.0, 0.0);
    eucentric(s);
    s.field_width(Beam::electron, 60e-6);
    s.field_width(Beam::ion, 60e-6);

    // Trenches behind and beside the block facing the ion beam, and the undercut from the front.
    s.tilt_to(s.view().machine.column_angle);
    s.mill_all({s.rectangle({0.0, 4e-6, top}, 14e-6, 2e-6, 14e-6),
                s.rectangle({-6e-6, -2e-6, top}, 2e-6, 14e-6, 14e-6)});
    s.tilt_to(0.0);
    s.mill_all({s.rectangle({0.0, -6.6e-6, top}, 14e-6, 2e-6, 14e-6)});

    // The needle down onto the block, welded by milling beside its tip, the last side cut, lifted.
    s.must(op::NeedleInsert{});
    s.settle({Pending::needle});
    s.needle_at({0.0, -1e-6, top + 3e-6});
    s.needle_at({0.0, -1e-6, top - 2e-6});
    const Vec3 tip = s.tip_h();
    s.mill_all({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, 1e-6)});
    s.mill_all({s.rectangle({6e-6, -5e-6, top}, 2e-6, 10e-6, 12e-6)});
    s.must(op::LiftOut{});
    s.needle_at(s.tip_h() + Vec3{0.0, 0.0, 2e-5});
    // Back to an imaging current to watch.
    s.current(Beam::ion, 1e-11);
    s.blank(Beam::ion, false);
    return top;
}

// The lifted block carried to grid 2, welded to a bar by redeposition, set down, the needle out.
void liftout_done(Trainee& s) {
    liftout_on_needle(s);
    s.blank(Beam::ion, true);
    const double parked_x = s.tip_h().x;
    s.must(op::NeedleRetract{});
    s.settle({Pending::needle});
    StageMove across;
    across.x = -(6e-3 - parked_x);
    across.relative = true;
    s.must(op::MoveStage{across});
    s.settle({Pending::stage});
    s.must(op::NeedleInsert{});
    s.settle({Pending::needle});

    auto lowest_corner = [&]() {
        const StateView w = s.view();
        double low = 1.0;
        for (const Vec3& p : block_vertices(w.scene->bodies.at(0))) low = std::min(low, p.z);
        return low;
    };
    Scene grids;
    grids.specimen = s.view().samples;
    const double bar = surface_top(grids, 6e-3, s.tip_h().y);
    s.needle_at(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar - 2e-6});
    s.needle_at(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar});
    const StateView v = s.view();
    const Body hanging = v.scene->bodies.at(0);
    Vec3 foot{0.0, 0.0, 1.0};
    const Edit& r = hanging.region;
    for (int i = 0; i <= 20; ++i) {
        for (int j = 0; j <= 20; ++j) {
            for (int k = 0; k <= 20; ++k) {
                const Vec3 q = r.centre + ((i / 10.0 - 1.0) * r.half.x) * r.axes[0] +
                               ((j / 10.0 - 1.0) * r.half.y) * r.axes[1] +
                               ((k / 10.0 - 1.0) * r.half.z) * r.axes[2];
                const Vec3 p = q.x * hanging.rotation[0] + q.y * hanging.rotation[1] +
                               q.z * hanging.rotation[2] + hanging.translation;
                if (v.scene->eval_body(0, hanging, p).d < 0.0 && p.z < foot.z) foot = p;
            }
        }
    }
    s.mill_all({s.rectangle({foot.x, foot.y - 2.5e-6, bar}, 3e-6, 2e-6, 5e-7)});
    s.must(op::PlaceDown{});
    s.needle_at(s.tip_h() + Vec3{0.0, 0.0, 3e-5});
    s.must(op::NeedleRetract{});
    s.settle({Pending::needle});
    s.blank(Beam::ion, false);
    s.focus_and_link();
}

// The lamella scenario's cells grid sputter-coated with platinum (60 s at 10 mA, 30 nm), viewed
// at the column angle.
void sputter_coated_grid(Trainee& s) {
    s.start(ScenarioId::lamella);
    s.current(Beam::ion, 1e-11);
    s.must(op::SputterCoat{60.0, 10.0});
    s.focus_and_link();
    s.tilt_to(s.view().machine.column_angle);
    s.field_width(Beam::electron, 80e-6);
    s.field_width(Beam::ion, 80e-6);
}

// The lamella exercise at a 10 pA ion current, both columns focused, the cold stage's shield out.
void lamella_shield_out(Trainee& s) {
    s.start(ScenarioId::lamella);
    s.current(Beam::ion, 1e-11);
    s.focus_and_link();
    CryoUpdate shield;
    shield.shield_in = false;
    s.must(op::SetCryo{shield});
}

// The cryo stage frosting with its shield out for about ten minutes (a nitrogen flow change
// settling, fast forward), then one more operation so that a restore reaches that instant.
void cryo_frosting(Trainee& s) {
    lamella_shield_out(s);
    CryoUpdate flow;
    flow.n2_flow = 150.0;
    s.must(op::SetCryo{flow});
    s.settle({Pending::cryo});
    s.field_width(Beam::electron, 40e-6);
}

// The piece lifted on the needle carried 20 µm aside, over tissue no beam has cut, and let down to
// 5 µm above it, both columns imaging it.
void liftout_carried(Trainee& s) {
    liftout_on_needle(s);
    s.needle_at(s.tip_h() + Vec3{20e-6, 0.0, -15e-6});
}

// The cryo stage cold with its shield out, then twenty seconds of frost: the first layer of ice
// over the cells grid (frost shows as a layer from 0.2 nm, about 16 s with the shield out), both
// columns imaging it, and one more operation so that a restore reaches that instant.
void cryo_frost_seconds(Trainee& s) {
    lamella_shield_out(s);
    s.settle({Pending::cryo});
    std::this_thread::sleep_for(std::chrono::seconds(20));
    s.field_width(Beam::electron, 40e-6);
}

struct Step {
    const char* name;
    std::function<void(Trainee&)> play;
};

const Step kSteps[] = {
    {"tissue-loaded", tissue_loaded},
    {"tissue-flash-52", tissue_flash_52},
    {"lamella-rough", [](Trainee& s) { lamella_rough(s); }},
    {"lamella-polished", lamella_polished},
    {"liftout-on-needle", [](Trainee& s) { liftout_on_needle(s); }},
    {"liftout-done", liftout_done},
    {"sputter-coated-grid", sputter_coated_grid},
    {"cryo-frosting", cryo_frosting},
    {"liftout-carried", liftout_carried},
    {"cryo-frost-seconds", cryo_frost_seconds},
};

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
    using namespace korvel;
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_recordings <folder> [name ...]\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const Step& step : kSteps) {
        bool wanted = argc == 2;
        for (int k = 2; k < argc; ++k) wanted = wanted || std::string(argv[k]) == step.name;
        if (!wanted) continue;
        Trainee trainee;
        step.play(trainee);
        const Recording recording = trainee.gateway().recording_current();
        const std::filesystem::path file = folder / (std::string(step.name) + ".json");
        std::ofstream out(file);
        out << json::serialize_recording_pretty(recording) << "\n";
        if (!out) {
            std::fprintf(stderr, "make_recordings: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%s: %zu entries\n", file.c_str(), recording.ops.size());
    }
    return 0;
}
