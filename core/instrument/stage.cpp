/*
 * Moves the stage in time, lists the chamber parts it may strike, and maps points and directions
 * between chamber and holder frames. A StageMotion is never stepped: it keeps a linear move from
 * `from` to `to` and answers for any instant, with an exponential creep added once the move ends.
 * move_to builds a target from the current target, checks limits, then restarts travel from
 * wherever the stage is at that instant. Chamber-to-holder maps undo tilt, stage offset, rotation
 * and pretilt in turn; holder-to-chamber applies them in reverse. HolderFromChamber caches each
 * angle's cosine and sine so repeated poses skip the trigonometry.
 */
#include "core/instrument/stage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/base/angles.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/needle.hpp"

namespace korvel {

// ---- Motion law ----

StagePose pose_between(const StagePose& a, const StagePose& b, double f) {
    StagePose p;
    p.x = a.x + f * (b.x - a.x);
    p.y = a.y + f * (b.y - a.y);
    p.z = a.z + f * (b.z - a.z);
    p.tilt = a.tilt + f * (b.tilt - a.tilt);
    // The rotation takes the shorter way round: from 3.0 to -3.0 rad the wrapped difference is
    // about 0.283, passing through pi rather than back through 0.
    const double d = wrap_angle(b.rotation - a.rotation);
    p.rotation = wrap_angle(a.rotation + f * d);
    return p;
}

// Each axis moves at its own speed, so the travel time is that of the slowest axis; x and y move
// together along their straight line. Equal poses give 0.
double stage_travel_seconds(const StagePose& a, const StagePose& b) {
    double d = 0.0;
    d = std::max(d, std::hypot(b.x - a.x, b.y - a.y) / kStageXYSpeed);
    d = std::max(d, std::fabs(b.z - a.z) / kStageZSpeed);
    d = std::max(d, std::fabs(b.tilt - a.tilt) / kStageTiltSpeed);
    d = std::max(d, std::fabs(wrap_angle(b.rotation - a.rotation)) / kStageRotationSpeed);
    return d;
}

StagePose StageMotion::pose_at(Instant t) const {
    const double e = seconds_since(start, t);
    // A zero-length move gives f = 1, the target at once; after the move f stays clamped at 1.
    const double f = duration > 0.0 ? std::min(e / duration, 1.0) : 1.0;
    StagePose p = pose_between(from, to, f);
    // The creep since the move ended.
    if (drift.speed > 0.0 && t > drift_since) {
        const double since = seconds_since(drift_since, t);
        // crept = v·τ·(1 − e^(−s/τ)), rising towards v·τ; at s = τ it has reached about 63% of
        // that. expm1 keeps precision while s is small.
        const double crept = drift.speed * kStageDriftSeconds * -std::expm1(-since / kStageDriftSeconds);
        p.x += crept * std::cos(drift.direction);
        p.y += crept * std::sin(drift.direction);
    }
    return p;
}

void StageMotion::start_travel(const StagePose& c, const StagePose& target, Instant t) {
    const double seconds = stage_travel_seconds(c, target);
    from = c;
    to = target;
    start = t;
    duration = seconds;
    // Creep is measured from the end of the move, not its start.
    drift_since = t + nanos_from_seconds(seconds);
}

Result<void> StageMotion::move_to(const StageMove& move, Instant t) {
    // The target: each given axis replaces the current target's value, or adds to it.
    auto axis = [&](const std::optional<double>& given, double base) {
        if (!given) return base;
        return move.relative ? base + *given : *given;
    };
    StagePose target;
    target.x = axis(move.x, to.x);
    target.y = axis(move.y, to.y);
    target.z = axis(move.z, to.z);
    target.tilt = axis(move.tilt, to.tilt);
    const double rotation = axis(move.rotation, to.rotation);

    // Limits, first failure only; the rotation is free but must be a usable angle.
    KORVEL_TRY(check_range("x", target.x, -kStageXYLimit, kStageXYLimit));
    KORVEL_TRY(check_range("y", target.y, -kStageXYLimit, kStageXYLimit));
    KORVEL_TRY(check_range("z", target.z, kStageZMin, kStageZMax));
    KORVEL_TRY(check_range("tilt", target.tilt, tilt_range[0], tilt_range[1]));
    if (!usable_angle(rotation)) {
        return CoreError::out_of_range("rotation", rotation, -std::numbers::pi, std::numbers::pi);
    }
    target.rotation = wrap_angle(rotation);

    // Travel restarts from the pose reached at t, so an interrupted move goes on without a jump. A
    // failed check returns before this point and leaves the motion unchanged.
    start_travel(pose_at(t), target, t);
    return {};
}

// ---- Chamber parts in the stage's way ----

namespace {

// Ring of n points around centre c with radius r in the plane spanned by u and v.
void push_ring(std::vector<HazardPoint>& out, TouchedPart part, Vec3 c, double r, Vec3 u, Vec3 v, int n) {
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * i / n;
        out.push_back({part, c + r * (std::cos(a) * u + std::sin(a) * v)});
    }
}

}  // namespace

std::vector<HazardPoint> stage_hazards(const Machine& machine, bool gas_inserted,
                                       std::optional<Vec3> needle_tip) {
    std::vector<HazardPoint> out;
    // At most 1 + 3·12 + 1 + 12 + 6 + 6 = 62 points.
    out.reserve(62);

    // Electron pole piece: the lens point and three rings in the horizontal plane.
    const Vec3 pole{0.0, 0.0, machine.sem_wd};
    out.push_back({TouchedPart::sem_pole_piece, pole});
    for (double r : {0.001, 0.002, 0.003}) {
        push_ring(out, TouchedPart::sem_pole_piece, pole, r, {0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}, 12);
    }

    // Ion lens: the lens point and one ring across the ion beam.
    const double sa = std::sin(machine.column_angle);
    const double ca = std::cos(machine.column_angle);
    // The ion lens sits fib_wd from the origin along the column, which is tilted by column_angle
    // in the y-z plane.
    const Vec3 lens{0.0, -machine.fib_wd * sa, machine.fib_wd * ca};
    out.push_back({TouchedPart::fib_lens, lens});
    push_ring(out, TouchedPart::fib_lens, lens, 0.002, {0.0, -ca, -sa}, {-1.0, 0.0, 0.0}, 12);

    // Gas nozzle along its axis.
    if (gas_inserted) {
        for (int i = 0; i < 6; ++i) {
            out.push_back({TouchedPart::gis_nozzle, kGisNozzleTip + i * 0.0005 * kGisNozzleAxis});
        }
    }

    // Manipulator needle from the tip up its shaft.
    if (needle_tip) {
        for (int i = 0; i < 6; ++i) {
            out.push_back({TouchedPart::easylift_needle, *needle_tip + i * 0.0002 * kNeedleAxis});
        }
    }
    return out;
}

// ---- Chamber and holder frames ----

namespace {

// rotate_x and rotate_z with the angle's cosine and sine given.
inline Vec3 turn_x(Vec3 v, double c, double s) { return {v.x, c * v.y - s * v.z, s * v.y + c * v.z}; }
inline Vec3 turn_z(Vec3 v, double c, double s) { return {c * v.x - s * v.y, s * v.x + c * v.y, v.z}; }

}  // namespace

Vec3 rotate_x(Vec3 v, double a) { return turn_x(v, std::cos(a), std::sin(a)); }
Vec3 rotate_z(Vec3 v, double a) { return turn_z(v, std::cos(a), std::sin(a)); }

Vec3 chamber_to_holder(const SpecimenPose& pose, Vec3 p) {
    HolderFromChamber turn;
    turn.set(pose);
    return turn(p);
}

void HolderFromChamber::Turn::set(double angle) {
    // Comparing bit patterns reuses the cached cosine and sine only for exactly the same double;
    // unlike a value comparison, this also matches a repeated NaN.
    const std::uint64_t b = std::bit_cast<std::uint64_t>(angle);
    if (known && b == bits) return;
    bits = b;
    known = true;
    c = std::cos(angle);
    s = std::sin(angle);
}

void HolderFromChamber::set(const SpecimenPose& pose) {
    // The angles are negated because this is the inverse of holder_to_chamber.
    tilt_.set(-pose.tilt);
    rotation_.set(-pose.rotation);
    pretilt_.set(-pose.pretilt);
    offset_ = Vec3{pose.x, pose.y, pose.z};
}

Vec3 HolderFromChamber::operator()(Vec3 p) const {
    // The order is tilt undone, offset removed, rotation undone, pretilt undone:
    // holder_to_chamber's steps reversed.
    const Vec3 q = turn_x(p, tilt_.c, tilt_.s) - offset_;
    return turn_x(turn_z(q, rotation_.c, rotation_.s), pretilt_.c, pretilt_.s);
}

Vec3 chamber_dir_to_holder(const SpecimenPose& pose, Vec3 d) {
    // A direction takes the same turns as a point, but without the offset.
    return rotate_x(rotate_z(rotate_x(d, -pose.tilt), -pose.rotation), -pose.pretilt);
}

Vec3 holder_to_chamber(const SpecimenPose& pose, Vec3 h) {
    const Vec3 q = rotate_z(rotate_x(h, pose.pretilt), pose.rotation) + Vec3{pose.x, pose.y, pose.z};
    return rotate_x(q, pose.tilt);
}

Vec3 holder_dir_to_chamber(const SpecimenPose& pose, Vec3 d) {
    return rotate_x(rotate_z(rotate_x(d, pose.pretilt), pose.rotation), pose.tilt);
}

}  // namespace korvel
