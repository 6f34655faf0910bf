// The micromanipulator: its motion law, the adaptor's corners, and the probe points tested
// against the specimen.

#include <algorithm>
#include <cmath>

#include "core/instrument/needle.hpp"
#include "core/instrument/stage.hpp"

namespace korvel {

namespace {

// Adaptor corner i without the cuts check.
Vec3 corner_offset(int i) {
    const double s0 = (i & 1) ? 1.0 : -1.0;
    const double s1 = (i & 2) ? 1.0 : -1.0;
    const double s2 = (i & 4) ? 1.0 : -1.0;
    // The adaptor centre lies 9 um from the tip against the shaft axis. Each bit of i picks the
    // sign of one half extent.
    return -kAdaptorCentreOffset * kNeedleAxis + (s0 * kAdaptorHalf.x) * kAdaptorAxes[0] +
           (s1 * kAdaptorHalf.y) * kAdaptorAxes[1] + (s2 * kAdaptorHalf.z) * kAdaptorAxes[2];
}

}  // namespace

// ---- Motion ----

Vec3 Manipulator::tip_at(Instant t) const {
    const double e = seconds_since(motion_start, t);
    // Motion is linear in time. f clamps at 1 once the motion ends, and a zero or negative
    // duration puts the tip at the target at once.
    const double f = duration <= 0.0 ? 1.0 : std::min(e / duration, 1.0);
    return from + f * (to - from);
}

void Manipulator::start_motion(Instant t, Vec3 target, double speed) {
    // The new motion starts from where the tip is at t, so an interrupted move continues without a
    // jump. Example: 1 mm at 5e-5 m/s takes 20 s.
    from = tip_at(t);
    to = target;
    motion_start = t;
    duration = length(to - from) / speed;
}

Vec3 adaptor_corner_offset(int i) { return corner_offset(i); }

Vec3 lowest_adaptor_corner(Vec3 tip) {
    Vec3 best = tip + corner_offset(0);
    for (int i = 1; i < 8; ++i) {
        const Vec3 c = tip + corner_offset(i);
        if (c.z < best.z) best = c;
    }
    return best;
}

// ---- Probes ----

double probe_distance(const Scene& scene, const SpecimenPose& pose, Vec3 c, std::size_t index) {
    const double d = scene.apply(chamber_to_holder(pose, c)).d;
    return index == 0 ? d - kNeedleTipRadius : d;
}

std::vector<double> probe_baselines(const ProbeSet& probes, const SpecimenPose& pose, Vec3 tip) {
    std::vector<double> out;
    for (std::size_t i = 0; i < probes.offsets.size(); ++i) {
        // Clamping to 0 lets a probe that starts outside material count any entry. A probe that
        // starts inside must go deeper than its starting depth.
        out.push_back(std::min(probe_distance(probes.scene, pose, tip + probes.offsets[i], i), 0.0));
    }
    return out;
}

}  // namespace korvel
