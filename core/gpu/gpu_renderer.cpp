/*
 * Turns a simulator view and image request into fixed-size single-precision records and renders
 * them on a WebGPU device, reading back either one byte per pixel or a float signal per pixel.
 * `pack_frame` converts lengths to micrometres and returns nothing for a scene beyond the GPU's
 * capacities or holding a non-finite value, which leaves that image to the processor. `create`
 * loads the library, opens an instance, adapter and device, and builds one bind group layout and
 * four compute pipelines, with standard error silenced; any failure gives null. `run` holds the
 * `Impl` mutex for a whole render: it makes fresh buffers, dispatches the shading, two blur and
 * finishing passes, and maps the result back. `draw` and `render_signal` are thin wrappers over
 * `run`.
 */
#include "core/gpu/gpu_renderer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/mutex.hpp"
#include "core/gpu/webgpu.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/stage.hpp"

namespace korvel {

namespace {

// Metres to micrometres. Every length that goes up is expressed in µm, as a single-precision
// float.
constexpr double kMicro = 1e6;
// The defocus a miss uploads when the column's own is not finite: far enough to give the
// capped blur, small enough for single precision.
constexpr double kMissDefocusCap = 1e9;  // µm

// Standard error sent nowhere while it lives: the GPU library and the drivers below it print
// their own warnings (a non-conformant driver, a layer not found) as they open a device, for
// whoever runs the program to puzzle over. The program names the renderer it got instead.
class QuietStderr {
public:
    // Flushes first, so output buffered before silencing still reaches the real stream. The saved
    // copy of descriptor 2 is placed at 3 or above and closed on exec. If /dev/null cannot be
    // opened nothing is redirected, and if the copy fails the redirect is skipped, so stderr stays
    // live.
    QuietStderr() {
        std::fflush(stderr);
        sink_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink_ < 0) return;
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0) ::dup2(sink_, STDERR_FILENO);
    }
    // Flushes again, so anything buffered while silenced goes to /dev/null, then puts the saved
    // descriptor back on 2.
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (sink_ >= 0) ::close(sink_);
    }
    // Not copyable: two copies would restore and close the same saved descriptor twice.
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int sink_ = -1;
    int saved_ = -1;
};

// Narrows the vector to floats; `w` fills the fourth lane with a scalar that travels beside it.
GpuVec4 vec4(Vec3 v, double w = 0.0) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z), static_cast<float>(w)};
}

// Scales the vector to µm but not `w`; callers scale `w` themselves when it is a length. For
// example, a point at 2e-6 m becomes 2.0.
GpuVec4 um4(Vec3 v, double w = 0.0) { return vec4(v * kMicro, w); }

// The centre carries a coat's thickness in µm (zero for other kinds), and each axis carries the
// half extent along it. The third info word is the material for add and coat edits, the body index
// clamped to 32 bits for pieces, and zero otherwise. The last word is `owner`.
GpuEdit pack_edit(const Edit& e, std::uint32_t owner) {
    GpuEdit g;
    g.centre = um4(e.centre, e.kind == EditKind::coat ? e.thickness() * kMicro : 0.0);
    g.axis0 = vec4(e.axes[0], e.half.x * kMicro);
    g.axis1 = vec4(e.axes[1], e.half.y * kMicro);
    g.axis2 = vec4(e.axes[2], e.half.z * kMicro);
    std::uint32_t third = 0;
    if (e.kind == EditKind::add || e.kind == EditKind::coat) third = static_cast<std::uint32_t>(e.material);
    if (e.kind == EditKind::piece)
        third = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.body_index(), 0xFFFFFFFFu));
    g.info = {static_cast<std::uint32_t>(e.kind), static_cast<std::uint32_t>(e.shape), third, owner};
    return g;
}

// Checks raw 32-bit words against the single-precision exponent field, so it can scan a span of a
// struct; trailing bytes beyond a multiple of four are not checked.
bool all_finite(const void* data, std::size_t bytes) {
    const auto* words = static_cast<const std::uint32_t*>(data);
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        // Exponent bits all set: infinity or NaN (integers of the records never reach that range
        // except through the all-ones empty marker, which is not uploaded).
        if ((words[i] & 0x7f800000u) == 0x7f800000u) return false;
    }
    return true;
}

}  // namespace

// Keeps the input order, so record i is edit i: `pack_frame` relies on this when it writes the
// remove margins.
std::vector<GpuEdit> pack_edits(std::span<const Edit> edits) {
    std::vector<GpuEdit> out;
    out.reserve(edits.size());
    for (const Edit& e : edits) out.push_back(pack_edit(e, 0));
    return out;
}

// Appends after whatever `out` already holds; owner is the body the edit belongs to.
void pack_body_edits(std::span<const BodyEdit> edits, std::vector<GpuEdit>& out) {
    for (const BodyEdit& be : edits) out.push_back(pack_edit(be.edit, static_cast<std::uint32_t>(be.body)));
}

// Each `nullopt` return means the GPU declines the image and the processor renders it instead.
std::optional<GpuFrame> pack_frame(const StateView& view, const ImageRequest& request, std::uint64_t frame) {
    // A view with no scene renders as an empty scene; it is static so the reference outlives the
    // call.
    static const Scene kEmpty;
    const Scene& scene = view.scene ? *view.scene : kEmpty;
    // Beyond the program's capacities: the processor renders it.
    if (scene.bodies.size() > kGpuBodies) return std::nullopt;
    if (!specimen_as_built(scene.specimen)) return std::nullopt;
    // A piece or body edit naming a body that is not in the list would index past the uploaded
    // bodies.
    for (const Edit& e : scene.edits) {
        if (e.kind == EditKind::piece && e.body_index() >= scene.bodies.size()) return std::nullopt;
    }
    for (const BodyEdit& be : scene.body_edits) {
        if (be.body >= scene.bodies.size()) return std::nullopt;
    }

    const ScanSetup s = scan_setup(view, request);
    const double width = static_cast<double>(s.width);
    const double height = static_cast<double>(s.height);
    // Only the edits `select_edits` picks for the scanned area, which runs from the origin across
    // u·width and v·height, are uploaded. `coat_margins` yields one entry per selected edit, and
    // the coat total sums the selected coats' thicknesses.
    const std::vector<Edit> selected = select_edits(scene, s.origin, s.u * width, s.v * height);
    const std::vector<double> margins = coat_margins(selected);
    double coat_total = 0.0;
    for (const Edit& e : selected) {
        if (e.kind == EditKind::coat) coat_total += e.thickness();
    }

    GpuFrame f;
    GpuParams& p = f.params;
    // Width, height, the beam (0 electron, 1 ion) and a noise seed folding the frame's high word
    // into its low word; for example, frame 2^32+5 gives 1 XOR 5 = 4.
    p.size = {static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height),
              request.beam == Beam::electron ? 0u : 1u,
              static_cast<std::uint32_t>(frame) ^ static_cast<std::uint32_t>(frame >> 32)};
    // The origin in µm carries the pixel size in µm; `u` and `v` are scaled, while `dir` stays a
    // plain direction.
    p.origin = um4(s.origin, s.pixel_size * kMicro);
    p.u = um4(s.u);
    p.v = um4(s.v);
    p.dir = vec4(s.dir);
    // Rows of the holder-local to chamber rotation: its columns are the turned holder axes.
    const Vec3 cx = holder_dir_to_chamber(view.specimen, {1.0, 0.0, 0.0});
    const Vec3 cy = holder_dir_to_chamber(view.specimen, {0.0, 1.0, 0.0});
    const Vec3 cz = holder_dir_to_chamber(view.specimen, {0.0, 0.0, 1.0});
    p.r0 = vec4({cx.x, cy.x, cz.x});
    p.r1 = vec4({cx.y, cy.y, cz.y});
    p.r2 = vec4({cx.z, cy.z, cz.z});
    p.toward = vec4(s.toward, s.signal_scale);
    p.detector = vec4(s.detector, s.shading);
    // Sigmas along and across, then the cosine and negated sine of the astigmatism angle.
    p.blur = {static_cast<float>(s.sigma_along), static_cast<float>(s.sigma_across),
              static_cast<float>(std::cos(s.astigmatism_angle)),
              static_cast<float>(-std::sin(s.astigmatism_angle))};
    // Brightness, contrast gain, noise, and 1 or 0 for whether the column is active.
    p.levels = {static_cast<float>(s.brightness_level), static_cast<float>(s.contrast_gain),
                static_cast<float>(s.noise), s.active ? 1.0f : 0.0f};
    const GridConfig& g1 = scene.specimen.grid1;
    const GridConfig& g2 = scene.specimen.grid2;
    // Per grid: the mesh, then film plus 256 times load; for example, film 2 with load 1 gives
    // 258.
    p.specimen = {g1.mesh, static_cast<std::uint32_t>(g1.film) + 256u * static_cast<std::uint32_t>(g1.load),
                  g2.mesh, static_cast<std::uint32_t>(g2.film) + 256u * static_cast<std::uint32_t>(g2.load)};

    const BeamState& column = view.beam(request.beam);
    // Focus miss in µm; for example, 4.1 mm sample distance against 4.0 mm working distance gives
    // 100. NaN becomes the cap and infinities clamp to ±cap, so the finite check below passes.
    double miss = (column.sample_distance - column.working_distance) * kMicro;
    if (std::isnan(miss)) miss = kMissDefocusCap;
    miss = std::clamp(miss, -kMissDefocusCap, kMissDefocusCap);
    p.range = {static_cast<float>(s.electron_range * kMicro), static_cast<float>(miss), 0.0f, 0.0f};
    // Probe sigma and convergence go up as they are; the half separation and focus position are
    // converted to µm.
    p.focus = {static_cast<float>(s.probe_sigma), static_cast<float>(s.convergence),
               static_cast<float>(s.half_separation * kMicro), static_cast<float>(s.focus_t * kMicro)};

    // Counts the needle cuts actually uploaded; empty slots are skipped, so `counts.w` covers only
    // filled ones.
    std::uint32_t cuts = 0;
    if (scene.needle) {
        const Needle& n = *scene.needle;
        p.needle_tip = um4(n.tip, 1.0);
        p.needle_axis = vec4(n.axis);
        if (n.adaptor) {
            p.adaptor[0] = um4(n.adaptor->centre, 1.0);
            // The adaptor's axes carry its fixed half extents in µm.
            p.adaptor[1] = vec4(n.adaptor->axes[0], kAdaptorHalf.x * kMicro);
            p.adaptor[2] = vec4(n.adaptor->axes[1], kAdaptorHalf.y * kMicro);
            p.adaptor[3] = vec4(n.adaptor->axes[2], kAdaptorHalf.z * kMicro);
        }
        for (const Edit& cut : n.cuts) {
            if (cut.kind == kEmptySlot) continue;
            p.needle_cuts[cuts++] = pack_edit(cut, 0);
        }
    }

    for (std::size_t i = 0; i < scene.bodies.size(); ++i) {
        const Body& b = scene.bodies[i];
        GpuBody& gb = p.bodies[i];
        for (std::size_t r = 0; r < 3; ++r) {
            // Each row gets w = −row·translation, so row·p + w equals row·(p − translation) for a
            // point p in µm.
            gb.to_original[r] = vec4(b.rotation[r], -dot(b.rotation[r], b.translation) * kMicro);
        }
        gb.region = pack_edit(b.region, 0);
        // Overwrites what `pack_edit` put there: the centre's w becomes the frame's total coat
        // thickness, and the owner word becomes the body's prefix capped at the selected count.
        gb.region.centre.w = static_cast<float>(coat_total * kMicro);
        gb.region.info.w = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.prefix, selected.size()));
    }

    // One topographic and one flat signal per material, taken from the scan setup.
    for (std::size_t m = 0; m < kGpuMaterials; ++m) {
        p.materials[m] = {static_cast<float>(s.signals[m].topographic), static_cast<float>(s.signals[m].flat),
                          0.0f, 0.0f};
    }

    // Cure fields beyond `kGpuCureFields` are dropped; the uploaded count goes into `counts.y`.
    // Each centre carries its dose in w.
    const std::size_t cure = std::min(view.cure_fields.size(), kGpuCureFields);
    for (std::size_t i = 0; i < cure; ++i) {
        const CureField& c = view.cure_fields[i];
        p.cure[i] = {um4(c.centre, c.dose), vec4(c.right, c.half_width * kMicro),
                     vec4(c.up, c.half_height * kMicro)};
    }

    f.edits = pack_edits(selected);
    // Remove edits get their coat margin in µm in w, matched by index to `selected`; body edits
    // appended afterwards keep their `pack_edit` values.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (selected[i].kind == EditKind::remove)
            f.edits[i].centre.w = static_cast<float>(margins[i] * kMicro);
    }
    pack_body_edits(scene.body_edits, f.edits);
    // Scene edits, cure fields, body edits, needle cuts. Body edits start at record `counts.x` of
    // the edits list.
    p.counts = {static_cast<std::uint32_t>(selected.size()), static_cast<std::uint32_t>(cure),
                static_cast<std::uint32_t>(scene.body_edits.size()), cuts};
    // One zeroed record keeps the edits buffer and its binding from having size zero; the counts
    // still say there are no edits.
    if (f.edits.empty()) f.edits.push_back(GpuEdit{});

    // No infinity or NaN goes up: such a scene is the processor's.
    if (!all_finite(&p, offsetof(GpuParams, specimen)) ||
        !all_finite(&p.range, sizeof(GpuParams) - offsetof(GpuParams, range))) {
        return std::nullopt;
    }
    for (const GpuEdit& e : f.edits) {
        if (!all_finite(&e, offsetof(GpuEdit, info))) return std::nullopt;
    }
    return f;
}

// ---- The renderer ----

namespace {

// Null data gives an empty string; a length of `kStrlen` means the text is null-terminated.
std::string view_text(wgpu::StringView s) {
    if (s.data == nullptr) return {};
    return s.length == wgpu::kStrlen ? std::string(s.data) : std::string(s.data, s.length);
}

wgpu::StringView label(const char* text) { return {text, wgpu::kStrlen}; }

// Where the WebGPU library is looked for: the variable KORVEL_WEBGPU_LIBRARY, then next to the
// program, then the checkout's third_party/dawn the build was made from.
std::vector<std::string> library_candidates() {
    std::vector<std::string> out;
    if (const char* env = std::getenv("KORVEL_WEBGPU_LIBRARY"); env != nullptr && *env != '\0')
        out.emplace_back(env);
    std::error_code ec;
    // If /proc/self/exe cannot be read, that candidate is simply missing; paths that do not exist
    // are skipped by `create`.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back((exe.parent_path() / "libwebgpu_wrapper.so").string());
#ifdef KORVEL_DAWN_LIBRARY
    out.emplace_back(KORVEL_DAWN_LIBRARY);
#endif
    return out;
}

}  // namespace

// Owns every handle made through the library; the destructor releases them in the reverse order of
// creation.
struct GpuRenderer::Impl {
    // The library is used by one render at a time: its entry points and everything made
    // through them are used under this lock, set-up included.
    Mutex mutex;
    wgpu::Api api GUARDED_BY(mutex){};
    wgpu::Instance instance GUARDED_BY(mutex) = nullptr;
    wgpu::Adapter adapter GUARDED_BY(mutex) = nullptr;
    wgpu::Device device GUARDED_BY(mutex) = nullptr;
    wgpu::Queue queue GUARDED_BY(mutex) = nullptr;
    wgpu::BindGroupLayout layout GUARDED_BY(mutex) = nullptr;
    wgpu::PipelineLayout pipeline_layout GUARDED_BY(mutex) = nullptr;
    std::array<wgpu::ComputePipeline, 4> pipelines GUARDED_BY(mutex){};
    // The device's buffer limits, fixed once it is made.
    std::uint64_t max_binding = 0;
    std::uint64_t max_buffer = 0;

    // Set from the library's callbacks: an error since the last render began, a lost device.
    std::atomic<bool> error{false};
    std::atomic<bool> lost{false};

    // Pipelines and layouts go before the device, and the device before the adapter and instance
    // that made it.
    ~Impl() {
        for (wgpu::ComputePipeline p : pipelines) {
            if (p) api.compute_pipeline_release(p);
        }
        if (pipeline_layout) api.pipeline_layout_release(pipeline_layout);
        if (layout) api.bind_group_layout_release(layout);
        if (queue) api.queue_release(queue);
        if (device) api.device_release(device);
        if (adapter) api.adapter_release(adapter);
        if (instance) api.instance_release(instance);
    }

    // Waits for one future; false when the wait fails.
    bool wait(wgpu::Future future) REQUIRES(mutex) {
        wgpu::FutureWaitInfo info{future, 0};
        return api.instance_wait_any(instance, 1, &info, UINT64_MAX) == wgpu::kWaitStatusSuccess &&
               info.completed;
    }
};

GpuRenderer::GpuRenderer(std::unique_ptr<Impl> impl, std::string name)
    : impl_(std::move(impl)), adapter_name_(std::move(name)) {}

GpuRenderer::~GpuRenderer() = default;

bool GpuRenderer::lost() const { return impl_->lost.load(); }

// Every failure returns null, and the `Impl` destructor releases whatever was made. `quiet` is
// destroyed last, so messages printed during release are silenced too.
std::unique_ptr<GpuRenderer> GpuRenderer::create() {
    const QuietStderr quiet;  // until the device and its pipelines are made, whatever the outcome
    auto impl = std::make_unique<Impl>();
    // Nobody else sees the library yet; held all the same, as every use of it is.
    MutexLock lock(impl->mutex);
    bool loaded = false;
    // The first candidate that exists and loads wins.
    for (const std::string& path : library_candidates()) {
        if (std::filesystem::exists(path) && wgpu::load_api(path.c_str(), impl->api)) {
            loaded = true;
            break;
        }
    }
    if (!loaded) return nullptr;
    wgpu::Api& api = impl->api;

    // Instance over every back end, with timed waits.
    wgpu::InstanceDescriptor instance_desc;
    // Timed waits are needed for `wait`, which passes an unbounded timeout to `instance_wait_any`.
    instance_desc.capabilities.timed_wait_any_enable = 1;
    impl->instance = api.create_instance(&instance_desc);
    if (impl->instance == nullptr) return nullptr;

    // Adapter: high performance, no surface, no forced fallback.
    wgpu::RequestAdapterOptions options;
    options.power_preference = wgpu::kPowerPreferenceHighPerformance;
    wgpu::CallbackInfo<wgpu::RequestAdapterCallback> adapter_cb;
    // Wait-any-only: the callback runs inside `wait` on this thread, while the lock is held. On
    // failure the adapter stays null, which the check below catches.
    adapter_cb.mode = wgpu::kCallbackModeWaitAnyOnly;
    adapter_cb.callback = [](std::uint32_t status, wgpu::Adapter adapter, wgpu::StringView, void* out,
                             void*) {
        if (status == wgpu::kRequestAdapterStatusSuccess) *static_cast<wgpu::Adapter*>(out) = adapter;
    };
    adapter_cb.userdata1 = &impl->adapter;
    if (!impl->wait(api.instance_request_adapter(impl->instance, &options, adapter_cb)) || !impl->adapter) {
        return nullptr;
    }

    // The adapter's name: the device it reports for itself. The library's null back end (no
    // device behind it, offered when nothing else is) does not count.
    wgpu::AdapterInfo info;
    std::string name;
    // The info members are freed before the null back end is judged, so both paths free them.
    if (api.adapter_get_info(impl->adapter, &info) != wgpu::kStatusSuccess) return nullptr;
    const bool null_backend = info.backend_type == wgpu::kBackendTypeNull;
    name = view_text(info.device);
    if (name.empty()) name = view_text(info.description);
    api.adapter_info_free_members(info);
    if (null_backend) return nullptr;
    if (name.empty()) name = "WebGPU";

    // Device "korvel": default limits but the two buffer sizes, raised to the adapter's.
    wgpu::Limits adapter_limits;
    std::memset(static_cast<void*>(&adapter_limits), 0, sizeof adapter_limits);
    if (api.adapter_get_limits(impl->adapter, &adapter_limits) != wgpu::kStatusSuccess) return nullptr;
    // Only the two buffer limits are raised to the adapter's; the rest keep their defaults. The
    // same values are kept in `Impl` for the size check at the start of `run`.
    wgpu::Limits limits;
    limits.max_storage_buffer_binding_size = adapter_limits.max_storage_buffer_binding_size;
    limits.max_buffer_size = adapter_limits.max_buffer_size;
    impl->max_binding = adapter_limits.max_storage_buffer_binding_size;
    impl->max_buffer = adapter_limits.max_buffer_size;

    wgpu::DeviceDescriptor device_desc;
    device_desc.label = label("korvel");
    device_desc.required_limits = &limits;
    // Device loss may be reported at any time, from any thread, so the callback only stores an
    // atomic. `Impl` outlives the device, which is released in its destructor.
    device_desc.device_lost.mode = wgpu::kCallbackModeAllowSpontaneous;
    device_desc.device_lost.callback = [](const wgpu::Device*, std::uint32_t, wgpu::StringView, void* self,
                                          void*) { static_cast<Impl*>(self)->lost.store(true); };
    device_desc.device_lost.userdata1 = impl.get();
    // Sets the error flag that `run` clears at each start and checks after read-back. During
    // `create` these messages go to /dev/null.
    device_desc.uncaptured_error.callback = [](const wgpu::Device*, std::uint32_t, wgpu::StringView message,
                                               void* self, void*) {
        // The image falls back to the processor; the message is for whoever runs the program.
        std::fprintf(stderr, "korvel: GPU error: %s\n", view_text(message).c_str());
        static_cast<Impl*>(self)->error.store(true);
    };
    device_desc.uncaptured_error.userdata1 = impl.get();
    wgpu::CallbackInfo<wgpu::RequestDeviceCallback> device_cb;
    device_cb.mode = wgpu::kCallbackModeWaitAnyOnly;
    device_cb.callback = [](std::uint32_t status, wgpu::Device device, wgpu::StringView, void* out, void*) {
        if (status == wgpu::kRequestDeviceStatusSuccess) *static_cast<wgpu::Device*>(out) = device;
    };
    device_cb.userdata1 = &impl->device;
    if (!impl->wait(api.adapter_request_device(impl->adapter, &device_desc, device_cb)) || !impl->device) {
        return nullptr;
    }
    impl->queue = api.device_get_queue(impl->device);

    // The program, its one bind group layout and the four pipelines.
    wgpu::ShaderSourceWGSL source;
    source.code = {kKorvelWgsl, wgpu::kStrlen};
    wgpu::ShaderModuleDescriptor module_desc;
    module_desc.next = &source.chain;
    module_desc.label = label("korvel.wgsl");
    wgpu::ShaderModule module = api.device_create_shader_module(impl->device, &module_desc);

    // Binding 0 is the uniform parameters and 1 the read-only edits; the rest are writable
    // storage. The order must match the buffers `run` binds: signal, scratch, packed, defocus.
    std::array<wgpu::BindGroupLayoutEntry, 6> entries{};
    const std::uint32_t bindings[6] = {0, 1, 3, 4, 5, 6};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].binding = bindings[i];
        entries[i].visibility = wgpu::kShaderStageCompute;
        entries[i].buffer.type = i == 0   ? wgpu::kBufferBindingUniform
                                 : i == 1 ? wgpu::kBufferBindingReadOnlyStorage
                                          : wgpu::kBufferBindingStorage;
    }
    wgpu::BindGroupLayoutDescriptor layout_desc;
    layout_desc.label = label("korvel");
    layout_desc.entry_count = entries.size();
    layout_desc.entries = entries.data();
    impl->layout = api.device_create_bind_group_layout(impl->device, &layout_desc);
    wgpu::PipelineLayoutDescriptor pipeline_layout_desc;
    pipeline_layout_desc.label = label("korvel");
    pipeline_layout_desc.bind_group_layout_count = 1;
    pipeline_layout_desc.bind_group_layouts = &impl->layout;
    impl->pipeline_layout = api.device_create_pipeline_layout(impl->device, &pipeline_layout_desc);

    // Entry point names in the WGSL program; `run` dispatches the first three per pixel tile and
    // the fourth as the packing pass.
    const char* names[4] = {"shade_pass", "blur_a", "blur_b", "finish"};
    for (std::size_t i = 0; i < 4; ++i) {
        wgpu::ComputePipelineDescriptor desc;
        desc.label = label(names[i]);
        desc.layout = impl->pipeline_layout;
        desc.compute.module = module;
        desc.compute.entry_point = label(names[i]);
        impl->pipelines[i] = api.device_create_compute_pipeline(impl->device, &desc);
    }
    // Released once the four pipelines have been made from it, or skipped if it was never created.
    if (module) api.shader_module_release(module);
    // Compilation errors arrive through the error callback; let them in before judging.
    api.instance_process_events(impl->instance);
    // Any reported error, device loss or missing object fails creation outright, rather than
    // leaving a renderer with a missing pipeline.
    if (impl->error.load() || impl->lost.load() || !impl->layout || !impl->pipeline_layout) return nullptr;
    for (wgpu::ComputePipeline p : impl->pipelines) {
        if (!p) return nullptr;
    }

    return std::unique_ptr<GpuRenderer>(new GpuRenderer(std::move(impl), std::move(name)));
}

// The memo is ignored because every image is traced in full. The pixel size comes from the same
// `scan_setup` that `pack_frame` uses.
std::optional<GrabbedImage> GpuRenderer::draw(const StateView& view, const ImageRequest& request,
                                              std::uint64_t frame, RenderMemo*) {
    std::optional<std::vector<std::uint8_t>> bytes = run(view, request, frame, false);
    if (!bytes) return std::nullopt;
    GrabbedImage image;
    image.state = view;
    image.pixels = std::move(*bytes);
    image.width = request.width;
    image.height = request.height;
    image.pixel_size = scan_setup(view, request).pixel_size;
    image.beam = request.beam;
    return image;
}

// Frame 0 fixes the noise seed; the bytes read back hold four per pixel and are copied as floats.
std::optional<std::vector<float>> GpuRenderer::render_signal(const StateView& view,
                                                             const ImageRequest& request) {
    std::optional<std::vector<std::uint8_t>> bytes = run(view, request, 0, true);
    if (!bytes) return std::nullopt;
    std::vector<float> signal(bytes->size() / 4);
    std::memcpy(signal.data(), bytes->data(), signal.size() * 4);
    return signal;
}

// Returns nothing on any failure, so the caller can fall back to the processor.
std::optional<std::vector<std::uint8_t>> GpuRenderer::run(const StateView& view, const ImageRequest& request,
                                                          std::uint64_t frame, bool signal_map) {
    Impl& g = *impl_;
    // Checked before packing, so a lost device does not cost the packing work.
    if (g.lost.load()) return std::nullopt;
    std::optional<GpuFrame> packed = pack_frame(view, request, frame);
    if (!packed) return std::nullopt;

    const std::uint64_t width = request.width;
    const std::uint64_t height = request.height;
    const std::uint64_t n = width * height;
    // Example: 1023×1023 gives n = 1046529, packed = 1046532 bytes (one per pixel, padded to a
    // word) and map = 4186116.
    const std::uint64_t packed_size = (n + 3) / 4 * 4;
    const std::uint64_t map_size = 4 * n;
    const std::uint64_t read_size = signal_map ? map_size : packed_size;
    // Each per-pixel float buffer is `map_size` and the packed one is smaller, so one check covers
    // them all; the limits are fixed once the device is made, so this runs before the lock.
    if (map_size > g.max_binding || map_size > g.max_buffer) return std::nullopt;

    MutexLock lock(g.mutex);
    wgpu::Api& api = g.api;
    // Cleared under the lock, so the error check after read-back concerns this render and not an
    // earlier one.
    g.error.store(false);

    // Destroys and releases all seven buffers on every return path, early returns included.
    struct Buffers {
        wgpu::Api& api;
        std::array<wgpu::Buffer, 7> b{};
        ~Buffers() {
            for (wgpu::Buffer x : b) {
                if (x) {
                    api.buffer_destroy(x);
                    api.buffer_release(x);
                }
            }
        }
    } buffers{api};
    auto make = [&g](const char* name, std::uint64_t size, wgpu::Flags usage) REQUIRES(g.mutex) {
        wgpu::BufferDescriptor d;
        d.label = label(name);
        d.size = size;
        d.usage = usage;
        return g.api.device_create_buffer(g.device, &d);
    };
    using namespace wgpu;
    const std::uint64_t edits_size = sizeof(GpuEdit) * packed->edits.size();
    buffers.b[0] = make("params", sizeof(GpuParams), kBufferUsageUniform | kBufferUsageCopyDst);
    buffers.b[1] = make("edits", edits_size, kBufferUsageStorage | kBufferUsageCopyDst);
    // The signal buffer is a copy source only when it is the one read back; the packed buffer
    // always is.
    buffers.b[2] = make("signal", map_size, kBufferUsageStorage | (signal_map ? kBufferUsageCopySrc : 0));
    buffers.b[3] = make("scratch", map_size, kBufferUsageStorage);
    buffers.b[4] = make("packed", packed_size, kBufferUsageStorage | kBufferUsageCopySrc);
    buffers.b[5] = make("defocus", map_size, kBufferUsageStorage);
    buffers.b[6] = make("readback", read_size, kBufferUsageMapRead | kBufferUsageCopyDst);
    for (Buffer b : buffers.b) {
        if (!b) return std::nullopt;
    }
    // Both writes are queued ahead of the submit below on the same queue, so the passes see them.
    api.queue_write_buffer(g.queue, buffers.b[0], 0, &packed->params, sizeof(GpuParams));
    api.queue_write_buffer(g.queue, buffers.b[1], 0, packed->edits.data(), edits_size);

    // Pairs binding numbers with buffers 0 to 5 in the layout's order; the read-back buffer is not
    // bound.
    std::array<BindGroupEntry, 6> entries{};
    const std::uint32_t bindings[6] = {0, 1, 3, 4, 5, 6};
    for (std::size_t i = 0; i < 6; ++i) {
        entries[i].binding = bindings[i];
        entries[i].buffer = buffers.b[i];
    }
    BindGroupDescriptor group_desc;
    group_desc.label = label("korvel");
    group_desc.layout = g.layout;
    group_desc.entry_count = entries.size();
    group_desc.entries = entries.data();
    BindGroup group = api.device_create_bind_group(g.device, &group_desc);

    LabelDescriptor encoder_desc{nullptr, label("frame")};
    CommandEncoder encoder = api.device_create_command_encoder(g.device, &encoder_desc);
    ComputePassDescriptor pass_desc;
    pass_desc.label = label("frame");
    ComputePassEncoder pass = api.command_encoder_begin_compute_pass(encoder, &pass_desc);
    api.compute_pass_set_bind_group(pass, 0, group, 0, nullptr);
    // 16×16-pixel groups, rounded up; for example, 1000 pixels wide gives 63.
    const auto gx = static_cast<std::uint32_t>((width + 15) / 16);
    const auto gy = static_cast<std::uint32_t>((height + 15) / 16);
    // Shading, then the two blur passes, in order within one compute pass.
    for (std::size_t i = 0; i < 3; ++i) {
        api.compute_pass_set_pipeline(pass, g.pipelines[i]);
        api.compute_pass_dispatch(pass, gx, gy, 1);
    }
    // The packing pass runs on a 2-D grid of 256-word groups (rows of at most 256 groups), so
    // the largest images stay within the per-dimension group count.
    const std::uint64_t groups = ((n + 3) / 4 + 255) / 256;
    const auto fx = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, 256));
    const auto fy = static_cast<std::uint32_t>((groups + fx - 1) / fx);
    api.compute_pass_set_pipeline(pass, g.pipelines[3]);
    api.compute_pass_dispatch(pass, fx, fy, 1);
    api.compute_pass_end(pass);
    // Copies either the float signal or the packed bytes into the mappable buffer.
    api.command_encoder_copy_buffer_to_buffer(encoder, signal_map ? buffers.b[2] : buffers.b[4], 0,
                                              buffers.b[6], 0, read_size);
    LabelDescriptor finish_desc{nullptr, label("frame")};
    CommandBuffer commands = api.command_encoder_finish(encoder, &finish_desc);
    api.queue_submit(g.queue, 1, &commands);
    api.command_buffer_release(commands);
    api.compute_pass_release(pass);
    api.command_encoder_release(encoder);
    if (group) api.bind_group_release(group);

    // Read-back: map and wait; any error reported meanwhile, a failed map or a lost device
    // gives the image to the processor.
    std::uint32_t map_status = 0;
    CallbackInfo<BufferMapCallback> map_cb;
    map_cb.mode = kCallbackModeWaitAnyOnly;
    map_cb.callback = [](std::uint32_t status, StringView, void* out, void*) {
        *static_cast<std::uint32_t*>(out) = status;
    };
    map_cb.userdata1 = &map_status;
    const bool waited = g.wait(api.buffer_map_async(buffers.b[6], kMapModeRead, 0, read_size, map_cb));
    // Delivers any pending error callbacks before the error flag is judged.
    api.instance_process_events(g.instance);
    if (!waited || map_status != kMapAsyncStatusSuccess || g.error.load() || g.lost.load())
        return std::nullopt;

    const auto* mapped =
        static_cast<const std::uint8_t*>(api.buffer_get_const_mapped_range(buffers.b[6], 0, read_size));
    if (mapped == nullptr) return std::nullopt;
    // Copies n bytes for an image, dropping the padding, or four bytes per pixel for a signal map;
    // then unmaps before the buffers are destroyed.
    std::vector<std::uint8_t> out(mapped, mapped + (signal_map ? map_size : n));
    api.buffer_unmap(buffers.b[6]);
    return out;
}

}  // namespace korvel
