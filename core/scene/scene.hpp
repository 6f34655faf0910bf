#pragma once
// The specimen with its history: the bare specimen, the ordered edits that milling,
// deposition, coating and lift-out have made, the lifted-out pieces with their own edits,
// and the needle. Answers the geometric questions of the simulator: distance and material
// at a point, the first surface along a ray, the surface normal, how open a surface point
// is, and how far a ray may jump through an empty milled box.
//
// A `Scene` is a plain value. The state shares it copy-on-write with the renderers: while
// shared it is never written, so every query here is a pure function, takes no locks and
// may run on many threads at once. Queries never allocate.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/model/operation.hpp"
#include "core/scene/specimen/lanes.hpp"
#include "core/scene/specimen/specimen.hpp"

namespace korvel {

// ---- Records ----

enum class EditKind : std::uint32_t {
    remove = 0,  // a milled cavity
    add = 1,     // material added (deposition, redeposition)
    coat = 2,    // a uniform layer over everything built so far
    piece = 3,   // where a lifted-out body joins the scene
};

// Kind of an unused needle-cut slot (all bits set).
inline constexpr EditKind kEmptySlot = static_cast<EditKind>(0xFFFFFFFFu);

enum class EditShape : std::uint8_t { box = 0, cylinder = 1 };

inline constexpr std::array<Vec3, 3> kIdentityAxes{Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0},
                                                   Vec3{0.0, 0.0, 1.0}};

// One ordered change to the specimen.
struct Edit {
    EditKind kind = EditKind::remove;
    Material material = Material::Silicon;  // add: material added; coat: material laid down
    std::uint64_t value = 0;                // coat: thickness (f64 bits); piece: body index
    Vec3 centre;
    std::array<Vec3, 3> axes = kIdentityAxes;  // orthonormal; axes[2] is the extrusion axis
    Vec3 half;                                 // cylinder: half[0] radius, half[2] half length
    EditShape shape = EditShape::box;

    double thickness() const { return std::bit_cast<double>(value); }
    std::uint64_t body_index() const { return value; }

    // A coat of the given thickness (metres); it has no region.
    static Edit coat_of(Material material, double thickness) {
        Edit e;
        e.kind = EditKind::coat;
        e.material = material;
        e.value = std::bit_cast<std::uint64_t>(thickness);
        return e;
    }
    // The place in the order where body `index` joins the scene.
    static Edit piece_of(std::uint64_t index) {
        Edit e;
        e.kind = EditKind::piece;
        e.value = index;
        return e;
    }

    // Signed distance to the edit's box or cylinder.
    double distance(Vec3 p) const {
        const Vec3 d = p - centre;
        const double q0 = dot(d, axes[0]);
        const double q1 = dot(d, axes[1]);
        const double q2 = std::abs(dot(d, axes[2]));
        if (shape == EditShape::cylinder) {
            const double radial = std::sqrt(q0 * q0 + q1 * q1) - half.x;
            const double axial = q2 - half.z;
            const double ox = std::max(radial, 0.0);
            const double oz = std::max(axial, 0.0);
            return std::sqrt(ox * ox + oz * oz) + std::min(std::max(radial, axial), 0.0);
        }
        const double o0 = std::abs(q0) - half.x;
        const double o1 = std::abs(q1) - half.y;
        const double o2 = q2 - half.z;
        const double m0 = std::max(o0, 0.0);
        const double m1 = std::max(o1, 0.0);
        const double m2 = std::max(o2, 0.0);
        return std::sqrt(m0 * m0 + m1 * m1 + m2 * m2) + std::min(std::max(std::max(o0, o1), o2), 0.0);
    }

    friend bool operator==(const Edit&, const Edit&) = default;
};

// One lifted-out piece.
struct Body {
    Edit region;                                 // box, in as-cut coordinates
    std::uint64_t prefix = 0;                    // scene edits that existed when it was cut
    std::array<Vec3, 3> rotation = kIdentityAxes;  // rows; turns current directions into as-cut ones
    Vec3 translation;                            // current position of the as-cut origin

    // As-cut coordinates of a current point: rotation · (p - translation).
    Vec3 as_cut(Vec3 p) const {
        const Vec3 d = p - translation;
        return {dot(rotation[0], d), dot(rotation[1], d), dot(rotation[2], d)};
    }

    friend bool operator==(const Body&, const Body&) = default;
};

// An edit made to a piece after it was cut, in the piece's as-cut coordinates.
struct BodyEdit {
    std::uint64_t body = 0;
    Edit edit;
    friend bool operator==(const BodyEdit&, const BodyEdit&) = default;
};

// The copper adaptor block on the needle.
struct AdaptorBox {
    Vec3 centre;
    std::array<Vec3, 3> axes = kIdentityAxes;
    friend bool operator==(const AdaptorBox&, const AdaptorBox&) = default;
};

inline constexpr std::size_t kNeedleCutSlots = 32;
inline constexpr double kNeedleTipRadius = 0.25e-6;
inline constexpr double kNeedleConeHalfAngle = 0.21;
inline constexpr double kNeedleShaftRadius = 20e-6;
inline constexpr Vec3 kAdaptorHalf{10e-6, 4e-6, 4e-6};

constexpr std::array<Edit, kNeedleCutSlots> empty_cut_slots() {
    std::array<Edit, kNeedleCutSlots> slots{};
    for (Edit& e : slots) e.kind = kEmptySlot;
    return slots;
}

// The needle as the scene sees it: a tungsten tip sphere, cone and shaft, the copper adaptor
// when attached, and the ion-beam cuts made into both.
struct Needle {
    std::optional<AdaptorBox> adaptor;
    std::array<Edit, kNeedleCutSlots> cuts = empty_cut_slots();  // empty slots: kind kEmptySlot
    Vec3 tip;    // centre of the tip sphere
    Vec3 axis;   // unit vector from the tip towards the shaft

    // Tip, cone, shaft and adaptor, without the cuts.
    double uncut_distance(Vec3 p) const;
    // The adaptor box alone; +inf without the adaptor.
    double adaptor_distance(Vec3 p) const;
    // A lower bound of uncut_distance, and so of the cut needle's distance, that changes by at
    // most the distance moved: every point within r of p lies at least clearance(p) - r from
    // the needle and its adaptor. -inf where no such bound is known.
    double clearance(Vec3 p) const;

    friend bool operator==(const Needle&, const Needle&) = default;
};

// Result of a ray query. m = -1: the ray hit nothing, and t and p carry no meaning.
struct Trace {
    double t = 0.0;
    Vec3 p;
    std::int32_t m = -1;

    bool hit() const { return m >= 0; }
    friend bool operator==(const Trace&, const Trace&) = default;
};

// Steps shorter than this try a cavity jump in the image trace.
inline constexpr double SKIP_BELOW = 1e-6;

class EditIndex;

// The edits a query applies, in scene order (normally the scene's own list, or an image's
// selection of it), and the index of that very list where the caller built one (edit_index.hpp):
// with it the queries evaluate only the edits near each point, and give the same bits.
struct EditList {
    std::span<const Edit> edits;
    const EditIndex* index = nullptr;

    EditList() = default;
    EditList(std::span<const Edit> list) : edits(list) {}
    EditList(const std::vector<Edit>& list) : edits(list) {}
    // `built` must have been built over `list`.
    EditList(std::span<const Edit> list, const EditIndex& built) : edits(list), index(&built) {}

    bool empty() const { return edits.empty(); }
    std::size_t size() const { return edits.size(); }
};

// ---- The scene ----

struct Scene {
    std::optional<Needle> needle;     // absent while the needle is retracted
    std::vector<Edit> edits;          // the ordered history of the specimen
    std::vector<Body> bodies;         // lifted-out pieces
    std::vector<BodyEdit> body_edits; // edits to pieces, in the order they were made
    // Which of `edits` milling jobs made (their cavities, deposits and redeposition): [first,
    // end) ranges, in order. The imaging erosion is not among them; the scoring asks whether a
    // face was cut on purpose.
    std::vector<std::array<std::uint64_t, 2>> job_edits;
    SpecimenConfig specimen;          // what lies on the two grids

    // The specimen with `list` applied in order (normally `edits`), pieces joined when asked.
    // The needle is not included.
    Sdf eval_specimen(Vec3 p, EditList list, bool join_bodies) const;
    Sdf eval_specimen(Vec3 p) const { return eval_specimen(p, edits, true); }

    // One piece alone: as it was cut, clipped to its region, with its own edits.
    Sdf eval_body(std::uint64_t index, const Body& body, Vec3 p) const;

    // The specimen at as-cut point q with the first `prefix` scene edits, pieces left out.
    Sdf as_it_was(Vec3 q, std::uint64_t prefix) const;

    // Needle and adaptor minus their cuts; +inf while no needle is present.
    Sdf eval_needle(Vec3 p) const;
    // eval_needle(p).d where that is below `at_least`; elsewhere some number not below it. Cuts
    // only take material away, so where the uncut needle is that far they are not looked at.
    double needle_distance_below(Vec3 p, double at_least) const;

    // The full scene at a point: specimen with pieces joined, and the needle where it is
    // strictly nearer.
    Sdf apply(Vec3 p) const { return apply(p, edits); }
    Sdf apply(Vec3 p, EditList list) const;
    // apply() at n points at once; out[k] is exactly apply(p[k], list). Several points cost
    // little more than one on processors that evaluate the specimen eight at a time.
    void apply_many(const Vec3* p, std::size_t n, EditList list, Sdf* out) const;
    // free_path_step marches of many rays through the full scene: ray k starts at origin + t * dir
    // after `steps` samples (fewer than 48, the most a free path takes) and writes its free path
    // to paths[id[k]] when it ends; one that creeps for 48 samples writes nothing.
    void free_paths(const MarchingRays& rays, EditList list, double reach, double* paths) const;
    // The march of many sphere traces through the full scene while they step on unhindered: see
    // specimen_march, with at most TraceStepper::kMaxIterations iterations. TraceStepper::resume
    // takes each ray up where it stopped.
    void march(const TraceMarch& rays, EditList list, double epsilon, double short_step, bool keep_lanes,
               MarchStop* stops) const;

    // First surface along a ray. `dir` must be a unit vector; the march covers the slab from
    // Z_MIN to `top`, which may begin behind the origin.
    // Full scene, needle included (state view, pattern planner, scoring, redeposition).
    Trace trace(Vec3 origin, Vec3 dir, double epsilon, double top) const {
        return trace(origin, dir, epsilon, top, edits);
    }
    // The same with `list` in place of the scene's edits (their index, say).
    Trace trace(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const;
    // Pieces joined, needle left out (state view).
    Trace trace_without_needle(Vec3 origin, Vec3 dir, double epsilon, double top) const {
        return trace_without_needle(origin, dir, epsilon, top, edits);
    }
    Trace trace_without_needle(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const;
    // The image's selected edits with their coat margins; short steps jump through empty
    // milled boxes (CPU renderer).
    Trace trace_image(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list,
                      std::span<const double> margins) const;

    // Unit surface normal of the full scene by central differences with step h.
    // (0, 0, 0) where the gradient has zero or non-finite length.
    Vec3 normal(Vec3 p, double h) const { return normal(p, h, edits); }
    Vec3 normal(Vec3 p, double h, EditList list) const;

    // Whether p lies within `tolerance` of the wall of a cavity or deposit that a milling job
    // made.
    bool on_job_cut(Vec3 p, double tolerance) const;

    friend bool operator==(const Scene&, const Scene&) = default;
};

// The normal from the full-scene distances one step either side of a point along x, y and z;
// (0, 0, 0) where the gradient has zero or non-finite length.
Vec3 normal_from(double xp, double xm, double yp, double ym, double zp, double zm);

// How open a surface point is, in [0.15, 1]: the free path along the normal and four rays
// 45° off it, relative to `reach`.
double openness(const Scene& scene, EditList list, Vec3 p, Vec3 n, double reach);

// The rays openness() follows from surface point p with normal n: all start at `start` and
// their first sample is `first`; `paths` gives the openness from their five free paths.
struct OpennessRays {
    Vec3 start;
    Vec3 first;
    Vec3 dirs[5];
};
OpennessRays openness_rays(Vec3 p, Vec3 n, double reach);
double openness_of(const double (&paths)[5], double reach);

// One step of a free path: at distance d from the scene, a ray at t either ends (true, with
// its free path in `path`) or moves on to a new t.
inline bool free_path_step(double d, double reach, double& t, double& path) {
    if (d < 0.005 * reach) {
        path = t;
        return true;
    }
    t = t + 0.8 * d;
    if (t >= reach) {
        path = reach;
        return true;
    }
    return false;
}

// How far a ray from `start` travels before it comes within 0.005·reach of the full scene;
// `reach` when it gets that far (or creeps for 48 steps).
double free_path(const Scene& scene, EditList list, Vec3 start, Vec3 dir, double reach);

// How far a ray at p may jump along dir through an empty milled box without missing a
// surface; `margins` holds one coat margin per edit of `list` (negative: not skippable).
double cavity_run(const Scene& scene, EditList list, std::span<const double> margins, Vec3 p, Vec3 dir);

// cavity_run when `boxes` (indices into `list`) holds every edit of `list` whose box may hold p
// (more do no harm): the same run, without searching the list.
double cavity_run_among(const Scene& scene, EditList list, std::span<const double> margins,
                        std::span<const std::uint32_t> boxes, Vec3 p, Vec3 dir);

// The parameters t at which a point origin + t·dir of a line may lie inside edit e's box, with
// room far beyond rounding: every point of the line inside the box has its t in [lo, hi]
// (lo > hi: none has). A line's boxes for cavity_run_among can so be picked once for all its
// points.
struct LineSpan {
    double lo = 0.0;
    double hi = 0.0;
};
LineSpan box_line_span(const Edit& e, Vec3 origin, Vec3 dir);

// What box_line_span works out of a box and the lines' direction alone, for the many lines of one
// direction (a row of rays): box_line_span(line_box(e, dir), origin) is box_line_span(e, origin,
// dir), bit for bit. It refers to e, which must outlive it.
struct LineBox {
    const Edit* edit = nullptr;
    double along[3] = {};        // dir·axis_k
    double scale[3] = {};        // a bound on |axis_k|
    double across_room[3] = {};  // the extra room of an axis the lines nearly cross
    bool across[3] = {};         // whether the lines nearly cross axis k
};
LineBox line_box(const Edit& e, Vec3 dir);
LineSpan box_line_span(const LineBox& b, Vec3 origin);

// Whether edit e's box may meet the plane through `point` across `normal`: false only where it
// surely does not, with room far beyond rounding (a box on skewed axes is always kept).
bool box_may_meet_plane(const Edit& e, Vec3 point, Vec3 normal);

// ---- Sphere tracing ----

// Marker for a trace without cavity jumps.
struct NoJump {};

// The one sphere tracer behind every ray query, one distance at a time: point() is where the
// ray needs the scene's distance next, and feed() takes it and moves on, until done(). Rays
// traced side by side can so have their distances worked out together; each takes exactly the
// steps it would take alone. `jump`(p, dir) returns how far a short step may jump instead (or
// NoJump).
class TraceStepper {
public:
    TraceStepper(Vec3 origin, Vec3 dir, double epsilon, double top)
        : origin_(origin), dir_(dir), epsilon_(epsilon) {
        // Rays parallel to the holder are never traced (NaN counts as parallel).
        if (!(std::abs(dir.z) >= 1e-9)) {
            stage_ = Stage::done;
            return;
        }
        // Clip the ray to the slab between Z_MIN and top.
        const double ta = (top - origin.z) / dir.z;
        const double tb = (Z_MIN - origin.z) / dir.z;
        t_ = std::min(ta, tb);
        end_ = std::max(ta, tb);
        point_ = origin_ + t_ * dir_;
    }

    static constexpr int kMaxIterations = 600;

    bool done() const { return stage_ == Stage::done; }
    Vec3 point() const { return point_; }
    const Trace& result() const { return result_; }
    // Where a march stands, and where the slab ends.
    double t() const { return t_; }
    double end() const { return end_; }

    // Takes up a march that went on elsewhere (Scene::march) at the sample where it stopped, as
    // if this stepper had taken each of its steps; feed() that sample next.
    void resume(const MarchStop& stop) {
        t_ = stop.t;
        iteration_ = static_cast<int>(stop.iterations);
        have_last_ = stop.have_last;
        if (have_last_) {
            last_ = {stop.last_t, origin_ + stop.last_t * dir_, static_cast<std::int32_t>(stop.last.m)};
            last_d_ = stop.last.d;
            outside_t_ = stop.last_t;
        }
        point_ = origin_ + t_ * dir_;
    }

    template <class Jump>
    void feed(const Sdf& s, const Jump& jump) {
        switch (stage_) {
            case Stage::march: march(s, jump); break;
            case Stage::bisect: bisect(s); break;
            case Stage::seam: seam(s); break;
            case Stage::done: break;
        }
    }

private:
    static constexpr int kBisections = 24;
    enum class Stage { march, bisect, seam, done };

    template <class Jump>
    void march(const Sdf& s, const Jump& jump) {
        const Vec3 p = point_;
        // Stepped into solid past a known outside point: bisect for the surface.
        if (s.d < -epsilon_ && have_last_) {
            lo_ = outside_t_;
            hi_ = t_;
            at_hi_ = s.m;  // the material at origin + hi * dir, kept as hi moves
            bisections_ = 0;
            stage_ = Stage::bisect;
            mid_ = (lo_ + hi_) / 2.0;
            point_ = origin_ + mid_ * dir_;
            return;
        }

        // At a surface, unless free space lies just beyond: that is a seam between two
        // touching cuts, which the ray steps through.
        if (s.d < epsilon_) {
            at_ = {t_, p, static_cast<std::int32_t>(s.m)};
            stage_ = Stage::seam;
            point_ = p + (2.0 * epsilon_) * dir_;
            return;
        }

        last_ = {t_, p, static_cast<std::int32_t>(s.m)};
        last_d_ = s.d;
        outside_t_ = t_;
        have_last_ = true;

        const double step = std::max(0.6 * s.d, 0.5 * epsilon_);
        if constexpr (std::is_same_v<Jump, NoJump>) {
            t_ = t_ + step;
        } else {
            if (step < SKIP_BELOW) {
                t_ = t_ + std::max(step, jump(p, dir_) - epsilon_);
            } else {
                t_ = t_ + step;
            }
        }
        if (t_ > end_) {
            finish(Trace{});
            return;
        }
        next_iteration();
    }

    void bisect(const Sdf& probe) {
        if (probe.d > 0.0) {
            lo_ = mid_;
        } else {
            hi_ = mid_;
            at_hi_ = probe.m;
        }
        if (++bisections_ == kBisections) {
            const Vec3 q = origin_ + hi_ * dir_;
            finish({hi_, q, static_cast<std::int32_t>(at_hi_)});
            return;
        }
        mid_ = (lo_ + hi_) / 2.0;
        point_ = origin_ + mid_ * dir_;
    }

    void seam(const Sdf& beyond) {
        if (beyond.d > 0.5 * epsilon_) {
            t_ = t_ + 2.0 * epsilon_;
            stage_ = Stage::march;
            next_iteration();
            return;
        }
        finish(at_);
    }

    // The next march step, or, out of iterations while creeping close to a surface, the last
    // point.
    void next_iteration() {
        if (++iteration_ == kMaxIterations) {
            finish(have_last_ && last_d_ < 50.0 * epsilon_ ? last_ : Trace{});
            return;
        }
        point_ = origin_ + t_ * dir_;
    }

    void finish(const Trace& result) {
        result_ = result;
        stage_ = Stage::done;
    }

    Vec3 origin_;
    Vec3 dir_;
    double epsilon_;
    Stage stage_ = Stage::march;
    Vec3 point_;
    double t_ = 0.0;
    double end_ = 0.0;
    int iteration_ = 0;
    bool have_last_ = false;
    Trace last_;
    double last_d_ = 0.0;
    double outside_t_ = 0.0;
    Trace at_;  // the surface point a seam check started from
    double lo_ = 0.0;
    double hi_ = 0.0;
    double mid_ = 0.0;
    Material at_hi_ = Material::Void;
    int bisections_ = 0;
    Trace result_;
};

template <class Distance, class Jump>
Trace sphere_trace(const Distance& distance, const Jump& jump, Vec3 origin, Vec3 dir, double epsilon,
                   double top) {
    TraceStepper ray(origin, dir, epsilon, top);
    while (!ray.done()) ray.feed(distance(ray.point()), jump);
    return ray.result();
}

// Trace of a caller-supplied distance field (e.g. the needle alone or one carried piece).
// `distance`(p) returns an Sdf or a plain distance; every hit reports Void.
template <class Distance>
Trace trace_field(const Distance& distance, Vec3 origin, Vec3 dir, double epsilon, double top) {
    auto as_sdf = [&distance](Vec3 p) -> Sdf {
        if constexpr (std::is_same_v<std::decay_t<decltype(distance(p))>, Sdf>) {
            return {distance(p).d, Material::Void};
        } else {
            return {static_cast<double>(distance(p)), Material::Void};
        }
    };
    return sphere_trace(as_sdf, NoJump{}, origin, dir, epsilon, top);
}

}  // namespace korvel
