#include "core/base/simd.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/targets.h>

namespace korvel {

namespace {

struct TargetRow {
    SimdTarget target;
    std::string_view name;
    std::int64_t hwy;  // Highway's target bit; 0 for the plain code
};

// Widest first, as `simd_targets_supported` lists them.
constexpr TargetRow kTargets[] = {
    {SimdTarget::avx512, "avx512", HWY_AVX3}, {SimdTarget::avx2, "avx2", HWY_AVX2},
    {SimdTarget::sve, "sve", HWY_SVE},        {SimdTarget::neon, "neon", HWY_NEON},
    {SimdTarget::scalar, "scalar", 0},
};

const TargetRow& row_of(SimdTarget target) {
    for (const TargetRow& r : kTargets) {
        if (r.target == target) return r;
    }
    return kTargets[std::size(kTargets) - 1];
}

std::string names_of(const std::vector<SimdTarget>& targets) {
    std::string text;
    for (SimdTarget t : targets) {
        if (!text.empty()) text += ", ";
        text += simd_target_name(t);
    }
    return text;
}

// Highway's choice follows ours: only the chosen target's bit is offered to its dispatch
// (the plain target stays as its own fallback, never reached while a vector target is chosen).
void point_highway_at(SimdTarget target) {
    const std::int64_t bit = row_of(target).hwy;
    hwy::SetSupportedTargetsForTest(bit != 0 ? bit : HWY_STATIC_TARGET);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

std::atomic<SimdTarget> g_target{SimdTarget::scalar};
std::once_flag g_chosen;
// Set once the choice is made, so that the hot paths asking for the target skip the once-call.
std::atomic<bool> g_settled{false};

// A refused choice stops the program, but only after the once-call has returned: exiting from
// inside it would leave it (and the statics it set up) unfinished while the program winds down.
void choose_once() {
    if (g_settled.load(std::memory_order_acquire)) return;
    std::string refusal;
    std::call_once(g_chosen, [&refusal] {
        Result<SimdTarget> chosen = simd_target_from_environment();
        if (!chosen) {
            refusal = chosen.error().text();
            return;
        }
        g_target.store(*chosen, std::memory_order_relaxed);
        point_highway_at(*chosen);
        g_settled.store(true, std::memory_order_release);
    });
    if (!refusal.empty()) {
        std::fprintf(stderr, "korvel: %s\n", refusal.c_str());
        std::exit(2);
    }
}

}  // namespace

std::string_view simd_target_name(SimdTarget target) { return row_of(target).name; }

const std::vector<SimdTarget>& simd_targets_supported() {
    static const std::vector<SimdTarget> supported = [] {
        // What the processor has, before any choice narrows Highway's view of it.
        const std::int64_t have = hwy::SupportedTargets() & HWY_TARGETS;
        std::vector<SimdTarget> out;
        for (const TargetRow& r : kTargets) {
            if (r.hwy == 0 || (have & r.hwy) != 0) out.push_back(r.target);
        }
        return out;
    }();
    return supported;
}

Result<SimdTarget> parse_simd_target(std::string_view text) {
    for (const TargetRow& r : kTargets) {
        if (text != r.name) continue;
        for (SimdTarget t : simd_targets_supported()) {
            if (t == r.target) return r.target;
        }
        return CoreError::refused(Message::plain("KORVEL_SIMD=" + std::string(text) +
                                                 ": this processor has no such vector unit (it has " +
                                                 names_of(simd_targets_supported()) + ")"));
    }
    return CoreError::refused(Message::plain("KORVEL_SIMD=" + std::string(text) +
                                             " names no target (choose avx512, avx2, neon, sve or scalar)"));
}

Result<SimdTarget> simd_target_from_environment() {
    const SimdTarget widest = simd_targets_supported().front();
    const char* text = std::getenv("KORVEL_SIMD");
    if (text == nullptr || *text == '\0') return widest;
    return parse_simd_target(text);
}

SimdTarget simd_target() {
    choose_once();
    return g_target.load(std::memory_order_relaxed);
}

void set_simd_target(SimdTarget target) {
    choose_once();
    g_target.store(target, std::memory_order_relaxed);
    point_highway_at(target);
}

}  // namespace korvel
