#include "core/imaging/autofunction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace korvel {

namespace {

constexpr double kFocusBrightness = 0.3;
constexpr double kFocusContrast = 0.0;
constexpr double kLevelsBrightness = 0.5;
constexpr double kLevelsContrast = 0.0;
constexpr double kLevelsGain = 0.1;  // 10^((0 - 0.5)·2)
// Where the 2 % and 98 % points of a frame must land, and the detector level's range (the
// brightness 0 and 1 through (b - 0.35)·2 + 0.35).
constexpr double kGreyLow = 0.05;
constexpr double kGreyHigh = 0.95;
constexpr double kBlackLow = -0.35;
constexpr double kBlackHigh = 1.65;

constexpr double kGolden = 0.6180339887498949;  // (√5 - 1)/2
constexpr int kFocusCandidates = 12;            // each side of the centre
constexpr int kFocusIterations = 12;
constexpr int kStigmatorCandidates = 8;         // each side of the centre
constexpr int kStigmatorIterations = 10;
constexpr int kStigmatorCycles = 2;

double clamp_working_distance(double wd) {
    return std::clamp(wd, kWorkingDistanceMin_m, kWorkingDistanceMax_m);
}

double clamp_stigmator(Beam beam, double s) {
    const double bound = stigmator_limit(beam);
    return std::clamp(s, -bound, bound);
}

// Two metrics the same as far as a search can tell (NaN counts as the same as NaN).
bool same_metric(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The scan of `count` candidates: the first with the strictly greatest metric (a NaN metric
// never wins; none is chosen when every metric is NaN), and whether every metric was the same.
struct ScanResult {
    std::optional<double> best;
    bool all_equal = true;
};

template <class Candidate, class Metric>
ScanResult scan(int from, int to, const Candidate& candidate, const Metric& metric) {
    ScanResult out;
    double best_metric = -std::numeric_limits<double>::infinity();
    double first_metric = 0.0;
    for (int i = from; i <= to; ++i) {
        const double x = candidate(i);
        const double m = metric(x);
        if (i == from) first_metric = m;
        out.all_equal = out.all_equal && same_metric(m, first_metric);
        if (m > best_metric) {
            best_metric = m;
            out.best = x;
        }
    }
    return out;
}

}  // namespace

// ---- Trial frames ----

TrialFrames::TrialFrames(const StateView& view, Renderer& renderer, Beam beam, std::function<bool()> gone)
    : view_(view), renderer_(renderer), beam_(beam), gone_(std::move(gone)) {}

bool TrialFrames::stopped() {
    if (!stopped_ && gone_ && gone_()) stopped_ = true;
    return stopped_;
}

GrabbedImage TrialFrames::grab_trial_frame(const ColumnSettings& settings) {
    // The clone keeps the snapshot's sample distance, active flag and surface angle; only the
    // settings and the probe figures derived from them change.
    StateView clone = view_;
    BeamState& column = clone.beam(beam_);
    column.settings() = settings;
    Column optics_of = Column::initial(beam_);
    optics_of.settings() = settings;
    column.optics() = beam_optics(beam_, optics_of);
    const ImageRequest request{beam_, kTrialWidth, kTrialHeight, kTrialDwell, 1u};
    ++frames_;
    // The processor's renderer comes last in the gateway's and draws every frame it is given.
    return renderer_.render(clone, request, 0, kept_).value();
}

double TrialFrames::sharpness(const ColumnSettings& settings) {
    if (stopped()) return std::numeric_limits<double>::quiet_NaN();
    ColumnSettings trial = settings;
    trial.brightness = kFocusBrightness;
    trial.contrast = kFocusContrast;
    return population_variance(binned_pixels(grab_trial_frame(trial)));
}

AutoContext TrialFrames::context() {
    return AutoContext{beam_, [this](const ColumnSettings& s) { return sharpness(s); }};
}

// ---- Searches ----

double depth_step(Beam beam, const ColumnSettings& settings) {
    Column column = Column::initial(beam);
    column.settings() = settings;
    const double convergence = beam_optics(beam, column).convergence;
    return (settings.horizontal_field_width / static_cast<double>(kTrialWidth) * 2.0) / convergence;
}

double golden_section(const std::function<double(double)>& f, double a, double b, int iterations) {
    double x1 = b - kGolden * (b - a);
    double x2 = a + kGolden * (b - a);
    double f1 = f(x1);
    double f2 = f(x2);
    for (int k = 0; k < iterations; ++k) {
        if (f1 > f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - kGolden * (b - a);
            f1 = f(x1);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + kGolden * (b - a);
            f2 = f(x2);
        }
    }
    return (a + b) / 2.0;
}

FocusSearch focus_search(const AutoContext& context, const ColumnSettings& settings) {
    const double depth = depth_step(context.beam, settings);
    const double steps[3] = {250e-6, std::max(depth, 25e-6), std::max(depth, 1e-6)};
    ColumnSettings trial = settings;
    FocusSearch out;
    out.peak = -std::numeric_limits<double>::infinity();
    out.floor = std::numeric_limits<double>::infinity();
    const auto metric = [&](double wd) {
        trial.working_distance = clamp_working_distance(wd);
        const double m = context.sharpness(trial);
        out.peak = std::max(out.peak, m);  // a NaN is passed over
        out.floor = std::min(out.floor, m);
        return m;
    };

    // Candidates render at the clamped distance, but the best is remembered as it was.
    double centre = settings.working_distance;
    bool first = true;
    std::vector<double> fine;  // the metrics of the last pass, in candidate order
    for (const double s : steps) {
        fine.clear();
        const ScanResult pass = scan(
            -kFocusCandidates, kFocusCandidates, [&](int i) { return centre + i * s; },
            [&](double wd) {
                fine.push_back(metric(wd));
                return fine.back();
            });
        // Identical frames (a column giving no signal, a featureless field) say nothing about
        // focus: leave it where it is rather than walk to the edge of the range.
        if (first && pass.all_equal) {
            out.working_distance = settings.working_distance;
            return out;
        }
        first = false;
        if (pass.best) centre = *pass.best;
    }
    out.two_peaks = two_peaks(fine);
    const double s3 = steps[2];
    out.working_distance =
        clamp_working_distance(golden_section(metric, centre - s3, centre + s3, kFocusIterations));
    return out;
}

bool two_peaks(std::span<const double> metrics) {
    const auto best = std::max_element(metrics.begin(), metrics.end());
    if (best == metrics.end() || !std::isfinite(*best) || !(*best > 0.0)) return false;
    // Outwards from the best on either side: a dip, then a rise of more than the margin to a
    // second top nearly as high.
    const auto rises_again = [&](auto from, auto to) {
        double dip = *best;
        for (auto it = from; it != to; ++it) {
            if (!std::isfinite(*it)) continue;
            dip = std::min(dip, *it);
            if (*it > dip * (1.0 + kFocusSecondPeakRise) && *it >= *best * kFocusSecondPeakHeight)
                return true;
        }
        return false;
    };
    const std::size_t at = static_cast<std::size_t>(best - metrics.begin());
    return rises_again(best + 1, metrics.end()) ||
           rises_again(metrics.rbegin() + static_cast<std::ptrdiff_t>(metrics.size() - at), metrics.rend());
}

double auto_focus(const AutoContext& context, const ColumnSettings& settings) {
    return focus_search(context, settings).working_distance;
}

bool focus_reliable(const FocusSearch& search) {
    // A search without a single number has no peak (-inf) and no floor (+inf): not reliable.
    return search.peak > search.floor * (1.0 + kFocusPeakMargin) && !search.two_peaks;
}

double best_sharpness(double candidate, int axis, const ColumnSettings& settings, double step,
                      const AutoContext& context) {
    ColumnSettings trial = settings;
    trial.stigmator[static_cast<std::size_t>(axis)] = clamp_stigmator(context.beam, candidate);
    double best = -std::numeric_limits<double>::infinity();
    for (int i = -2; i <= 2; ++i) {
        trial.working_distance = settings.working_distance + i * step;
        const double m = context.sharpness(trial);
        if (m > best) best = m;  // a NaN never compares greater
    }
    return best;
}

StigmatorResult auto_stigmator(const AutoContext& context, const ColumnSettings& settings) {
    const double range = context.beam == Beam::ion ? 1.0 : 0.05;
    ColumnSettings current = settings;
    bool first = true;
    for (int cycle = 0; cycle < kStigmatorCycles; ++cycle) {
        for (int axis = 0; axis < 2; ++axis) {
            const double step = std::max(depth_step(context.beam, current), 1e-6);
            const std::size_t a = static_cast<std::size_t>(axis);
            const double x0 = current.stigmator[a];
            const auto metric = [&](double x) { return best_sharpness(x, axis, current, step, context); };
            const ScanResult pass = scan(
                -kStigmatorCandidates, kStigmatorCandidates,
                [&](int k) { return x0 + range * k / kStigmatorCandidates; }, metric);
            if (first && pass.all_equal)
                return StigmatorResult{settings.stigmator, settings.working_distance};
            first = false;
            const double best = pass.best.value_or(x0);
            const double t8 = range / kStigmatorCandidates;
            current.stigmator[a] = clamp_stigmator(
                context.beam, golden_section(metric, best - t8, best + t8, kStigmatorIterations));
        }
        current.working_distance = auto_focus(context, current);
    }
    return StigmatorResult{current.stigmator, current.working_distance};
}

// ---- Frame statistics ----

std::vector<double> binned_pixels(const GrabbedImage& image) {
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    std::vector<double> out;
    out.reserve((w / 2) * (h / 2));
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t by = 0; by < h / 2; ++by) {
        const std::uint8_t* r0 = p + (2 * by) * w;
        const std::uint8_t* r1 = r0 + w;
        for (std::size_t bx = 0; bx < w / 2; ++bx) {
            const unsigned sum = r0[2 * bx] + r0[2 * bx + 1] + r1[2 * bx] + r1[2 * bx + 1];
            out.push_back(static_cast<double>(sum));
        }
    }
    return out;
}

double population_variance(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    const double n = static_cast<double>(values.size());
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= n;
    double sum = 0.0;
    for (double v : values) sum += (v - mean) * (v - mean);
    return sum / n;
}

std::vector<double> level_samples(const GrabbedImage& image, double brightness, double gain) {
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    const double black = (brightness - 0.35) * 2.0 + 0.35;
    std::vector<double> out;
    out.reserve((w / 4) * (h / 4));
    for (std::size_t by = 0; by < h / 4; ++by) {
        for (std::size_t bx = 0; bx < w / 4; ++bx) {
            unsigned sum = 0;
            for (std::size_t y = 4 * by; y < 4 * by + 4; ++y) {
                const std::uint8_t* row = image.pixels.data() + y * w + 4 * bx;
                sum += row[0] + row[1] + row[2] + row[3];
            }
            const double m = static_cast<double>(sum) / 16.0 / 255.0;
            out.push_back((m - black) / (gain * 0.3) + 1.0);
        }
    }
    return out;
}

Levels levels_from_samples(std::vector<double> samples, Levels current) {
    if (samples.empty()) return current;
    std::sort(samples.begin(), samples.end());
    const double last = static_cast<double>(samples.size() - 1);
    const double p2 = samples[static_cast<std::size_t>(std::floor(0.02 * last))];
    const double p98 = samples[static_cast<std::size_t>(std::floor(0.98 * last))];
    // No usable signal or contrast: a negated test, so that NaN samples fall back too.
    if (!(p98 > 0.0) || !(p98 - p2 >= 0.05)) return current;
    Levels out;
    out.contrast = std::clamp(0.5 + 0.5 * std::log10(0.65 / (0.3 * (p98 - p2))), 0.15, 0.85);
    const double g = std::pow(10.0, (out.contrast - 0.5) * 2.0);
    const double level = 0.15 - 0.3 * g * (p2 - 1.0);
    out.brightness = std::clamp((level - 0.35) * 0.5 + 0.35, 0.0, 1.0);
    if (grey_of_sample(p2, out) >= kGreyLow && grey_of_sample(p98, out) <= kGreyHigh) return out;

    // The clamps left a point off the scale. A grey is black + k·(s - 1) with k = 0.3·gain and
    // black = (brightness - 0.35)·2 + 0.35 in [-0.35, 1.65]; both points fit for every k up to
    // the least of these bounds (the range's span, the 2 % point under the highest black, the
    // 98 % point over the lowest) and the gain of contrast 1.
    double k = 0.3 * 10.0;
    k = std::min(k, (kGreyHigh - kGreyLow) / (p98 - p2));
    if (p2 < 1.0) k = std::min(k, (kBlackHigh - kGreyLow) / (1.0 - p2));
    if (p98 > 1.0) k = std::min(k, (kGreyHigh - kBlackLow) / (p98 - 1.0));
    out.contrast = std::clamp(0.5 + 0.5 * std::log10(k / 0.3), 0.0, 1.0);
    const double k_fit = 0.3 * std::pow(10.0, (out.contrast - 0.5) * 2.0);
    const double lowest = std::max(kGreyLow - k_fit * (p2 - 1.0), kBlackLow);
    const double highest = std::max(lowest, std::min(kGreyHigh - k_fit * (p98 - 1.0), kBlackHigh));
    const double black = std::clamp(0.15 - k_fit * (p2 - 1.0), lowest, highest);
    out.brightness = std::clamp((black - 0.35) * 0.5 + 0.35, 0.0, 1.0);
    return out;
}

double grey_of_sample(double sample, const Levels& levels) {
    const double black = (levels.brightness - 0.35) * 2.0 + 0.35;
    const double gain = std::pow(10.0, (levels.contrast - 0.5) * 2.0);
    return black + 0.3 * gain * (sample - 1.0);
}

// ---- The auto functions ----

AutoFunctionResult run_auto_function(AutoFunctionKind function, Beam beam, const StateView& view,
                                     Renderer& renderer, const std::function<bool()>& gone) {
    TrialFrames frames(view, renderer, beam, gone);
    const ColumnSettings& settings = frames.settings();
    AutoFunctionResult result;
    ColumnUpdate& update = result.update;
    switch (function) {
        case AutoFunctionKind::focus: {
            const FocusSearch search = focus_search(frames.context(), settings);
            // A search that cannot stand by its peak leaves the focus where the trainee had it:
            // its "best" value is picked out of the noise, and setting it would report a
            // failure as a success.
            if (focus_reliable(search))
                update.working_distance = search.working_distance;
            else
                result.notice = Message(search.two_peaks ? kFocusTwoPeaksNotice : kFocusUnreliableNotice);
            break;
        }
        case AutoFunctionKind::stigmator: {
            const StigmatorResult r = auto_stigmator(frames.context(), settings);
            update.stigmator = r.stigmator;
            update.working_distance = r.working_distance;
            break;
        }
        case AutoFunctionKind::contrast_brightness: {
            if (frames.stopped()) break;
            ColumnSettings trial = settings;
            trial.brightness = kLevelsBrightness;
            trial.contrast = kLevelsContrast;
            const GrabbedImage image = frames.grab_trial_frame(trial);
            const Levels levels = levels_from_samples(level_samples(image, kLevelsBrightness, kLevelsGain),
                                                      Levels{settings.brightness, settings.contrast});
            update.brightness = levels.brightness;
            update.contrast = levels.contrast;
            break;
        }
    }
    return result;
}

}  // namespace korvel
