#include "core/imaging/imaging.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/base/parallel.hpp"
#include "core/imaging/blur_row.hpp"
#include "core/instrument/column.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/stage.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel {

namespace {

// The SplitMix64 finaliser.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z;
}

constexpr double kNoDwell = 1e-6;      // s, the dwell of a request that carries none
constexpr double kSigmaCap = 60.0;     // pixels

// The column of a view's beam record, for the optics.
Column column_of(const BeamState& b) {
    Column c = Column::initial(b.beam);
    c.settings() = b.settings();
    return c;
}

// Rows run as one work item each on the process-wide pool.
template <class Body>
void for_each_row(std::size_t height, const Body& body) {
    parallel_for(std::size_t{0}, height, body);
}

const Scene& empty_scene() {
    static const Scene scene;
    return scene;
}

// ---- Probe blur ----

void blur_row(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
              std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    static const bool simd = detail::blur_row_simd_available();
    if (simd) {
        detail::blur_row_simd(setup, source, defocus, row, out_row, dx, dy, sign);
    } else {
        detail::blur_row_scalar(setup, source, defocus, row, out_row, dx, dy, sign);
    }
}

// ---- Shading ----

// The chamber normal's share of the signal that follows the surface's slope.
inline double topography(double cos_i) {
    if (cos_i > 0.0) return std::pow(std::max(cos_i, 0.12), -0.8);
    return 0.15;
}

// Secondary electrons the needle keeps from the detector, with a glow right next to it.
inline double needle_shadow(const ShadeContext& c, Vec3 hit) {
    const Scene& scene = *c.scene;
    if (!scene.needle) return 1.0;
    const double len2 = length_squared(c.detector_local);
    if (len2 <= 0.01) return 1.0;
    const double d0 = scene.eval_needle(hit).d;
    if (d0 < 5e-8) return 1.0;
    const Vec3 e = c.detector_local / std::sqrt(len2);
    double blocked = 0.0;
    double t = 2e-7;
    do {
        const double s = std::fmin(std::fmax(scene.eval_needle(hit + e * t).d / (0.12 * t), 0.0), 1.0);
        const double cover = 1.0 - s * s * (3.0 - 2.0 * s);
        blocked = std::max(blocked, cover * std::exp(-t / 2.5e-5));
        t = 1.2 * t;
    } while (t < 6e-5);
    const double glow = d0 < 5e-7 ? 1.0 + 0.6 * (1.0 - d0 / 5e-7) : 1.0;
    return (1.0 - 0.9 * blocked) * glow;
}

// ---- Row work ----

// What a row's hits need, kept per worker so that rows allocate nothing once warmed up.
struct RowHit {
    std::size_t pixel = 0;
    Trace trace;
};

// Rays to march, one array per coordinate.
struct MarchWork {
    std::vector<double> ox, oy, oz, dx, dy, dz, t, end;
    std::vector<std::int64_t> steps, id;

    void clear() {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t, &end}) v->clear();
        steps.clear();
        id.clear();
    }
    TraceMarch trace_march() const {
        return {ox.size(), ox.data(), oy.data(), oz.data(),  dx.data(),
                dy.data(), dz.data(), t.data(),  end.data(), id.data()};
    }
    void add(Vec3 origin, Vec3 dir, double at, std::int64_t taken, std::int64_t ray) {
        ox.push_back(origin.x);
        oy.push_back(origin.y);
        oz.push_back(origin.z);
        dx.push_back(dir.x);
        dy.push_back(dir.y);
        dz.push_back(dir.z);
        t.push_back(at);
        steps.push_back(taken);
        id.push_back(ray);
    }
    MarchingRays rays() const {
        return {ox.size(), ox.data(), oy.data(), oz.data(),    dx.data(),
                dy.data(), dz.data(), t.data(),  steps.data(), id.data()};
    }
};

struct RowWork {
    std::vector<TraceStepper> rays_traced;  // per pixel
    std::vector<RowHit> hits;
    std::vector<Vec3> points;
    std::vector<Sdf> sdfs;
    std::vector<double> fractions;  // per hit
    std::vector<double> vertical;   // per hit: the normal's distances a step above and below
    std::vector<Vec3> normals;      // per hit, holder axes
    std::vector<double> openness;   // per hit
    std::vector<OpennessRays> rays;  // per hit
    std::vector<double> paths;       // per ray: five per hit
    MarchWork march;
    std::vector<MarchStop> stops;  // per pixel
    std::vector<std::uint32_t> open_rays;
};

RowWork& row_work() {
    thread_local RowWork work;
    return work;
}

// The full-scene distances at w.points, into w.sdfs.
void sample(const ShadeContext& c, RowWork& w) {
    w.sdfs.resize(w.points.size());
    c.scene->apply_many(w.points.data(), w.points.size(), c.edits, w.sdfs.data());
}

// Traces every pixel's ray of row `row` into w.rays_traced.
void trace_row(const ShadeContext& c, std::size_t row, RowWork& w) {
    const ScanSetup& s = *c.setup;
    const Scene& scene = *c.scene;
    const double cy = static_cast<double>(s.height) / 2.0 - static_cast<double>(row) - 0.5;
    const double half_width = static_cast<double>(s.width) / 2.0;
    const std::size_t width = static_cast<std::size_t>(s.width);
    w.rays_traced.clear();
    w.open_rays.clear();
    for (std::size_t i = 0; i < width; ++i) {
        const double a = static_cast<double>(i) + 0.5 - half_width;
        const Vec3 start = s.origin + a * s.u + cy * s.v;
        w.rays_traced.emplace_back(start, s.dir, c.epsilon, c.top);
        if (!w.rays_traced.back().done()) w.open_rays.push_back(static_cast<std::uint32_t>(i));
    }
    auto jump = [&c, &scene](Vec3 p, Vec3 d) { return cavity_run(scene, c.edits, c.margins, p, d); };
    const bool vertical = s.dir.x == 0.0 && s.dir.y == 0.0;

    // The rays march side by side while they step on unhindered; each then takes the rest of its
    // trace (the surface, seams, jumps through cavities) as its TraceStepper. A ray straight down
    // the holder keeps its (x, y), whose columns the specimen keeps: eight neighbouring rays keep
    // their lanes until all eight stop.
    MarchWork& m = w.march;
    m.clear();
    for (const std::uint32_t r : w.open_rays) {
        const TraceStepper& ray = w.rays_traced[r];
        const double a = static_cast<double>(r) + 0.5 - half_width;
        m.add(s.origin + a * s.u + cy * s.v, s.dir, ray.t(), 0, static_cast<std::int64_t>(r));
        m.end.push_back(ray.end());
    }
    w.stops.resize(width);
    const double short_step = c.jumps ? SKIP_BELOW : 0.0;  // shorter steps may jump through cavities
    scene.march(m.trace_march(), c.edits, c.epsilon, short_step, vertical, w.stops.data());
    for (const std::uint32_t r : w.open_rays) {
        TraceStepper& ray = w.rays_traced[r];
        ray.resume(w.stops[r]);
        ray.feed(w.stops[r].sample, jump);
    }

    // A ray straight down the holder's z axis keeps its (x, y), and the specimen keeps the last
    // batch's columns worked out: eight neighbouring rays step together, each lane keeping its
    // ray (a finished ray stays at its last point) until all eight are done.
    if (vertical) {
        for (std::size_t from = 0; from < width; from += kSpecimenLanes) {
            const std::size_t n = std::min(kSpecimenLanes, width - from);
            TraceStepper* rays = &w.rays_traced[from];
            w.points.resize(n);
            w.sdfs.resize(n);
            for (;;) {
                bool open = false;
                for (std::size_t k = 0; k < n; ++k) {
                    open = open || !rays[k].done();
                    w.points[k] = rays[k].point();
                }
                if (!open) break;
                scene.apply_many(w.points.data(), n, c.edits, w.sdfs.data());
                for (std::size_t k = 0; k < n; ++k) {
                    if (!rays[k].done()) rays[k].feed(w.sdfs[k], jump);
                }
            }
        }
        return;
    }
    std::size_t still = 0;
    for (const std::uint32_t r : w.open_rays) {
        if (!w.rays_traced[r].done()) w.open_rays[still++] = r;
    }
    w.open_rays.resize(still);
    while (!w.open_rays.empty()) {
        w.points.clear();
        for (const std::uint32_t r : w.open_rays) w.points.push_back(w.rays_traced[r].point());
        sample(c, w);
        std::size_t next = 0;
        for (std::size_t k = 0; k < w.open_rays.size(); ++k) {
            TraceStepper& ray = w.rays_traced[w.open_rays[k]];
            ray.feed(w.sdfs[k], jump);
            if (!ray.done()) w.open_rays[next++] = w.open_rays[k];
        }
        w.open_rays.resize(next);
    }
}

// The fraction from the number of solid samples among sixteen below a hit: thin layers (support
// film, thin ice) give less signal than a full electron range of solid.
inline double interaction_fraction(int solid) {
    const double s = solid / 16.0;
    return 0.35 + 0.65 * (1.0 - std::exp(-3.0 * s)) / 0.950212931632136;
}

// What each hit samples along its own ray's line: sixteen points over the electron range below
// it, for the interaction fraction, and the vertical pair of its normal, eight at a time.
void column_samples(const ShadeContext& c, RowWork& w) {
    const Scene& scene = *c.scene;
    const ScanSetup& s = *c.setup;
    const std::size_t n = w.hits.size();
    const double range = s.electron_range;
    const std::size_t depth_samples = range > 0.0 ? 16 : 0;
    const double h = c.normal_step;
    auto depth_point = [&](Vec3 p, std::size_t k) {
        return p + s.dir * ((static_cast<double>(k) + 0.5) * range / 16.0);
    };
    w.fractions.assign(n, 1.0);
    w.vertical.resize(2 * n);
    const std::size_t per_hit = depth_samples + 2;
    if (s.dir.x == 0.0 && s.dir.y == 0.0) {
        // All of a hit's samples share its (x, y): eight hits at a time, one lane each, take
        // their k-th samples together, so every batch has the same columns.
        for (std::size_t from = 0; from < n; from += kSpecimenLanes) {
            const std::size_t lanes = std::min(kSpecimenLanes, n - from);
            w.points.resize(per_hit * lanes);
            for (std::size_t i = 0; i < lanes; ++i) {
                const Vec3 p = w.hits[from + i].trace.p;
                for (std::size_t k = 0; k < depth_samples; ++k) w.points[k * lanes + i] = depth_point(p, k);
                w.points[depth_samples * lanes + i] = p + Vec3{0.0, 0.0, h};
                w.points[(depth_samples + 1) * lanes + i] = p - Vec3{0.0, 0.0, h};
            }
            w.sdfs.resize(w.points.size());
            for (std::size_t k = 0; k < per_hit; ++k) {
                scene.apply_many(&w.points[k * lanes], lanes, c.edits, &w.sdfs[k * lanes]);
            }
            for (std::size_t i = 0; i < lanes; ++i) {
                if (depth_samples != 0) {
                    int solid = 0;
                    for (std::size_t k = 0; k < depth_samples; ++k) {
                        if (w.sdfs[k * lanes + i].d < 0.0) ++solid;
                    }
                    w.fractions[from + i] = interaction_fraction(solid);
                }
                w.vertical[2 * (from + i)] = w.sdfs[depth_samples * lanes + i].d;
                w.vertical[2 * (from + i) + 1] = w.sdfs[(depth_samples + 1) * lanes + i].d;
            }
        }
        return;
    }
    w.points.clear();
    for (const RowHit& hit : w.hits) {
        const Vec3 p = hit.trace.p;
        for (std::size_t k = 0; k < depth_samples; ++k) w.points.push_back(depth_point(p, k));
        w.points.push_back(p + Vec3{0.0, 0.0, h});
        w.points.push_back(p - Vec3{0.0, 0.0, h});
    }
    sample(c, w);
    for (std::size_t i = 0; i < n; ++i) {
        const Sdf* d = &w.sdfs[i * per_hit];
        if (depth_samples != 0) {
            int solid = 0;
            for (std::size_t k = 0; k < depth_samples; ++k) {
                if (d[k].d < 0.0) ++solid;
            }
            w.fractions[i] = interaction_fraction(solid);
        }
        w.vertical[2 * i] = d[depth_samples].d;
        w.vertical[2 * i + 1] = d[depth_samples + 1].d;
    }
}

// Normals by central differences (as Scene::normal), the vertical pair from column_samples;
// where the surface has no usable gradient it is taken to face the beam.
void surface_normals(const ShadeContext& c, RowWork& w) {
    const double h = c.normal_step;
    w.points.clear();
    for (const RowHit& hit : w.hits) {
        const Vec3 p = hit.trace.p;
        w.points.push_back(p + Vec3{h, 0.0, 0.0});
        w.points.push_back(p - Vec3{h, 0.0, 0.0});
        w.points.push_back(p + Vec3{0.0, h, 0.0});
        w.points.push_back(p - Vec3{0.0, h, 0.0});
    }
    sample(c, w);
    w.normals.resize(w.hits.size());
    for (std::size_t k = 0; k < w.hits.size(); ++k) {
        const Sdf* d = &w.sdfs[4 * k];
        Vec3 nl = normal_from(d[0].d, d[1].d, d[2].d, d[3].d, w.vertical[2 * k], w.vertical[2 * k + 1]);
        if (nl.x == 0.0 && nl.y == 0.0 && nl.z == 0.0) nl = -c.setup->dir;
        w.normals[k] = nl;
    }
}

// The openness of every hit (as `openness`): the five rays of all hits march side by side,
// every ray taking exactly its own steps. Their first sample is usually the rays' shared first
// point, whose distance is worked out once per hit.
void openness_of_hits(const ShadeContext& c, RowWork& w) {
    const std::size_t n = w.hits.size();
    const double reach = c.reach;
    w.rays.resize(n);
    w.points.clear();
    for (std::size_t h = 0; h < n; ++h) {
        w.rays[h] = openness_rays(w.hits[h].trace.p, w.normals[h], reach);
        w.points.push_back(w.rays[h].first);
    }
    sample(c, w);

    w.paths.assign(5 * n, reach);  // a ray creeping along a slope counts as open
    MarchWork& m = w.march;
    m.clear();
    for (std::size_t h = 0; h < n; ++h) {
        const OpennessRays& rays = w.rays[h];
        for (std::size_t j = 0; j < 5; ++j) {
            const std::size_t r = 5 * h + j;
            double t = 0.0;
            std::int64_t steps = 0;
            if (same_bits(rays.start + t * rays.dirs[j], rays.first)) {
                steps = 1;
                if (free_path_step(w.sdfs[h].d, reach, t, w.paths[r])) continue;
            }
            m.add(rays.start, rays.dirs[j], t, steps, static_cast<std::int64_t>(r));
        }
    }
    c.scene->free_paths(m.rays(), c.edits, reach, w.paths.data());
    w.openness.resize(n);
    for (std::size_t h = 0; h < n; ++h) {
        const double paths[5] = {w.paths[5 * h], w.paths[5 * h + 1], w.paths[5 * h + 2], w.paths[5 * h + 3],
                                 w.paths[5 * h + 4]};
        w.openness[h] = openness_of(paths, reach);
    }
}

// ---- Fingerprint ----

// Two independent 64-bit lanes of SplitMix-style mixing over a stream of words.
class Fingerprinter {
public:
    void word(std::uint64_t w) {
        a_ = mix(a_ ^ (w + 0x9e3779b97f4a7c15ull));
        b_ = mix(b_ + (w ^ 0xd1b54a32d192ed03ull)) * 0xff51afd7ed558ccdull;
        ++count_;
    }
    void real(double x) { word(std::bit_cast<std::uint64_t>(x)); }
    void vec(Vec3 p) {
        real(p.x);
        real(p.y);
        real(p.z);
    }
    // A coat's thickness is slow growth and stays out (see `RenderContent`).
    void edit(const Edit& e) {
        word(static_cast<std::uint64_t>(e.kind));
        word(static_cast<std::uint64_t>(e.material));
        word(e.kind == EditKind::coat ? 0 : e.value);
        vec(e.centre);
        for (const Vec3& a : e.axes) vec(a);
        vec(e.half);
        word(static_cast<std::uint64_t>(e.shape));
    }
    RenderFingerprint finish() const { return {mix(a_ ^ count_), mix(b_ + count_)}; }

private:
    static std::uint64_t mix(std::uint64_t z) { return splitmix64_mix(z); }
    std::uint64_t a_ = 0x6a09e667f3bcc908ull;
    std::uint64_t b_ = 0xbb67ae8584caa73bull;
    std::uint64_t count_ = 0;
};

bool lays_precursor(const Edit& e) {
    return (e.kind == EditKind::add || e.kind == EditKind::coat) && e.material == Material::PtPrecursor;
}

}  // namespace

// ---- Request ----

Result<ImageRequest> resolve_image_request(const ImageRequest& request, const StateView& view) {
    const BeamState& column = view.beam(request.beam);
    ImageRequest r = request;
    if (r.width == 0 || r.height == 0) {
        r.width = column.resolution[0];
        r.height = column.resolution[1];
    }
    r.dwell_time = request.dwell_time.value_or(column.dwell_time);
    r.frames = request.frames.value_or(1);

    if (r.width < kImageSideMin || r.width > kImageSideMax) {
        return CoreError::out_of_range("width", r.width, kImageSideMin, kImageSideMax);
    }
    if (r.height < kImageSideMin || r.height > kImageSideMax) {
        return CoreError::out_of_range("height", r.height, kImageSideMin, kImageSideMax);
    }
    if (auto e = check_range("dwell_time", *r.dwell_time, kImageDwellMin, kImageDwellMax); !e.ok())
        return std::move(e).error();
    if (*r.frames < 1 || *r.frames > kImageFramesMax) {
        return CoreError::out_of_range("frames", *r.frames, 1, kImageFramesMax);
    }
    return r;
}

// ---- Scan set-up ----

ScanSetup scan_setup(const StateView& view, const ImageRequest& request) {
    const BeamState& c = view.beam(request.beam);
    const SpecimenPose& pose = view.specimen;
    ScanSetup s;
    s.width = request.width;
    s.height = request.height;

    // Optics at the request's dwell.
    Column column = column_of(c);
    column.dwell_time = request.dwell_time.value_or(kNoDwell);
    const BeamOptics optics = beam_optics(request.beam, column);

    // The column's frame, turned by the scan rotation, and the image centre in the plane
    // through the eucentric point across the beam.
    const BeamFrameChamber frame = beam_frame(view.machine, request.beam);
    const double nominal_wd = frame.working_distance;
    const double cs = std::cos(c.scan_rotation);
    const double sn = std::sin(c.scan_rotation);
    const Vec3 right = cs * frame.right + sn * frame.up;
    const Vec3 up = cs * frame.up - sn * frame.right;
    const Vec3 centre = optics.image_offset[0] * right + optics.image_offset[1] * up;

    // Into holder axes.
    s.pixel_size = c.horizontal_field_width / static_cast<double>(request.width);
    s.origin = chamber_to_holder(pose, centre);
    s.u = s.pixel_size * chamber_dir_to_holder(pose, right);
    s.v = s.pixel_size * chamber_dir_to_holder(pose, up);
    s.dir = chamber_dir_to_holder(pose, frame.dir);
    s.toward = -frame.dir;

    // Detector and material signals.
    const DetectorEffect detector = detector_effect(request.beam, c.detector, c.mode, c.working_distance);
    s.detector = detector.direction;
    s.shading = detector.shading;
    s.signals = detector_signals(request.beam, c.mode);

    // Probe widths along and across the scan, in pixels.
    const double sigma_p = optics.probe_diameter / 2.355;
    const double d0 = c.sample_distance - c.working_distance;
    const double h = optics.astigmatism / 2.0;
    s.sigma_along = std::fmin(std::hypot(sigma_p, (d0 + h) * optics.convergence) / s.pixel_size, kSigmaCap);
    s.sigma_across = std::fmin(std::hypot(sigma_p, (d0 - h) * optics.convergence) / s.pixel_size, kSigmaCap);
    s.probe_sigma = sigma_p / s.pixel_size;
    s.convergence = optics.convergence;
    s.astigmatism_angle = optics.astigmatism_angle;
    s.half_separation = h;

    // Focal plane and electron range.
    s.focus_t = c.working_distance - nominal_wd;
    s.electron_range = request.beam == Beam::electron ? 6.9e-8 * std::pow(c.voltage / 1000.0, 1.67) : 0.0;

    // Counts, noise and signal scale.
    double counts = optics.counts_per_pixel * detector.gain;
    if (request.frames) counts = counts * static_cast<double>(*request.frames);
    if (c.active) {
        s.noise = 1.0 / std::sqrt(std::max(counts, 1e-9));
        s.signal_scale = detector.gain * optics.yield_factor;
    } else {
        s.noise = 0.02;
        s.signal_scale = 0.0;
    }

    // Detector levels.
    s.brightness_level = (c.brightness - 0.35) * 2.0 + 0.35;
    s.contrast_gain = std::pow(10.0, (c.contrast - 0.5) * 2.0);
    s.active = c.active;
    return s;
}

// ---- Render-scene preparation ----

bool edit_in_view(const Edit& edit, Vec3 centre, Vec3 right, double right_span, Vec3 up, double up_span) {
    if (edit.kind != EditKind::remove && edit.kind != EditKind::add) return true;
    const double r = length(edit.half);
    const Vec3 d = edit.centre - centre;
    return std::abs(dot(d, right)) < right_span / 2.0 + r && std::abs(dot(d, up)) < up_span / 2.0 + r;
}

std::vector<Edit> select_edits(const Scene& scene, Vec3 centre, Vec3 full_right, Vec3 full_up) {
    if (!scene.bodies.empty()) return scene.edits;
    const double right_span = length(full_right);
    const double up_span = length(full_up);
    const Vec3 right = full_right / right_span;
    const Vec3 up = full_up / up_span;
    std::vector<Edit> out;
    for (const Edit& e : scene.edits) {
        if (edit_in_view(e, centre, right, right_span, up, up_span)) out.push_back(e);
    }
    return out;
}

std::vector<double> coat_margins(std::span<const Edit> selected) {
    std::vector<double> margins(selected.size(), -1.0);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const Edit& cavity = selected[i];
        if (cavity.kind != EditKind::remove || cavity.shape != EditShape::box) continue;
        const double reach = length(cavity.half);
        double margin = 0.0;
        for (std::size_t j = i + 1; j < selected.size(); ++j) {
            const Edit& later = selected[j];
            if (later.kind == EditKind::add) {
                // A later deposit that may overlap the cavity: rays must not jump through it.
                if (reach + length(later.half) > length(later.centre - cavity.centre)) {
                    margin = -1.0;
                    break;
                }
            } else if (later.kind == EditKind::coat) {
                margin += later.thickness();
            }
        }
        margins[i] = margin;
    }
    return margins;
}

// ---- CPU renderer ----

ShadeContext shade_context(const StateView& view, const ScanSetup& setup, std::span<const Edit> edits,
                           std::span<const double> margins) {
    ShadeContext c;
    c.setup = &setup;
    c.scene = view.scene ? view.scene.get() : &empty_scene();
    c.edits = edits;
    c.margins = margins;
    c.jumps = std::any_of(margins.begin(), margins.end(), [](double m) { return m >= 0.0; });
    c.cure_fields = &view.cure_fields;
    c.pose = view.specimen;
    c.epsilon = std::max(0.05 * setup.pixel_size, 5e-10);
    c.normal_step = std::min(std::max(0.5 * setup.pixel_size, 1e-9), 5e-9);
    c.reach = std::max(10.0 * setup.pixel_size, 2e-6);
    c.top = c.scene->needle ? NEEDLE_Z_TOP : Z_MAX;
    c.detector_local = chamber_dir_to_holder(view.specimen, setup.detector);
    return c;
}

std::size_t shade_rows(const ShadeContext& c, std::size_t row, std::span<std::uint8_t> hit_row,
                       std::span<double> t_row, std::span<double> signal_row) {
    const ScanSetup& s = *c.setup;
    const std::size_t width = static_cast<std::size_t>(s.width);
    const MaterialSignal gis_platinum = s.signals[static_cast<std::size_t>(Material::PlatinumGis)];
    RowWork& w = row_work();

    // Every pixel's ray, the row's rays stepped side by side; a miss leaves the pixel as it is.
    // A hit keeps its distance, for the defocus the blur works out.
    trace_row(c, row, w);
    std::size_t misses = 0;
    w.hits.clear();
    for (std::size_t i = 0; i < width; ++i) {
        const Trace& hit = w.rays_traced[i].result();
        if (!hit.hit()) {
            ++misses;
            continue;
        }
        hit_row[i] = 1;
        t_row[i] = hit.t;
        w.hits.push_back({i, hit});
    }
    const std::size_t n = w.hits.size();
    if (n == 0) return misses;

    // The rest samples the scene at many points per hit that do not depend on one another:
    // they are gathered across the row's hits and worked out together.
    column_samples(c, w);
    surface_normals(c, w);
    openness_of_hits(c, w);

    for (std::size_t h = 0; h < n; ++h) {
        const Trace& hit = w.hits[h].trace;
        const Vec3 nl = w.normals[h];
        const Vec3 nc = holder_dir_to_chamber(c.pose, nl);

        // Incidence and detector-facing shading.
        const double topo = topography(dot(nc, s.toward));
        const double shading = 1.0 + s.shading * dot(nc, s.detector);

        // Material signals; the flash precursor fades toward GIS platinum where cured.
        MaterialSignal sig = s.signals[static_cast<std::size_t>(hit.m)];
        if (hit.m == static_cast<std::int32_t>(Material::PtPrecursor)) {
            const double f = cured_at(*c.cure_fields, hit.p);
            sig.topographic = sig.topographic + f * (gis_platinum.topographic - sig.topographic);
            sig.flat = sig.flat + f * (gis_platinum.flat - sig.flat);
        }

        // Openness, interaction fraction and needle shadow.
        const double open = w.openness[h];
        const double shadow = needle_shadow(c, hit.p);

        // The noise-free signal before the detector's gain (the blur stage multiplies it last,
        // as the whole product was written).
        signal_row[w.hits[h].pixel] =
            w.fractions[h] * shading * (sig.flat + open * topo * sig.topographic * shadow);
    }
    return misses;
}

double blur_sigma(const ScanSetup& setup, float defocus, double sign) {
    const double d = static_cast<double>(defocus) + sign * setup.half_separation;
    return std::fmin(std::hypot(setup.probe_sigma, d * setup.convergence / setup.pixel_size), kSigmaCap);
}

namespace detail {

void blur_row_scalar(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                     std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t base = row * width;
    BlurRowTaps taps(width, height, row, dx, dy, source.data());
    GaussCache<4> tables;  // misses all carry the same defocus
    for (std::size_t i = 0; i < width; ++i) {
        const double sigma = blur_sigma(setup, defocus[base + i], sign);
        if (sigma < kBlurSigmaSkip) {
            out_row[i] = source[base + i];
            continue;
        }
        const int radius = static_cast<int>(std::ceil(3.0 * sigma));
        const GaussTable& table = tables.get(static_cast<float>(sigma), radius);
        taps.reach(radius);
        out_row[i] = taps.pixel(table, i);
    }
}

}  // namespace detail

void blur_rows_a(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row) {
    const double theta = setup.astigmatism_angle;
    blur_row(setup, source, defocus, row, out_row, std::cos(theta), -std::sin(theta), 1.0);
}

void blur_rows_b(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row) {
    const double theta = setup.astigmatism_angle;
    blur_row(setup, source, defocus, row, out_row, std::sin(theta), std::cos(theta), -1.0);
}

TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request) {
    // Set-up; an inactive column gives no signal at all.
    const ScanSetup setup = scan_setup(view, request);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t n = width * height;
    TraceMap map;
    map.width = setup.width;
    map.height = setup.height;
    map.active = setup.active;
    if (!setup.active) return map;

    // The edits this footprint can see.
    const Scene& scene = view.scene ? *view.scene : empty_scene();
    const std::vector<Edit> edits = select_edits(scene, setup.origin, setup.u * static_cast<double>(width),
                                                 setup.v * static_cast<double>(height));
    const std::vector<double> margins = coat_margins(edits);
    const ShadeContext context = shade_context(view, setup, edits, margins);

    // Shading pass.
    map.hit.assign(n, 0);
    map.t.assign(n, 0.0);
    map.signal.assign(n, 0.0);
    std::atomic<std::uint64_t> misses{0};
    for_each_row(height, [&](std::size_t row) {
        const std::size_t missed =
            shade_rows(context, row, std::span<std::uint8_t>(map.hit).subspan(row * width, width),
                       std::span<double>(map.t).subspan(row * width, width),
                       std::span<double>(map.signal).subspan(row * width, width));
        if (missed != 0) misses.fetch_add(missed, std::memory_order_relaxed);
    });
    map.misses = misses.load();
    return map;
}

float miss_defocus(const StateView& view, Beam beam) {
    const BeamState& column = view.beam(beam);
    return static_cast<float>(column.sample_distance - column.working_distance);
}

std::vector<float> blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace) {
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t n = width * height;
    std::vector<float> signal(n, 0.0f);
    if (!setup.active || !trace.active || trace.width != setup.width || trace.height != setup.height)
        return signal;

    // The signal with the gain, and each pixel's defocus: a hit's from its distance, a miss's
    // from the column's sample distance. The work maps are written whole by the passes below,
    // side by side, so they start unfilled.
    const std::unique_ptr<float[]> defocus_owner = std::make_unique_for_overwrite<float[]>(n);
    const std::span<float> defocus(defocus_owner.get(), n);
    for_each_row(height, [&](std::size_t row) {
        for (std::size_t i = row * width; i < (row + 1) * width; ++i) {
            if (trace.hit[i]) {
                signal[i] = static_cast<float>(trace.signal[i] * setup.signal_scale);
                defocus[i] = static_cast<float>(trace.t[i] - setup.focus_t);
            } else {
                defocus[i] = miss_defocus;
            }
        }
    });

    // Probe blur, pass A into a second map and pass B back into the signal map; a pixel
    // with a narrow probe carries its source value across.
    const std::unique_ptr<float[]> blurred_owner = std::make_unique_for_overwrite<float[]>(n);
    const std::span<float> blurred(blurred_owner.get(), n);
    for_each_row(height, [&](std::size_t row) {
        blur_rows_a(setup, signal, defocus, row, blurred.subspan(row * width, width));
    });
    for_each_row(height, [&](std::size_t row) {
        blur_rows_b(setup, blurred, defocus, row, std::span<float>(signal).subspan(row * width, width));
    });
    return signal;
}

std::vector<float> blur_signal_cpu(const StateView& view, const ImageRequest& request,
                                   const TraceMap& trace) {
    return blur_signal_cpu(scan_setup(view, request), miss_defocus(view, request.beam), trace);
}

bool same_trace_setup(const ScanSetup& a, const ScanSetup& b) {
    if (a.width != b.width || a.height != b.height || a.active != b.active) return false;
    if (!a.active) return true;  // nothing is traced for an inactive column
    return a.signals == b.signals && a.pixel_size == b.pixel_size && a.origin == b.origin && a.u == b.u &&
           a.v == b.v && a.dir == b.dir && a.toward == b.toward && a.detector == b.detector &&
           a.shading == b.shading && a.electron_range == b.electron_range;
}

bool same_blur_setup(const ScanSetup& a, const ScanSetup& b) {
    return a.width == b.width && a.height == b.height && a.active == b.active &&
           a.pixel_size == b.pixel_size && a.signal_scale == b.signal_scale && a.focus_t == b.focus_t &&
           a.probe_sigma == b.probe_sigma && a.convergence == b.convergence &&
           a.half_separation == b.half_separation && a.astigmatism_angle == b.astigmatism_angle;
}

std::vector<float> render_signal_cpu(const StateView& view, const ImageRequest& request) {
    return blur_signal_cpu(view, request, trace_signal_cpu(view, request));
}

std::uint8_t finish_pixel(std::uint64_t index, float signal, const ScanSetup& setup, std::uint64_t frame) {
    constexpr std::uint64_t gamma = 0x9e3779b97f4a7c15ull;
    const std::uint64_t x1 = (index ^ (frame * gamma)) + gamma;
    const std::uint64_t h1 = splitmix64_mix(x1);
    const std::uint64_t x2 = h1 + gamma;
    const std::uint64_t h2 = splitmix64_mix(x2);
    constexpr double two53 = 9007199254740992.0;
    const double u1 = (static_cast<double>(h1 >> 11) + 0.5) / two53;
    const double u2 = static_cast<double>(h2 >> 11) / two53;
    const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);

    const double s = static_cast<double>(signal);
    const double spread = setup.active ? setup.noise * std::sqrt(std::max(s, 0.05)) : setup.noise;
    const double level =
        255.0 * (setup.brightness_level + setup.contrast_gain * 0.3 * (s + g * spread - 1.0));
    // NaN-safe clamp, then truncation toward zero.
    const double clamped = std::fmin(std::fmax(level, 0.0), 255.0);
    return static_cast<std::uint8_t>(static_cast<int>(clamped));
}

GrabbedImage finish_image_cpu(const StateView& view, const ImageRequest& request,
                              std::span<const float> signal, std::uint64_t frame) {
    const ScanSetup setup = scan_setup(view, request);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    GrabbedImage image;
    image.state = view;
    image.pixels.resize(width * height);
    std::uint8_t* out = image.pixels.data();
    const float* in = signal.data();
    for_each_row(height, [&](std::size_t row) {
        const std::size_t base = row * width;
        for (std::size_t i = base; i < base + width; ++i) out[i] = finish_pixel(i, in[i], setup, frame);
    });
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixel_size = setup.pixel_size;
    image.beam = request.beam;
    return image;
}

// ---- Fingerprint ----

RenderContent render_content(const StateView& view) {
    RenderContent out;
    Fingerprinter f;
    const Scene& scene = view.scene ? *view.scene : empty_scene();

    // The machine geometry places both columns and their focal planes.
    f.real(view.machine.column_angle);
    f.real(view.machine.sem_wd);
    f.real(view.machine.fib_wd);

    // Grids.
    for (const GridConfig* g : {&scene.specimen.grid1, &scene.specimen.grid2}) {
        f.word(g->mesh);
        f.word(static_cast<std::uint64_t>(g->film));
        f.word(static_cast<std::uint64_t>(g->load));
    }

    // Edits (the view's pending coats and running milling included), lengths first so that
    // one list's end cannot pass for the next one's start.
    // The imaging erosion's edits follow from the exposure (when it began, on which edits) and
    // its depth alone; the depth is growth, and how many edits it takes changes with it.
    bool precursor = false;
    std::size_t eroded_from = scene.edits.size();
    std::size_t eroded_to = eroded_from;
    if (view.erosion) {
        eroded_from =
            static_cast<std::size_t>(std::min<std::uint64_t>(view.erosion->first, scene.edits.size()));
        eroded_to = static_cast<std::size_t>(
            std::min<std::uint64_t>(view.erosion->first + view.erosion->count, scene.edits.size()));
        out.erosion_depth = view.erosion->depth;
    }
    f.word(scene.edits.size() - (eroded_to - eroded_from));
    for (std::size_t i = 0; i < scene.edits.size(); ++i) {
        if (i == eroded_from && view.erosion) {
            f.word(0xe705'1011ull);
            f.word(static_cast<std::uint64_t>(view.erosion->since.ns));
        }
        if (i >= eroded_from && i < eroded_to) continue;
        const Edit& e = scene.edits[i];
        f.edit(e);
        if (e.kind == EditKind::coat) out.coats.push_back(e.thickness());
        precursor = precursor || lays_precursor(e);
    }
    if (view.erosion && eroded_from == scene.edits.size()) {
        f.word(0xe705'1011ull);
        f.word(static_cast<std::uint64_t>(view.erosion->since.ns));
    }
    f.word(scene.bodies.size());
    for (const Body& b : scene.bodies) {
        f.edit(b.region);
        f.word(b.prefix);
        for (const Vec3& r : b.rotation) f.vec(r);
        f.vec(b.translation);
    }
    f.word(scene.body_edits.size());
    for (const BodyEdit& be : scene.body_edits) {
        f.word(be.body);
        f.edit(be.edit);
        if (be.edit.kind == EditKind::coat) out.coats.push_back(be.edit.thickness());
        precursor = precursor || lays_precursor(be.edit);
    }

    // The needle where the view placed it.
    f.word(scene.needle ? (scene.needle->adaptor ? 1 : 0) : 2);
    if (scene.needle) {
        const Needle& n = *scene.needle;
        f.vec(n.tip);
        f.vec(n.axis);
        if (n.adaptor) {
            f.vec(n.adaptor->centre);
            for (const Vec3& a : n.adaptor->axes) f.vec(a);
        }
        for (const Edit& cut : n.cuts) f.edit(cut);
    }

    // The cure map is read only where a ray ends on flash precursor.
    f.word(precursor ? 1 : 0);
    if (precursor) {
        f.word(view.cure_fields.size());
        for (const CureField& c : view.cure_fields) {
            f.real(c.half_width);
            f.real(c.half_height);
            f.vec(c.centre);
            f.vec(c.right);
            f.vec(c.up);
            out.doses.push_back(c.dose);
        }
    }
    out.fingerprint = f.finish();
    return out;
}

double stale_thickness(double pixel_size) { return std::fmin(1e-9, pixel_size / 10.0); }

bool within_slow_growth(const RenderContent& traced, const RenderContent& now, double pixel_size) {
    if (traced.fingerprint != now.fingerprint || traced.coats.size() != now.coats.size() ||
        traced.doses.size() != now.doses.size()) {
        return false;
    }
    // Every coat moves the surface by its growth, the erosion by its deepening; they stack,
    // so their growths add up.
    double grown = std::fabs(now.erosion_depth - traced.erosion_depth);
    for (std::size_t i = 0; i < now.coats.size(); ++i) grown += std::fabs(now.coats[i] - traced.coats[i]);
    if (!(grown <= stale_thickness(pixel_size))) return false;
    // The cured fraction 1 - exp(-D/2) rises at most half as fast as the dose D at any point,
    // and a point may lie in every field.
    double dosed = 0.0;
    for (std::size_t i = 0; i < now.doses.size(); ++i) dosed += std::fabs(now.doses[i] - traced.doses[i]);
    return 0.5 * dosed <= kStaleCuredFraction;
}

}  // namespace korvel
