#pragma once
// Image formation: an image request resolved against its column, the scan set-up of one
// image, and the processor's renderer. The renderer works in two steps so that the gateway
// can keep the expensive one: `render_signal_cpu` traces the scene into a noise-free signal
// map (one f32 per pixel) and blurs it with the probe; `finish_image_cpu` adds shot noise
// seeded by the frame number, applies the detector's brightness and contrast and quantises
// to 8 bits.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/detector.hpp"
#include "core/operation.hpp"
#include "core/error.hpp"
#include "core/scene.hpp"
#include "core/state.hpp"
#include "core/vec3.hpp"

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

// Traces row `row`: writes the signal of every pixel whose ray hits and its defocus (hit
// distance minus `focus_t`); pixels whose ray misses keep what the rows held.
void shade_rows(const ShadeContext& context, std::size_t row, std::span<float> signal_row,
                std::span<float> defocus_row);

// Probe blur of row `row` from `source` into `out_row`: pass A along (cos θ, -sin θ) at
// defocus + half separation, pass B along (sin θ, cos θ) at defocus - half separation.
// A pixel whose sigma is below 0.33 keeps its source value.
void blur_rows_a(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);
void blur_rows_b(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);

// The probe sigma (pixels) at a pixel's defocus; `sign` is +1 for pass A and -1 for pass B.
double blur_sigma(const ScanSetup& setup, float defocus, double sign);

// The noise-free signal map of an image: width x height values, row-major from the top row.
std::vector<float> render_signal_cpu(const StateView& view, const ImageRequest& request);

// One pixel's 8-bit level: the signal with shot noise drawn from (index, frame), then the
// detector's black level and gain.
std::uint8_t finish_pixel(std::uint64_t index, float signal, const ScanSetup& setup, std::uint64_t frame);

// The image from a signal map; the frame number is the noise seed.
GrabbedImage finish_image_cpu(const StateView& view, const ImageRequest& request, std::span<const float> signal,
                              std::uint64_t frame);

// ---- What a cached signal map depends on besides the pose, the column and the size ----

// A 128-bit fingerprint of the view scene's content (grids, edits, lifted pieces and their
// edits, the needle, the coats pending in the view) and of the machine geometry; the cure map
// joins it only when the scene holds flash precursor, the one material whose signal reads it.
struct RenderFingerprint {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    friend bool operator==(const RenderFingerprint&, const RenderFingerprint&) = default;
};

RenderFingerprint render_fingerprint(const StateView& view);

}  // namespace korvel
