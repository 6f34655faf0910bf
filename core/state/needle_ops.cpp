// The state's needle handlers: insertion, travel with its contact stop, what a carried piece
// does when it bumps into the specimen, loose pieces pushed by the tip, and the needle and its
// piece as a view shows them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string>

#include "core/base/angles.hpp"
#include "core/base/text.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/stage.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

constexpr int kWalkSteps = 64;
// An adaptor corner counts as cut away when the point this far inside it is (m).
constexpr double kCornerInset = 2e-7;
// The view reports the needle's clearance only below this gap (m).
constexpr double kClearanceReach = 0.002;

bool inside_work_sphere(Vec3 p) { return length(p - kNeedleInsertPoint) <= kNeedleWorkRadius; }

}  // namespace

// ---- Probes ----

ProbeSet needle_probe_scene(const State& state) {
    ProbeSet p;
    p.scene = *state.scene;
    p.scene.needle.reset();
    const Manipulator& n = state.needle;
    if (n.carried) {
        const std::uint64_t b = n.carried->body;
        std::erase_if(p.scene.edits,
                      [b](const Edit& e) { return e.kind == EditKind::piece && e.value == b; });
    }
    // The tip.
    p.offsets.push_back({});
    // The adaptor corners that the ion beam has not cut away.
    if (n.adaptor) {
        const Vec3 centre = -kAdaptorCentreOffset * kNeedleAxis;
        for (int i = 0; i < 8; ++i) {
            const Vec3 c = adaptor_corner_offset(i);
            const Vec3 towards = centre - c;
            const Vec3 inset = c + (kCornerInset / length(towards)) * towards;
            const Vec3 local = rotate_about_axis(inset, kNeedleAxis, -n.rotation);
            const bool cut = std::any_of(n.cuts.begin(), n.cuts.end(),
                                         [&](const Edit& e) { return e.distance(local) < 0.0; });
            if (!cut) p.offsets.push_back(c);
        }
    }
    // The corners of the carried piece.
    if (n.carried) {
        const Edit& region = state.scene->bodies.at(n.carried->body).region;
        for (const Vec3& c : carried_corner_offsets(*n.carried, region, n.rotation)) p.offsets.push_back(c);
    }
    return p;
}

// ---- The needle in the view ----

Needle placed_needle(const State& state, Instant t, const SpecimenPose& pose) {
    const Manipulator& m = state.needle;
    const Vec3 tip = m.tip_at(t);
    Needle n;
    n.tip = chamber_to_holder(pose, tip);
    n.axis = chamber_dir_to_holder(pose, kNeedleAxis);
    if (m.adaptor) {
        n.adaptor = AdaptorBox{chamber_to_holder(pose, tip - kAdaptorCentreOffset * kNeedleAxis),
                               axes_to_holder(kAdaptorAxes, pose)};
    }
    // Newest cuts first, at most as many as the needle has slots.
    std::size_t slot = 0;
    for (auto it = m.cuts.rbegin(); it != m.cuts.rend() && slot < kNeedleCutSlots; ++it, ++slot) {
        Edit e = *it;
        e.centre = chamber_to_holder(pose, tip + rotate_about_axis(it->centre, kNeedleAxis, m.rotation));
        e.axes = needle_axes_to_holder(it->axes, m.rotation, pose);
        n.cuts[slot] = e;
    }
    return n;
}

Body carried_body_pose(const State& state, Instant t, const SpecimenPose& pose) {
    const CarriedBlock& block = *state.needle.carried;
    return carried_body_pose(state.scene->bodies.at(block.body), block, state.needle.tip_at(t),
                             state.needle.rotation, pose);
}

ManipulatorState manipulator_view(const State& state, Instant t, const SpecimenPose& pose) {
    const Manipulator& m = state.needle;
    ManipulatorState v;
    v.status = m.inserted ? NeedleStatus::inserted : NeedleStatus::retracted;
    v.moving = m.moving_at(t);
    v.tip = m.tip_at(t);
    v.rotation = m.rotation;
    v.carrying = m.carried.has_value();
    v.touch = m.touch;
    v.adaptor = m.adaptor;
    v.event = m.event;
    v.event_message = m.event_message;
    if (m.adaptor) v.adaptor_corner = lowest_adaptor_corner(v.tip);
    if (m.carried) v.load = weld_load(*m.carried);
    if (m.inserted) {
        // The smallest gap straight down from any probe point.
        const ProbeSet probes = needle_probe_scene(state);
        const Vec3 down = chamber_dir_to_holder(pose, {0.0, 0.0, -1.0});
        for (std::size_t i = 0; i < probes.offsets.size(); ++i) {
            const Vec3 p = chamber_to_holder(pose, v.tip + probes.offsets[i]);
            const Trace hit = probes.scene.trace_without_needle(p, down, 1e-9, p.z);
            if (!hit.hit()) continue;
            const double gap = i == 0 ? hit.t - kNeedleTipRadius : hit.t;
            if (gap < kClearanceReach && (!v.clearance || gap < *v.clearance)) v.clearance = gap;
        }
    }
    return v;
}

// ---- Operations ----

Result<void> State::needle_insert(Instant t) {
    // Only into a pumped chamber.
    if (!(systems.vacuum != VacuumState::vented && systems.chamber_pressure(t) < kGoodVacuum)) {
        return CoreError::refused("sim.needle_no_vacuum");
    }
    // Pressing insert again finishes a stopped or unfinished insertion.
    if (needle.inserted) {
        if (!inside_work_sphere(needle.tip_at(t))) {
            needle.start_motion(t, kNeedleInsertPoint + machine.condition.needle_offset, kNeedleInsertSpeed);
        }
        return {};
    }
    // The needle comes in only over a focused specimen at the eucentric height.
    const bool linked = link == LinkState::rough || link == LinkState::correct;
    const double wd = electron.working_distance;
    const bool far_enough = wd > 0.0037;
    if (!linked || !far_enough) {
        const Message unlinked("sim.needle_unlinked");
        const Message near("sim.needle_wd_short", {{"wd", fixed(wd * 1000.0, 3)}});
        if (!linked && !far_enough) {
            return CoreError::refused("sim.needle_blocked_two", {{"first", unlinked}, {"second", near}});
        }
        return CoreError::refused("sim.needle_blocked", {{"problem", linked ? near : unlinked}});
    }
    // In to where it was parked.
    needle.inserted = true;
    needle.touch = false;
    needle.start_motion(t, needle.park, kNeedleInsertSpeed);
    return {};
}

Result<void> State::needle_retract(Instant t) {
    if (!needle.inserted) return {};
    const Vec3 tip = needle.tip_at(t);
    needle.park = inside_work_sphere(tip) ? tip : kNeedleInsertPoint + machine.condition.needle_offset;
    needle.inserted = false;
    needle.start_motion(t, kNeedleRetracted, kNeedleInsertSpeed);
    return {};
}

void State::needle_stop(Instant t) {
    const Vec3 p = needle.tip_at(t);
    needle.from = p;
    needle.to = p;
    needle.duration = 0.0;
}

Result<void> State::needle_rotate(double rotation) {
    if (needle.carried) return CoreError::refused("sim.needle_rotate_carrying");
    // A NaN would be stored and show in every later state and recording; so would a finite
    // angle so large that its count of 0.2° steps overflows.
    if (!usable_angle(rotation))
        return CoreError::out_of_range("rotation", rotation, -std::numbers::pi, std::numbers::pi);
    constexpr double step = radians(0.2);
    const double q = std::round(rotation / step) * step;
    needle.rotation = wrap_angle(q);
    return {};
}

Result<void> State::needle_adaptor(bool on) {
    if (needle.carried) return CoreError::refused("sim.needle_adaptor_carrying");
    needle.adaptor = on;
    return {};
}

namespace {

Result<void> travel_checks(const Manipulator& m, Instant t, Vec3 target) {
    if (!m.inserted) return CoreError::refused("sim.needle_not_inserted");
    if (!inside_work_sphere(m.tip_at(t))) {
        return CoreError::refused("sim.needle_not_in_place");
    }
    const double reach = length(target - kNeedleInsertPoint);
    if (!(reach <= kNeedleWorkRadius)) {
        return CoreError::out_of_range("needle travel", reach, 0.0, kNeedleWorkRadius);
    }
    return {};
}

Result<void> start_travel(Manipulator& m, Instant t, Vec3 target) {
    KORVEL_TRY(travel_checks(m, t, target));
    m.touch = false;
    m.start_motion(t, target, kNeedleTravelSpeed);
    return {};
}

Result<void> travel_until_contact(Manipulator& m, Instant t, Vec3 target, const ProbeSet& probes,
                                  const SpecimenPose& pose, std::span<const Vec3> offsets,
                                  std::span<const double> baselines) {
    KORVEL_TRY(travel_checks(m, t, target));
    m.touch = false;
    const Vec3 c = m.tip_at(t);
    for (int k = 1; k <= kWalkSteps; ++k) {
        const Vec3 p = c + (static_cast<double>(k) / kWalkSteps) * (target - c);
        bool contact = false;
        for (std::size_t i = 0; i < offsets.size() && !contact; ++i) {
            contact = probe_penetrates(probe_distance(probes.scene, pose, p + offsets[i], i), baselines[i]);
        }
        if (contact) {
            target = c + (static_cast<double>(k - 1) / kWalkSteps) * (target - c);
            m.touch = true;
            break;
        }
    }
    m.start_motion(t, target, kNeedleTravelSpeed);
    return {};
}

}  // namespace

Result<void> State::needle_move(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                                bool relative, Instant t) {
    // A coordinate that is not a number, or so far off that the distances below overflow, is
    // refused before anything else, so the tip never gets lost.
    for (const std::optional<double>& given : {x, y, z}) {
        if (given && !(std::fabs(*given) <= kNeedleCoordinateLimit)) {
            return CoreError::out_of_range("needle travel", *given, 0.0, kNeedleWorkRadius);
        }
    }
    // The target, per axis; relative moves add to the current motion target.
    Vec3 target = needle.to;
    if (x) target.x = relative ? needle.to.x + *x : *x;
    if (y) target.y = relative ? needle.to.y + *y : *y;
    if (z) target.z = relative ? needle.to.z + *z : *z;
    if (std::isnan(target.x) || std::isnan(target.y) || std::isnan(target.z)) {
        return CoreError::out_of_range("needle travel", std::numeric_limits<double>::quiet_NaN(), 0.0,
                                       kNeedleWorkRadius);
    }

    // Pose, probes and their baselines at the present tip.
    const SpecimenPose pose = specimen_pose(t);
    const ProbeSet probes = needle_probe_scene(*this);
    const Vec3 c = needle.tip_at(t);
    const std::vector<double> baselines = probe_baselines(probes, pose, c);
    const std::size_t first_corner = probes.offsets.size() - (needle.carried ? 8 : 0);

    // A carried piece that meets the specimen on the way.
    if (needle.carried) {
        for (int k = 1; k <= kWalkSteps; ++k) {
            const Vec3 p = c + (static_cast<double>(k) / kWalkSteps) * (target - c);
            // The deepest penetrating probe (the first on equal depth) decides.
            std::optional<std::size_t> deepest;
            double deepest_d = 0.0;
            for (std::size_t i = 0; i < probes.offsets.size(); ++i) {
                const double d = probe_distance(probes.scene, pose, p + probes.offsets[i], i);
                if (!probe_penetrates(d, baselines[i])) continue;
                if (!deepest || d < deepest_d) {
                    deepest = i;
                    deepest_d = d;
                }
            }
            if (!deepest || *deepest < first_corner) continue;

            const ContactOutcome outcome = carried_contact(p, probes.offsets[*deepest], target, t, pose);
            if (outcome == ContactOutcome::bent) return start_travel(needle, t, target);
            break;
        }
    }

    // Without a piece on the needle the tip pushes the first loose piece in its way.
    if (!needle.carried && !loose_pieces.empty()) push_loose_piece(c, target, pose);

    // The final travel, stopped by the first contact of any probe.
    ProbeSet final_probes = needle_probe_scene(*this);
    for (std::uint64_t b : loose_pieces) {
        std::erase_if(final_probes.scene.edits,
                      [b](const Edit& e) { return e.kind == EditKind::piece && e.value == b; });
    }
    return travel_until_contact(needle, t, target, final_probes, pose, probes.offsets, baselines);
}

ContactOutcome State::carried_contact(Vec3 p, Vec3 corner, Vec3 target, Instant t, const SpecimenPose& pose) {
    CarriedBlock& block = *needle.carried;
    const double theta = needle.rotation;
    // The lever from the weld to the touching corner, and the moment of the contact force.
    const Vec3 pivot = p + rotate_about_axis(block.pivot, kNeedleAxis, theta);
    const Vec3 r = (p + corner) - pivot;
    const double h = std::sqrt(r.x * r.x + r.y * r.y);
    const Vec3 moment{kContactForce * r.y, -kContactForce * r.x, 0.0};
    const double moment_size = kContactForce * h;
    // A weld weaker than the contact force gives way at once.
    double derate = std::max(1.0 - 2.0 * block.swung, 0.0);
    bool breaks = block.weld_strength * block.weld_area * derate < kContactForce;
    if (!breaks) {
        // Driven into the surface, the piece bends about its weld when the weld cannot take
        //       the moment.
        const double penetration = std::max(p.z - target.z, 0.0);
        const double moment_capacity = block.weld_strength * std::pow(block.weld_area, 1.5) / 6.0 * derate;
        if (penetration > 0.0 && moment_size > moment_capacity) {
            const double angle = std::asin(std::min(penetration / std::max(h, 1e-9), 1.0));
            if (block.swung + angle >= 0.5) {
                breaks = true;
            } else {
                const Vec3 u = rotate_about_axis(moment / moment_size, kNeedleAxis, -theta);
                block.axes = rotate_about_axis(block.axes, u, angle);
                block.origin = block.pivot + rotate_about_axis(block.origin - block.pivot, u, angle);
                block.swung += angle;
                block.force = kContactForce;
                block.moment = moment_size;
                derate = std::max(1.0 - 2.0 * block.swung, 0.0);
                const double capacity = block.weld_strength * std::pow(block.weld_area, 1.5) / 6.0 * derate;
                needle.set_event(Message("sim.needle_event_bent", {{"angle", fixed(degrees(angle), 1)},
                                                                   {"moment", significant(moment_size)},
                                                                   {"capacity", significant(capacity)}}));
                return ContactOutcome::bent;
            }
        }
    }
    if (!breaks) {
        // The weld holds; the final travel stops the needle short of the contact.
        block.force = kContactForce;
        block.moment = moment_size;
        return ContactOutcome::held;
    }
    // The weld breaks and the piece falls where it hangs.
    block.force = kContactForce;
    block.moment = moment_size;
    const std::uint64_t index = block.body;
    Body fallen = carried_body_pose(*this, t, pose);
    settle_block(scene_without_piece(*scene, index), fallen);
    scene_mut().bodies[index] = fallen;
    needle.carried.reset();
    loose_pieces.push_back(index);
    needle.set_event(Message("sim.needle_event_broke",
                             {{"force", significant(kContactForce)}, {"moment", significant(moment_size)}}));
    return ContactOutcome::broke;
}

void State::push_loose_piece(Vec3 c, Vec3 target, const SpecimenPose& pose) {
    for (int k = 1; k <= kWalkSteps; ++k) {
        const Vec3 p = c + (static_cast<double>(k) / kWalkSteps) * (target - c);
        const Vec3 ph = chamber_to_holder(pose, p);
        for (std::uint64_t index : loose_pieces) {
            const Body& body = scene->bodies.at(index);
            if (!(body.region.distance(body.as_cut(ph)) < 0.0)) continue;
            Body moved = body;
            const Vec3 push = chamber_dir_to_holder(pose, target - p);
            const Vec3 down = chamber_dir_to_holder(pose, {0.0, 0.0, -1.0});
            const bool tipped = push_block(scene_without_piece(*scene, index), moved, ph, push, down);
            scene_mut().bodies[index] = moved;
            needle.set_event(Message(tipped ? "sim.needle_event_tipped" : "sim.needle_event_slid"));
            return;
        }
    }
}

}  // namespace korvel
