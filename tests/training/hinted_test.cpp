// Every shipped scenario played to done by what its hints teach, at difficulty 0 and with the
// faults difficulty 2 draws, through the gateway with the simulator's own time control and no
// images. The trainee here reads the instrument's state where a person reads the images (where
// a cell sits, how far a feature stands off a cross), but takes the steps the hints give, in
// their order: a hint that sends the trainee the wrong way fails its scenario here.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

#include "core/instrument/stage.hpp"
#include "core/scene/specimen/grid.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_hinted_test {
namespace {

using testing::GatewayTrainee;
using testing::surface_top;

constexpr std::uint64_t kSeed = 7;
constexpr std::array<std::uint32_t, 2> kDifficulties{0, 2};

// ---- Steps the hints share ----

void focus(GatewayTrainee& s, Beam beam = Beam::electron) {
    ASSERT_EQ(s.run(op::SetFocus{beam, s.view().beam(beam).sample_distance}), "ok");
}

// Focus, Link Z, Z by the height off the eucentric point, twice; then focus and link again.
void eucentric_height(GatewayTrainee& s) {
    for (int i = 0; i < 2; ++i) {
        focus(s);
        ASSERT_EQ(s.run(op::LinkZ{}), "ok");
        if (std::fabs(s.view().specimen.z) < 5e-7) break;
        s.to_eucentric();
    }
    focus(s);
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");
}

void tilt_to_column_angle(GatewayTrainee& s) {
    const StateView v = s.view();
    s.tilt_to(v.machine.column_angle - v.holder.pretilt);
}

// The stage moved until the electron column's centre ray passes through holder point h.
void cross_on(GatewayTrainee& s, Vec3 h) {
    for (int i = 0; i < 4; ++i) {
        const Vec3 at = testing::centre_ray_at(s.view(), Beam::electron, h.z);
        if (std::hypot(at.x - h.x, at.y - h.y) < 5e-9) return;
        s.shift_stage(at.x - h.x, at.y - h.y);
    }
}

// The tilt-and-correct loop's end for a feature standing off the holder's plane (a cell's ice,
// a tissue block's top): the feature itself at the eucentric point, under the SEM cross.
void feature_to_eucentric(GatewayTrainee& s, Vec3 h) {
    for (int i = 0; i < 2; ++i) {
        cross_on(s, h);
        StageMove up;
        up.z = holder_to_chamber(s.view().specimen, h).z;
        up.relative = true;
        ASSERT_EQ(s.run(op::MoveStage{up}), "ok");
        s.settle({Pending::stage});
    }
    cross_on(s, h);
    focus(s);
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");
}

// Where the electron column's centre ray meets the specimen (holder frame).
std::optional<Vec3> under_electron_cross(const StateView& v) {
    const BeamFrame f = scan_frame(v, Beam::electron);
    const Trace hit = v.scene->trace(f.origin, f.dir, 1e-9, 3e-4);
    if (!hit.hit()) return std::nullopt;
    return hit.p;
}

// The feature under the SEM cross brought under the FIB cross with the ion beam shift, the
// stage left where it is: its offset from the FIB cross, read in the FIB image, dialled in.
void beams_together(GatewayTrainee& s) {
    for (int i = 0; i < 3; ++i) {
        const std::optional<Vec3> feature = under_electron_cross(s.view());
        ASSERT_TRUE(feature);
        const Vec2 off = s.image_of(*feature);
        if (std::hypot(off.x, off.y) < 2e-8) return;
        const std::array<double, 2> shift = s.view().ion.beam_shift;
        ColumnUpdate u;
        u.beam_shift = std::array<double, 2>{shift[0] + off.x, shift[1] + off.y};
        ASSERT_EQ(s.run(op::SetBeam{Beam::ion, u}), "ok");
    }
}

// The stigmator that cancels the column's astigmatism, found as a trainee finds it: the
// astigmatism (size and the angle of its long axis, period π) is linear in the stigmator, so
// three settings give it.
void stigmate(GatewayTrainee& s, Beam beam) {
    auto astigmatism = [&](std::array<double, 2> stigmator) {
        ColumnUpdate u;
        u.stigmator = stigmator;
        EXPECT_EQ(s.run(op::SetBeam{beam, u}), "ok");
        const StateView v = s.view();
        const BeamState& b = v.beam(beam);
        return std::array<double, 2>{b.astigmatism * std::cos(2.0 * b.astigmatism_angle),
                                     b.astigmatism * std::sin(2.0 * b.astigmatism_angle)};
    };
    const std::array<double, 2> s0 = s.view().beam(beam).stigmator;
    const double delta = 0.01;
    const auto a0 = astigmatism(s0);
    const auto ax = astigmatism({s0[0] + delta, s0[1]});
    const auto ay = astigmatism({s0[0], s0[1] + delta});
    const double k00 = (ax[0] - a0[0]) / delta;
    const double k01 = (ay[0] - a0[0]) / delta;
    const double k10 = (ax[1] - a0[1]) / delta;
    const double k11 = (ay[1] - a0[1]) / delta;
    const double det = k00 * k11 - k01 * k10;
    astigmatism({s0[0] - (k11 * a0[0] - k01 * a0[1]) / det, s0[1] - (-k10 * a0[0] + k00 * a0[1]) / det});
}

void blank_ion(GatewayTrainee& s) {
    ColumnUpdate u;
    u.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, u}), "ok");
}

void ion_current(GatewayTrainee& s, double amperes) {
    ColumnUpdate u;
    u.current = amperes;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, u}), "ok");
}

void gas(GatewayTrainee& s, GasUpdate u) {
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, u}), "ok");
    s.settle();
}

// The Pt gas warm (a cold one heated first) and its needle in.
void gas_warm_and_in(GatewayTrainee& s) {
    GasUpdate heat;
    heat.heat = true;
    gas(s, heat);
    s.settle({Pending::gis_heating});
    GasUpdate in;
    in.insert = true;
    gas(s, in);
}

// A grid-local point of grid 1 in the holder frame, the grid turned in its pocket as it lies.
Vec3 on_grid1(const StateView& v, Vec3 local) {
    const double r = v.samples.grid1.rotation;
    return {std::cos(r) * local.x - std::sin(r) * local.y, std::sin(r) * local.x + std::cos(r) * local.y,
            local.z};
}

// A cell of grid 1 in an open square near where the usual cells lie, as a trainee finds one
// at low magnification: its centre (holder frame).
Vec3 find_cell(const StateView& v) {
    const GridConfig& grid = v.samples.grid1;
    const Vec3 usual{-5.2e-5, -4e-5, 0.0};
    std::optional<Cell> best;
    for (int i = -8; i <= 8; ++i) {
        for (int j = -8; j <= 8; ++j) {
            const std::optional<Cell> c = cell_at(usual.x + i * 1.3e-5, usual.y + j * 1.3e-5, grid.layout);
            if (!c) continue;
            const Material m =
                specimen_detail::cell_material(grid.mesh, c->centre.x, c->centre.y, c->centre.z, grid.layout);
            if (m != Material::Cytoplasm && m != Material::Nucleus) continue;
            const auto apart = [&](const Cell& k) {
                return std::hypot(k.centre.x - usual.x, k.centre.y - usual.y);
            };
            if (!best || apart(*c) < apart(*best)) best = c;
        }
    }
    EXPECT_TRUE(best);
    return on_grid1(v, best ? best->centre : Vec3{});
}

// Whether holder point (x, y) lies on a bar of grid 2, the grid turned in its pocket as it lies.
bool on_grid2_bar(const StateView& v, double x, double y) {
    const GridConfig& grid = v.samples.grid2;
    const double sx = x - GRID2_POSITION.x;
    const double sy = y - GRID2_POSITION.y;
    const double c = std::cos(grid.rotation);
    const double n = std::sin(grid.rotation);
    return specimen_detail::bar_distance(grid.mesh, c * sx + n * sy, c * sy - n * sx) < 0.0;
}

// The stage moved so that a bar of grid 2 lies under the carried block's foot (holder point
// `foot`) and in front of it, where the weld is milled: what a trainee lines up in the image.
void bar_under(GatewayTrainee& s, Vec3 foot) {
    const StateView v = s.view();
    auto fits = [&](double x, double y) {
        for (const double dx : {-3e-6, 0.0, 3e-6}) {
            for (const double dy : {-5e-6, -2.5e-6, 0.0, 3e-6}) {
                if (!on_grid2_bar(v, x + dx, y + dy)) return false;
            }
        }
        return true;
    };
    if (fits(foot.x, foot.y)) return;
    for (int r = 1; r <= 100; ++r) {
        for (int i = -r; i <= r; ++i) {
            for (int j = -r; j <= r; ++j) {
                if (std::max(std::abs(i), std::abs(j)) != r) continue;
                const double x = foot.x + i * 1e-6;
                const double y = foot.y + j * 1e-6;
                if (!fits(x, y)) continue;
                s.shift_stage(foot.x - x, foot.y - y);
                return;
            }
        }
    }
    ADD_FAILURE() << "no bar near the block";
}

// ---- The scenarios ----

// Zoom in and focus; the astigmatism out; beam shift back to zero; the scan square.
void sem_imaging(GatewayTrainee& s) {
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 1.5e-5}), "ok");
    focus(s);
    stigmate(s, Beam::electron);
    ColumnUpdate square;
    square.beam_shift = std::array<double, 2>{0.0, 0.0};
    square.scan_rotation = 0.0;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, square}), "ok");
    focus(s);
}

// The field at 20 µm, focus and link, Z to the eucentric working distance; at the column angle
// Z again until the feature stays under the SEM cross; focus.
void eucentric(GatewayTrainee& s) {
    ColumnUpdate square;
    square.scan_rotation = 0.0;
    square.beam_shift = std::array<double, 2>{0.0, 0.0};
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, square}), "ok");
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    if (s.view().electron.astigmatism > 1e-6) stigmate(s, Beam::electron);
    eucentric_height(s);
    tilt_to_column_angle(s);
    eucentric_height(s);
    focus(s);
}

void coincidence(GatewayTrainee& s) {
    eucentric(s);
    beams_together(s);
}

// A sputtered coat of about 10 nm (20 s at 10 mA), then the warm gas in, its valve open for a
// few seconds (the seconds a stage turn takes), shut, and the gas needle out.
void cryo_coat(GatewayTrainee& s) {
    ASSERT_EQ(s.run(op::SputterCoat{20.0, 10.0}), "ok");
    s.settle();
    gas_warm_and_in(s);
    GasUpdate open;
    open.open = true;
    gas(s, open);
    StageMove turn;
    turn.rotation = 1.5;
    turn.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{turn}), "ok");
    s.settle({Pending::stage});
    GasUpdate shut;
    shut.open = false;
    shut.insert = false;
    gas(s, shut);
}

// The stage warmed (no nitrogen, the heat exchanger out), the beams together at the eucentric
// height, the gas warm and in only then (moved with the gas in, the stage hits its nozzle), a
// Pt box centred on the FIB cross as deep as the layer wanted, the gas out.
void pt_protect(GatewayTrainee& s) {
    blank_ion(s);
    CryoUpdate warm;
    warm.n2_flow = 0.0;
    warm.heat_exchanger_in = false;
    ASSERT_EQ(s.run(op::SetCryo{warm}), "ok");
    s.settle({Pending::cryo});
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    eucentric_height(s);
    tilt_to_column_angle(s);
    eucentric_height(s);
    beams_together(s);
    gas_warm_and_in(s);
    Pattern box;
    box.shape = PatternShape::rectangle;
    box.centre = {0.0, 0.0};
    box.size = {5e-6, 5e-6};
    box.depth = 5e-7;
    box.application = AppFile::pt_dep;
    box.gas = Gas::pt_dep;
    ion_current(s, 1e-10);
    ASSERT_EQ(s.mill({box}), "ok");
    GasUpdate out;
    out.insert = false;
    gas(s, out);
    // The layer under the cross reads the same seen at the column angle and from straight above:
    // its thickness, not the path the tilted beam takes through it.
    const Evaluation tilted = s.evaluation();
    s.tilt_to(0.0);
    EXPECT_EQ(s.evaluation().score[0].points, tilted.score[0].points) << s.evaluation().score[0].detail;
    EXPECT_EQ(tilted.score[0].points, tilted.score[0].max) << tilted.score[0].detail;
}

// A cell found, the ion beam square to the surface, a box 3 µm deep on the side the electron
// beam looks from with its edge through the cell's middle; the SEM cross onto the cut face.
void cross_section(GatewayTrainee& s) {
    blank_ion(s);
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 6e-5}), "ok");
    const Vec3 cell = find_cell(s.view());
    const double top = surface_top(*s.view().scene, cell.x, cell.y);
    feature_to_eucentric(s, {cell.x, cell.y, top});
    tilt_to_column_angle(s);
    // The electron beam comes in from the side its ray leans away from.
    const BeamFrame e = scan_frame(s.view(), Beam::electron);
    const double side = e.dir.y / -e.dir.z > 0.0 ? -1.0 : 1.0;
    ion_current(s, 1e-9);
    ASSERT_EQ(s.mill({s.rectangle({cell.x, cell.y + side * 3e-6, top}, 8e-6, 6e-6, 3e-6)}), "ok");
    ion_current(s, 1e-11);
    // The electron ray onto the face, 1.5 µm under the surface.
    cross_on(s, {cell.x, cell.y + side * 1e-7, top - 1.5e-6});
    focus(s);
}

// The goal's other way, off the hints' grazing route: an upright lamella. The cell at the
// eucentric height under both crosses at the column angle, the ice over it milled off, trenches
// either side of a wall through the cell's middle, both faces thinned at low current; then the
// stage level, the cross on the wall.
void upright_lamella(GatewayTrainee& s) {
    blank_ion(s);
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 3e-5}), "ok");
    const Vec3 cell = find_cell(s.view());
    const Vec3 feature{cell.x, cell.y, surface_top(*s.view().scene, cell.x, cell.y)};
    feature_to_eucentric(s, feature);
    tilt_to_column_angle(s);
    cross_on(s, feature);
    beams_together(s);
    // Boxes drawn about the FIB cross, which now sits on the cell.
    auto box = [](double y, double sx, double sy, double depth) {
        Pattern p;
        p.shape = PatternShape::rectangle;
        p.centre = {0.0, y};
        p.size = {sx, sy};
        p.depth = depth;
        p.application = AppFile::ice;
        return p;
    };
    ion_current(s, 1e-9);
    ASSERT_EQ(s.mill({box(0.0, 12e-6, 12e-6, 6e-7)}), "ok");
    const double rough = 6e-7;
    ASSERT_EQ(s.mill({box(rough + 2e-6, 10e-6, 4e-6, 4e-6), box(-rough - 2e-6, 10e-6, 4e-6, 4e-6)}), "ok");
    ion_current(s, 1e-10);
    const double half = 1.8e-7;
    ASSERT_EQ(s.mill({box(half + 2.5e-7, 9e-6, 5e-7, 3e-6)}), "ok");
    ASSERT_EQ(s.mill({box(-half - 2.5e-7, 9e-6, 5e-7, 3e-6)}), "ok");
    ion_current(s, 1e-11);
    s.tilt_to(0.0);
    cross_on(s, cell);
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    focus(s);
}

// A lamella milled at grazing incidence: the cell at the eucentric height under both crosses at
// the column angle; the stage tilted (the holder has its pretilt added) until the ion beam meets
// the surface at 15°; two regular cross-sections facing each other across the cell's middle,
// each 6 µm tall and 28 µm along the beam; the FIB's brightness and contrast set, both faces
// polished at 30 pA by cleaning cross-sections without moving the stage; the tilt back to cancel
// the pretilt, the SEM cross on the lamella, the SEM down to 2.5 kV. (The SEM's own automatic
// brightness and contrast after it changes only the picture and grabs a whole frame: left out.)
void grazing_lamella(GatewayTrainee& s) {
    blank_ion(s);
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 3e-5}), "ok");
    const Vec3 cell = find_cell(s.view());
    const Vec3 feature{cell.x, cell.y, surface_top(*s.view().scene, cell.x, cell.y)};
    feature_to_eucentric(s, feature);
    tilt_to_column_angle(s);
    cross_on(s, feature);
    beams_together(s);

    const StateView v = s.view();
    s.tilt_to(v.machine.column_angle - radians(75.0) - v.holder.pretilt);
    const double grazing = degrees(s.view().ion.surface_angle);
    EXPECT_GE(grazing, 10.0);
    EXPECT_LE(grazing, 20.0);

    // The lamella's middle is the cell's middle, found in the FIB image; its 200 nm lie up the
    // image, the cross-sections' scans moving toward it from above and from below.
    const Vec2 middle = s.image_of(cell);
    auto cross_section = [&](PatternShape shape, double v_edge, double sy, bool upper) {
        Pattern p;
        p.shape = shape;
        p.centre = {middle.x, middle.y + (upper ? v_edge + sy / 2.0 : -v_edge - sy / 2.0)};
        p.size = {8e-6, sy};
        p.depth = 2.8e-5;
        p.rotation = upper ? 0.0 : std::numbers::pi;
        p.application = AppFile::ice;
        return p;
    };
    const PatternShape rough = PatternShape::regular_cross_section;
    const PatternShape polish = PatternShape::cleaning_cross_section;
    ion_current(s, 1e-9);
    ASSERT_EQ(s.mill({cross_section(rough, 3e-7, 6e-6, true), cross_section(rough, 3e-7, 6e-6, false)}),
              "ok");
    ASSERT_EQ(s.run(op::AutoFunction{Beam::ion, AutoFunctionKind::contrast_brightness}), "ok");
    ion_current(s, 3e-11);
    ASSERT_EQ(s.mill({cross_section(polish, 1e-7, 5e-7, true), cross_section(polish, 1e-7, 5e-7, false)}),
              "ok");
    ion_current(s, 1e-11);

    s.tilt_to(-s.view().holder.pretilt);
    cross_on(s, cell);
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ColumnUpdate low;
    low.voltage = 2500.0;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, low}), "ok");
    focus(s);
    // The polished faces 200 nm apart, the thickness scored in full.
    const ScoreItem thickness = s.evaluation().score[0];
    EXPECT_EQ(thickness.points, thickness.max) << thickness.detail;
}

// The needle's tip to holder point h, by how far the tip in the images stands off it.
void tip_to(GatewayTrainee& s, Vec3 h) {
    const StateView v = s.view();
    const Vec3 d = holder_to_chamber(v.specimen, h) - v.manipulator.tip;
    ASSERT_EQ(s.run(op::NeedleMove{d.x, d.y, d.z, true}), "ok");
    s.settle({Pending::needle});
}

// The block's lowest edge from the needle's tip: the undercut, milled at tilt 0 with the ion
// beam 52° off the normal, leaves its floor sloping down to the back wall some 5.5 µm under it.
constexpr Vec3 kFoot{0.0, 4e-6, -5.5e-6};

// A tissue block found and the beams brought together on it at the eucentric height; trenches
// behind and beside it at the column angle, the undercut at tilt 0; the needle down onto it,
// welded by redeposition, the last side cut, lifted; carried to a bar of grid 2, welded there,
// set down, the needle out.
void lift_out(GatewayTrainee& s) {
    blank_ion(s);
    const Vec3 block = on_grid1(s.view(), specimen_detail::tissue_centre(s.view().samples.grid1.layout));
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 6e-5}), "ok");
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::ion, 6e-5}), "ok");
    const double top = surface_top(*s.view().scene, block.x, block.y);
    feature_to_eucentric(s, {block.x, block.y, top});
    tilt_to_column_angle(s);
    cross_on(s, {block.x, block.y, top});
    beams_together(s);
    // The protective flash: the gas warm and in, its valve opened and shut, the gas out.
    gas_warm_and_in(s);
    GasUpdate open;
    open.open = true;
    gas(s, open);
    GasUpdate shut;
    shut.open = false;
    shut.insert = false;
    gas(s, shut);
    auto at = [&](double x, double y, double z) { return Vec3{block.x + x, block.y + y, z}; };
    ion_current(s, 1e-9);
    ASSERT_EQ(s.mill({s.rectangle(at(0.0, 4e-6, top), 14e-6, 2e-6, 14e-6),
                      s.rectangle(at(-6e-6, -2e-6, top), 2e-6, 14e-6, 14e-6)}),
              "ok");
    s.tilt_to(0.0);
    ASSERT_EQ(s.mill({s.rectangle(at(0.0, -6.6e-6, top), 14e-6, 2e-6, 14e-6)}), "ok");

    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    s.settle({Pending::needle});
    tip_to(s, at(0.0, -1e-6, top + 3e-6));
    tip_to(s, at(0.0, -1e-6, top - 2e-6));
    const Vec3 tip = s.tip_h();
    ASSERT_EQ(s.mill({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, 1e-6)}), "ok");
    ASSERT_EQ(s.mill({s.rectangle(at(6e-6, -5e-6, top), 2e-6, 10e-6, 12e-6)}), "ok");
    ASSERT_EQ(s.run(op::LiftOut{}), "ok");
    tip_to(s, s.tip_h() + Vec3{0.0, 0.0, 2e-5});

    const double parked_x = s.tip_h().x;
    ASSERT_EQ(s.run(op::NeedleRetract{}), "ok");
    s.settle({Pending::needle});
    StageMove across;
    across.x = -(6e-3 - parked_x);
    across.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{across}), "ok");
    s.settle({Pending::stage});
    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    s.settle({Pending::needle});
    bar_under(s, s.tip_h() + kFoot);
    // Down to 2 µm over the bar by the clearance readout, then onto it.
    for (const double margin : {2e-6, 0.0}) {
        const double gap = s.view().manipulator.clearance.value_or(0.0);
        tip_to(s, s.tip_h() - Vec3{0.0, 0.0, std::max(gap - margin, 0.0)});
    }
    // Welded by milling the bar just in front of the edge the block stands on.
    const Vec3 foot = s.tip_h() + kFoot;
    ASSERT_EQ(s.mill({s.rectangle({foot.x, foot.y - 2.5e-6, foot.z}, 3e-6, 2e-6, 5e-7)}), "ok");
    ASSERT_EQ(s.run(op::PlaceDown{}), "ok");
    tip_to(s, s.tip_h() + Vec3{0.0, 0.0, 3e-5});
    ASSERT_EQ(s.run(op::NeedleRetract{}), "ok");
    s.settle({Pending::needle});
}

// Starts the scenario at each difficulty, plays it, and expects it done.
void play(const std::string& id, void (*procedure)(GatewayTrainee&)) {
    for (const std::uint32_t difficulty : kDifficulties) {
        SCOPED_TRACE(id + " at difficulty " + std::to_string(difficulty));
        GatewayTrainee s;
        s.start(id, kSeed, difficulty);
        s.settle({Pending::stage});
        EXPECT_FALSE(s.evaluation().done);
        procedure(s);
        const Evaluation ev = s.evaluation();
        EXPECT_TRUE(ev.done) << s.failing();
        // Steps in the hints' order never touch the chamber's parts nor get refused, and take
        // no longer than the scenario's par.
        for (const ScoreItem& item : ev.score) {
            if (item.label == "安全" || item.label == "操作" || item.label == "用时") {
                EXPECT_EQ(item.points, item.max) << item.detail;
            }
        }
    }
}

TEST(Hinted, SemImaging) { play("sem_imaging", sem_imaging); }
TEST(Hinted, Eucentric) { play("eucentric", eucentric); }
TEST(Hinted, Coincidence) { play("coincidence", coincidence); }
TEST(Hinted, CryoCoat) { play("cryo_coat", cryo_coat); }
TEST(Hinted, PlatinumProtection) { play("pt_protect", pt_protect); }
TEST(Hinted, CrossSection) { play("cross_section", cross_section); }
TEST(Hinted, Lamella) { play("lamella", grazing_lamella); }
TEST(Hinted, UprightLamella) { play("lamella", upright_lamella); }
TEST(Hinted, LiftOut) { play("lift_out", lift_out); }

}  // namespace
}  // namespace training_hinted_test
}  // namespace korvel
