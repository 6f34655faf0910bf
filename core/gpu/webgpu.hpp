/*
 * Declares, as plain records and a table of function pointers, enough of the WebGPU C interface to
 * open an instance, adapter and device, build one compute pipeline over buffers, submit work and
 * read a buffer back by mapping it. Descriptor records are filled by the caller and passed by
 * pointer to members of Api, which load_api fills from the library. Asynchronous steps return a
 * Future and report through a CallbackInfo whose mode decides when the callback may run. The
 * static_asserts pin sizes and offsets that must match the library's binary layout exactly, since
 * nothing else checks them.
 */
#pragma once
// The part of the standard WebGPU C interface the GPU renderer uses, declared here because the
// library (Dawn) is loaded at run time and ships no headers. Layouts follow the interface's 2025
// revision (string views, callback-info records, futures); every record starts with its chain
// pointer, every enum is 32 bits and flags are 64 bits.

#include <cstddef>
#include <cstdint>

namespace korvel::wgpu {

using Bool = std::uint32_t;
using Flags = std::uint64_t;

using Instance = struct InstanceImpl*;
using Adapter = struct AdapterImpl*;
using Device = struct DeviceImpl*;
using Queue = struct QueueImpl*;
using Buffer = struct BufferImpl*;
using ShaderModule = struct ShaderModuleImpl*;
using BindGroupLayout = struct BindGroupLayoutImpl*;
using BindGroup = struct BindGroupImpl*;
using PipelineLayout = struct PipelineLayoutImpl*;
using ComputePipeline = struct ComputePipelineImpl*;
using CommandEncoder = struct CommandEncoderImpl*;
using CommandBuffer = struct CommandBufferImpl*;
using ComputePassEncoder = struct ComputePassEncoderImpl*;

// Length marker meaning "read up to the terminating NUL".
inline constexpr std::size_t kStrlen = SIZE_MAX;
// All-ones marks a limit as undefined, so a required-limits record asks only for the fields set to
// some other value.
inline constexpr std::uint32_t kLimitU32Undefined = 0xFFFFFFFFu;
inline constexpr std::uint64_t kLimitU64Undefined = 0xFFFFFFFFFFFFFFFFull;

// Pointer-and-length text. With an explicit length the text needs no terminator, so a slice of a
// larger buffer can be passed.
struct StringView {
    const char* data = nullptr;
    std::size_t length = kStrlen;  // kStrlen: NUL-terminated (or absent when data is null)
};

// Header of an extension record linked through `next`. s_type tells the library which record type
// follows.
struct ChainedStruct {
    const ChainedStruct* next = nullptr;
    std::uint32_t s_type = 0;
};

// Handle for one asynchronous request, returned by the request and map calls and handed back to
// instance_wait_any.
struct Future {
    std::uint64_t id = 0;
};

// instance_wait_any sets completed to nonzero once that future's callback has run.
struct FutureWaitInfo {
    Future future;
    Bool completed = 0;
};

// Enum values.
inline constexpr std::uint32_t kSTypeShaderSourceWGSL = 2;
// WaitAnyOnly callbacks run only inside instance_wait_any on their future, and AllowProcessEvents
// callbacks also run inside instance_process_events. AllowSpontaneous callbacks may run on any
// thread at any time, so their userdata must stay valid until then.
inline constexpr std::uint32_t kCallbackModeWaitAnyOnly = 1;
inline constexpr std::uint32_t kCallbackModeAllowProcessEvents = 2;
inline constexpr std::uint32_t kCallbackModeAllowSpontaneous = 3;
inline constexpr std::uint32_t kPowerPreferenceHighPerformance = 2;
// The backend type of an adapter that drives no real GPU.
inline constexpr std::uint32_t kBackendTypeNull = 1;
// Success is 1 in each of these status enums, not 0.
inline constexpr std::uint32_t kRequestAdapterStatusSuccess = 1;
inline constexpr std::uint32_t kRequestDeviceStatusSuccess = 1;
inline constexpr std::uint32_t kMapAsyncStatusSuccess = 1;
inline constexpr std::uint32_t kWaitStatusSuccess = 1;
inline constexpr std::uint32_t kStatusSuccess = 1;
inline constexpr std::uint32_t kErrorTypeNoError = 1;
// Lost reasons that follow the program's own device_destroy or the cancelling of the pending lost
// callback.
inline constexpr std::uint32_t kDeviceLostReasonDestroyed = 2;
inline constexpr std::uint32_t kDeviceLostReasonCallbackCancelled = 3;
// Values for BufferBindingLayout::type. Type 0 leaves a binding's buffer part unused, so an entry
// that binds a buffer must set one of these.
inline constexpr std::uint32_t kBufferBindingUniform = 2;
inline constexpr std::uint32_t kBufferBindingStorage = 3;
inline constexpr std::uint32_t kBufferBindingReadOnlyStorage = 4;
// Bits OR-ed into BufferDescriptor::usage. In WebGPU, MapRead may be combined only with CopyDst,
// so results are copied into a separate buffer for reading back.
inline constexpr Flags kBufferUsageMapRead = 0x1;
inline constexpr Flags kBufferUsageCopySrc = 0x4;
inline constexpr Flags kBufferUsageCopyDst = 0x8;
inline constexpr Flags kBufferUsageUniform = 0x40;
inline constexpr Flags kBufferUsageStorage = 0x80;
// The mode passed to buffer_map_async for a buffer created with MapRead.
inline constexpr Flags kMapModeRead = 0x1;
// Visibility bit that exposes a binding to compute shaders.
inline constexpr Flags kShaderStageCompute = 0x4;

// timed_wait_any_enable must be set for instance_wait_any to accept a timeout other than zero.
struct InstanceCapabilities {
    ChainedStruct* next = nullptr;
    Bool timed_wait_any_enable = 0;
    std::size_t timed_wait_any_max_count = 0;
};

struct InstanceDescriptor {
    const ChainedStruct* next = nullptr;
    InstanceCapabilities capabilities;
};

// Zero in any field means no preference.
struct RequestAdapterOptions {
    const ChainedStruct* next = nullptr;
    std::uint32_t feature_level = 0;
    std::uint32_t power_preference = 0;
    Bool force_fallback_adapter = 0;
    std::uint32_t backend_type = 0;
    void* compatible_surface = nullptr;
};

// Filled by adapter_get_info. Its strings point into memory owned by the library, which
// adapter_info_free_members releases, so a name must be copied out before that call.
struct AdapterInfo {
    ChainedStruct* next = nullptr;
    StringView vendor;
    StringView architecture;
    StringView device;
    StringView description;
    std::uint32_t backend_type = 0;
    std::uint32_t adapter_type = 0;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t subgroup_min_size = 0;
    std::uint32_t subgroup_max_size = 0;
};

// The limits record. Only its two buffer-size limits are read or raised; the rest stays
// "undefined" (the defaults). The tail is spare room for limits a newer library adds.
struct Limits {
    ChainedStruct* next = nullptr;
    std::uint32_t max_texture_dimension_1d = kLimitU32Undefined;
    std::uint32_t max_texture_dimension_2d = kLimitU32Undefined;
    std::uint32_t max_texture_dimension_3d = kLimitU32Undefined;
    std::uint32_t max_texture_array_layers = kLimitU32Undefined;
    std::uint32_t max_bind_groups = kLimitU32Undefined;
    std::uint32_t max_bind_groups_plus_vertex_buffers = kLimitU32Undefined;
    std::uint32_t max_bindings_per_bind_group = kLimitU32Undefined;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = kLimitU32Undefined;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = kLimitU32Undefined;
    std::uint32_t max_sampled_textures_per_shader_stage = kLimitU32Undefined;
    std::uint32_t max_samplers_per_shader_stage = kLimitU32Undefined;
    std::uint32_t max_storage_buffers_per_shader_stage = kLimitU32Undefined;
    std::uint32_t max_storage_textures_per_shader_stage = kLimitU32Undefined;
    std::uint32_t max_uniform_buffers_per_shader_stage = kLimitU32Undefined;
    std::uint64_t max_uniform_buffer_binding_size = kLimitU64Undefined;
    std::uint64_t max_storage_buffer_binding_size = kLimitU64Undefined;
    std::uint32_t min_uniform_buffer_offset_alignment = kLimitU32Undefined;
    std::uint32_t min_storage_buffer_offset_alignment = kLimitU32Undefined;
    std::uint32_t max_vertex_buffers = kLimitU32Undefined;
    std::uint64_t max_buffer_size = kLimitU64Undefined;
    std::uint32_t max_vertex_attributes = kLimitU32Undefined;
    std::uint32_t max_vertex_buffer_array_stride = kLimitU32Undefined;
    std::uint32_t max_inter_stage_shader_variables = kLimitU32Undefined;
    std::uint32_t max_color_attachments = kLimitU32Undefined;
    std::uint32_t max_color_attachment_bytes_per_sample = kLimitU32Undefined;
    std::uint32_t max_compute_workgroup_storage_size = kLimitU32Undefined;
    std::uint32_t max_compute_invocations_per_workgroup = kLimitU32Undefined;
    std::uint32_t max_compute_workgroup_size_x = kLimitU32Undefined;
    std::uint32_t max_compute_workgroup_size_y = kLimitU32Undefined;
    std::uint32_t max_compute_workgroup_size_z = kLimitU32Undefined;
    std::uint32_t max_compute_workgroups_per_dimension = kLimitU32Undefined;
    // Filled with undefined like the named fields, so a library with a longer record reads
    // "default" there rather than zero.
    std::uint32_t spare[16] = {
        kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined,
        kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined,
        kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined,
        kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined, kLimitU32Undefined};
};
// Offsets on a 64-bit build: 8 for the pointer, then 14 four-byte fields reach 64, where the
// uniform binding size sits, so the storage binding size is at 72. max_vertex_buffers ends at 92,
// and alignment moves max_buffer_size to 96. A field added or dropped above would shift both.
static_assert(offsetof(Limits, max_storage_buffer_binding_size) == 72);
static_assert(offsetof(Limits, max_buffer_size) == 96);

using RequestAdapterCallback = void (*)(std::uint32_t status, Adapter adapter, StringView message,
                                        void* userdata1, void* userdata2);
using RequestDeviceCallback = void (*)(std::uint32_t status, Device device, StringView message,
                                       void* userdata1, void* userdata2);
using DeviceLostCallback = void (*)(const Device* device, std::uint32_t reason, StringView message,
                                    void* userdata1, void* userdata2);
using UncapturedErrorCallback = void (*)(const Device* device, std::uint32_t type, StringView message,
                                         void* userdata1, void* userdata2);
using BufferMapCallback = void (*)(std::uint32_t status, StringView message, void* userdata1,
                                   void* userdata2);

// Passed by value with each asynchronous request, and the two userdata pointers come back
// unchanged as the callback's last arguments. The default mode 0 is none of the kCallbackMode
// values, so it must be set.
template <class Callback>
struct CallbackInfo {
    const ChainedStruct* next = nullptr;
    std::uint32_t mode = 0;
    Callback callback = nullptr;
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

// Has no mode: the library may call it whenever an error goes uncaught, so its userdata must
// outlive the device.
struct UncapturedErrorCallbackInfo {
    const ChainedStruct* next = nullptr;
    UncapturedErrorCallback callback = nullptr;
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

struct QueueDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
};

// A required limit beyond the adapter's own makes the device request fail, so raised values should
// not exceed what adapter_get_limits reports.
struct DeviceDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    std::size_t required_feature_count = 0;
    const std::uint32_t* required_features = nullptr;
    const Limits* required_limits = nullptr;
    QueueDescriptor default_queue;
    CallbackInfo<DeviceLostCallback> device_lost;
    UncapturedErrorCallbackInfo uncaptured_error;
};
// Sizes on a 64-bit build: the queue descriptor (pointer plus label) takes 24 bytes, reaching 72.
// The lost-callback info takes 40 (mode padded to 8, reaching 112). The error-callback info takes
// 32, giving 144.
static_assert(offsetof(DeviceDescriptor, default_queue) == 48);
static_assert(offsetof(DeviceDescriptor, device_lost) == 72);
static_assert(offsetof(DeviceDescriptor, uncaptured_error) == 112);
static_assert(sizeof(DeviceDescriptor) == 144);

struct BufferDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    Flags usage = 0;
    std::uint64_t size = 0;
    Bool mapped_at_creation = 0;
};
// Pointer 8, label 16, usage 8 and size 8 reach 40, and the four-byte flag padded to 8 gives 48.
static_assert(sizeof(BufferDescriptor) == 48);

// The chain header comes first, so the record's address can be passed as the `next` of
// ShaderModuleDescriptor. code holds the WGSL text.
struct ShaderSourceWGSL {
    ChainedStruct chain{nullptr, kSTypeShaderSourceWGSL};
    StringView code;
};

struct ShaderModuleDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
};

// A min_binding_size of 0 skips the size check when the layout is built and leaves it to each
// dispatch.
struct BufferBindingLayout {
    const ChainedStruct* next = nullptr;
    std::uint32_t type = 0;
    Bool has_dynamic_offset = 0;
    std::uint64_t min_binding_size = 0;
};

struct SamplerBindingLayout {
    const ChainedStruct* next = nullptr;
    std::uint32_t type = 0;
};

struct TextureBindingLayout {
    const ChainedStruct* next = nullptr;
    std::uint32_t sample_type = 0;
    std::uint32_t view_dimension = 0;
    Bool multisampled = 0;
};

struct StorageTextureBindingLayout {
    const ChainedStruct* next = nullptr;
    std::uint32_t access = 0;
    std::uint32_t format = 0;
    std::uint32_t view_dimension = 0;
};

// Only one of the four binding parts may be in use. The others must keep type 0 (unused), which
// their defaults give.
struct BindGroupLayoutEntry {
    const ChainedStruct* next = nullptr;
    std::uint32_t binding = 0;
    Flags visibility = 0;
    std::uint32_t binding_array_size = 0;
    BufferBindingLayout buffer;
    SamplerBindingLayout sampler;
    TextureBindingLayout texture;
    StorageTextureBindingLayout storage_texture;
};

struct BindGroupLayoutDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    std::size_t entry_count = 0;
    const BindGroupLayoutEntry* entries = nullptr;
};

struct PipelineLayoutDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    std::size_t bind_group_layout_count = 0;
    const BindGroupLayout* bind_group_layouts = nullptr;
    std::uint32_t immediate_size = 0;
};

// entry_point names the compute function in module. A null name lets the library pick the module's
// only entry point.
struct ComputeState {
    const ChainedStruct* next = nullptr;
    ShaderModule module = nullptr;
    StringView entry_point;
    std::size_t constant_count = 0;
    const void* constants = nullptr;
};

struct ComputePipelineDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    PipelineLayout layout = nullptr;
    ComputeState compute;
};
// Pointer, label and layout take 32 bytes, and ComputeState adds 48 (pointer, module, entry point
// 16, count, constants), giving 80.
static_assert(sizeof(ComputePipelineDescriptor) == 80);

struct BindGroupEntry {
    const ChainedStruct* next = nullptr;
    std::uint32_t binding = 0;
    Buffer buffer = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = kLimitU64Undefined;  // whole buffer
    void* sampler = nullptr;
    void* texture_view = nullptr;
};
// Seven eight-byte slots, with binding padded to 8, give 56.
static_assert(sizeof(BindGroupEntry) == 56);

struct BindGroupDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    BindGroupLayout layout = nullptr;
    std::size_t entry_count = 0;
    const BindGroupEntry* entries = nullptr;
};

struct LabelDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
};

struct ComputePassDescriptor {
    const ChainedStruct* next = nullptr;
    StringView label;
    const void* timestamp_writes = nullptr;
};

// The entry points, looked up by name in the loaded library.
struct Api {
    Instance (*create_instance)(const InstanceDescriptor*);
    Future (*instance_request_adapter)(Instance, const RequestAdapterOptions*,
                                       CallbackInfo<RequestAdapterCallback>);
    // Returns a wait status. The last argument is a timeout in nanoseconds, and anything other
    // than 0 needs timed waits enabled on the instance.
    std::uint32_t (*instance_wait_any)(Instance, std::size_t, FutureWaitInfo*, std::uint64_t);
    // Runs callbacks registered with the AllowProcessEvents mode that are ready, without blocking.
    void (*instance_process_events)(Instance);
    void (*instance_release)(Instance);
    std::uint32_t (*adapter_get_info)(Adapter, AdapterInfo*);
    // Frees only the strings the record points to.
    void (*adapter_info_free_members)(AdapterInfo);
    std::uint32_t (*adapter_get_limits)(Adapter, Limits*);
    Future (*adapter_request_device)(Adapter, const DeviceDescriptor*, CallbackInfo<RequestDeviceCallback>);
    void (*adapter_release)(Adapter);
    Queue (*device_get_queue)(Device);
    Buffer (*device_create_buffer)(Device, const BufferDescriptor*);
    ShaderModule (*device_create_shader_module)(Device, const ShaderModuleDescriptor*);
    BindGroupLayout (*device_create_bind_group_layout)(Device, const BindGroupLayoutDescriptor*);
    PipelineLayout (*device_create_pipeline_layout)(Device, const PipelineLayoutDescriptor*);
    ComputePipeline (*device_create_compute_pipeline)(Device, const ComputePipelineDescriptor*);
    BindGroup (*device_create_bind_group)(Device, const BindGroupDescriptor*);
    CommandEncoder (*device_create_command_encoder)(Device, const LabelDescriptor*);
    // device_destroy frees the device's resources at once and fires the lost callback with the
    // Destroyed reason. device_release only drops this reference.
    void (*device_destroy)(Device);
    void (*device_release)(Device);
    ComputePassEncoder (*command_encoder_begin_compute_pass)(CommandEncoder, const ComputePassDescriptor*);
    // Arguments: source, source offset, destination, destination offset, byte count.
    void (*command_encoder_copy_buffer_to_buffer)(CommandEncoder, Buffer, std::uint64_t, Buffer,
                                                  std::uint64_t, std::uint64_t);
    CommandBuffer (*command_encoder_finish)(CommandEncoder, const LabelDescriptor*);
    void (*command_encoder_release)(CommandEncoder);
    void (*compute_pass_set_pipeline)(ComputePassEncoder, ComputePipeline);
    // Arguments: group index, bind group, then a count and array of dynamic offsets (0 and null
    // when there are none).
    void (*compute_pass_set_bind_group)(ComputePassEncoder, std::uint32_t, BindGroup, std::size_t,
                                        const std::uint32_t*);
    // Counts of workgroups in x, y and z, not counts of invocations.
    void (*compute_pass_dispatch)(ComputePassEncoder, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*compute_pass_end)(ComputePassEncoder);
    void (*compute_pass_release)(ComputePassEncoder);
    void (*command_buffer_release)(CommandBuffer);
    // The data is copied during the call, so the caller may reuse its memory on return.
    void (*queue_write_buffer)(Queue, Buffer, std::uint64_t, const void*, std::size_t);
    void (*queue_submit)(Queue, std::size_t, const CommandBuffer*);
    void (*queue_release)(Queue);
    // Arguments: mode, byte offset and byte size. The range may be read only after the callback
    // reports success, and it stays valid until buffer_unmap.
    Future (*buffer_map_async)(Buffer, Flags, std::size_t, std::size_t, CallbackInfo<BufferMapCallback>);
    const void* (*buffer_get_const_mapped_range)(Buffer, std::size_t, std::size_t);
    void (*buffer_unmap)(Buffer);
    // buffer_destroy frees the memory at once, while buffer_release drops the handle.
    void (*buffer_destroy)(Buffer);
    void (*buffer_release)(Buffer);
    void (*bind_group_release)(BindGroup);
    void (*bind_group_layout_release)(BindGroupLayout);
    void (*pipeline_layout_release)(PipelineLayout);
    void (*compute_pipeline_release)(ComputePipeline);
    void (*shader_module_release)(ShaderModule);
};

// The interface from the library at `path`, loaded privately (its own copies of the libraries it
// bundles stay out of this program's symbol space); false when it cannot be loaded or lacks an
// entry point.
bool load_api(const char* path, Api& api);

}  // namespace korvel::wgpu
