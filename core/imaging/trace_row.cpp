#include "core/imaging/trace_row.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/imaging/render_scene.hpp"
#include "core/instrument/stage.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel {

namespace {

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
    // Only a distance below 5e-7 makes the glow: one at least that far need not be exact.
    const double d0 = scene.needle_distance_below(hit, 5e-7);
    if (d0 < 5e-8) return 1.0;
    const Vec3 e = c.detector_local / std::sqrt(len2);
    // A step whose point lies at least 0.12 t from the needle covers nothing (s = 1), and every
    // point t along e lies at least clear - t from it: such steps are not evaluated.
    const double clear = scene.needle->clearance(hit);
    double blocked = 0.0;
    double t = 2e-7;
    do {
        const double scale = 0.12 * t;
        if (!(clear - t * (1.0 + 1e-9) >= scale)) {
            const double s =
                std::fmin(std::fmax(scene.needle_distance_below(hit + e * t, scale) / scale, 0.0), 1.0);
            const double cover = 1.0 - s * s * (3.0 - 2.0 * s);
            blocked = std::max(blocked, cover * std::exp(-t / 2.5e-5));
        }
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
    MarchWork march_far;  // the rays whose lines meet no cavity of their row
    std::vector<MarchStop> stops;  // per pixel
    std::vector<std::uint32_t> open_rays;
    // The cavities this row's plane of rays meets, with what their spans along the row's lines
    // share; then per pixel, those its ray's line may pass through with the span of t where it
    // may be inside, picked before the march where the row meets a cavity, and anew at an ask
    // at a smaller t than its last (kNotPicked until picked), as ranges of `cavity_boxes` and
    // `cavity_spans`, and the t of its last ask.
    std::vector<std::uint32_t> row_cavities;
    std::vector<LineBox> row_boxes;
    std::vector<std::uint32_t> cavity_from;
    std::vector<std::uint32_t> cavity_count;
    std::vector<double> cavity_t;
    std::vector<Vec3> starts;  // per pixel, where its ray's line starts
    std::vector<std::uint32_t> cavity_boxes;
    std::vector<LineSpan> cavity_spans;
    std::vector<std::uint32_t> inside;  // the boxes one point may be inside
};

constexpr std::uint32_t kNotPicked = ~std::uint32_t{0};

RowWork& row_work() {
    thread_local RowWork work;
    return work;
}

// The full-scene distances at w.points, into w.sdfs.
void sample(const ShadeContext& c, RowWork& w) {
    w.sdfs.resize(w.points.size());
    c.scene->apply_many(w.points.data(), w.points.size(), c.edits, w.sdfs.data());
}

// Starts every pixel's ray of the row whose rays lie at `cy` along the scan's v, each at its
// line's start, and lists those not done at once.
void start_rays(const ShadeContext& c, double cy, RowWork& w) {
    const ScanSetup& s = *c.setup;
    const double half_width = static_cast<double>(s.width) / 2.0;
    const std::size_t width = static_cast<std::size_t>(s.width);
    w.rays_traced.clear();
    w.open_rays.clear();
    w.starts.clear();
    for (std::size_t i = 0; i < width; ++i) {
        const double a = static_cast<double>(i) + 0.5 - half_width;
        const Vec3 start = s.origin + a * s.u + cy * s.v;
        w.starts.push_back(start);
        w.rays_traced.emplace_back(start, s.dir, c.epsilon, c.top);
        if (!w.rays_traced.back().done()) w.open_rays.push_back(static_cast<std::uint32_t>(i));
    }
}

// A jump can only start inside a cavity the ray's line passes through, where the line is
// inside it: the row's cavities are those its plane of rays meets, each ray's are picked
// among them the first time it asks, and a jump from a point looks only at those its line is
// inside there. A point with no finite place on its line takes the whole search.
//
// The row's cavities, for the rays at `cy`, with none of its rays' boxes picked yet.
void find_row_cavities(const ShadeContext& c, double cy, RowWork& w) {
    const ScanSetup& s = *c.setup;
    const std::size_t width = static_cast<std::size_t>(s.width);
    w.row_cavities.clear();
    w.row_boxes.clear();
    if (!c.cavities.empty()) {
        const Vec3 row_point = s.origin + cy * s.v;
        const Vec3 across = cross(s.u, s.dir);
        for (const std::uint32_t i : c.cavities) {
            const Edit& e = c.edits.edits[i];
            if (!box_may_meet_plane(e, row_point, across)) continue;
            w.row_cavities.push_back(i);
            w.row_boxes.push_back(line_box(e, s.dir));
        }
    }
    w.cavity_from.assign(width, kNotPicked);
    w.cavity_count.assign(width, 0);
    w.cavity_t.assign(width, -std::numeric_limits<double>::infinity());
    w.cavity_boxes.clear();
    w.cavity_spans.clear();
}

// Ray r's boxes: those of its row whose span along its line is not empty.
void pick_boxes(RowWork& w, std::size_t r) {
    w.cavity_from[r] = static_cast<std::uint32_t>(w.cavity_boxes.size());
    for (std::size_t j = 0; j < w.row_boxes.size(); ++j) {
        const LineSpan span = box_line_span(w.row_boxes[j], w.starts[r]);
        if (span.lo > span.hi) continue;
        w.cavity_boxes.push_back(w.row_cavities[j]);
        w.cavity_spans.push_back(span);
    }
    w.cavity_count[r] = static_cast<std::uint32_t>(w.cavity_boxes.size()) - w.cavity_from[r];
}

// Ray r's jumps: how far a short step from p along d may jump through the cavities its line is
// inside there (0 where none). A ray asks at t that only grow (its march only steps on), so a
// box whose span ends before one ask's t holds none of the later ones: it is dropped from the
// ray's boxes, the rest kept in order. Should an ask come at a smaller t all the same, its boxes
// are picked anew.
struct CavityJump {
    const ShadeContext& c;
    RowWork& w;
    double dir_squared;  // the rays' direction, squared
    std::size_t r;

    double operator()(Vec3 p, Vec3 d) const {
        if (w.row_cavities.empty()) return 0.0;
        const Vec3 start = w.starts[r];
        const double t = dot(p - start, c.setup->dir) / dir_squared;
        if (!std::isfinite(t)) return cavity_run(*c.scene, c.edits, c.margins, p, d);
        if (w.cavity_from[r] == kNotPicked || t < w.cavity_t[r]) pick_boxes(w, r);
        w.cavity_t[r] = t;
        w.inside.clear();
        const std::uint32_t from = w.cavity_from[r];
        const std::uint32_t count = w.cavity_count[r];
        LineSpan* const spans = w.cavity_spans.data() + from;
        std::uint32_t* const boxes = w.cavity_boxes.data() + from;
        std::uint32_t kept = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            const LineSpan span = spans[k];
            const std::uint32_t box = boxes[k];
            if (t > span.hi) continue;
            if (t >= span.lo) w.inside.push_back(box);
            spans[kept] = span;
            boxes[kept] = box;
            ++kept;
        }
        w.cavity_count[r] = kept;
        if (w.inside.empty()) return 0.0;
        return cavity_run_among(*c.scene, c.edits, c.margins, w.inside, p, d);
    }
};

// The rays march side by side while they step on unhindered; each then takes the rest of its
// trace (the surface, seams, jumps through cavities) as its TraceStepper. A ray straight down
// the holder keeps its (x, y), whose columns the specimen keeps: eight neighbouring rays keep
// their lanes until all eight stop.
//
// A ray stops on a short step where it may jump through a cavity. One whose line meets none of
// its row's cavities never jumps (its jumps are all 0, and a step of 0 leaves it as it goes),
// so it marches on to the surface: its boxes are picked before the march (as its first ask
// would pick them).
void march_open_rays(const ShadeContext& c, RowWork& w, bool vertical, double dir_squared) {
    const ScanSetup& s = *c.setup;
    const Scene& scene = *c.scene;
    MarchWork& m = w.march;
    MarchWork& far = w.march_far;
    m.clear();
    far.clear();
    for (const std::uint32_t r : w.open_rays) {
        const TraceStepper& ray = w.rays_traced[r];
        bool meets = false;
        if (!w.row_cavities.empty()) {
            pick_boxes(w, r);
            meets = w.cavity_count[r] != 0;
        }
        MarchWork& to = meets ? m : far;
        to.add(w.starts[r], s.dir, ray.t(), 0, static_cast<std::int64_t>(r));
        to.end.push_back(ray.end());
    }
    w.stops.resize(static_cast<std::size_t>(s.width));
    const double short_step = c.jumps ? SKIP_BELOW : 0.0;  // shorter steps may jump through cavities
    if (!m.ox.empty()) scene.march(m.trace_march(), c.edits, c.epsilon, short_step, vertical, w.stops.data());
    if (!far.ox.empty()) scene.march(far.trace_march(), c.edits, c.epsilon, 0.0, vertical, w.stops.data());
    for (const std::uint32_t r : w.open_rays) {
        TraceStepper& ray = w.rays_traced[r];
        ray.resume(w.stops[r]);
        ray.feed(w.stops[r].sample, CavityJump{c, w, dir_squared, r});
    }
}

// A ray straight down the holder's z axis keeps its (x, y), and the specimen keeps the last
// batch's columns worked out: eight neighbouring rays step together, each lane keeping its
// ray (a finished ray stays at its last point) until all eight are done.
void step_columns(const ShadeContext& c, RowWork& w, double dir_squared) {
    const std::size_t width = static_cast<std::size_t>(c.setup->width);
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
            c.scene->apply_many(w.points.data(), n, c.edits, w.sdfs.data());
            for (std::size_t k = 0; k < n; ++k) {
                if (!rays[k].done()) rays[k].feed(w.sdfs[k], CavityJump{c, w, dir_squared, from + k});
            }
        }
    }
}

// Any other ray steps on with the rest of the row's open rays, their distances worked out
// together, until all are done.
void step_open_rays(const ShadeContext& c, RowWork& w, double dir_squared) {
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
            ray.feed(w.sdfs[k], CavityJump{c, w, dir_squared, w.open_rays[k]});
            if (!ray.done()) w.open_rays[next++] = w.open_rays[k];
        }
        w.open_rays.resize(next);
    }
}

// Traces every pixel's ray of row `row` into w.rays_traced.
void trace_row(const ShadeContext& c, std::size_t row, RowWork& w) {
    const ScanSetup& s = *c.setup;
    const double cy = static_cast<double>(s.height) / 2.0 - static_cast<double>(row) - 0.5;
    start_rays(c, cy, w);
    find_row_cavities(c, cy, w);
    const double dir_squared = dot(s.dir, s.dir);
    const bool vertical = s.dir.x == 0.0 && s.dir.y == 0.0;
    march_open_rays(c, w, vertical, dir_squared);
    if (vertical) {
        step_columns(c, w, dir_squared);
    } else {
        step_open_rays(c, w, dir_squared);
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

}  // namespace

ShadeContext shade_context(const StateView& view, const ScanSetup& setup, EditList edits,
                           std::span<const double> margins) {
    ShadeContext c;
    c.setup = &setup;
    c.scene = view.scene ? view.scene.get() : &empty_scene();
    c.edits = edits;
    c.margins = margins;
    c.jumps = std::any_of(margins.begin(), margins.end(), [](double m) { return m >= 0.0; });
    const std::size_t count = std::min(edits.size(), margins.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (margins[i] >= 0.0) c.cavities.push_back(static_cast<std::uint32_t>(i));
    }
    c.pose = view.specimen;
    c.epsilon = std::max(0.05 * setup.pixel_size, 5e-10);
    c.normal_step = std::min(std::max(0.5 * setup.pixel_size, 1e-9), 5e-9);
    c.reach = std::max(10.0 * setup.pixel_size, 2e-6);
    c.top = c.scene->needle ? NEEDLE_Z_TOP : Z_MAX;
    c.detector_local = chamber_dir_to_holder(view.specimen, setup.detector);
    return c;
}

std::size_t shade_rows(const ShadeContext& c, std::size_t row, const TraceRow& out) {
    const ScanSetup& s = *c.setup;
    const std::size_t width = static_cast<std::size_t>(s.width);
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
        out.hit[i] = 1;
        out.t[i] = hit.t;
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
        const std::size_t i = w.hits[h].pixel;
        const Vec3 nc = holder_dir_to_chamber(c.pose, w.normals[h]);

        // Incidence and openness, the side toward the detector, the solid below, the needle.
        out.material[i] = static_cast<std::uint8_t>(hit.m);
        out.lit[i] = w.openness[h] * topography(dot(nc, s.toward));
        out.facing[i] = dot(nc, s.detector);
        out.fraction[i] = w.fractions[h];
        if (!out.shadow.empty()) out.shadow[i] = needle_shadow(c, hit.p);
        if (hit.m == static_cast<std::int32_t>(Material::PtPrecursor)) {
            out.precursor->push_back({row * width + i, hit.p});
        }
    }
    return misses;
}

}  // namespace korvel
