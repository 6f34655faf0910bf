// The state's lift-out handlers: lifting the block under the needle once a weld holds it and
// the cuts have freed it, and setting a carried piece down once a deposit welds it in place.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/model/material.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

// Strength of a weld that is not an add of a plain material (platinum, or anything else).
constexpr double kPlatinumWeldStrength = 1.5e8;
// Platinum pads round a bare tip: their area cap and their factor.
constexpr double kPadAreaCap = 2.5e-11;
constexpr double kPadFactor = 0.5;

}  // namespace

Result<void> State::lift_out(Instant t) {
    // A needle at rest, with nothing on it.
    if (!needle.inserted || needle.moving_at(t) || needle.carried) {
        return CoreError::refused("sim.liftout_needle_not_ready");
    }
    // The snapshot's pose and needle.
    const StateView view = this->view(t);
    const SpecimenPose& pose = view.specimen;
    const Vec3 tip = needle.tip_at(t);
    const Vec3 tip_h = chamber_to_holder(pose, tip);

    // What welds the needle: deposits touching it, and platinum wrapped round a bare tip.
    Scene welded = *scene;
    welded.needle = view.scene->needle;
    std::vector<Weld> welds = needle_welds(welded);
    if (!needle.adaptor && platinum_near_tip(*scene, tip_h)) {
        const std::vector<Edit> pads = pt_edits_near(scene->edits, tip_h);
        if (!pads.empty()) {
            double area = 0.0;
            const Edit* nearest = &pads.front();
            for (const Edit& pad : pads) {
                area += 4.0 * pad.half.x * pad.half.y;
                if (pad.distance(tip_h) < nearest->distance(tip_h)) nearest = &pad;
            }
            welds.push_back({*nearest, std::min(area, kPadAreaCap), kPadFactor});
        }
    }
    // Nothing holds the needle to the piece.
    if (welds.empty()) {
        return CoreError::refused("sim.liftout_not_welded");
    }
    // The strongest weld (the later one on a tie).
    const Weld* weld = &welds.front();
    for (const Weld& w : welds) {
        if (w.area * w.factor >= weld->area * weld->factor) weld = &w;
    }
    const double weld_area = weld->area;
    // A weaker instrument (a fault) holds a part of every weld's nominal grip.
    const double weld_grip = weld->factor * machine.condition.weld_strength;
    const Edit weld_edit = weld->edit;

    // The block under the needle (or under the adaptor's lowest corner).
    const Vec3 contact = needle.adaptor ? chamber_to_holder(pose, lowest_adaptor_corner(tip)) : tip_h;
    // The ion image's right and up steps of a one-pixel image across the field.
    const BeamFrame ion_frame = scan_frame(view, Beam::ion);
    const double field = view.ion.horizontal_field_width;
    KORVEL_ASSIGN_OR_RETURN(const LiftOutPiece piece,
                            find_lift_out_piece(*scene, contact, field * ion_frame.u, field * ion_frame.v));

    // What still joins the block must give way before the weld does.
    const double neck = piece.neck_area;
    if (neck <= 0.0) {
        needle.clear_event();
    } else {
        const double limit = material_properties(piece.material).neck_factor * neck;
        const double capacity = 0.5 * weld_area * weld_grip;
        if (capacity > limit) {
            needle.set_event(Message("sim.needle_event_neck_torn", {{"area", fixed(neck * 1e12, 1)}}));
        } else {
            // The weld tears off; its deposit goes with it.
            const bool plain =
                needle.adaptor || !(weld_edit.kind == EditKind::add && is_platinum(weld_edit.material));
            const std::vector<Edit> broken =
                plain ? std::vector<Edit>{weld_edit} : pt_edits_near(scene->edits, tip_h);
            append_removals(scene_mut().edits, broken);
            std::vector<MessageArg> args{{"neck", fixed(neck * 1e12, 0)},
                                         {"weld", fixed(weld_area * 1e12, 1)},
                                         {"hint", ""}};
            if (neck > 5e-10) {
                args.back() = MessageArg("hint", Message("sim.weld_torn_matrix"));
            } else if (weld_area < 2e-12 && !needle.adaptor) {
                args.back() = MessageArg("hint", Message("sim.weld_torn_bare_tip"));
            }
            return CoreError::refused("sim.weld_torn", std::move(args));
        }
    }

    // The block leaves the specimen and becomes a piece of its own.
    Scene& s = scene_mut();
    const std::uint64_t n = s.edits.size();
    const std::uint64_t i = s.bodies.size();
    s.bodies.push_back(Body{piece.region, n, kIdentityAxes, Vec3{}});
    s.edits.push_back(piece.region);
    Edit joined = piece.region;
    joined.kind = EditKind::piece;
    joined.value = i;
    s.edits.push_back(joined);

    // It hangs on the needle exactly where it was cut.
    const double theta = needle.rotation;
    CarriedBlock block;
    block.body = i;
    block.axes = holder_to_needle_axes(kIdentityAxes, theta, pose);
    block.origin = rotate_about_axis(holder_to_chamber(pose, Vec3{}) - tip, kNeedleAxis, -theta);
    const bool plain_add = weld_edit.kind == EditKind::add && !is_platinum(weld_edit.material);
    block.weld_area = weld_area;
    block.weld_strength =
        (plain_add ? material_properties(weld_edit.material).weld_strength_Pa : kPlatinumWeldStrength) *
        machine.condition.weld_strength;
    block.pivot = rotate_about_axis(holder_to_chamber(pose, weld_edit.centre) - tip, kNeedleAxis, -theta);
    Edit weld_kept = weld_edit;
    weld_kept.centre = block.pivot;
    weld_kept.axes = holder_to_needle_axes(weld_edit.axes, theta, pose);
    block.weld = weld_kept;
    const Vec3 half = piece.region.half;
    block.mass = 8.0 * half.x * half.y * half.z * material_properties(piece.material).density_kg_m3;
    needle.carried = block;
    return {};
}

Result<void> State::place_down(Instant t) {
    if (!needle.carried) return CoreError::refused("sim.needle_not_carrying");
    const SpecimenPose pose = specimen_pose(t);
    const std::uint64_t index = needle.carried->body;
    auto copy = std::make_shared<Scene>(*scene);
    copy->bodies.at(index) = carried_body_pose(*this, t, pose);
    if (!is_body_welded(*copy, index)) {
        return CoreError::refused("sim.place_not_welded");
    }
    scene = std::move(copy);
    needle.carried.reset();
    return {};
}

}  // namespace korvel
