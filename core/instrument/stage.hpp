#pragma once
// The motorised stage: poses, the lazy motion law and the chamber-to-holder transform.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/angles.hpp"
#include "core/base/time.hpp"
#include "core/base/vec3.hpp"
#include "core/model/operation.hpp"
#include "core/model/pose.hpp"

namespace korvel {

struct Holder {
    std::string name = "Korvel holder";
    double pretilt = 0.0;
    friend bool operator==(const Holder&, const Holder&) = default;
};

enum class LinkState : std::uint8_t { disabled, unknown, rough, correct };
enum class TouchedPart : std::uint8_t { sem_pole_piece, fib_lens, gis_nozzle, easylift_needle };

// One probe point (chamber frame, m) of a chamber part.
struct HazardPoint {
    TouchedPart part = TouchedPart::sem_pole_piece;
    Vec3 point;
};

inline constexpr StagePose kInitialStagePose{0.0, 0.0, 0.03183, 0.0, 0.0};

// Travel limits of the stage (m); the tilt range comes from the machine.
inline constexpr double kStageXYLimit = 0.055;
inline constexpr double kStageZMin = -2.5e-4;
inline constexpr double kStageZMax = 0.06625;

// Axis speeds: x and y together along the straight line, z, tilt and rotation.
inline constexpr double kStageXYSpeed = 0.005;                     // m/s
inline constexpr double kStageZSpeed = 0.002;                      // m/s
inline constexpr double kStageTiltSpeed = radians(10.0);           // rad/s
inline constexpr double kStageRotationSpeed = radians(30.0);       // rad/s

// The pose a fraction f of the way from a to b: x, y, z and tilt along the straight line,
// rotation the shorter way round.
StagePose pose_between(const StagePose& a, const StagePose& b, double f);
// Seconds the stage needs from a to b; every axis arrives at the same instant.
double stage_travel_seconds(const StagePose& a, const StagePose& b);

// The creep that follows each stage move: it starts at `speed` when the move ends and dies
// away over kStageDriftSeconds, along `direction` in the stage's x-y plane. A speed of 0 (the
// instrument as built) never creeps.
struct StageDrift {
    double speed = 0.0;      // m/s
    double direction = 0.0;  // rad
};
inline constexpr double kStageDriftSeconds = 60.0;

struct StageMotion {
    Holder holder;
    Instant start;
    StagePose from = kInitialStagePose;
    StagePose to = kInitialStagePose;
    double duration = 0.0;  // s; 0 at rest
    double z_offset = 0.02768;
    double eucentric_wd = 0.004;
    std::array<double, 2> tilt_range{radians(-38.0), radians(90.3)};
    StageDrift drift;
    Instant drift_since;  // where the creep started: the end of the last move or stop

    // Pose reached at t.
    StagePose pose_at(Instant t) const;
    // Checks the limits of a move and starts it from the pose reached at t. The base of the
    // move is the current target, so a relative move adds to where the stage is going.
    // No collision check.
    Result<void> move_to(const StageMove& move, Instant t);
    // Starts the drive from c (the pose at t) to target without any limit check.
    void start_travel(const StagePose& c, const StagePose& target, Instant t);
    // The move has not ended at t.
    bool moving_at(Instant t) const { return seconds_since(start, t) < duration; }
    // Holder pose in the chamber for a stage reading.
    SpecimenPose specimen_pose(const StagePose& s) const {
        return {s.x, s.y, eucentric_wd - (s.z - z_offset), s.tilt, s.rotation, holder.pretilt};
    }
};

// Probe points of the chamber parts the specimen must not reach, in this order: electron
// pole piece, ion lens, the gas nozzle when a gas needle is inserted, and the manipulator
// needle when its tip is given (inserted or travelling).
std::vector<HazardPoint> stage_hazards(const Machine& machine, bool gas_inserted,
                                       std::optional<Vec3> needle_tip);

// Chamber point to holder point: Rx(-pretilt) * Rz(-rotation) * (Rx(-tilt) * p - (x, y, z)).
Vec3 chamber_to_holder(const SpecimenPose& pose, Vec3 p);
// chamber_to_holder for the points of many poses in turn, with the same bits: each turn's cosine
// and sine are worked out again only when its angle changes (a stage sweep along x and y keeps
// tilt, rotation and pretilt; a pose's several points share them).
class HolderFromChamber {
public:
    // The pose the next points are turned by.
    void set(const SpecimenPose& pose);
    Vec3 operator()(Vec3 p) const;

private:
    // cos and sin of one angle, known once `known` is set; the angle compared by its bits, so
    // that -0 and NaN are told apart as the functions would tell them.
    struct Turn {
        std::uint64_t bits = 0;
        bool known = false;
        double c = 1.0;
        double s = 0.0;
        void set(double angle);
    };
    Turn tilt_;      // of -tilt
    Turn rotation_;  // of -rotation
    Turn pretilt_;   // of -pretilt
    Vec3 offset_;
};

// Chamber direction to holder direction (the rotation alone).
Vec3 chamber_dir_to_holder(const SpecimenPose& pose, Vec3 d);
// Holder point to chamber point: Rx(tilt) * (Rz(rotation) * Rx(pretilt) * h + (x, y, z)).
Vec3 holder_to_chamber(const SpecimenPose& pose, Vec3 h);
// Holder direction to chamber direction.
Vec3 holder_dir_to_chamber(const SpecimenPose& pose, Vec3 d);

// Rotations about the chamber axes (x: y towards z; z: x towards y).
Vec3 rotate_x(Vec3 v, double a);
Vec3 rotate_z(Vec3 v, double a);

}  // namespace korvel
