// The specimen's vector code: which build runs, and the entry points to it (lanes.hpp). The
// lane code itself lies in march_lanes.cpp and the lane headers (lanes-inl.h); here, compiled for
// each target too, are the entry points for eight values at a time (the vector exp and the
// quotients) and the check that the vector exp gives the library's bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/scene/specimen/lanes.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/base/simd.hpp"
#include "core/scene/specimen/lanes-inl.h"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {

#if !KORVEL_LANE_TARGET
// Highway's portable baseline, which the build keeps only because it must have one, where the
// plain code stands in; and SVE, whose vectors have no size a struct could hold, where the entry
// points below run NEON's build instead (every SVE processor has NEON). Neither is ever called.
bool Vectorised() { return false; }
bool ExpVectorised() { return false; }
void ExpOctet(const double*, double*) {}
void QuotientOctet(const double*, double, double*) {}
void LaneQuotientOctet(const double*, const double*, double*) {}
#else

// The entry points for eight values take them a vector at a time (every target here holds a
// whole number of vectors in eight doubles).
void QuotientOctet(const double* a, double b, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        storeu(div(loadu(a + k), b), out + k);
    }
}

void LaneQuotientOctet(const double* a, const double* b, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        const D divisor = loadu(b + k);
        storeu(div(loadu(a + k), divisor, div(splat(1.0), divisor)), out + k);
    }
}

void ExpOctet(const double* x, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        storeu(exp_lanes(loadu(x + k)), out + k);
    }
}

// Whether the vector exp gives the library's bits: 2^17 arguments spread over the range the
// meniscus takes (-200 to 0; its bar terms stay below 1.6 mm) and its ends.
bool ExpIsLibrarys() {
    if (!HWY_NATIVE_FMA) return false;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    double x[kSpecimenLanes];
    double y[kSpecimenLanes];
    for (int round = 0; round < (1 << 14); ++round) {
        for (double& v : x) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            v = -200.0 * static_cast<double>(state >> 11) * 0x1p-53;
        }
        if (round == 0) {
            x[0] = -0x1p-53;
            x[1] = -199.99999999999997;
        }
        ExpOctet(x, y);
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            if (std::bit_cast<std::uint64_t>(y[k]) != std::bit_cast<std::uint64_t>(std::exp(x[k])))
                return false;
        }
    }
    return true;
}

bool ExpVectorised() { return vector_exp(); }

bool Vectorised() { return true; }

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel {

namespace specimen_lanes {
HWY_EXPORT(Vectorised);
HWY_EXPORT(ExpVectorised);
HWY_EXPORT(EvalPoints);
HWY_EXPORT(FreePaths);
HWY_EXPORT(March);
HWY_EXPORT(ExpOctet);
HWY_EXPORT(QuotientOctet);
HWY_EXPORT(LaneQuotientOctet);
}  // namespace specimen_lanes

namespace {
std::atomic<bool> g_lanes_allowed{true};
}  // namespace

// The build of the lanes' code the chosen target runs. SVE's vectors have no size, so the code,
// which keeps its memos in structs of vectors, is not built for SVE; every SVE processor has
// NEON, whose build the SVE choice runs (the same operations on two lanes at a time, so the
// same bits). Every other target runs its own build through Highway's dispatch, which
// simd_target() points at the chosen target first.
#if HWY_TARGETS & HWY_NEON
#define KORVEL_LANES(FN)                                            \
    (simd_target() == SimdTarget::sve ? &specimen_lanes::N_NEON::FN \
                                      : &HWY_DYNAMIC_DISPATCH(specimen_lanes::FN))
#else
#define KORVEL_LANES(FN) (&HWY_DYNAMIC_DISPATCH(specimen_lanes::FN))
#endif

bool specimen_lanes_vectorised() {
    // The chosen target decides; the scalar choice, and Highway's portable baseline, take the
    // scalar code.
    return simd_target() != SimdTarget::scalar && g_lanes_allowed.load(std::memory_order_relaxed) &&
           KORVEL_LANES(Vectorised)();
}

void allow_specimen_lanes(bool allow) { g_lanes_allowed.store(allow, std::memory_order_relaxed); }

bool specimen_exp_vectorised() { return specimen_lanes_vectorised() && KORVEL_LANES(ExpVectorised)(); }

void specimen_exp_lanes(const double* x, double* out) {
    if (specimen_exp_vectorised()) {
        KORVEL_LANES(ExpOctet)(x, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = std::exp(x[k]);
}

void specimen_quotient_lanes(const double* a, double b, double* out) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(QuotientOctet)(a, b, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b;
}

void specimen_quotient_lanes(const double* a, const double* b, double* out) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(LaneQuotientOctet)(a, b, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b[k];
}

void specimen_free_paths(const SpecimenConfig& config, const MarchingRays& rays, double reach,
                         std::int64_t max_steps, SpecimenFinish finish, double* paths) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(FreePaths)(config, rays, reach, max_steps, finish, paths);
    }
}

void specimen_march(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
                    std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(March)(config, rays, epsilon, short_step, max_iterations, keep_lanes, finish, stops);
    }
}

void specimen_eval_points(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out) {
    if (n > 1 && specimen_lanes_vectorised()) {
        KORVEL_LANES(EvalPoints)(config, p, n, out);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = specimen_eval(config, p[k]);
}

#undef KORVEL_LANES

}  // namespace korvel
#endif  // HWY_ONCE
