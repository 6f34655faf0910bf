#pragma once
// Image formation: an image request resolved against its column, the scan set-up of one
// image, and the processor's renderer. The renderer works in three stages, each kept by the
// gateway while what it reads stays the same:
// - `trace_signal_cpu` traces the scene: per pixel whether the ray hits, how far along it and
//   the signal before the detector's gain (specimen, scene, scan geometry, detector);
// - `blur_signal_cpu` turns that into the noise-free signal map (one f32 per pixel) with the
//   gain and the probe blur (focus, stigmator, probe);
// - `finish_image_cpu` adds shot noise seeded by the frame number, applies the detector's
//   brightness and contrast and quantises to 8 bits.
// `render_signal_cpu` runs the first two in one go.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/vec3.hpp"
#include "core/imaging/detector.hpp"
#include "core/model/operation.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

// One image: the state view at grab time with its 8-bit grey pixels, row by row from the top.
struct GrabbedImage {
    StateView state;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double pixel_size = 0.0;  // m
    Beam beam = Beam::electron;
};

// ---- Request ----

inline constexpr std::uint32_t kImageSideMin = 16;
inline constexpr std::uint32_t kImageSideMax = 8192;
inline constexpr double kImageDwellMin = 1e-8;  // s
inline constexpr double kImageDwellMax = 1e-3;  // s
inline constexpr std::uint32_t kImageFramesMax = 64;

// The request with every field set from the view's column, or the first bound it breaks
// (width, then height, dwell time, frames). A zero width or height takes both sides from the
// column's resolution.
Result<ImageRequest> resolve_image_request(const ImageRequest& request, const StateView& view);

// ---- Scan set-up ----

// Scan geometry (holder-local unless noted), detector, probe and level constants of one image.
// Pixel (i, j), i from the left and j from the top, starts its ray at
// origin + (i + 0.5 - width/2)·u + (height/2 - j - 0.5)·v and travels along `dir`.
struct ScanSetup {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixel_size = 0.0;   // m
    Vec3 origin;               // a point on the ray of the image centre
    Vec3 u;                    // ray-start step to the next pixel to the right
    Vec3 v;                    // ray-start step to the next row up
    Vec3 dir;                  // unit beam direction
    Vec3 toward;               // chamber: from the specimen toward the source
    Vec3 detector;             // chamber: toward the detector
    double shading = 0.0;
    MaterialSignals signals{};
    double sigma_along = 0.0;  // pixels, at the image centre, capped at 60
    double sigma_across = 0.0;
    double astigmatism_angle = 0.0;
    double probe_sigma = 0.0;  // pixels, in focus
    double convergence = 0.0;  // rad
    double half_separation = 0.0;  // m
    double focus_t = 0.0;      // m, along the ray from `origin` to the focal plane
    double signal_scale = 0.0; // 0 while the column is not active
    double noise = 0.0;        // relative shot-noise spread per unit signal
    double electron_range = 0.0;  // m; 0 for the ion beam
    double brightness_level = 0.0;
    double contrast_gain = 0.0;
    bool active = false;
};

// The set-up for a resolved request. The state code passes a 1 x 1 request without dwell and
// frames to place beam positions: the optics then take a 1 µs dwell, the counts carry no frame
// factor, and `u` and `v` span the whole field.
ScanSetup scan_setup(const StateView& view, const ImageRequest& request);

// ---- Render-scene preparation (shared by every renderer) ----

// Whether an edit can reach the image footprint: coats and piece edits always; a removal or
// addition when its bounding sphere overlaps the footprint's rectangle across the beam.
bool edit_in_view(const Edit& edit, Vec3 centre, Vec3 right, double right_span, Vec3 up, double up_span);

// The scene's edits the image must evaluate, in order: all of them while any lifted-out piece
// exists, else those in view. `full_right` and `full_up` span the whole image.
std::vector<Edit> select_edits(const Scene& scene, Vec3 centre, Vec3 full_right, Vec3 full_up);

// One margin per selected edit: for a box removal that no later addition may overlap, the
// thickness later coats add to its walls; -1 for every edit a ray must not jump through.
std::vector<double> coat_margins(std::span<const Edit> selected);

// ---- CPU renderer ----

// Everything the shading pass needs, prepared once per image.
struct ShadeContext {
    const ScanSetup* setup = nullptr;
    const Scene* scene = nullptr;
    std::span<const Edit> edits;
    std::span<const double> margins;
    bool jumps = false;  // whether some margin lets a short trace step jump through a cavity
    const std::vector<CureField>* cure_fields = nullptr;  // the view's cure map
    SpecimenPose pose;
    double epsilon = 0.0;       // m, trace tolerance
    double normal_step = 0.0;   // m
    double reach = 0.0;         // m, openness reach
    double top = 0.0;           // m, top of the traced slab
    Vec3 detector_local;        // the detector direction in holder axes
};

ShadeContext shade_context(const StateView& view, const ScanSetup& setup, std::span<const Edit> edits,
                           std::span<const double> margins);

// Traces row `row`: marks every pixel whose ray hits, with the hit distance and the signal
// before `signal_scale`; pixels whose ray misses keep what the rows held. Returns the misses.
std::size_t shade_rows(const ShadeContext& context, std::size_t row, std::span<std::uint8_t> hit_row,
                       std::span<double> t_row, std::span<double> signal_row);

// Probe blur of row `row` from `source` into `out_row`: pass A along (cos θ, -sin θ) at
// defocus + half separation, pass B along (sin θ, cos θ) at defocus - half separation.
// A pixel whose sigma is below 0.33 keeps its source value.
void blur_rows_a(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);
void blur_rows_b(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);

// The probe sigma (pixels) at a pixel's defocus; `sign` is +1 for pass A and -1 for pass B.
double blur_sigma(const ScanSetup& setup, float defocus, double sign);

// What the trace stage leaves for the later stages, row-major from the top row. The hit
// distance stays a double so that the blur works out each pixel's defocus from the column it
// is given exactly as a render in one go would; the signal stays a double before the
// detector's gain, which the working distance changes for the lens detector.
struct TraceMap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool active = false;             // false: the column gives no signal and nothing was traced
    std::vector<std::uint8_t> hit;   // 1 where the pixel's ray hits
    std::vector<double> t;           // m, along the ray from the scan origin, where it hits
    std::vector<double> signal;      // before `signal_scale`, where it hits
    std::uint64_t misses = 0;        // rays that hit nothing
};

// Stage 1: the trace of a resolved request.
TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request);

// Stage 2: the noise-free signal map from a trace, with the gain, focus, stigmator and probe
// of `setup` (which must have the trace's size); `miss_defocus` is the defocus of a pixel whose
// ray misses. The view form takes both from the view's column.
std::vector<float> blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace);
std::vector<float> blur_signal_cpu(const StateView& view, const ImageRequest& request, const TraceMap& trace);

// The defocus of a pixel whose ray misses: the column's sample distance less its working
// distance.
float miss_defocus(const StateView& view, Beam beam);

// Whether two set-ups trace the same rays with the same detector (every value the trace
// reads, compared exactly; a NaN never matches).
bool same_trace_setup(const ScanSetup& a, const ScanSetup& b);

// Whether two set-ups blur a trace alike: gain, focal plane, probe and stigmator.
bool same_blur_setup(const ScanSetup& a, const ScanSetup& b);

// The noise-free signal map of an image: width x height values, row-major from the top row.
std::vector<float> render_signal_cpu(const StateView& view, const ImageRequest& request);

// One pixel's 8-bit level: the signal with shot noise drawn from (index, frame), then the
// detector's black level and gain.
std::uint8_t finish_pixel(std::uint64_t index, float signal, const ScanSetup& setup, std::uint64_t frame);

// The image from a signal map; the frame number is the noise seed.
GrabbedImage finish_image_cpu(const StateView& view, const ImageRequest& request,
                              std::span<const float> signal, std::uint64_t frame);

// ---- What a kept trace depends on besides the pose and the scan set-up ----

// A 128-bit fingerprint of the view scene's content (grids, edits, lifted pieces and their
// edits, the needle, the coats pending in the view) and of the machine geometry; the cure map
// joins it only when the scene holds flash precursor, the one material whose signal reads it.
// Slow growth stays out of it and is listed apart: the thickness of every coat (frost and an
// open valve's flash thicken by themselves), the depth of the imaging erosion (its edits stand
// in the fingerprint only as the exposure they belong to) and the dose of every cure field.
struct RenderFingerprint {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    friend bool operator==(const RenderFingerprint&, const RenderFingerprint&) = default;
};

struct RenderContent {
    RenderFingerprint fingerprint;
    std::vector<double> coats;  // m: scene coats in order, then those of the pieces' edits
    std::vector<double> doses;  // the cure fields' doses in order; empty without flash precursor
    double erosion_depth = 0.0; // m; 0 without imaging erosion
};

RenderContent render_content(const StateView& view);

// Growth a frame may leave unshown: min(1 nm, a tenth of the pixel size) of coat thickness
// and erosion depth, and 1/512 of cured fraction.
inline constexpr double kStaleCuredFraction = 1.0 / 512.0;
double stale_thickness(double pixel_size);

// Whether a trace of `traced` may stand for `now` in an image of that pixel size: the same
// fingerprint and growth below the limits (summed over every coat and the erosion, and over
// every cure field at the steepest rate of the cure law). NaN growth never passes.
bool within_slow_growth(const RenderContent& traced, const RenderContent& now, double pixel_size);

}  // namespace korvel
