/*
 * Fills the Api function table by opening the WebGPU library at run time with dlopen and looking
 * up each entry point by its standard C name with dlsym. A small template does one lookup and
 * cast. load_api calls it once for each Api member and folds the results into one flag, so the
 * caller learns only whether the whole table was found, not which name was missing.
 */
#include "core/gpu/webgpu.hpp"

#include <dlfcn.h>

namespace korvel::wgpu {

namespace {

// Stores the result of dlsym in `out`, cast to that member's function-pointer type, even when the
// lookup fails. A missing entry point therefore leaves whatever dlsym returned (null) rather than
// the member's earlier value. Returns whether the symbol was found.
template <class Fn>
bool bind(void* library, const char* name, Fn& out) {
    void* symbol = dlsym(library, name);
    out = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

}  // namespace

bool load_api(const char* path, Api& api) {
    // Kept loaded for the life of the process: device threads of the library may outlive any one
    // renderer.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // dlopen gives null when the file cannot be opened or, because of RTLD_NOW, when any of the
    // library's own undefined symbols cannot be resolved at open time. In that case no member of
    // api is written.
    if (lib == nullptr) return false;
    // Starts true, and each lookup can only clear it.
    bool ok = true;
    // Each lookup is written before `&& ok`, so it still runs after an earlier failure. Every
    // member of api is assigned, and one missing name makes the result false without skipping the
    // rest.
    ok = bind(lib, "wgpuCreateInstance", api.create_instance) && ok;
    ok = bind(lib, "wgpuInstanceRequestAdapter", api.instance_request_adapter) && ok;
    ok = bind(lib, "wgpuInstanceWaitAny", api.instance_wait_any) && ok;
    ok = bind(lib, "wgpuInstanceProcessEvents", api.instance_process_events) && ok;
    ok = bind(lib, "wgpuInstanceRelease", api.instance_release) && ok;
    ok = bind(lib, "wgpuAdapterGetInfo", api.adapter_get_info) && ok;
    ok = bind(lib, "wgpuAdapterInfoFreeMembers", api.adapter_info_free_members) && ok;
    ok = bind(lib, "wgpuAdapterGetLimits", api.adapter_get_limits) && ok;
    ok = bind(lib, "wgpuAdapterRequestDevice", api.adapter_request_device) && ok;
    ok = bind(lib, "wgpuAdapterRelease", api.adapter_release) && ok;
    ok = bind(lib, "wgpuDeviceGetQueue", api.device_get_queue) && ok;
    ok = bind(lib, "wgpuDeviceCreateBuffer", api.device_create_buffer) && ok;
    ok = bind(lib, "wgpuDeviceCreateShaderModule", api.device_create_shader_module) && ok;
    ok = bind(lib, "wgpuDeviceCreateBindGroupLayout", api.device_create_bind_group_layout) && ok;
    ok = bind(lib, "wgpuDeviceCreatePipelineLayout", api.device_create_pipeline_layout) && ok;
    ok = bind(lib, "wgpuDeviceCreateComputePipeline", api.device_create_compute_pipeline) && ok;
    ok = bind(lib, "wgpuDeviceCreateBindGroup", api.device_create_bind_group) && ok;
    ok = bind(lib, "wgpuDeviceCreateCommandEncoder", api.device_create_command_encoder) && ok;
    ok = bind(lib, "wgpuDeviceDestroy", api.device_destroy) && ok;
    ok = bind(lib, "wgpuDeviceRelease", api.device_release) && ok;
    ok = bind(lib, "wgpuCommandEncoderBeginComputePass", api.command_encoder_begin_compute_pass) && ok;
    ok = bind(lib, "wgpuCommandEncoderCopyBufferToBuffer", api.command_encoder_copy_buffer_to_buffer) && ok;
    ok = bind(lib, "wgpuCommandEncoderFinish", api.command_encoder_finish) && ok;
    ok = bind(lib, "wgpuCommandEncoderRelease", api.command_encoder_release) && ok;
    ok = bind(lib, "wgpuComputePassEncoderSetPipeline", api.compute_pass_set_pipeline) && ok;
    ok = bind(lib, "wgpuComputePassEncoderSetBindGroup", api.compute_pass_set_bind_group) && ok;
    ok = bind(lib, "wgpuComputePassEncoderDispatchWorkgroups", api.compute_pass_dispatch) && ok;
    ok = bind(lib, "wgpuComputePassEncoderEnd", api.compute_pass_end) && ok;
    ok = bind(lib, "wgpuComputePassEncoderRelease", api.compute_pass_release) && ok;
    ok = bind(lib, "wgpuCommandBufferRelease", api.command_buffer_release) && ok;
    ok = bind(lib, "wgpuQueueWriteBuffer", api.queue_write_buffer) && ok;
    ok = bind(lib, "wgpuQueueSubmit", api.queue_submit) && ok;
    ok = bind(lib, "wgpuQueueRelease", api.queue_release) && ok;
    ok = bind(lib, "wgpuBufferMapAsync", api.buffer_map_async) && ok;
    ok = bind(lib, "wgpuBufferGetConstMappedRange", api.buffer_get_const_mapped_range) && ok;
    ok = bind(lib, "wgpuBufferUnmap", api.buffer_unmap) && ok;
    ok = bind(lib, "wgpuBufferDestroy", api.buffer_destroy) && ok;
    ok = bind(lib, "wgpuBufferRelease", api.buffer_release) && ok;
    ok = bind(lib, "wgpuBindGroupRelease", api.bind_group_release) && ok;
    ok = bind(lib, "wgpuBindGroupLayoutRelease", api.bind_group_layout_release) && ok;
    ok = bind(lib, "wgpuPipelineLayoutRelease", api.pipeline_layout_release) && ok;
    ok = bind(lib, "wgpuComputePipelineRelease", api.compute_pipeline_release) && ok;
    ok = bind(lib, "wgpuShaderModuleRelease", api.shader_module_release) && ok;
    // True only when every lookup above succeeded. A member added to Api needs its own line here,
    // or it keeps whatever value the caller's Api held.
    return ok;
}

}  // namespace korvel::wgpu
