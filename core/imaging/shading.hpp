#pragma once
// Stage 2 of the processor's render: the signal of every hit before the detector's gain, from
// the surface the trace found, the detector's material signals and the cure map. It reads no
// geometry, so the cure of a coat (which changes the signal, not the surface) re-runs it and the
// stages after it, and no trace.

#include <span>
#include <vector>

#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace.hpp"
#include "core/instrument/gis.hpp"

namespace korvel {

// Stage 2: one signal per pixel (0 where the ray misses), before `signal_scale`.
std::vector<double> shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                                     const TraceMap& trace);
// The same into `signal` (one value per pixel of the trace), every value written.
void shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                      const TraceMap& trace, std::span<double> signal);

// One row of it into `out` (the trace's width), from the row's precursor hits in pixel order: the
// values the whole map would have there.
void shade_row_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields, const TraceMap& trace,
                   std::size_t row, std::span<const PrecursorHit> hits, std::span<double> out);

// Whether two set-ups shade a trace alike: the detector's shading and material signals.
bool same_shade_setup(const ScanSetup& a, const ScanSetup& b);

}  // namespace korvel
