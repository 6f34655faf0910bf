#pragma once
// The bare specimen at several points at once. The chosen vector target (core/base/simd.hpp)
// works out several points side by side (8 with AVX-512, 8 with AVX2 in two vectors, 2 with NEON
// and with SVE, which runs NEON's build), lane by lane, with the very
// operations `specimen_eval` does one point at a time and in the same order, so every lane's
// answer is bit for bit the scalar one; the scalar choice, and the rare points the vector code
// leaves out (the chip, tissue loads, points far outside the holder), take the scalar code
// itself. Each thread keeps what the last batch's (x, y) give, per part of the batch: a batch
// whose lanes keep their (x, y) (rays straight down the holder, samples below their hits) only
// works out the heights.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scene/specimen/specimen.hpp"

namespace korvel {

// The points callers hand over at a time: a whole number of vectors on every target.
inline constexpr std::size_t kSpecimenLanes = 8;

// out[k] = specimen_eval(config, p[k]) for k < n, a vector at a time.
void specimen_eval_points(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out);

// A ball the scene keeps per thread and moves between batches, which the vector marches test
// themselves: it serves a finish whose index, scene and pieces are its own.
struct BallLanes {
    std::uint64_t index = 0;  // the edit index it serves; 0 for none
    const void* scene = nullptr;
    const void* bodies = nullptr;
    Vec3 centre;
    bool served = false;  // set where it served a batch
};

// A ball within which the scene adds nothing but its coats to the specimen's answers: a batch
// whose points all lie inside it by more than the coats' reach and -s from the removals, s from
// the rest, takes the coats in order, as the scene's list applies them with no removal pending,
// with no call to the finish.
struct CoatsBall : BallLanes {
    double removals = 0.0;  // how far it is clear of every removal
    double others = 0.0;  // and of the additions, pieces and needle
    double reach = 0.0;  // the coats' (the sum of their thicknesses' magnitudes)
    std::vector<double> thickness;  // the coats, in list order
    std::vector<std::uint64_t> material;  // their materials
};

// The needle as the scene joins it where it has no cuts: the tip sphere, cone and shaft, and the
// adaptor box where it has one, with the scene's constants and materials.
struct NeedleLanes {
    Vec3 tip;
    Vec3 axis;
    double tip_radius = 0.0;
    double cone_tan = 0.0;
    double cone_cos = 0.0;
    double shaft_radius = 0.0;
    bool adaptor = false;
    Vec3 adaptor_centre;
    Vec3 adaptor_axes[3];
    Vec3 adaptor_half;
    std::uint64_t needle_material = 0;
    std::uint64_t adaptor_material = 0;
};

// A ball around which every addition and piece region lies at least `others` away (kept beside
// the needle; removals only raise a distance): a batch whose points each hold a bare distance
// above the needle's raised by the coats' reach (widened for rounding), and lie inside the ball by
// more than that raised distance, takes the needle as the scene joins it, with no call to the
// finish.
struct NeedleBallLanes : BallLanes {
    double others = 0.0;
    double reach = 0.0;  // the coats'
};

// Turns the bare specimen's answers at n points into the scene's (its edits, pieces and needle).
struct SpecimenFinish {
    void (*apply)(const void* context, const Vec3* p, std::size_t n, Sdf* out) = nullptr;
    const void* context = nullptr;
    // Balls that may take batches in its place, and what they must have been made for.
    CoatsBall* ball = nullptr;
    NeedleBallLanes* needle_ball = nullptr;
    const NeedleLanes* needle = nullptr;  // none where the needle has cuts, or there is none
    std::uint64_t index = 0;
    const void* scene = nullptr;
    const void* bodies = nullptr;
};

// Rays marching out side by side through the specimen. Ray k sits at origin + t * dir after
// steps[k] samples. Each sample at distance d ends it, with its free path written to
// paths[id[k]], when d < 0.005 * reach (the path is t) or when t + 0.8 * d, its next t,
// reaches `reach` (the path is reach); a ray whose samples reach max_steps first ends with
// nothing written.
struct MarchingRays {
    std::size_t count = 0;
    const double* ox = nullptr;
    const double* oy = nullptr;
    const double* oz = nullptr;
    const double* dx = nullptr;
    const double* dy = nullptr;
    const double* dz = nullptr;
    const double* t = nullptr;
    const std::int64_t* steps = nullptr;
    const std::int64_t* id = nullptr;
};

// Marches `rays` a vector at a time; only where specimen_lanes_vectorised().
void specimen_free_paths(const SpecimenConfig& config, const MarchingRays& rays, double reach,
                         std::int64_t max_steps, SpecimenFinish finish, double* paths);

// Sphere-trace marches side by side through the specimen, ray k from origin + t * dir. A sample
// at distance d >= epsilon moves a ray on by max(0.6 * d, epsilon / 2) and counts an iteration.
// A ray stops at the first sample where it would do otherwise: a distance below epsilon (or not
// a number), a step below `short_step`, a new t beyond end[k], or its `max_iterations`-th
// iteration; stops[id[k]] then holds that sample and the ray's state.
struct TraceMarch {
    std::size_t count = 0;
    const double* ox = nullptr;
    const double* oy = nullptr;
    const double* oz = nullptr;
    const double* dx = nullptr;
    const double* dy = nullptr;
    const double* dz = nullptr;
    const double* t = nullptr;
    const double* end = nullptr;
    const std::int64_t* id = nullptr;
};

struct MarchStop {
    double t = 0.0;  // the stopping sample: where, and what it found
    Sdf sample;
    std::int64_t iterations = 0;
    bool have_last = false;  // the sample before it, if any
    double last_t = 0.0;
    Sdf last;
};

// Marches `rays` a vector at a time; only where specimen_lanes_vectorised(). With `keep_lanes`,
// each vector of rays in turn keeps its lanes (rays that keep their (x, y), whose columns the
// specimen keeps) until all but a few have stopped, and those few go on together afterwards;
// otherwise stopped rays make room for the next ones.
void specimen_march(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
                    std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops);

// Whether the vector code runs: `simd_target()` is a vector target (AVX-512, AVX2, NEON, or SVE,
// which runs NEON's build; the scalar code stands in for the scalar choice).
bool specimen_lanes_vectorised();

// For tests: `false` makes the scalar code stand in on every processor (before any other thread
// works the specimen out); `true` lets the processor decide again.
void allow_specimen_lanes(bool allow);

// Whether the vector code also takes the C library's exp a vector at a time: it copies the
// library's algorithm, is built only where the target has a fused multiply-add, and is used only
// where it gives the library's bits on a check run once. Then `specimen_exp_lanes` gives
// out[k] = exp(x[k]) for k < kSpecimenLanes and 2^-54 <= |x[k]| < 512.
bool specimen_exp_vectorised();
void specimen_exp_lanes(const double* x, double* out);

// out[k] = a[k] / b (k < kSpecimenLanes) for a constant b > 0, as the vector code divides by its
// constants (the scalar division where the vector code does not run).
void specimen_quotient_lanes(const double* a, double b, double* out);
// out[k] = a[k] / b[k] for divisors b[k] in [2^-100, 2^100], as the vector code divides by a
// cell's radii.
void specimen_quotient_lanes(const double* a, const double* b, double* out);

}  // namespace korvel
