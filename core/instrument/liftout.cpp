#include "core/instrument/liftout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <numbers>
#include <string>

#include "core/imaging/imaging.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

constexpr double kUm = 1e-6;
constexpr Vec3 kDown{0.0, 0.0, -1.0};

// Strength of a weld that is not an add of a plain material (platinum, or anything else).
constexpr double kPlatinumWeldStrength = 1.5e8;
// Platinum pads: how near the tip they count, their area cap and their factor.
constexpr double kPadReach = 2e-6;
constexpr double kPadAreaCap = 2.5e-11;
constexpr double kPadFactor = 0.5;

std::size_t at(Material m) { return static_cast<std::size_t>(m); }

bool is_platinum(Material m) { return m == Material::PlatinumSputter || m == Material::PlatinumGis; }

bool solid(const Scene& scene, Vec3 p) { return scene.apply(p).d < 0.0; }

Vec3 normalised(Vec3 v) { return v / length(v); }

Scene without_needle(const Scene& scene) {
    Scene copy = scene;
    copy.needle.reset();
    return copy;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

double weld_factor(Material material) { return material_properties(material).weld_factor; }

bool solid_below(const Scene& scene, Vec3 p) {
    return solid(scene, p) && solid(scene, p + 0.5 * kUm * kDown);
}

std::pair<bool, double> support_run(const Scene& scene, Vec3 origin, Vec3 dir, double limit, int& counter) {
    for (;;) {
        const double s = counter * 0.2 * kUm;
        ++counter;
        if (s > limit) return {false, s};
        bool clear = true;
        for (int i = 0; i < 4 && clear; ++i) clear = !solid(scene, origin + (s + i * 0.2 * kUm) * dir);
        if (clear) return {true, s};
    }
}

std::array<Vec3, 75> deposit_sample_points(const Edit& edit) {
    constexpr std::array<double, 5> f5{-1.0, -0.5, 0.0, 0.5, 1.0};
    constexpr std::array<double, 3> f3{-1.0, 0.0, 1.0};
    std::array<Vec3, 75> out{};
    std::size_t n = 0;
    for (double f0 : f5) {
        for (double f1 : f5) {
            for (double f2 : f3) {
                out[n++] = edit.centre + (f0 * edit.half.x) * edit.axes[0] +
                           (f1 * edit.half.y) * edit.axes[1] + (f2 * edit.half.z) * edit.axes[2];
            }
        }
    }
    return out;
}

Result<LiftOutPiece> find_lift_out_piece(const Scene& original, Vec3 p0, Vec3 a, Vec3 b) {
    static constexpr const char* kNoBlock =
        "针尖（或铜块最低角）下面几 µm 内没有够厚的样品："
        "块可能已经被切掉、只剩一层薄皮，或者针不在块上方";
    static constexpr const char* kUncut = "块四周和底部都还没切：先切出要提的块";
    // Without the needle, in a frame of the image's right and up laid flat.
    const Scene scene = without_needle(original);
    const Vec3 u = normalised({a.x, a.y, 0.0});
    Vec3 v = b - dot(b, u) * u;
    v = normalised({v.x, v.y, 0.0});

    // The surface under p0: solid there and 1 um further down.
    std::optional<Vec3> surface;
    for (int i = 0; i <= 25 && !surface; ++i) {
        const Vec3 q = p0 + (i * 0.2 * kUm) * kDown;
        if (solid(scene, q) && solid(scene, q + kUm * kDown)) surface = q;
    }
    if (!surface) return CoreError::refused(kNoBlock);

    // A point 2 um into the block, searched outwards when the surface there is thin.
    const std::array<Vec3, 5> dirs{Vec3{}, u, -u, v, -v};
    std::optional<Vec3> contact;
    for (int k = 0; k <= 3 && !contact; ++k) {
        for (const Vec3& d : dirs) {
            const Vec3 x = *surface + 2.0 * kUm * kDown + (k * 0.5 * kUm) * d;
            if (solid_below(scene, x)) {
                contact = x;
                break;
            }
        }
    }
    if (!contact) return CoreError::refused(kNoBlock);
    const Vec3 c = *contact;

    // The material, and how far the cuts lie on each side and underneath.
    const Material material = scene.eval_specimen(c).m;
    const std::array<Vec3, 5> run_dirs{-u, u, -v, v, kDown};
    std::array<std::pair<bool, double>, 5> runs{};
    for (std::size_t i = 0; i < 5; ++i) {
        int counter = 1;
        runs[i] = support_run(scene, c, run_dirs[i], i < 4 ? 150.0 * kUm : 60.0 * kUm, counter);
    }
    if (std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r.first; })) {
        return CoreError::refused(kUncut);
    }
    auto side = [&](std::size_t i, std::size_t opposite) {
        if (runs[i].first) return runs[i].second;
        if (runs[opposite].first) return runs[opposite].second;
        return 10.0 * kUm;
    };
    const double e_mu = side(0, 1);
    const double e_pu = side(1, 0);
    const double e_mv = side(2, 3);
    const double e_pv = side(3, 2);
    const double e_down = runs[4].first ? runs[4].second : 10.0 * kUm;

    // A voxel grid around the block reaching 12 um beyond it.
    const double margin = 12.0 * kUm;
    const double lu = e_mu + e_pu + 2.0 * margin;
    const double lv = e_mv + e_pv + 2.0 * margin;
    const double lz = 4.0 * kUm + e_down + margin;
    const double h = std::max(std::cbrt(lu * lv * lz / 300000.0), 0.3 * kUm);
    const int nu = static_cast<int>(std::ceil(lu / h));
    const int nv = static_cast<int>(std::ceil(lv / h));
    const int nz = static_cast<int>(std::ceil(lz / h));
    auto offset_u = [&](int iu) { return -(e_mu + margin) + (iu + 0.5) * h; };
    auto offset_v = [&](int iv) { return -(e_mv + margin) + (iv + 0.5) * h; };
    auto offset_z = [&](int iz) { return -4.0 * kUm + (iz + 0.5) * h; };
    auto centre_of = [&](int iu, int iv, int iz) {
        return c + offset_u(iu) * u + offset_v(iv) * v + offset_z(iz) * kDown;
    };
    // The block box.
    auto in_block = [&](int iu, int iv, int iz) {
        const double au = offset_u(iu);
        const double av = offset_v(iv);
        return -e_mu <= au && au <= e_pu && -e_mv <= av && av <= e_pv && offset_z(iz) <= e_down;
    };

    // Flood out from the block; a step out of the block box costs one level, so the level
    // counts give the cross-sections of whatever joins the block to the outside.
    double neck = 0.0;
    const int su = static_cast<int>((e_mu + margin) / h);
    const int sv = static_cast<int>((e_mv + margin) / h);
    const int sz = static_cast<int>(4.0 * kUm / h);
    if (su < nu && sv < nv && sz < nz && solid(scene, centre_of(su, sv, sz))) {
        std::vector<std::int32_t> label(static_cast<std::size_t>(nu) * nv * nz, -1);
        auto index = [&](int iu, int iv, int iz) {
            return (static_cast<std::size_t>(iz) * nv + iv) * nu + iu;
        };
        struct Cell {
            int iu, iv, iz;
            std::int32_t level;
        };
        std::deque<Cell> queue;
        std::vector<std::uint64_t> count;
        bool outside = false;
        std::int32_t highest = 0;
        label[index(su, sv, sz)] = 0;
        queue.push_back({su, sv, sz, 0});
        constexpr std::array<std::array<int, 3>, 6> steps{
            {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
        while (!queue.empty()) {
            const Cell cell = queue.front();
            queue.pop_front();
            highest = std::max(highest, cell.level);
            if (cell.level > 0) {
                if (count.size() <= static_cast<std::size_t>(cell.level)) count.resize(cell.level + 1, 0);
                count[static_cast<std::size_t>(cell.level)] += 1;
            }
            if (cell.iu == 0 || cell.iv == 0 || cell.iu == nu - 1 || cell.iv == nv - 1 || cell.iz == nz - 1) {
                outside = true;
            }
            for (const auto& s : steps) {
                const int iu = cell.iu + s[0];
                const int iv = cell.iv + s[1];
                const int iz = cell.iz + s[2];
                if (iu < 0 || iv < 0 || iz < 0 || iu >= nu || iv >= nv || iz >= nz) continue;
                std::int32_t& l = label[index(iu, iv, iz)];
                if (l != -1 || !solid(scene, centre_of(iu, iv, iz))) continue;
                if (in_block(iu, iv, iz)) {
                    l = 0;
                    queue.push_front({iu, iv, iz, 0});
                } else {
                    l = cell.level + 1;
                    queue.push_back({iu, iv, iz, cell.level + 1});
                }
            }
        }
        // The narrowest of the first 12 um of levels is the neck.
        if (outside) {
            const int k = static_cast<int>(std::floor(margin / h));
            const int m = std::min(std::max(k, 2), highest + 1);
            std::optional<std::uint64_t> least;
            for (int level = 1; level <= m - 1; ++level) {
                const std::uint64_t n = static_cast<std::size_t>(level) < count.size() ? count[level] : 0;
                if (!least || n < *least) least = n;
            }
            neck = static_cast<double>(least.value_or(0)) * h * h;
        }
    }

    // The block from 16 um above the contact point down to the bottom cut.
    LiftOutPiece piece;
    piece.region.kind = EditKind::remove;
    piece.region.shape = EditShape::box;
    piece.region.centre =
        c + ((e_pu - e_mu) / 2.0) * u + ((e_pv - e_mv) / 2.0) * v + ((e_down - 16.0 * kUm) / 2.0) * kDown;
    piece.region.axes = {u, v, kDown};
    piece.region.half = {(e_pu + e_mu) / 2.0, (e_pv + e_mv) / 2.0, (e_down + 16.0 * kUm) / 2.0};
    piece.neck_area = neck;
    piece.material = material;
    return piece;
}

namespace {

// One step of needle_welds: the weld made by add edit `i`, if any.
std::optional<Weld> deposit_touches_needle(const Scene& scene, const Scene& bare, std::size_t i,
                                           const Edit& e) {
    if (e.kind != EditKind::add) return std::nullopt;
    const std::array<Vec3, 75> points = deposit_sample_points(e);
    int near_needle = 0;
    for (const Vec3& p : points) {
        if (scene.eval_needle(p).d < 3e-7) ++near_needle;
    }
    if (near_needle == 0) return std::nullopt;
    Scene rest = bare;
    rest.edits.erase(rest.edits.begin() + static_cast<std::ptrdiff_t>(i));
    for (const Vec3& p : points) {
        if (rest.apply(p).d < 3e-7) {
            const double area = std::min(near_needle / 25.0, 1.0) * 4.0 * e.half.x * e.half.y;
            return Weld{e, area, weld_factor(e.material)};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<Weld> needle_welds(const Scene& scene) {
    const Scene bare = without_needle(scene);
    std::vector<Weld> out;
    for (std::size_t i = 0; i < scene.edits.size(); ++i) {
        if (auto w = deposit_touches_needle(scene, bare, i, scene.edits[i])) out.push_back(*w);
    }
    return out;
}

bool platinum_near_tip(const Scene& original, Vec3 p) {
    const Scene scene = without_needle(original);
    const double d0 = scene.apply(p).d;
    int counted = 0;
    for (int az = 0; az < 8; ++az) {
        const double phi = az * std::numbers::pi / 4.0;
        for (int tilt = 1; tilt <= 3; ++tilt) {
            const double theta = tilt * std::numbers::pi / 8.0;
            const Vec3 dir{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            for (int r = 1; r <= 4; ++r) {
                const Sdf s = scene.apply(p + (r * 0.2 * kUm) * dir);
                if (s.d < 0.0 && is_platinum(s.m)) {
                    ++counted;
                    break;
                }
            }
        }
    }
    return d0 < 1.5 * kUm && counted >= 12;
}

bool is_body_welded(const Scene& scene, std::uint64_t index) {
    auto first = std::find_if(scene.edits.begin(), scene.edits.end(),
                              [&](const Edit& e) { return e.kind == EditKind::piece && e.value == index; });
    if (first == scene.edits.end() || index >= scene.bodies.size()) return false;
    const std::size_t j = static_cast<std::size_t>(first - scene.edits.begin());
    const Body& body = scene.bodies[index];
    const std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(j, body.prefix));
    const std::span<const Edit> as_cut_list = std::span<const Edit>(scene.edits).first(before);
    for (std::size_t i = j + 1; i < scene.edits.size(); ++i) {
        const Edit& deposit = scene.edits[i];
        if (deposit.kind != EditKind::add) continue;
        const std::array<Vec3, 75> points = deposit_sample_points(deposit);
        // Near the piece as it was cut.
        const bool near_piece = std::any_of(points.begin(), points.end(), [&](Vec3 x) {
            const Vec3 q = body.as_cut(x);
            return std::max(scene.eval_specimen(q, as_cut_list, true).d, body.region.distance(q)) < 0.5 * kUm;
        });
        if (!near_piece) continue;
        // Near everything else.
        Scene rest = scene;
        rest.needle.reset();
        rest.edits.erase(rest.edits.begin() + static_cast<std::ptrdiff_t>(i));
        std::erase_if(rest.edits,
                      [&](const Edit& e) { return e.kind == EditKind::piece && e.value == index; });
        const bool near_rest =
            std::any_of(points.begin(), points.end(), [&](Vec3 x) { return rest.apply(x).d < 0.5 * kUm; });
        if (near_rest) return true;
    }
    return false;
}

std::vector<Edit> pt_edits_near(const std::vector<Edit>& edits, Vec3 point) {
    std::vector<Edit> out;
    for (const Edit& e : edits) {
        if (e.kind == EditKind::add && is_platinum(e.material) && e.distance(point) < kPadReach) {
            out.push_back(e);
        }
    }
    return out;
}

void append_removals(std::vector<Edit>& edits, const std::vector<Edit>& list) {
    for (const Edit& e : list) {
        Edit r = e;
        r.kind = EditKind::remove;
        edits.push_back(r);
    }
}

// ---- Redeposition ----

namespace {

constexpr int kRedepositCells = 24;
// The ring beside the footprint that can receive material, and the widest gap it bridges (m).
constexpr double kRedepositRing = 3e-6;
constexpr double kWidestGap = 2.5e-6;
// Depth step of a footprint ray and how many steps it takes (m).
constexpr double kSputterStep = 1e-7;
constexpr int kSputterSteps = 400;

struct RingSample {
    double u = 0.0;
    double w = 0.0;
    double depth = 0.0;  // the receiver's surface along the beam
    double gap = 0.0;    // the target's distance there
};

}  // namespace

std::optional<Edit> redeposit_from_exposure(const Scene& milled, const Scene& receiver,
                                            const std::function<double(Vec3)>& target,
                                            const MillExposure& x) {
    // A 24 x 24 grid over the footprint grown by 3 um on every side; the exposure's charge
    //       spread evenly over the footprint.
    const double hl = x.half_length + kRedepositRing;
    const double hw = x.half_width + kRedepositRing;
    const double cell = (2.0 * hl) * (2.0 * hw) / (kRedepositCells * kRedepositCells);
    const double charge = x.charge * cell / (2.0 * x.half_length * 2.0 * x.half_width);
    std::array<double, kMaterialCount> sputtered{};
    std::vector<RingSample> ring;
    for (int i = 0; i < kRedepositCells; ++i) {
        for (int j = 0; j < kRedepositCells; ++j) {
            const double u = ((i + 0.5) * 2.0 / kRedepositCells - 1.0) * hl;
            const double w = ((j + 0.5) * 2.0 / kRedepositCells - 1.0) * hw;
            const Vec3 p = x.origin + u * x.axis_x + w * x.axis_y;
            if (std::fabs(u) <= x.half_length && std::fabs(w) <= x.half_width) {
                // A footprint ray sputters what its charge removes, 100 nm at a time.
                const Trace hit = milled.trace(p, x.dir, 1e-9, NEEDLE_Z_TOP);
                if (!hit.hit()) continue;
                double remaining = charge;
                for (int k = 0; k < kSputterSteps && remaining > 0.0; ++k) {
                    const Sdf s = milled.apply(hit.p + (0.5 * kSputterStep + k * kSputterStep) * x.dir);
                    if (!(s.d < 0.0)) continue;
                    const double rate = volume_per_dose(s.m, x.species);
                    if (!(rate > 0.0)) continue;
                    const double volume = std::min(cell * kSputterStep, remaining * rate);
                    sputtered[at(s.m)] += volume;
                    remaining -= volume / rate;
                }
                continue;
            }
            // A ring ray that meets the target before the specimen, with a narrow gap below.
            const Trace onto = trace_field(target, p, x.dir, 1e-9, NEEDLE_Z_TOP);
            if (!onto.hit()) continue;
            const Trace below = receiver.trace(p, x.dir, 1e-9, NEEDLE_Z_TOP);
            if (!below.hit()) continue;
            const double up_to = dot(onto.p - p, x.dir);
            const double depth = dot(below.p - p, x.dir);
            const double gap = target(below.p);
            if (up_to < depth && gap < kWidestGap) ring.push_back({u, w, depth, gap});
        }
    }
    // The material: the largest weighted volume, a later one on a tie.
    std::size_t best = 0;
    double volume = 0.0;
    for (std::size_t m = 0; m < sputtered.size(); ++m) {
        volume += sputtered[m];
        if (sputtered[m] * kMaterials[m].redeposit_weight >=
            sputtered[best] * kMaterials[best].redeposit_weight)
            best = m;
    }
    if (!(sputtered[best] > 0.0) || ring.empty()) return std::nullopt;
    // 40 % of the sputtered volume spread over the gaps beside the footprint.
    double gaps = 0.0;
    for (const RingSample& r : ring) gaps += r.gap;
    const double fill = std::min(0.4 * volume / std::max(cell * gaps, 1e-24), 1.0);
    // Half a cell beyond the outermost samples; from the filled part of the gap down to 0.2 um
    // into the specimen; once filled, 0.2 um into the target as well.
    double u_lo = ring.front().u, u_hi = ring.front().u, w_lo = ring.front().w, w_hi = ring.front().w;
    double top = ring.front().depth - ring.front().gap * fill;
    double bottom = ring.front().depth;
    for (const RingSample& r : ring) {
        u_lo = std::min(u_lo, r.u);
        u_hi = std::max(u_hi, r.u);
        w_lo = std::min(w_lo, r.w);
        w_hi = std::max(w_hi, r.w);
        top = std::min(top, r.depth - r.gap * fill);
        bottom = std::max(bottom, r.depth);
    }
    u_lo -= hl / kRedepositCells;
    u_hi += hl / kRedepositCells;
    w_lo -= hw / kRedepositCells;
    w_hi += hw / kRedepositCells;
    if (fill >= 1.0) top -= 0.2 * kUm;
    bottom += 0.2 * kUm;
    // Tissue comes back as ice.
    Material m = static_cast<Material>(best);
    if (m == Material::Cytoplasm || m == Material::Nucleus || m == Material::Lipid) m = Material::Ice;
    Edit e;
    e.kind = EditKind::add;
    e.material = m;
    e.shape = EditShape::box;
    e.axes = {x.axis_x, x.axis_y, x.dir};
    e.centre = x.origin + ((u_lo + u_hi) / 2.0) * x.axis_x + ((w_lo + w_hi) / 2.0) * x.axis_y +
               ((top + bottom) / 2.0) * x.dir;
    e.half = {(u_hi - u_lo) / 2.0, (w_hi - w_lo) / 2.0, (bottom - top) / 2.0};
    return e;
}

// ---- Lift-out and place-down ----

Result<void> State::lift_out(Instant t) {
    // A needle at rest, with nothing on it.
    if (!needle.inserted || needle.moving_at(t) || needle.carried) {
        return CoreError::refused("针要已插入、停稳且没带东西，才能提起");
    }
    // The snapshot's pose and needle.
    const StateView view = this->view(t);
    const SpecimenPose& pose = view.specimen;
    const Vec3 tip = needle.tip_at(t);
    const Vec3 tip_h = chamber_to_holder(pose, tip);

    // What welds the needle: deposits touching it, and platinum wrapped round a bare tip.
    Scene welded = *scene;
    welded.needle = view.scene->needle;
    std::vector<Weld> welds = needle_welds(welded);
    if (!needle.adaptor && platinum_near_tip(*scene, tip_h)) {
        const std::vector<Edit> pads = pt_edits_near(scene->edits, tip_h);
        if (!pads.empty()) {
            double area = 0.0;
            const Edit* nearest = &pads.front();
            for (const Edit& pad : pads) {
                area += 4.0 * pad.half.x * pad.half.y;
                if (pad.distance(tip_h) < nearest->distance(tip_h)) nearest = &pad;
            }
            welds.push_back({*nearest, std::min(area, kPadAreaCap), kPadFactor});
        }
    }
    // Nothing holds the needle to the piece.
    if (welds.empty()) {
        return CoreError::refused(
            "针和块之间没焊上：在交界旁边（针尖或铜块的边缘，连着下面的块）画矩形铣一下，"
            "溅出来的材料反沉积到缝里把它们焊上"
            "（缝要小于约 2.5 µm；冷冻下 GIS 只能整片喷，不能用 Pt 局部焊）");
    }
    // The strongest weld (the later one on a tie).
    const Weld* weld = &welds.front();
    for (const Weld& w : welds) {
        if (w.area * w.factor >= weld->area * weld->factor) weld = &w;
    }
    const double weld_area = weld->area;
    const double weld_grip = weld->factor;
    const Edit weld_edit = weld->edit;

    // The block under the needle (or under the adaptor's lowest corner).
    const Vec3 contact = needle.adaptor ? chamber_to_holder(pose, lowest_adaptor_corner(tip)) : tip_h;
    const ScanSetup ion_setup = scan_setup(view, ImageRequest{Beam::ion, 1, 1, std::nullopt, std::nullopt});
    Result<LiftOutPiece> found = find_lift_out_piece(*scene, contact, ion_setup.u, ion_setup.v);
    if (!found) return found.error();
    const LiftOutPiece piece = found.value();

    // What still joins the block must give way before the weld does.
    const double neck = piece.neck_area;
    if (neck <= 0.0) {
        needle.event.reset();
    } else {
        const double limit = material_properties(piece.material).neck_factor * neck;
        const double capacity = 0.5 * weld_area * weld_grip;
        if (capacity > limit) {
            needle.event = "提起时把剩下约 " + fixed(neck * 1e12, 1) + " µm² 的连接拉断了";
        } else {
            // The weld tears off; its deposit goes with it.
            const bool plain =
                needle.adaptor || !(weld_edit.kind == EditKind::add && is_platinum(weld_edit.material));
            const std::vector<Edit> broken =
                plain ? std::vector<Edit>{weld_edit} : pt_edits_near(scene->edits, tip_h);
            append_removals(scene_mut().edits, broken);
            std::string hint;
            if (neck > 5e-10) {
                hint =
                    "（连着的面积远大于一个切出来的块的侧面，"
                    "焊点下面多半不是切出来的块，而是旁边的基体：把针/铜块最低角对准块再焊）";
            } else if (weld_area < 2e-12 && !needle.adaptor) {
                hint =
                    "（裸针尖和块的接触面太小，反沉积焊不牢："
                    "冷冻 lift-out 一般先在针尖装铜块，用铜块的平面贴着块焊）";
            }
            return CoreError::refused("焊点断了：块还有约 " + fixed(neck * 1e12, 0) +
                                      " µm² 连着没切开，焊点只有约 " + fixed(weld_area * 1e12, 1) +
                                      " µm²，提不动" + hint + "。把四周和底部切干净后重新焊再提");
        }
    }

    // The block leaves the specimen and becomes a piece of its own.
    Scene& s = scene_mut();
    const std::uint64_t n = s.edits.size();
    const std::uint64_t i = s.bodies.size();
    s.bodies.push_back(Body{piece.region, n, kIdentityAxes, Vec3{}});
    s.edits.push_back(piece.region);
    Edit joined = piece.region;
    joined.kind = EditKind::piece;
    joined.value = i;
    s.edits.push_back(joined);

    // It hangs on the needle exactly where it was cut.
    const double theta = needle.rotation;
    CarriedBlock block;
    block.body = i;
    block.axes = holder_to_needle_axes(kIdentityAxes, theta, pose);
    block.origin = rotate_about_axis(holder_to_chamber(pose, Vec3{}) - tip, kNeedleAxis, -theta);
    const bool plain_add = weld_edit.kind == EditKind::add && !is_platinum(weld_edit.material);
    block.weld_area = weld_area;
    block.weld_strength =
        plain_add ? material_properties(weld_edit.material).weld_strength_Pa : kPlatinumWeldStrength;
    block.pivot = rotate_about_axis(holder_to_chamber(pose, weld_edit.centre) - tip, kNeedleAxis, -theta);
    const Vec3 half = piece.region.half;
    block.mass = 8.0 * half.x * half.y * half.z * material_properties(piece.material).density_kg_m3;
    needle.carried = block;
    return {};
}

Result<void> State::place_down(Instant t) {
    if (!needle.carried) return CoreError::refused("针上没有带着块");
    const SpecimenPose pose = specimen_pose(t);
    const std::uint64_t index = needle.carried->body;
    auto copy = std::make_shared<Scene>(*scene);
    copy->bodies.at(index) = carried_body_pose(*this, t, pose);
    if (!is_body_welded(*copy, index)) {
        return CoreError::refused("先用 Pt 沉积把块焊到载网上，再放下");
    }
    scene = std::move(copy);
    needle.carried.reset();
    return {};
}

}  // namespace korvel
