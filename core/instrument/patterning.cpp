#include "core/instrument/patterning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "core/base/angles.hpp"
#include "core/base/parallel.hpp"
#include "core/scene/edit_index.hpp"

namespace korvel {

namespace {

static_assert(static_cast<std::size_t>(IonSpecies::ga) + 1 == kMillingSpeciesCount,
              "the material table gives one milling rate per ion species");

// The material whose rate each milling preset si .. ice uses.
constexpr std::array<Material, 9> kMillingMaterial = {
    Material::Silicon, Material::Carbon,          Material::Aluminium, Material::Copper, Material::Tungsten,
    Material::Gold,    Material::PlatinumSputter, Material::Oxide,     Material::Ice,
};

}  // namespace

double volume_per_dose_um3_per_nc(Material material, IonSpecies species) {
    const auto m = static_cast<std::size_t>(material);
    const auto s = static_cast<std::size_t>(species);
    if (m >= kMaterials.size() || s >= kMillingSpeciesCount) return 0.0;
    return kMaterials[m].milled_um3_per_nc[s];
}

double volume_per_dose(Material material, IonSpecies species) {
    return volume_per_dose_um3_per_nc(material, species) * 1e-9;
}

namespace {

struct AppFileRow {
    const char* name;
    std::optional<Gas> gas;
    double deposited_um3_per_nc;  // depositions only
};

// In AppFile order.
const std::array<AppFileRow, kAppFileCount> kAppFiles = {{
    {"Si", std::nullopt, 0.0},
    {"C", std::nullopt, 0.0},
    {"Al", std::nullopt, 0.0},
    {"Cu", std::nullopt, 0.0},
    {"W", std::nullopt, 0.0},
    {"Au", std::nullopt, 0.0},
    {"Pt", std::nullopt, 0.0},
    {"SiO2", std::nullopt, 0.0},
    {"Ice（冷冻）", std::nullopt, 0.0},
    {"Si + 增强刻蚀", Gas::enh_etch, 0.0},
    {"Pt dep", Gas::pt_dep, 0.25},
    {"C dep", Gas::c_dep, 0.15},
    {"W dep", Gas::w_dep, 0.1},
    {"Ins dep (SiOx)", Gas::ins_dep, 0.1},
}};

constexpr int kFirstDeposition = static_cast<int>(AppFile::pt_dep);

}  // namespace

ApplicationFile application_file(AppFile id, IonSpecies species) {
    const int i = static_cast<int>(id);
    const AppFileRow& row = kAppFiles[static_cast<std::size_t>(i)];
    ApplicationFile f;
    f.id = id;
    f.name = row.name;
    f.gas = row.gas;
    if (i < static_cast<int>(AppFile::si_enh_etch)) {
        f.volume_per_dose =
            volume_per_dose_um3_per_nc(kMillingMaterial[static_cast<std::size_t>(i)], species);
    } else if (id == AppFile::si_enh_etch) {
        f.volume_per_dose = 3.0 * volume_per_dose_um3_per_nc(Material::Silicon, species);
    } else {
        f.volume_per_dose = row.deposited_um3_per_nc;
    }
    const bool deposits = i >= kFirstDeposition;
    f.dwell_time = deposits ? 2e-7 : 1e-6;
    f.overlap = deposits ? -0.5 : 0.5;
    if (deposits) f.current_density = std::array<double, 2>{2.0, 10.0};
    return f;
}

std::vector<ApplicationFile> application_files(IonSpecies species) {
    std::vector<ApplicationFile> out;
    out.reserve(kAppFileCount);
    for (int i = 0; i < kAppFileCount; ++i) out.push_back(application_file(static_cast<AppFile>(i), species));
    return out;
}

AppFile suggest_application(Material material, IonSpecies species) {
    const double r = volume_per_dose(material, species);
    std::size_t best = 0;
    for (std::size_t id = 1; id < kMillingMaterial.size(); ++id) {
        const double rc = volume_per_dose(kMillingMaterial[id], species);
        const double rb = volume_per_dose(kMillingMaterial[best], species);
        // Strictly closer only: a tie keeps the lower id (and a rate of 0 makes every
        // distance infinite, so nothing replaces si).
        if (std::fabs(std::log(rc / r)) < std::fabs(std::log(rb / r))) best = id;
    }
    return static_cast<AppFile>(best);
}

BeamFrameHolder beam_frame_to_holder(const BeamFrameChamber& frame, const SpecimenPose& pose, double d,
                                     double e) {
    const double ct = std::cos(pose.tilt);
    const double st = std::sin(pose.tilt);
    const double cr = std::cos(pose.rotation);
    const double sr = std::sin(pose.rotation);
    const double cp = std::cos(pose.pretilt);
    const double sp = std::sin(pose.pretilt);

    // Untilt, unrotate, then take the pretilt out; `shift` is the pose's position, subtracted
    // after the tilt for points only.
    auto map = [&](Vec3 v, bool point) {
        Vec3 a{v.x, v.y * ct + v.z * st, v.z * ct - v.y * st};
        if (point) a = a - Vec3{pose.x, pose.y, pose.z};
        const Vec3 b{a.x * cr + a.y * sr, a.y * cr - a.x * sr, a.z};
        return Vec3{b.x, b.y * cp + b.z * sp, b.z * cp - b.y * sp};
    };

    const Vec3 p = d * frame.right + e * frame.up;
    BeamFrameHolder h;
    h.origin = map(p, true);
    h.right = map(frame.right, false);
    h.up = map(frame.up, false);
    h.dir = map(frame.dir, false);
    h.working_distance = frame.working_distance;
    return h;
}

BeamFrame scan_frame(const Machine& machine, Beam beam, double scan_rotation,
                     const std::array<double, 2>& image_offset, const SpecimenPose& pose) {
    // The column's frame turned by the scan rotation, and the image centre in the plane
    // through the eucentric point across the beam.
    const BeamFrameChamber frame = beam_frame(machine, beam);
    const double cs = std::cos(scan_rotation);
    const double sn = std::sin(scan_rotation);
    const Vec3 right = cs * frame.right + sn * frame.up;
    const Vec3 up = cs * frame.up - sn * frame.right;
    Vec3 centre = image_offset[0] * right + image_offset[1] * up;
    // An ion column knocked out of line (a fault) meets the eucentric plane off its own axes.
    if (beam == Beam::ion) {
        const Vec2 off = machine.condition.ion_misalignment;
        if (off.x != 0.0 || off.y != 0.0) centre = centre + off.x * frame.right + off.y * frame.up;
    }

    // Into holder axes.
    return {chamber_to_holder(pose, centre), chamber_dir_to_holder(pose, right),
            chamber_dir_to_holder(pose, up), chamber_dir_to_holder(pose, frame.dir)};
}

// ---- Planner ----

namespace {

// Every ray of the planner: surface tolerance (m); the traced slab reaches up to Z_MAX.
constexpr double kPlanEpsilon = 1e-9;
constexpr double kMaxDepth = kMaxPatternDepth;
// Largest pattern side accepted (beyond any field's diagonal), m.
constexpr double kMaxSize = 0.005;
constexpr double kMaxDwell = 1.0;
// The smallest size, depth or dwell time accepted (m or s).
constexpr double kSmallestPositive = 1e-12;
// A pattern's centre lies at most this far from the image centre, m: far beyond any field,
// and small enough that the planner's rays stay finite.
constexpr double kMaxCentre = 1.0;
// Longest gas refresh time accepted, s.
constexpr double kMaxRefresh = 1e9;
constexpr double kOverlapMin = -3.0;
constexpr double kOverlapMax = 0.95;
// The depth walk under the centre of a pattern milled with a preset.
constexpr int kWalkSamples = 400;
constexpr double kWalkSlab = 0.5e-6;
// The step of the walk through a gap between two empty slab centres.
constexpr double kFineStep = 2e-9;
// Removal boxes reach this far above the surface so that nothing is left standing on top.
constexpr double kAboveSurface = 50e-6;
// Deposits reach this far into the surface they grow on.
constexpr double kIntoSurface = 20e-9;
// Rows whose surfaces lie closer than this share one box.
constexpr double kRowMerge = 1e-9;
// A deposit's row slab reaches down to the lowest hit under its row, but at most this many row
// heights below the row's highest hit: a steeper drop (over 76 degrees to the plane across the
// beam) is the edge of a cliff or a trench, which the deposit coats rather than fills.
constexpr double kDepositReachRows = 4.0;
// The footprint's outer rays lie this far inside the pattern's outline (m, at most a quarter
// of the half size): clearly more than the planner's surface tolerance, so that they do not
// run down the wall of a cavity an earlier job with the same outline left.
constexpr double kOutlineInset = 1e-8;

struct DepositionGas {
    double volume_per_charge;    // m^3/C
    double working_temperature;  // degrees Celsius
    std::int32_t material;       // -1: nothing deposited
};

// In Gas order.
constexpr std::array<DepositionGas, kGasCount> kDeposition = {{
    {2.5e-10, 40.0, static_cast<std::int32_t>(Material::PlatinumGis)},
    {1.5e-10, 45.0, static_cast<std::int32_t>(Material::Carbon)},
    {1e-10, 65.0, static_cast<std::int32_t>(Material::PlatinumSputter)},
    {1e-10, 40.0, static_cast<std::int32_t>(Material::Oxide)},
    {0.0, 22.0, -1},
}};

enum class ModeKind { deposit, preset_mill, plain_mill };

struct Mode {
    ModeKind kind = ModeKind::plain_mill;
    bool etch = false;                      // enhanced etch: three times faster on Si, oxide, carbon
    Gas gas = Gas::pt_dep;                  // deposit: the gas
    Material material = Material::Silicon;  // preset_mill: the material whose rate it uses
};

Mode mode_of(const Pattern& p) {
    Mode m;
    if (p.application) {
        const int id = static_cast<int>(*p.application);
        if (id <= static_cast<int>(AppFile::ice)) {
            m.kind = ModeKind::preset_mill;
            m.material = kMillingMaterial[static_cast<std::size_t>(id)];
        } else if (*p.application == AppFile::si_enh_etch) {
            m.kind = ModeKind::preset_mill;
            m.material = Material::Silicon;
            m.etch = true;
        } else {
            m.kind = ModeKind::deposit;
            m.gas = static_cast<Gas>(id - kFirstDeposition);
        }
        return m;
    }
    if (!p.gas) return m;
    if (*p.gas == Gas::enh_etch) {
        m.etch = true;
    } else {
        m.kind = ModeKind::deposit;
        m.gas = *p.gas;
    }
    return m;
}

// How far short of a removal box's far side a footprint ray that starts inside the box jumps:
// the thickness of the coats laid after it, which line its floor. -1 (no jump) for anything
// but a box, for a box a later deposit may stand in, and for a box away from the footprint's
// column (the line through `start` along `dir`, `reach` round it).
std::vector<double> cavity_jumps(std::span<const Edit> edits, Vec3 start, Vec3 dir, double reach) {
    std::vector<double> margins(edits.size(), -1.0);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& cavity = edits[i];
        if (cavity.kind != EditKind::remove || cavity.shape != EditShape::box) continue;
        const double size = length(cavity.half);
        const Vec3 off = cavity.centre - start;
        if (!(length(off - dot(off, dir) * dir) < size + reach)) continue;
        double margin = 0.0;
        for (std::size_t j = i + 1; j < edits.size(); ++j) {
            const Edit& later = edits[j];
            if (later.kind == EditKind::add &&
                size + length(later.half) > length(later.centre - cavity.centre)) {
                margin = -1.0;
                break;
            }
            if (later.kind == EditKind::coat) margin += later.thickness();
        }
        margins[i] = margin;
    }
    return margins;
}

bool reads_size_y(PatternShape shape) {
    return shape == PatternShape::rectangle || shape == PatternShape::regular_cross_section ||
           shape == PatternShape::cleaning_cross_section;
}

// A length or time that must be positive: at least kSmallestPositive (a subnormal one would
// make areas, times and doses zero) and at most `max`.
bool positive_within(double v, double max) { return v >= kSmallestPositive && v <= max; }

// The checks of one pattern before its footprint is searched: depth first, then the figures
// that would otherwise let a job run for ever, end at once, or write NaN geometry into the
// specimen. The refusals print the ranges clients know (sizes, depths and dwell times from 0).
Result<void> check_pattern(const Pattern& p) {
    if (!positive_within(p.depth, kMaxDepth))
        return CoreError::out_of_range("depth", p.depth, 0.0, kMaxDepth);
    if (!positive_within(p.size.x, kMaxSize)) return CoreError::out_of_range("size", p.size.x, 0.0, kMaxSize);
    // A line or circle does not read its second size, but it must still be a number.
    const bool size_y_ok =
        reads_size_y(p.shape) ? positive_within(p.size.y, kMaxSize) : std::isfinite(p.size.y);
    if (!size_y_ok) return CoreError::out_of_range("size", p.size.y, 0.0, kMaxSize);
    for (const double c : {p.centre.x, p.centre.y}) {
        if (!(std::fabs(c) <= kMaxCentre))
            return CoreError::out_of_range("centre", c, -kMaxCentre, kMaxCentre);
    }
    if (!usable_angle(p.rotation)) {
        return CoreError::out_of_range("rotation", p.rotation, -std::numbers::pi, std::numbers::pi);
    }
    if (p.dwell_time && !positive_within(*p.dwell_time, kMaxDwell)) {
        return CoreError::out_of_range("dwell_time", *p.dwell_time, 0.0, kMaxDwell);
    }
    if (p.overlap && !std::isfinite(*p.overlap)) {
        return CoreError::out_of_range("overlap", *p.overlap, kOverlapMin, kOverlapMax);
    }
    // Any finite refresh time not above 0 means none.
    if (!std::isfinite(p.refresh_time) || p.refresh_time > kMaxRefresh) {
        return CoreError::out_of_range("refresh_time", p.refresh_time, 0.0, kMaxRefresh);
    }
    return {};
}

double area_of(const Pattern& p, double probe_diameter) {
    switch (p.shape) {
        case PatternShape::rectangle:
        case PatternShape::cleaning_cross_section: return p.size.x * p.size.y;
        case PatternShape::regular_cross_section: return p.size.x * p.size.y / 2.0;
        case PatternShape::line: return p.size.x * probe_diameter;
        case PatternShape::circle: return std::numbers::pi * (p.size.x / 2.0) * (p.size.x / 2.0);
    }
    return 0.0;
}

// Sputter rates rise steeply off normal incidence and fall again towards grazing.
double incidence_factor(double cos_theta) {
    return std::min(std::pow(std::max(cos_theta, 0.001), -1.6), 1.0 + 9.0 * std::max(cos_theta, 0.0));
}

// Enhanced etch speeds up the materials the etch gas reacts with.
double etch_gain(bool etch, Material m) {
    return etch && (m == Material::Silicon || m == Material::Oxide || m == Material::Carbon) ? 3.0 : 1.0;
}

// Deposition flux factor of a gas: the first port with that gas, at its crucible temperature.
double flux_factor(const GisPorts* ports, Gas gas, Instant now) {
    if (ports == nullptr) return 1.0;
    for (const GisPort& port : *ports) {
        if (port.gas != gas) continue;
        const double t = port.temperature(now);
        const double working = kDeposition[static_cast<std::size_t>(gas)].working_temperature;
        return port.flow / 100.0 * std::pow(2.0, (t - working) / 10.0);
    }
    return 1.0;
}

// Share of the time the gas refreshes while the beam is elsewhere; a refresh time not above 0
// gives none (the checks have refused one that is not finite).
double refresh_share(double refresh_time, double loop_time) {
    if (!(refresh_time > 0.0)) return 0.0;
    return 0.8 * refresh_time / (std::max(loop_time, 1e-9) + refresh_time);
}

}  // namespace

std::array<double, kGasCount> deposition_flux(const GisPorts* ports, Instant now) {
    std::array<double, kGasCount> flux{};
    for (std::size_t g = 0; g < flux.size(); ++g) flux[g] = flux_factor(ports, static_cast<Gas>(g), now);
    return flux;
}

Result<PatternFootprint> find_footprint(const Pattern& p, const Scene& full, const BeamFrame& frame,
                                        const BeamSnapshot& beam, const EditIndex* index) {
    KORVEL_TRY(check_pattern(p));
    const bool deposit = mode_of(p).kind == ModeKind::deposit;

    // A deposition grows on the specimen: the needle is left out of everything it asks.
    std::optional<Scene> needleless;
    if (deposit && full.needle) {
        needleless = full;
        needleless->needle.reset();
    }
    const Scene& scene = needleless ? *needleless : full;
    // The edits every ray asks: the needleless copy holds the very same list.
    const EditList edits = index != nullptr ? EditList(full.edits, *index) : EditList(full.edits);

    PatternFootprint fp;
    PatternPlan& plan = fp.plan;
    plan.pattern = p;
    plan.probe_diameter = beam.probe_diameter;

    // Frame of the pattern.
    const double c = std::cos(p.rotation);
    const double s = std::sin(p.rotation);
    plan.axis_x = frame.u * c + frame.v * s;
    plan.axis_y = frame.v * c - frame.u * s;
    plan.dir = frame.dir;
    const Vec3 start = frame.origin + frame.u * p.centre.x + frame.v * p.centre.y;
    plan.ray_start = start;
    double hl = p.size.x / 2.0;
    double hw = p.size.y / 2.0;
    if (p.shape == PatternShape::line) hw = beam.probe_diameter / 2.0;
    if (p.shape == PatternShape::circle) hl = hw = (p.size.x / 2.0) * 0.7071067811865476;
    plan.half_length = hl;
    plan.half_width = hw;
    // A circle's deposit rests on the ground under the whole disc: its rows span the diameter.
    if (p.shape == PatternShape::circle && deposit) hl = hw = p.size.x / 2.0;

    // Footprint search: 17 lines of 9 rays across the pattern; row i spans lines 2i to 2i + 2,
    // so neighbouring rows share a line (traced once, its hits counted for both rows).
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::array<double, kFootprintRows> row_min;
    row_min.fill(kInf);
    std::array<double, kFootprintRows> row_max;
    row_max.fill(-kInf);
    std::array<double, kFootprintRows + 1> column_min;
    column_min.fill(kInf);
    std::array<double, kFootprintRows + 1> column_max;
    column_max.fill(-kInf);
    bool any = false;
    double nearest = 0.0;
    Vec3 nearest_point;
    // The outer rays just inside the outline; inside an earlier cavity they jump down to its
    // floor rather than creep along its wall.
    const double edge_x = hl - std::min(kOutlineInset, hl / 4.0);
    const double edge_y = hw - std::min(kOutlineInset, hw / 4.0);
    const std::vector<double> jumps = cavity_jumps(scene.edits, start, plan.dir, std::hypot(hl, hw));
    for (int line = 0; line <= 2 * kFootprintRows; ++line) {
        const bool outer_line = line == 0 || line == 2 * kFootprintRows;
        const double y =
            outer_line ? (line == 0 ? -edge_y : edge_y) : (static_cast<double>(line) / 8.0 - 1.0) * hw;
        for (int k = 0; k <= 8; ++k) {
            const bool outer = outer_line || k == 0 || k == 8;
            const double x = k == 0 ? -edge_x : k == 8 ? edge_x : (static_cast<double>(k) / 4.0 - 1.0) * hl;
            const Vec3 from = start + plan.axis_x * x + plan.axis_y * y;
            const Trace hit = outer ? scene.trace_image(from, plan.dir, kPlanEpsilon, Z_MAX, edits, jumps)
                                    : scene.trace(from, plan.dir, kPlanEpsilon, Z_MAX, edits);
            if (!hit.hit()) continue;
            const double t = dot(hit.p - start, plan.dir);
            if (std::isnan(t)) continue;
            if (line % 2 == 0 && line / 2 < kFootprintRows) {
                row_min[line / 2] = std::min(row_min[line / 2], t);
                row_max[line / 2] = std::max(row_max[line / 2], t);
            }
            if (line > 0) {
                row_min[(line - 1) / 2] = std::min(row_min[(line - 1) / 2], t);
                row_max[(line - 1) / 2] = std::max(row_max[(line - 1) / 2], t);
            }
            column_min[static_cast<std::size_t>(k)] = std::min(column_min[static_cast<std::size_t>(k)], t);
            column_max[static_cast<std::size_t>(k)] = std::max(column_max[static_cast<std::size_t>(k)], t);
            if (!any || t < nearest) {
                any = true;
                nearest = t;
                nearest_point = hit.p;
            }
        }
    }
    if (!any) return CoreError::refused("sim.pattern_off_specimen");
    for (int i = 0; i < kFootprintRows; ++i) {
        plan.row_offsets[static_cast<std::size_t>(i)] = row_min[static_cast<std::size_t>(i)] - nearest;
        plan.row_floors[static_cast<std::size_t>(i)] = row_max[static_cast<std::size_t>(i)] - nearest;
        // Column i spans the rays at k = i and i + 1, as rows share their lines.
        const auto k = static_cast<std::size_t>(i);
        plan.column_offsets[k] = std::min(column_min[k], column_min[k + 1]) - nearest;
        plan.column_floors[k] = std::max(column_max[k], column_max[k + 1]) - nearest;
    }
    plan.surface = start + plan.dir * nearest;
    const Trace centre = scene.trace(start, plan.dir, kPlanEpsilon, Z_MAX, edits);
    fp.q = centre.hit() ? centre.p : nearest_point;
    const Vec3 n = scene.normal(fp.q, 2e-9, edits);
    const double theta = std::acos(std::clamp(-dot(n, plan.dir), -1.0, 1.0));
    fp.cos_theta = std::cos(theta);
    plan.material = static_cast<std::int32_t>(scene.apply(fp.q + plan.dir * 4e-9, edits).m);
    return fp;
}

PatternPlan plan_dose(const PatternFootprint& fp, const Pattern& p, const Scene& scene,
                      const BeamSnapshot& beam, const GisPorts* ports, Instant now) {
    return plan_dose(fp, p, scene, beam, deposition_flux(ports, now));
}

namespace {

// plan_dose, asking `index` (where given, over `scene.edits`) for the edits near each sample:
// the same bits as the whole list.
PatternPlan plan_dose_indexed(const PatternFootprint& fp, const Pattern& p, const Scene& scene,
                              const BeamSnapshot& beam, const std::array<double, kGasCount>& flux,
                              const EditIndex* index) {
    const Mode mode = mode_of(p);
    const bool deposit = mode.kind == ModeKind::deposit;
    PatternPlan plan = fp.plan;
    plan.pattern = p;
    plan.estimate = {};
    plan.platinum_volume = 0.0;
    plan.deposit_material = -1;
    const Vec3 q = fp.q;
    const double cos_theta = fp.cos_theta;

    // Beam figures.
    const double area = area_of(p, beam.probe_diameter);
    const double dwell = p.dwell_time.value_or(deposit ? 2e-7 : 1e-6);
    const double ov = std::clamp(p.overlap.value_or(deposit ? -0.5 : 0.5), kOverlapMin, kOverlapMax);
    const double pitch = (1.0 - ov) * beam.probe_diameter;
    PatternEstimate& est = plan.estimate;
    est.loop_time = std::max(area / (pitch * pitch), 1.0) * dwell;
    est.current_density = beam.current / area;

    if (deposit) {
        const DepositionGas& gas = kDeposition[static_cast<std::size_t>(mode.gas)];
        const double rate = gas.volume_per_charge * beam.current;
        const double f = flux[static_cast<std::size_t>(mode.gas)];
        const double r = refresh_share(p.refresh_time, est.loop_time);
        est.seconds = area * p.depth / rate;
        const double x = (1.0 - r) * std::sqrt(dwell / 2e-7) * std::clamp(ov + 1.0, 0.2, 1.9) *
                         est.current_density / std::min(1.0, std::max(1e-4, f));
        const double efficiency = 1.8 / (1.0 + x / 6.0) - 0.4;
        est.deposition_efficiency = efficiency;
        est.result_depth = p.depth * efficiency;
        plan.deposit_material = gas.material;
    } else {
        const double f = incidence_factor(cos_theta);
        const EditList edits = index != nullptr ? EditList(scene.edits, *index) : EditList(scene.edits);
        auto sample = [&](double along) { return scene.apply(q + plan.dir * along, edits); };
        if (mode.kind == ModeKind::preset_mill) {
            const double rate = mode.etch ? 3.0 * volume_per_dose(Material::Silicon, beam.species)
                                          : volume_per_dose(mode.material, beam.species);
            est.seconds = p.depth * area / (rate * beam.current);
            // Walk down the centre in slabs until the pattern's time is used up.
            double sum = 0.0;
            double depth = 0.0;
            bool reached = false;
            // The cost of a stretch of one material, s; 0 for empty space.
            auto cost = [&](const Sdf& at, double stretch) {
                if (!(at.d < 0.0) || at.m == Material::Void) return 0.0;
                return (stretch * area) /
                       (volume_per_dose(at.m, beam.species) * f * etch_gain(mode.etch, at.m) * beam.current);
            };
            // The slabs' centres find every layer at least a slab thick. Between two centres that
            // both lie in empty space a thinner layer (a carbon film, a coat) may hide: walk that
            // gap in fine steps, so that the time spent there is counted and a shallow mill stops
            // inside the layer instead of running on through it.
            bool above_empty = true;  // the surface point is where the walk comes from
            auto thin_layers = [&](double from, double to) {
                double x = from;
                while (x < to) {
                    const double step = std::min(kFineStep, to - x);
                    const Sdf at = sample(x + 0.5 * step);
                    const double dt = cost(at, step);
                    if (dt > 0.0 && at.m == Material::PlatinumSputter) plan.platinum_volume += step * area;
                    if (sum + dt >= est.seconds && dt > 0.0) {
                        depth = x + (est.seconds - sum) / dt * step;
                        return true;
                    }
                    sum += dt;
                    // Clear of material by more than a fine step: stride on by half that distance.
                    x += dt > 0.0 ? step : std::max(step, 0.5 * at.d);
                }
                return false;
            };
            for (int j = 0; j < kWalkSamples; ++j) {
                const double centre = (static_cast<double>(j) + 0.5) * kWalkSlab;
                const Sdf at = sample(centre);
                const bool empty = !(at.d < 0.0) || at.m == Material::Void;
                if (empty && above_empty && thin_layers(centre - (j == 0 ? 0.5 : 1.0) * kWalkSlab, centre)) {
                    reached = true;
                    break;
                }
                above_empty = empty;
                const double dt = cost(at, kWalkSlab);
                if (!empty && at.m == Material::PlatinumSputter) plan.platinum_volume += kWalkSlab * area;
                if (sum + dt >= est.seconds) {
                    depth += dt == 0.0 ? kWalkSlab : (est.seconds - sum) / dt * kWalkSlab;
                    reached = true;
                    break;
                }
                sum += dt;
                depth += kWalkSlab;
            }
            est.result_depth = reached ? depth : kMaxDepth;
        } else {
            const double step = p.depth / kWalkSamples;
            double dose = 0.0;
            for (int j = 0; j < kWalkSamples; ++j) {
                const Sdf at = sample((static_cast<double>(j) + 0.5) * step);
                if (!(at.d < 0.0) || at.m == Material::Void) continue;
                dose += step / (volume_per_dose(at.m, beam.species) * f * etch_gain(mode.etch, at.m));
                if (at.m == Material::PlatinumSputter) plan.platinum_volume += step * area;
            }
            est.seconds = area * dose / beam.current;
            est.result_depth = p.depth;
        }
    }
    est.passes = est.seconds / est.loop_time;
    return plan;
}

}  // namespace

PatternPlan plan_dose(const PatternFootprint& fp, const Pattern& p, const Scene& scene,
                      const BeamSnapshot& beam, const std::array<double, kGasCount>& flux) {
    return plan_dose_indexed(fp, p, scene, beam, flux, nullptr);
}

Result<void> check_pattern_list(const std::vector<Pattern>& patterns, double speed) {
    if (patterns.empty()) return CoreError::refused("sim.no_patterns");
    if (patterns.size() > kMaxPatterns) return CoreError::refused("sim.too_many_patterns");
    KORVEL_TRY(check_range("speed", speed, 1.0, 10000.0));
    // Every pattern's own figures before any footprint is searched, so that a list refused
    // for its last pattern costs no more than reading it.
    for (const Pattern& p : patterns) KORVEL_TRY(check_pattern(p));
    return {};
}

Result<PatterningJob> plan_patterns(const std::vector<Pattern>& patterns, double speed, const Scene& scene,
                                    const BeamFrame& frame, const BeamSnapshot& beam, const GisPorts* ports,
                                    Instant now, Instant start) {
    // The scene is only borrowed for the planning.
    const std::shared_ptr<const Scene> borrowed(&scene, [](const Scene*) {});
    return plan_patterns(patterns, speed, PlanningInputs{borrowed, frame, beam, deposition_flux(ports, now)},
                         start);
}

Result<PatterningJob> plan_patterns(const std::vector<Pattern>& patterns, double speed,
                                    const PlanningInputs& inputs, Instant start) {
    KORVEL_TRY(check_pattern_list(patterns, speed));
    const Scene& scene = *inputs.scene;
    const BeamFrame& frame = inputs.frame;
    const BeamSnapshot& beam = inputs.beam;
    // The patterns are planned side by side on the one scene, each on its own; the first
    // refusal in list order is the answer.
    // One index over the scene's edits serves every pattern's rays.
    std::optional<EditIndex> index;
    if (!scene.edits.empty()) index.emplace(scene, scene.edits);
    std::vector<std::optional<Result<PatternPlan>>> planned(patterns.size());
    parallel_for(std::size_t{0}, patterns.size(), [&](std::size_t i) {
        Result<PatternFootprint> fp =
            find_footprint(patterns[i], scene, frame, beam, index ? &*index : nullptr);
        if (!fp) {
            planned[i].emplace(std::move(fp).error());
            return;
        }
        planned[i].emplace(
            plan_dose_indexed(fp.value(), patterns[i], scene, beam, inputs.flux, index ? &*index : nullptr));
    });
    PatterningJob job;
    job.plans.reserve(patterns.size());
    for (std::optional<Result<PatternPlan>>& plan : planned) {
        if (!*plan) return std::move(*plan).error();
        job.plans.push_back(std::move(*plan).value());
    }
    job.start = start;
    job.current = beam.current;
    job.probe_diameter = beam.probe_diameter;
    job.species = beam.species;
    job.speed = speed;
    return job;
}

// ---- Execution ----

namespace {

// Fraction of a plan done at job time `time` when it starts at `begin`; NaN or not above 0
// means nothing done.
double fraction_done(double time, double begin, double seconds) {
    return std::clamp((time - begin) / seconds, 0.0, 1.0);
}

// A box or cylinder in a plan's frame: x, y across the pattern, z down the beam from the
// plan's surface point.
Edit plan_edit(const PatternPlan& plan, EditKind kind, Material material, Vec3 at, Vec3 half,
               EditShape shape = EditShape::box) {
    Edit e;
    e.kind = kind;
    e.material = material;
    e.centre = plan.surface + plan.axis_x * at.x + plan.axis_y * at.y + plan.dir * at.z;
    e.axes = {plan.axis_x, plan.axis_y, plan.dir};
    e.half = half;
    e.shape = shape;
    return e;
}

struct RowRun {
    int row = 0;  // first row of the run
    double y0 = 0.0;
    double y1 = 0.0;
    double floor = 0.0;  // the lowest row floor of the run (never above its offset)
};

// Rows with the same surface height (within 1 nm of the run's first row) share one box; a box
// reaches 0.1 row into the next run so that neighbours overlap. Rows no ray hit give none. The
// rows are eighths of `extent` (centred on 0) with these offsets and floors.
std::vector<RowRun> runs_of(const std::array<double, kFootprintRows>& off,
                            const std::array<double, kFootprintRows>& floors, double extent) {
    std::vector<RowRun> runs;
    const double h = extent;
    const double rh = h / 8.0;
    int i = 0;
    while (i < kFootprintRows) {
        int last = i + 1;
        while (last < kFootprintRows && std::fabs(off[static_cast<std::size_t>(last)] -
                                                  off[static_cast<std::size_t>(i)]) < kRowMerge) {
            ++last;
        }
        const double y0 = -h / 2.0 + i * rh;
        double y1 = std::min(-h / 2.0 + last * rh, h / 2.0);
        if (last < kFootprintRows) y1 += 0.1 * rh;
        // Where the surface under a row falls away from the beam, its lowest hit lies below the
        // offset.
        double floor = off[static_cast<std::size_t>(i)];
        for (int r = i; r < last; ++r) {
            const double lowest = std::min(floors[static_cast<std::size_t>(r)],
                                           off[static_cast<std::size_t>(r)] + kDepositReachRows * rh);
            if (lowest > floor) floor = lowest;
        }
        if (std::isfinite(off[static_cast<std::size_t>(i)])) runs.push_back({i, y0, y1, floor});
        i = last;
    }
    return runs;
}

std::vector<RowRun> row_runs(const PatternPlan& plan) {
    return runs_of(plan.row_offsets, plan.row_floors, plan.pattern.size.y);
}

// The row runs of a removal, each widened across its neighbours that lie no higher. Two
// boxes that meet along a seam, or overlap only a little, leave the removed region's distance
// field near zero there, and a later coat thicker than half the overlap grows a wall across
// the cavity from it. A box may mill on over a neighbouring run whose floor lies at least as
// deep without changing the cavity, so each box ends at its own rows (no overlap into a
// shallower neighbour, which would mill that one too deep) and reaches on over its deeper
// neighbours up to the first shallower run or row no ray hit: every seam then lies inside
// the shallower box.
std::vector<RowRun> widened_removal_runs(const PatternPlan& plan) {
    std::vector<RowRun> runs = row_runs(plan);
    // Each run's own rows: the overlap into the next run taken back.
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        if (runs[k + 1].y0 < runs[k].y1) runs[k].y1 = runs[k + 1].y0;
    }
    const auto off = [&](const RowRun& r) { return plan.row_offsets[static_cast<std::size_t>(r.row)]; };
    // Whether run b follows run a with no row between them.
    const auto touching = [](const RowRun& a, const RowRun& b) { return b.y0 <= a.y1; };
    std::vector<RowRun> out = runs;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        for (std::size_t j = k + 1;
             j < runs.size() && off(runs[j]) >= off(runs[k]) && touching(runs[j - 1], runs[j]); ++j) {
            out[k].y1 = runs[j].y1;
        }
        for (std::size_t j = k; j > 0 && off(runs[j - 1]) >= off(runs[k]) && touching(runs[j - 1], runs[j]);
             --j) {
            out[k].y0 = runs[j - 1].y0;
        }
    }
    return out;
}

// Surface offset of a line or circle: the lower of the two middle rows (0 when neither saw
// the specimen).
double middle_offset(const PatternPlan& plan) {
    const double m = std::fmin(plan.row_offsets[3], plan.row_offsets[4]);
    return std::isfinite(m) ? m : 0.0;
}

void append_plan_edits(const PatternPlan& plan, double g, std::vector<Edit>& out) {
    const Pattern& p = plan.pattern;
    const double sx = p.size.x / 2.0;
    const double h = p.size.y;
    const double r_depth = std::fabs(plan.estimate.result_depth);
    const auto off = [&](int i) { return plan.row_offsets[static_cast<std::size_t>(i)]; };
    const double gr = g * r_depth;

    if (plan.deposit_material >= 0 && plan.estimate.result_depth >= 0.0) {
        const auto material = static_cast<Material>(plan.deposit_material);
        switch (p.shape) {
            case PatternShape::line:
                // One box per run of columns along the line, each resting on the ground under
                // it as a rectangle's rows do: a line laid down a slope follows it.
                for (const RowRun& run : runs_of(plan.column_offsets, plan.column_floors, p.size.x)) {
                    const double top = plan.column_offsets[static_cast<std::size_t>(run.row)];
                    const double slab_hz = (gr + kIntoSurface + (run.floor - top)) / 2.0;
                    out.push_back(
                        plan_edit(plan, EditKind::add, material,
                                  {(run.y0 + run.y1) / 2.0, 0.0, run.floor - slab_hz + kIntoSurface},
                                  {(run.y1 - run.y0) / 2.0, plan.probe_diameter / 2.0, slab_hz}));
                }
                return;
            case PatternShape::circle: {
                const std::vector<RowRun> runs = runs_of(plan.row_offsets, plan.row_floors, p.size.x);
                if (runs.size() == 1) {
                    // Level ground: one disc.
                    const RowRun& run = runs.front();
                    const double slab_hz = (gr + kIntoSurface + (run.floor - off(run.row))) / 2.0;
                    out.push_back(plan_edit(plan, EditKind::add, material,
                                            {0.0, 0.0, run.floor - slab_hz + kIntoSurface}, {sx, sx, slab_hz},
                                            EditShape::cylinder));
                    return;
                }
                // Ground inclined across the disc: strips of a sixteenth of the diameter, each as
                // long as the disc's chord through its middle and resting on its row run's ground.
                const double strip = p.size.x / 16.0;
                for (const RowRun& run : runs) {
                    const double slab_hz = (gr + kIntoSurface + (run.floor - off(run.row))) / 2.0;
                    const int count = std::max(1, static_cast<int>(std::lround((run.y1 - run.y0) / strip)));
                    const double step = (run.y1 - run.y0) / count;
                    for (int k = 0; k < count; ++k) {
                        const double y = run.y0 + (k + 0.5) * step;
                        const double chord = std::sqrt(std::max(sx * sx - y * y, 0.0));
                        if (!(chord > 0.0)) continue;
                        out.push_back(plan_edit(plan, EditKind::add, material,
                                                {0.0, y, run.floor - slab_hz + kIntoSurface},
                                                {chord, step / 2.0, slab_hz}));
                    }
                }
                return;
            }
            default:
                // Each slab rises g R above its run's highest hit and rests on the surface under
                // it: it reaches 20 nm below the run's lowest hit, so no gap opens beneath it
                // where the surface is inclined to the beam.
                for (const RowRun& run : row_runs(plan)) {
                    const double slab_hz = (gr + kIntoSurface + (run.floor - off(run.row))) / 2.0;
                    out.push_back(
                        plan_edit(plan, EditKind::add, material,
                                  {0.0, (run.y0 + run.y1) / 2.0, run.floor - slab_hz + kIntoSurface},
                                  {sx, (run.y1 - run.y0) / 2.0, slab_hz}));
                }
                return;
        }
    }

    // Removal; the material of a removal is never read.
    const Material none = Material::Void;
    switch (p.shape) {
        case PatternShape::rectangle:
            for (const RowRun& run : widened_removal_runs(plan)) {
                out.push_back(
                    plan_edit(plan, EditKind::remove, none,
                              {0.0, (run.y0 + run.y1) / 2.0, off(run.row) + (gr - kAboveSurface) / 2.0},
                              {sx, (run.y1 - run.y0) / 2.0, (gr + kAboveSurface) / 2.0}));
            }
            return;
        case PatternShape::cleaning_cross_section:
            // The milled band grows from the +y edge towards the -y edge, at full depth.
            for (RowRun run : widened_removal_runs(plan)) {
                run.y0 = std::max(run.y0, h / 2.0 - g * h);
                if (run.y1 <= run.y0) continue;
                out.push_back(
                    plan_edit(plan, EditKind::remove, none,
                              {0.0, (run.y0 + run.y1) / 2.0, off(run.row) + (r_depth - kAboveSurface) / 2.0},
                              {sx, (run.y1 - run.y0) / 2.0, (r_depth + kAboveSurface) / 2.0}));
            }
            return;
        case PatternShape::regular_cross_section: {
            for (int i = 0; i < kFootprintRows; ++i) {
                if (auto step = rcs_step_edit(i, g, plan)) out.push_back(*step);
            }
            // Redeposited material lines the deep face at the -y edge.
            const double m = std::clamp(8.0 * g - 7.0, 0.0, 1.0) * r_depth;
            const double n = std::min(0.006 * m, 150e-9);
            if (n > 1e-9 && plan.deposit_material < 0 && std::isfinite(off(0)) && plan.material >= 0) {
                out.push_back(plan_edit(plan, EditKind::add, static_cast<Material>(plan.material),
                                        {0.0, -h / 2.0 + n / 2.0, off(0) + m / 2.0}, {sx, n / 2.0, m / 2.0}));
            }
            return;
        }
        case PatternShape::line: {
            const double m = middle_offset(plan);
            out.push_back(plan_edit(plan, EditKind::remove, none, {0.0, 0.0, m + (gr - kAboveSurface) / 2.0},
                                    {sx, plan.probe_diameter / 2.0, (gr + kAboveSurface) / 2.0}));
            return;
        }
        case PatternShape::circle: {
            const double m = middle_offset(plan);
            out.push_back(plan_edit(plan, EditKind::remove, none, {0.0, 0.0, m + (gr - kAboveSurface) / 2.0},
                                    {sx, sx, (gr + kAboveSurface) / 2.0}, EditShape::cylinder));
            return;
        }
    }
}

}  // namespace

namespace {

// How deep step i of a regular cross-section is milled at g below its row's highest hit; 0 for
// a step not begun, or a row no ray hit (or no such row).
double rcs_step_depth(int i, double g, const PatternPlan& plan) {
    if (i < 0 || i >= kFootprintRows) return 0.0;
    const double r_depth = std::fabs(plan.estimate.result_depth);
    const double a = (1.0 - i / 8.0) * r_depth * std::clamp(8.0 * g - (7.0 - i), 0.0, 1.0);
    const double off = plan.row_offsets[static_cast<std::size_t>(i)];
    return a > 0.0 && std::isfinite(off) ? a : 0.0;
}

// The floor of step i below the surface line (its row's offset plus its depth); NaN for a step
// not milled (not begun, or a row no ray hit), which no neighbour reaches over.
double rcs_step_floor(int i, double g, const PatternPlan& plan) {
    const double a = rcs_step_depth(i, g, plan);
    if (!(a > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    return plan.row_offsets[static_cast<std::size_t>(i)] + a;
}

// How many rows step i reaches beyond its own towards `side` (-1 or +1). Two steps that meet
// along a seam, or overlap only a little, leave the removed region's distance field near zero
// there, and a later coat thicker than half the overlap grows a wall across the trench from it.
// A step may mill on over a neighbour whose floor lies at least as deep without changing the
// cavity, so each step reaches on over its deeper neighbours up to the first shallower step,
// or one not milled: every seam then lies inside the shallower step's box, and no step mills
// below its own floor.
int rcs_step_reach(int i, int side, double floor, double g, const PatternPlan& plan) {
    int rows = 0;
    for (int j = i + side; j >= 0 && j < kFootprintRows && rcs_step_floor(j, g, plan) >= floor; j += side) {
        ++rows;
    }
    return rows;
}

}  // namespace

std::optional<Edit> rcs_step_edit(int i, double g, const PatternPlan& plan) {
    const double a = rcs_step_depth(i, g, plan);
    if (!(a > 0.0)) return std::nullopt;
    const double off = plan.row_offsets[static_cast<std::size_t>(i)];
    const double h = plan.pattern.size.y;
    const double rh = h / 8.0;
    // How far the box reaches beyond its row towards -y and +y.
    const double floor = off + a;
    const double below = rcs_step_reach(i, -1, floor, g, plan) * rh;
    const double above = rcs_step_reach(i, +1, floor, g, plan) * rh;
    return plan_edit(
        plan, EditKind::remove, Material::Void,
        {0.0, -h / 2.0 + (i + 0.5) * rh + (above - below) / 2.0, off + (a - kAboveSurface) / 2.0},
        {plan.pattern.size.x / 2.0, rh / 2.0 + (above + below) / 2.0, (a + kAboveSurface) / 2.0});
}

double PatterningJob::total_seconds() const {
    double total = 0.0;
    for (const PatternPlan& p : plans) total += p.estimate.seconds;
    return total;
}

double PatterningJob::job_time(Instant t) const { return seconds_since(start, t) * speed; }

bool PatterningJob::complete_at(Instant t) const {
    const double total = total_seconds();
    if (!(total > 0.0)) return true;
    return std::min(job_time(t) / total, 1.0) >= 1.0;
}

std::vector<Edit> PatterningJob::edits_at(Instant t) const {
    std::vector<Edit> out;
    const double time = job_time(t);
    double begin = 0.0;
    for (const PatternPlan& plan : plans) {
        const double g = fraction_done(time, begin, plan.estimate.seconds);
        begin += plan.estimate.seconds;
        if (!(g > 0.0)) continue;
        append_plan_edits(plan, g, out);
    }
    return out;
}

PatterningProgress PatterningJob::progress(Instant t) const {
    const double time = job_time(t);
    const double total = total_seconds();
    PatterningProgress p;
    p.count = static_cast<std::uint32_t>(plans.size());
    p.current = p.count > 0 ? p.count - 1 : 0;
    p.current_progress = 1.0;
    double before = 0.0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const double seconds = plans[i].estimate.seconds;
        if (before + seconds > time) {
            p.current = static_cast<std::uint32_t>(i);
            p.current_progress = std::clamp((time - before) / seconds, 0.0, 1.0);
            break;
        }
        before += seconds;
    }
    // A job without positive total time is complete as soon as it starts.
    const double q = time / total;
    p.progress = total > 0.0 && !std::isnan(q) ? std::min(q, 1.0) : 1.0;
    p.elapsed = std::min(time, total);
    p.total = total;
    return p;
}

std::vector<MillExposure> PatterningJob::mill_exposures(Instant t) const {
    std::vector<MillExposure> out;
    const double time = job_time(t);
    double begin = 0.0;
    for (const PatternPlan& plan : plans) {
        const double active = std::max(std::min(time - begin, plan.estimate.seconds), 0.0);
        begin += plan.estimate.seconds;
        if (!(active > 0.0) || plan.deposit_material >= 0) continue;
        out.push_back({plan.ray_start, plan.axis_x, plan.axis_y, plan.dir, plan.half_length, plan.half_width,
                       active * current, species});
    }
    return out;
}

}  // namespace korvel
