#pragma once
// The GPU renderer: one image per submission to a WebGPU device, computed by the compute
// program korvel.wgsl (the processor's image model in single precision and micrometres). The
// processor renderer stays the reference; this one is used by the gateway when a device opens.
//
// The records below are the program's uniform block and storage records, byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/imaging/renderer.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

struct GpuVec4 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
};

struct GpuUVec4 {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    std::uint32_t w = 0;
};

// One edit: a scene edit, a piece's own edit or a needle cut.
struct GpuEdit {
    GpuVec4 centre;  // µm; w: coat thickness, a removal's coat margin, or a piece region's coat total
    GpuVec4 axis0;   // unit axis, half extent (cylinder: radius)
    GpuVec4 axis1;
    GpuVec4 axis2;   // extrusion axis, half extent (cylinder: half length)
    GpuUVec4 info;   // kind, shape, material or piece index, owning piece (region: edit prefix)
};

struct GpuBody {
    std::array<GpuVec4, 3> to_original;  // rows: as-cut point = row · (p, 1)
    GpuEdit region;
};

struct GpuCureField {
    GpuVec4 centre;  // µm, dose C/m²
    GpuVec4 right;   // unit, half width µm
    GpuVec4 up;      // unit, half height µm
};

inline constexpr std::size_t kGpuNeedleCuts = 32;
inline constexpr std::size_t kGpuBodies = 4;
inline constexpr std::size_t kGpuMaterials = 15;
inline constexpr std::size_t kGpuCureFields = 16;

struct GpuParams {
    GpuUVec4 size;       // width, height, beam (0 electron, 1 ion), noise seed
    GpuVec4 origin;      // µm, pixel size µm
    GpuVec4 u;
    GpuVec4 v;
    GpuVec4 dir;
    GpuVec4 r0;          // holder-local to chamber rotation, rows
    GpuVec4 r1;
    GpuVec4 r2;
    GpuVec4 toward;      // unit, signal scale
    GpuVec4 detector;    // unit, shading
    GpuVec4 blur;        // sigma along, sigma across, cos θ, -sin θ
    GpuVec4 levels;      // brightness level, contrast gain, noise, active
    GpuUVec4 specimen;   // mesh, film + 256·load, for grid 1 then grid 2
    GpuUVec4 counts;     // scene edits, cure fields, piece edits, needle cuts
    GpuVec4 range;       // electron range µm, defocus of a miss µm
    GpuVec4 focus;       // probe sigma px, convergence rad, half separation µm, focus_t µm
    GpuVec4 needle_tip;  // µm, 1 when present
    GpuVec4 needle_axis;
    std::array<GpuVec4, 4> adaptor;
    std::array<GpuEdit, kGpuNeedleCuts> needle_cuts;
    std::array<GpuBody, kGpuBodies> bodies;
    std::array<GpuVec4, kGpuMaterials> materials;  // topographic, flat
    std::array<GpuCureField, kGpuCureFields> cure;
};

static_assert(sizeof(GpuEdit) == 80 && offsetof(GpuEdit, info) == 64);
static_assert(sizeof(GpuBody) == 128 && offsetof(GpuBody, region) == 48);
static_assert(sizeof(GpuCureField) == 48);
static_assert(offsetof(GpuParams, origin) == 16 && offsetof(GpuParams, dir) == 64);
static_assert(offsetof(GpuParams, toward) == 128 && offsetof(GpuParams, levels) == 176);
static_assert(offsetof(GpuParams, specimen) == 192 && offsetof(GpuParams, counts) == 208);
static_assert(offsetof(GpuParams, range) == 224 && offsetof(GpuParams, focus) == 240);
static_assert(offsetof(GpuParams, needle_tip) == 256 && offsetof(GpuParams, needle_axis) == 272);
static_assert(offsetof(GpuParams, adaptor) == 288 && offsetof(GpuParams, needle_cuts) == 352);
static_assert(offsetof(GpuParams, bodies) == 2912 && offsetof(GpuParams, materials) == 3424);
static_assert(offsetof(GpuParams, cure) == 3664 && sizeof(GpuParams) == 4432);

// GPU records of edits, in order; `owner` goes into info.w.
std::vector<GpuEdit> pack_edits(std::span<const Edit> edits);
// Appends the pieces' own edits, each owned by its piece.
void pack_body_edits(std::span<const BodyEdit> edits, std::vector<GpuEdit>& out);

// Everything one image uploads.
struct GpuFrame {
    GpuParams params;
    std::vector<GpuEdit> edits;  // at least one record
};

// The upload for an image, or nothing when the scene is beyond the program's capacities
// (more lifted pieces than it holds) or a value would not be finite in single precision.
std::optional<GpuFrame> pack_frame(const StateView& view, const ImageRequest& request, std::uint64_t frame);

// The compute program's source: its specimen, scene and imaging pieces joined by line feeds.
extern const char* const kKorvelWgsl;

class GpuRenderer final : public Renderer {
public:
    // A renderer on the first usable GPU adapter, or none (no library, no adapter, no device, or
    // the program fails to build).
    static std::unique_ptr<GpuRenderer> create();
    ~GpuRenderer() override;

    GpuRenderer(const GpuRenderer&) = delete;
    GpuRenderer& operator=(const GpuRenderer&) = delete;

    // The adapter's name.
    const std::string& adapter_name() const { return adapter_name_; }
    // True once the device is lost; every later render returns nothing.
    bool lost() const;

    // Images come from `Renderer::render`: nothing back when the processor must render one
    // (beyond the program's capacities, a GPU error, a failed read-back, a lost device). Every
    // image is traced in full, so a caller's memo is left as it is.

    // The noise-free signal map of a resolved request (after the probe blur), or nothing as above.
    std::optional<std::vector<float>> render_signal(const StateView& view, const ImageRequest& request);

    struct Impl;

private:
    std::optional<GrabbedImage> draw(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                                     RenderMemo* memo) override;
    std::optional<std::vector<std::uint8_t>> run(const StateView& view, const ImageRequest& request,
                                                 std::uint64_t frame, bool signal_map);
    explicit GpuRenderer(std::unique_ptr<Impl> impl, std::string name);
    std::unique_ptr<Impl> impl_;
    std::string adapter_name_;
};

}  // namespace korvel
