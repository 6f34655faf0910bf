#pragma once
// Image formation: an image request resolved against its column, the scan set-up of one
// image, and the processor's renderer. The renderer works in four stages, each kept by the
// processor renderer (`CpuRenderer`) while what it reads stays the same:
// - `trace_signal_cpu` traces the scene: per pixel whether the ray hits, how far along it and
//   what the signal takes from the geometry there (specimen, scene, scan geometry, the
//   detector's side);
// - `shade_signal_cpu` makes the signal before the detector's gain from that, the detector's
//   material signals and the cure map;
// - `blur_signal_cpu` turns that into the noise-free signal map (one f32 per pixel) with the
//   gain and the probe blur (focus, stigmator, probe);
// - `finish_image_cpu` adds shot noise seeded by the frame number, applies the detector's
//   brightness and contrast and quantises to 8 bits.
// `render_signal_cpu` runs the first three in one go.
//
// One header per step:
//   request.hpp       the request resolved against its column, and the grabbed image
//   scan_setup.hpp    the scan geometry, detector, probe and levels of one image
//   render_scene.hpp  the edits an image must evaluate (shared with the GPU renderer)
//   trace_row.hpp     the trace of one row of rays
//   trace.hpp         stage 1, the trace
//   shading.hpp       stage 2, the signal of every hit
//   blur.hpp          stage 3, the probe blur
//   finish.hpp        stage 4, noise and levels
//   fingerprint.hpp   what a kept trace depends on

#include "core/imaging/blur.hpp"
#include "core/imaging/fingerprint.hpp"
#include "core/imaging/finish.hpp"
#include "core/imaging/render_scene.hpp"
#include "core/imaging/request.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/shading.hpp"
#include "core/imaging/trace.hpp"
#include "core/imaging/trace_row.hpp"
