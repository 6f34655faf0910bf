#pragma once
// Auto functions of one column: auto focus (working distance), auto stigmation (both stigmator
// components, then focus again) and auto contrast/brightness. Each works as an operator would:
// trial frames at different settings, each scored, the best kept. They read a snapshot and
// change nothing; the gateway applies and records the column update they return.
//
// The searches take their metric as a function of the trial settings, so that what they do
// with the scores can be checked without rendering.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/message.hpp"
#include "core/imaging/imaging.hpp"
#include "core/imaging/renderer.hpp"
#include "core/instrument/column.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Every trial frame: 768 x 512 pixels, a 3 µs dwell and one frame, whatever the column's own
// scan settings; frame number 0, so every one carries the same noise.
inline constexpr std::uint32_t kTrialWidth = 768;
inline constexpr std::uint32_t kTrialHeight = 512;
inline constexpr double kTrialDwell = 3e-6;  // s

// The focus metric of one trial setting (larger is sharper).
using SharpnessFn = std::function<double(const ColumnSettings&)>;

// What a search works on: the column and how a setting is scored.
struct AutoContext {
    Beam beam = Beam::electron;
    SharpnessFn sharpness;
};

// The trial frames of one search: the snapshot, the renderer that draws them (one that always
// gives an image back, such as the gateway's), and the search's own kept trace (a search's
// frames differ only in focus, stigmator and levels).
class TrialFrames {
public:
    // `gone`, when given, is asked before every frame: once it says the caller has gone, no
    // more frames are drawn and every metric is NaN, so the search runs out at once.
    TrialFrames(const StateView& view, Renderer& renderer, Beam beam, std::function<bool()> gone = {});

    // The snapshot with `settings` in the column, its probe figures worked out again, rendered
    // with the trial request.
    GrabbedImage grab_trial_frame(const ColumnSettings& settings);
    // The focus metric of a trial frame at brightness 0.3 and contrast 0 (the trainee's levels
    // do not count): the population variance of the sums of the frame's 2 x 2 blocks; NaN once
    // the caller has gone.
    double sharpness(const ColumnSettings& settings);
    // Whether the caller has gone (asked at most once per frame; once gone, always gone).
    bool stopped();

    // The column's settings in the snapshot.
    const ColumnSettings& settings() const { return view_.beam(beam_).settings(); }
    AutoContext context();
    std::uint64_t frames_rendered() const { return frames_; }

private:
    StateView view_;
    Renderer& renderer_;
    Beam beam_;
    RenderMemo kept_;
    std::uint64_t frames_ = 0;
    std::function<bool()> gone_;
    bool stopped_ = false;
};

// The message the trainee reads after an auto focus whose metric had no clear peak.
inline constexpr std::string_view kFocusUnreliableNotice = "sim.focus_unreliable";
// ... and after one whose metric rose to two tops either side of focus (the two line foci of
// an astigmatic probe).
inline constexpr std::string_view kFocusTwoPeaksNotice = "sim.focus_two_peaks";

// An auto function's column update, and a note for the trainee (none when there is nothing
// to say).
struct AutoFunctionResult {
    ColumnUpdate update;
    std::optional<Message> notice;
};

// Runs one auto function on a snapshot. Never fails: every search ends with a value. The
// update sets only what the function adjusts: focus the working distance; stigmator both
// stigmator components and the working distance; contrast_brightness the brightness and the
// contrast. A focus whose search was not sure of its peak leaves the working distance as it
// was (the update sets nothing), and says so in the notice. Once `gone` says the caller has gone the search draws no more frames and
// ends at once, with a value nobody should apply.
AutoFunctionResult run_auto_function(AutoFunctionKind function, Beam beam, const StateView& view,
                                     Renderer& renderer, const std::function<bool()>& gone = {});

// ---- The searches ----

// The defocus that blurs the probe by two trial pixels: (field width / 768 · 2) / convergence.
double depth_step(Beam beam, const ColumnSettings& settings);

// Golden-section search for the maximum of f over [a, b] with a fixed number of iterations;
// on a tie the bracket moves up. Returns the middle of the final bracket.
double golden_section(const std::function<double(double)>& f, double a, double b, int iterations);

// The working distance of best focus, within [0.5 mm, 50 mm]: three scans of 25 candidates
// (steps of 250 µm, then max(depth, 25 µm), then max(depth, 1 µm)) and a golden-section search
// of 12 iterations; 89 frames. When every metric of the first scan is equal there is nothing
// to go on, and the working distance passed in comes back after 25 frames.
double auto_focus(const AutoContext& context, const ColumnSettings& settings);

// An auto focus with what its metric looked like over every frame it scored: the greatest
// (`peak`) and the least (`floor`, in practice a frame of the coarse pass 3 mm out of focus,
// where only noise and the broadest shading are left).
struct FocusSearch {
    double working_distance = 0.0;  // m
    double peak = 0.0;
    double floor = 0.0;
    bool two_peaks = false;  // the last pass's metric has a second top (see `two_peaks`)
};
FocusSearch focus_search(const AutoContext& context, const ColumnSettings& settings);

// Whether a focus search found a peak it can stand by. The metric is the variance of 2 x 2
// block sums: shot noise gives every frame the same floor, and only detail the probe resolves
// raises a frame above it. Detail that blurs away over 3 mm of defocus lifts the peak well over
// the floor (a grid's edges, the chip, particles: several times); a field that stays nearly the
// same from 3 mm out to focus (a bare grid bar, a flat film) leaves the peak within a few per
// cent of the floor, and its "best" focus is picked out of the noise. The line is drawn where
// the peak stands less than kFocusPeakMargin above the floor.
//
// A clear peak is also a single one. An astigmatic probe is sharpest along one direction at one
// working distance and along the other at another: the finest pass (±12 depth steps) then
// rises to two tops with a dip between, and the search settles on one of the line foci, tens of
// micrometres from the sample. Such a search is not reliable either.
bool focus_reliable(const FocusSearch& search);
inline constexpr double kFocusPeakMargin = 0.25;  // of the floor

// Whether metrics in candidate order rise, on either side of the greatest, from a dip by more
// than kFocusSecondPeakRise of the dip to a second top at least kFocusSecondPeakHeight of the
// greatest. On the rendered fields the single peaks fall away steadily (to the frame, since
// every trial frame carries the same noise); the chip with a strong astigmatism dips 6 % between
// its two tops.
bool two_peaks(std::span<const double> metrics);
inline constexpr double kFocusSecondPeakRise = 0.02;
inline constexpr double kFocusSecondPeakHeight = 0.8;

// The stigmator metric of one candidate of component `axis`: the best focus metric over the
// working distances WD + i·step, i = -2..2 (not clamped), with the candidate clamped to the
// column's stigmator bounds. Metrics that are not numbers are passed over.
double best_sharpness(double candidate, int axis, const ColumnSettings& settings, double step,
                      const AutoContext& context);

struct StigmatorResult {
    std::array<double, 2> stigmator{0.0, 0.0};
    double working_distance = 0.0;  // m
};

// Two cycles of: component x, then y (17 candidates over ±1 on the ion column and ±0.05 on the
// electron column, then a golden-section search of 10 iterations), then a refocus; 758 frames.
// The stigmator stays within the column's bounds. When every metric of the first scan is equal
// the settings' own stigmator and working distance come back.
StigmatorResult auto_stigmator(const AutoContext& context, const ColumnSettings& settings);

// ---- Frame statistics ----

// The sums of the four 8-bit pixels of each 2 x 2 block, blocks row by row.
std::vector<double> binned_pixels(const GrabbedImage& image);

// The population variance (divided by the count); 0 for no values.
double population_variance(const std::vector<double>& values);

// One sample per 4 x 4 block, row by row: the block's mean level turned back into detector
// signal units through the level rule of a frame taken at `brightness` and `gain`.
std::vector<double> level_samples(const GrabbedImage& image, double brightness, double gain);

struct Levels {
    double brightness = 0.0;
    double contrast = 0.0;
};

// Levels that put the 2 %–98 % range of the samples on 65 % of the grey scale with the 2 %
// point at 15 % grey; `current` when the 98 % sample is not positive or the range is below
// 0.05.
//
// The contrast is kept within [0.15, 0.85] and the brightness within [0, 1]. Where those clamps
// push the 2 % or the 98 % point off the grey scale (below 5 % or above 95 % grey), most of the
// image clips to black or white: a weak signal on a high level (an electron beam at 2 kV through
// a thin lamella: contrast at its top, brightness pinned at 0, the whole range pushed up into
// white) or a range wider than the lowest contrast can hold (bright edges over deep trenches).
// Then the contrast is the largest in [0, 1] for which both points land within 5 %–95 % grey with
// a brightness in [0, 1], and the brightness the one nearest to putting the 2 % point at 15 %.
Levels levels_from_samples(std::vector<double> samples, Levels current);

// The grey (0 to 1, unclipped) that a sample in detector-signal units takes at these levels.
double grey_of_sample(double sample, const Levels& levels);

}  // namespace korvel
