#pragma once
// The bare specimen at several points at once. Processors with 512-bit vectors work out eight
// points side by side, lane by lane, with the very operations `specimen_eval` does one point at
// a time and in the same order, so every lane's answer is bit for bit the scalar one; other
// processors, and the rare points the vector code leaves out (the chip, tissue loads, points
// far outside the holder), take the scalar code itself. Each thread keeps what the last batch's
// (x, y) give: a batch whose lanes keep their (x, y) (rays straight down the holder, samples
// below their hits) only works out the heights.

#include <cstddef>

#include "core/specimen/specimen.hpp"

namespace korvel {

inline constexpr std::size_t kSpecimenLanes = 8;

// out[k] = specimen_eval(config, p[k]) for k < n, kSpecimenLanes points at a time.
void specimen_eval_points(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out);

// Whether this processor runs the vector code (the scalar code stands in otherwise).
bool specimen_lanes_vectorised();

// Whether the vector code also takes the C library's exp eight at a time: it copies the library's
// algorithm and is used only where it gives the library's bits on a check run once. Then
// `specimen_exp_lanes` gives out[k] = exp(x[k]) for 2^-54 <= |x[k]| < 512.
bool specimen_exp_vectorised();
void specimen_exp_lanes(const double* x, double* out);

}  // namespace korvel
