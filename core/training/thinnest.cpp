#include "core/training/thinnest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/instrument/stage.hpp"

namespace korvel {

namespace {

// Thinnest measurement: the trace's tolerance and top (m), how far the march into the material
// and each chord may reach, the smallest step, and how far past the surface it measures (m).
constexpr double kTraceEpsilon = 1e-9;
constexpr double kTraceTop = 3e-4;
constexpr double kReach = 2e-5;
constexpr double kMinStep = 2e-9;
constexpr double kInside = 5e-9;
constexpr int kDirections = 96;
constexpr double kGoldenAngle = 2.399963229728653;
// How near a milled wall a surface point must lie to count as on it (m): a chord's march ends
// within a smallest step or two past the surface, the trace within its tolerance.
constexpr double kFaceTolerance = 3e-8;

}  // namespace

const char* material_variant_name(Material m) { return material_properties(m).variant_name; }

std::optional<Thinnest> thinnest_under_cross(const StateView& view) {
    const std::optional<ThinnestChord> chord = thinnest_chord_under_cross(view);
    if (!chord) return std::nullopt;
    return chord->measure;
}

std::optional<Thinnest> thinnest_at(const Scene& scene, Vec3 p) {
    const std::optional<ThinnestChord> chord = thinnest_chord_at(scene, p);
    if (!chord) return std::nullopt;
    return chord->measure;
}

bool on_milled_face(const Scene& scene, Vec3 p) {
    // Coats laid since (frost, sputtered or spread platinum) lift the surface off the wall.
    double coats = 0.0;
    for (const Edit& e : scene.edits) {
        if (e.kind == EditKind::coat) coats += std::fabs(e.thickness());
    }
    return scene.on_job_cut(p, kFaceTolerance + coats);
}

bool both_faces_milled(const Scene& scene, const ThinnestChord& chord) {
    return on_milled_face(scene, chord.front) && on_milled_face(scene, chord.back);
}

std::optional<ThinnestChord> thinnest_chord_under_cross(const StateView& view) {
    if (!view.scene) return std::nullopt;
    const Scene& scene = *view.scene;
    // The point under the centre cross, straight down the electron column.
    const double theta = view.electron.scan_rotation;
    const double ox = view.electron.image_offset[0];
    const double oy = view.electron.image_offset[1];
    const Vec3 start{ox * std::cos(theta) - oy * std::sin(theta), ox * std::sin(theta) + oy * std::cos(theta),
                     0.0};
    const Vec3 p = chamber_to_holder(view.specimen, start);
    const Vec3 dir = chamber_dir_to_holder(view.specimen, Vec3{0.0, 0.0, -1.0});
    const Trace hit = scene.trace(p, dir, kTraceEpsilon, kTraceTop);
    if (!hit.hit()) return std::nullopt;
    // March in until inside the material.
    double a = hit.t;
    for (;;) {
        const double d = scene.apply(p + a * dir).d;
        if (d < 0.0) break;
        if (a > hit.t + kReach || !std::isfinite(d)) return std::nullopt;
        a += std::max(0.6 * d, kMinStep);
    }
    a += kInside;
    std::optional<ThinnestChord> chord = thinnest_chord_at(scene, p + a * dir);
    if (chord) chord->entry = p + hit.t * dir;
    return chord;
}

std::optional<ThinnestChord> thinnest_chord_at(const Scene& scene, Vec3 p) {
    const Sdf here = scene.apply(p);
    if (!(here.d < 0.0)) return std::nullopt;
    double best = std::numeric_limits<double>::infinity();
    double best_u = 1.0;
    Vec3 front = p;
    Vec3 back = p;
    for (int i = 0; i < kDirections; ++i) {
        const double phi = i * kGoldenAngle;
        const double u = (i + 0.5) / kDirections;
        const double r = std::sqrt(1.0 - u * u);
        const Vec3 k{std::cos(phi) * r, std::sin(phi) * r, u};
        // Forward until the material ends, at most 20 um.
        double s = 0.0;
        while (s < kReach) {
            const double d = scene.apply(p + s * k).d;
            if (!(d < 0.0)) break;
            s += std::max(-0.8 * d, kMinStep);
        }
        // And backward.
        double sb = 0.0;
        for (;;) {
            const double d = scene.apply(p - sb * k).d;
            if (!(d < 0.0)) break;
            sb += std::max(-0.8 * d, kMinStep);
            if (sb >= kReach) break;
        }
        const double w = std::min(s, kReach) + std::min(sb, kReach);
        if (w < best) {
            best = w;
            best_u = u;
            front = p + std::min(s, kReach) * k;
            back = p - std::min(sb, kReach) * k;
        }
    }
    const Thinnest measure{here.m, std::min(best, kReach), std::acos(std::min(std::fabs(best_u), 1.0))};
    return ThinnestChord{measure, front, back, p};
}

}  // namespace korvel
