#pragma once
// Which vector instruction set the kernels (probe blur, specimen lanes, edit lanes) run on.
//
// The kernels are written once with Highway and dispatched at run time. The choice is made once,
// on first use: `KORVEL_SIMD` (avx512, avx2, neon, sve or scalar) when set, otherwise the widest
// this processor has. "scalar" runs the plain per-point reference code, which every vector
// target matches bit for bit. Tests and benchmarks may switch targets in process between frames.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/result.hpp"

namespace korvel {

// ---- Targets ----

enum class SimdTarget { scalar, avx2, avx512, neon, sve };

// The name `KORVEL_SIMD` takes for a target.
std::string_view simd_target_name(SimdTarget target);

// The targets this processor and build can run, widest first; scalar always comes last.
const std::vector<SimdTarget>& simd_targets_supported();

// The target a `KORVEL_SIMD` value names, refused with a message that lists the names when it
// names none, and with one that lists what this processor has when it lacks that target.
[[nodiscard]] Result<SimdTarget> parse_simd_target(std::string_view text);

// ---- The choice ----

// The target the kernels run on. The first call reads `KORVEL_SIMD`; a value refused by
// `parse_simd_target` stops the program with that message, since no image would be right
// to make on a target the user did not ask for.
SimdTarget simd_target();

// Reads `KORVEL_SIMD` now, so that a program can refuse a bad value at start with its own
// message rather than at its first frame.
[[nodiscard]] Result<SimdTarget> simd_target_from_environment();

// Switches every kernel to `target`, which must be supported (tests, benchmarks). No kernel may
// run on another thread while it switches.
void set_simd_target(SimdTarget target);

}  // namespace korvel
