// The scene along rays: the marches of many rays (free paths and sphere traces), the traces of
// one ray, how open a surface point is, and the cavity jumps of the image trace.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/scene/edit_index.hpp"
#include "core/scene/kept_balls.hpp"
#include "core/scene/near_edits.hpp"
#include "core/scene/scene.hpp"
#include "core/scene/scene_internal.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel {

using namespace scene_detail;

// ---- Marches ----

namespace {

struct SceneAndList {
    const Scene* scene;
    EditList list;
    NeedleLanes needle;  // the scene's needle, where it has one without cuts
};

// What the vector marches call to add the edits, pieces and needle: nothing when there are none.
SpecimenFinish finish_of(SceneAndList& both) {
    SpecimenFinish finish;
    if (!both.list.empty() || both.scene->needle) {
        finish.context = &both;
        finish.apply = [](const void* context, const Vec3* p, std::size_t n, Sdf* out) {
            const auto* c = static_cast<const SceneAndList*>(context);
            add_to_specimen(*c->scene, c->list, p, n, out);
        };
        // Batches inside this thread's clear ball take the coats alone in the march itself.
        if (both.list.index != nullptr) {
            finish.ball = &clear_ball().lanes;
            finish.index = both.list.index->id();
            finish.scene = both.scene;
            finish.bodies = both.scene->bodies.data();
            // And beside a needle without cuts, batches inside its needle ball take the needle.
            if (both.scene->needle && !has_cuts(*both.scene->needle)) {
                const Needle& n = *both.scene->needle;
                NeedleLanes& lanes = both.needle;
                lanes.tip = n.tip;
                lanes.axis = n.axis;
                lanes.tip_radius = kNeedleTipRadius;
                lanes.cone_tan = cone_tan();
                lanes.cone_cos = cone_cos();
                lanes.shaft_radius = kNeedleShaftRadius;
                lanes.adaptor = n.adaptor.has_value();
                if (n.adaptor) {
                    lanes.adaptor_centre = n.adaptor->centre;
                    std::copy(n.adaptor->axes.begin(), n.adaptor->axes.end(), lanes.adaptor_axes);
                    lanes.adaptor_half = kAdaptorHalf;
                }
                lanes.needle_material = static_cast<std::uint64_t>(Material::Tungsten);
                lanes.adaptor_material = static_cast<std::uint64_t>(Material::Copper);
                finish.needle_ball = &needle_ball_of_thread().lanes;
                finish.needle = &lanes;
            }
        }
    }
    return finish;
}

}  // namespace

void Scene::free_paths(const MarchingRays& rays, EditList list, double reach, double* paths) const {
    constexpr std::int64_t kSteps = 48;
    if (specimen_lanes_vectorised()) {
        SceneAndList both{this, list, {}};
        const SpecimenFinish finish = finish_of(both);
        specimen_free_paths(specimen, rays, reach, kSteps, finish, paths);
        return;
    }
    for (std::size_t k = 0; k < rays.count; ++k) {
        const Vec3 origin{rays.ox[k], rays.oy[k], rays.oz[k]};
        const Vec3 dir{rays.dx[k], rays.dy[k], rays.dz[k]};
        double t = rays.t[k];
        double& path = paths[rays.id[k]];
        for (std::int64_t step = rays.steps[k]; step < kSteps; ++step) {
            if (free_path_step(apply(origin + t * dir, list).d, reach, t, path)) break;
        }
    }
}

void Scene::march(const TraceMarch& rays, EditList list, double epsilon, double short_step, bool keep_lanes,
                  MarchStop* stops) const {
    constexpr std::int64_t kIterations = TraceStepper::kMaxIterations;
    if (specimen_lanes_vectorised()) {
        SceneAndList both{this, list, {}};
        const SpecimenFinish finish = finish_of(both);
        specimen_march(specimen, rays, epsilon, short_step, kIterations, keep_lanes, finish, stops);
        return;
    }
    for (std::size_t k = 0; k < rays.count; ++k) {
        const Vec3 origin{rays.ox[k], rays.oy[k], rays.oz[k]};
        const Vec3 dir{rays.dx[k], rays.dy[k], rays.dz[k]};
        MarchStop& stop = stops[rays.id[k]];
        stop = MarchStop{};
        stop.t = rays.t[k];
        for (;;) {
            const Sdf s = apply(origin + stop.t * dir, list);
            const double step = std::max(0.6 * s.d, 0.5 * epsilon);
            const double t = stop.t + step;
            if (!(s.d >= epsilon) || !(step >= short_step) || t > rays.end[k] ||
                stop.iterations + 1 == kIterations) {
                stop.sample = s;
                break;
            }
            stop.have_last = true;
            stop.last_t = stop.t;
            stop.last = s;
            stop.t = t;
            ++stop.iterations;
        }
    }
}

// ---- Ray queries ----

Trace Scene::trace(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const {
    auto distance = [this, list](Vec3 p) { return apply(p, list); };
    return sphere_trace(distance, NoJump{}, origin, dir, epsilon, top);
}

Trace Scene::trace_without_needle(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const {
    auto distance = [this, list](Vec3 p) { return eval_specimen(p, list, true); };
    return sphere_trace(distance, NoJump{}, origin, dir, epsilon, top);
}

Trace Scene::trace_image(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list,
                         std::span<const double> margins) const {
    auto distance = [this, list](Vec3 p) { return apply(p, list); };
    auto jump = [this, list, margins](Vec3 p, Vec3 d) { return cavity_run(*this, list, margins, p, d); };
    return sphere_trace(distance, jump, origin, dir, epsilon, top);
}

// ---- Openness ----

namespace {

// A point whose full-scene distance is known.
struct KnownPoint {
    Vec3 p;
    double d = 0.0;
};

// free_path along several rays from one start point, stepped side by side: each ray's steps
// depend on one another, the rays do not, so the processor can overlap one ray's evaluation
// with the next one's. Every ray takes exactly the steps free_path takes. The first sample of
// each ray takes the distance of `known` when it is the very same point.
template <std::size_t N>
inline void free_paths_from(const Scene& scene, EditList list, Vec3 start, const Vec3 (&dirs)[N],
                            double reach, const KnownPoint& known, double (&out)[N]) {
    double t[N];
    bool open[N];
    for (std::size_t k = 0; k < N; ++k) {
        t[k] = 0.0;
        open[k] = true;
        out[k] = reach;  // a ray creeping along a slope counts as open
    }
    std::size_t remaining = N;
    for (int i = 0; i < 48 && remaining > 0; ++i) {
        for (std::size_t k = 0; k < N; ++k) {
            if (!open[k]) continue;
            const Vec3 q = start + t[k] * dirs[k];
            const double d = i == 0 && same_bits(q, known.p) ? known.d : scene.apply(q, list).d;
            if (free_path_step(d, reach, t[k], out[k])) {
                open[k] = false;
                --remaining;
            }
        }
    }
}

}  // namespace

double free_path(const Scene& scene, EditList list, Vec3 start, Vec3 dir, double reach) {
    double t = 0.0;
    double path = reach;
    for (int i = 0; i < 48; ++i) {
        if (free_path_step(scene.apply(start + t * dir, list).d, reach, t, path)) return path;
    }
    return reach;  // a ray creeping along a slope counts as open
}

OpennessRays openness_rays(Vec3 p, Vec3 n, double reach) {
    auto normalize = [](Vec3 v) { return v / length(v); };
    const Vec3 side = std::abs(n.x) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    const Vec3 t1 = normalize(cross(n, side));
    const Vec3 t2 = cross(n, t1);
    OpennessRays rays;
    rays.start = p + (0.02 * reach) * n;
    rays.first = rays.start + 0.0 * n;
    rays.dirs[0] = n;
    rays.dirs[1] = normalize(n + t1);
    rays.dirs[2] = normalize(n - t1);
    rays.dirs[3] = normalize(n + t2);
    rays.dirs[4] = normalize(n - t2);
    return rays;
}

double openness_of(const double (&paths)[5], double reach) {
    const double free = paths[0] + paths[1] + paths[2] + paths[3] + paths[4];
    return std::clamp(free / (5.0 * reach), 0.15, 1.0);
}

double openness(const Scene& scene, EditList list, Vec3 p, Vec3 n, double reach) {
    const OpennessRays rays = openness_rays(p, n, reach);
    // All five rays begin at the same point: its distance is worked out once.
    KnownPoint first;
    first.p = rays.first;
    first.d = scene.apply(first.p, list).d;
    double paths[5];
    free_paths_from(scene, list, rays.start, rays.dirs, reach, first, paths);
    return openness_of(paths, reach);
}

// ---- Cavity jump ----

namespace {

// cavity_run, with `boxes(through)` calling through(i) for every edit i of the list whose box
// may hold p (and any others: each is tested). The run is the longest over the boxes that hold
// p, whatever their order.
template <typename Boxes>
double cavity_run_over(const Scene& scene, EditList list, std::span<const double> margins, Vec3 p, Vec3 dir,
                       const Boxes& boxes) {
    double run = 0.0;
    const std::size_t count = std::min(list.size(), margins.size());
    auto through = [&](std::size_t i) {
        const double margin = margins[i];
        if (!(margin >= 0.0)) return;
        const Edit& e = list.edits[i];
        const Vec3 d = p - e.centre;
        const double q[3] = {dot(d, e.axes[0]), dot(d, e.axes[1]), dot(d, e.axes[2])};
        const double h[3] = {e.half.x, e.half.y, e.half.z};
        // Only from strictly inside the box.
        if (std::abs(q[0]) >= h[0] || std::abs(q[1]) >= h[1] || std::abs(q[2]) >= h[2]) return;

        double exit = kInf;
        for (int k = 0; k < 3; ++k) {
            const double dk = dot(dir, e.axes[k]);
            if (std::abs(dk) > 1e-12) {
                const double sign = dk > 0.0 ? 1.0 : -1.0;
                exit = std::min(exit, (sign * h[k] - q[k]) / dk);
            }
        }
        run = std::max(run, exit - margin);
    };
    boxes(through, count);
    if (run <= 0.0) return 0.0;

    double coats = 0.0;
    if (list.index != nullptr) {
        coats = list.index->coat_total();
    } else {
        for (const Edit& e : list.edits) {
            if (e.kind == EditKind::coat) coats += e.thickness();
        }
    }

    // Never past a lifted piece ...
    auto past_piece = [&](const Edit& e) {
        if (e.kind != EditKind::piece || e.body_index() >= scene.bodies.size()) return;
        const Body& body = scene.bodies[e.body_index()];
        run = std::min(run, body.region.distance(body.as_cut(p)) - coats);
    };
    if (list.index != nullptr) {
        for (const std::uint32_t at : list.index->pieces()) past_piece(list.edits[at]);
    } else {
        for (const Edit& e : list.edits) past_piece(e);
    }
    // ... or the needle (its cuts ignored).
    if (scene.needle) run = std::min(run, scene.needle->uncut_distance(p));
    return std::max(run, 0.0);
}

}  // namespace

double cavity_run(const Scene& scene, EditList list, std::span<const double> margins, Vec3 p, Vec3 dir) {
    auto boxes = [&](const auto& through, std::size_t count) {
        if (list.index != nullptr) {
            // Only boxes around p can hold it, in order: none whose distance there may not be negative.
            Found found = edits_near(*list.index, p, 0.0, 0.0, count, kFewNear);
            // No addition is ever jumped through (a negative radius searches none).
            if (found.edits->size() > kFewNear) found = edits_just_near(*list.index, p, 0.0, -1.0, count);
            const double moved = moved_from(p, found.at);
            for (const NearEdit& e : *found.edits) {
                if (e.lo - moved < 0.0) through(e.at);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) through(i);
        }
    };
    return cavity_run_over(scene, list, margins, p, dir, boxes);
}

double cavity_run_among(const Scene& scene, EditList list, std::span<const double> margins,
                        std::span<const std::uint32_t> boxes, Vec3 p, Vec3 dir) {
    auto among = [boxes](const auto& through, std::size_t count) {
        for (const std::uint32_t i : boxes) {
            if (i < count) through(i);
        }
    };
    return cavity_run_over(scene, list, margins, p, dir, among);
}

LineBox line_box(const Edit& e, Vec3 dir) {
    LineBox b;
    b.edit = &e;
    for (int k = 0; k < 3; ++k) {
        b.along[k] = dot(dir, e.axes[k]);
        b.scale[k] = length_bound(e.axes[k]);
        b.across[k] = !(std::abs(b.along[k]) >= 1e-9 * b.scale[k]);
        b.across_room[k] = 1e-6 * b.scale[k];
    }
    return b;
}

LineSpan box_line_span(const LineBox& b, Vec3 origin) {
    // The open box is where |(q - centre)·axis_k| < half_k for the three axes; along the line each
    // of those is linear in t, so each axis allows an open interval of t. The halves are widened
    // far beyond the rounding of a point on the line and of the tests cavity_run makes there, so
    // a t is only left out where no point of the line near it can pass them.
    const Edit& e = *b.edit;
    const Vec3 from = origin - e.centre;
    const double from_length = length_bound(from);
    const double h[3] = {e.half.x, e.half.y, e.half.z};
    LineSpan span{-kInf, kInf};
    for (int k = 0; k < 3; ++k) {
        const double q = dot(from, e.axes[k]);
        const double along = b.along[k];
        const double scale = b.scale[k];
        const double half = h[k] + 1e-12 + 1e-9 * (h[k] + scale * (from_length + 1.0));
        if (b.across[k]) {
            // Nearly across this axis: over any t the slab could take, q moves by far less
            // than the room added here. (A half that is not a number holds every point, as
            // cavity_run's own test has it.)
            if (std::abs(q) >= half + b.across_room[k]) return {kInf, -kInf};
            continue;
        }
        double t0 = (-half - q) / along;
        double t1 = (half - q) / along;
        if (t0 > t1) std::swap(t0, t1);
        const double room = 1e-9 * (std::abs(t0) + std::abs(t1)) + 1e-12;
        span.lo = std::max(span.lo, t0 - room);
        span.hi = std::min(span.hi, t1 + room);
    }
    if (std::isnan(span.lo) || std::isnan(span.hi)) return {-kInf, kInf};
    return span;
}

LineSpan box_line_span(const Edit& e, Vec3 origin, Vec3 dir) {
    return box_line_span(line_box(e, dir), origin);
}

bool box_may_meet_plane(const Edit& e, Vec3 point, Vec3 normal) {
    // The box's extent along the normal about its centre, against the centre's offset from the
    // plane, with room far beyond rounding. Skewed axes make the box a slanted one whose extent
    // this does not give: such a box is kept.
    if (!orthonormal(e.axes)) return true;
    const Vec3 from = e.centre - point;
    const double h[3] = {e.half.x, e.half.y, e.half.z};
    double extent = 0.0;
    for (int k = 0; k < 3; ++k) extent += h[k] * std::abs(dot(e.axes[k], normal));
    const double scale = length(normal);
    const double room = 1e-12 * scale + 1e-9 * (extent + scale * (length(from) + 1.0));
    return !(std::abs(dot(from, normal)) > extent + room);
}

}  // namespace korvel
