#pragma once
// The micromanipulator needle: its part of the state and its motion law.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/message.hpp"
#include "core/base/time.hpp"
#include "core/base/vec3.hpp"
#include "core/model/pose.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// Shaft axis: unit vector from the tip towards the shaft (chamber frame).
inline constexpr Vec3 kNeedleAxis{0.679558430483668, 0.4497077848788979, 0.5796233671772462};
inline constexpr Vec3 kNeedleInsertPoint{0.0, 0.0, 0.0002};
inline constexpr Vec3 kNeedleRetracted{0.01019337645725502, 0.006745616773183468, 0.008894350507658693};
// The needle travels only within this distance of the insert point (m).
inline constexpr double kNeedleWorkRadius = 0.002;
// Largest needle coordinate a move may give, m (absolute or relative): far outside the chamber,
// and small enough that no distance worked out from it overflows.
inline constexpr double kNeedleCoordinateLimit = 1.0;
inline constexpr double kNeedleInsertSpeed = 0.005;  // m/s, in and out
inline constexpr double kNeedleTravelSpeed = 5e-5;   // m/s, needle_move
// The copper adaptor's fixed axes (they do not turn with the needle) and its centre's offset
// from the tip along the shaft axis.
inline constexpr std::array<Vec3, 3> kAdaptorAxes{
    Vec3{-0.679558430483668, -0.4497077848788979, -0.5796233671772462},
    Vec3{-0.5518669008484454, 0.8339322057265398, 0.0},
    Vec3{0.48336659308076496, 0.31987495130344734, -0.8148845023818475}};
inline constexpr double kAdaptorCentreOffset = 9e-6;

enum class NeedleStatus : std::uint8_t { retracted, inserted };

// What a carried piece does when it meets the specimen during a needle move.
enum class ContactOutcome : std::uint8_t { held, bent, broke };

// The piece hanging on the needle, in the needle frame (rotation taken out).
struct CarriedBlock {
    std::uint64_t body = 0;           // index into the scene's bodies
    std::array<Vec3, 3> axes{};       // as-cut axes as needle-frame vectors
    Vec3 origin;                      // as-cut origin, needle-frame offset from the tip
    double weld_area = 0.0;           // m^2
    double weld_strength = 0.0;       // Pa
    double swung = 0.0;               // rad
    Vec3 pivot;                       // weld centre, needle-frame offset from the tip
    double mass = 0.0;                // kg
    double force = 0.0;               // N
    double moment = 0.0;              // N m
    // The deposit that welds the piece to the needle, in the needle frame like the cuts: it
    // joins the two until the cuts take it, or what lies between it and the needle, away.
    std::optional<Edit> weld;
};

// Load on a carried block's weld, as the state view reports it.
struct WeldLoad {
    double mass = 0.0;
    double weight = 0.0;
    double force_capacity = 0.0;
    double moment_capacity = 0.0;
    double force = 0.0;
    double moment = 0.0;
    double swung = 0.0;
    friend bool operator==(const WeldLoad&, const WeldLoad&) = default;
};

struct Manipulator {
    std::optional<CarriedBlock> carried;
    std::vector<Edit> cuts;
    // The last thing that happened to the needle and its block, in zh-CN, and the message it
    // was rendered from (a door renders it again in its caller's locale).
    std::optional<std::string> event;
    std::optional<Message> event_message;
    Instant motion_start;
    Vec3 from = kNeedleRetracted;
    Vec3 to = kNeedleRetracted;
    double duration = 0.0;  // s
    double rotation = 0.0;  // rad, in (-pi, pi]
    Vec3 park = kNeedleInsertPoint;
    bool inserted = false;
    bool touch = false;
    bool adaptor = false;

    Vec3 tip_at(Instant t) const;
    bool moving_at(Instant t) const { return duration > seconds_since(motion_start, t); }
    // A new motion from the tip at t to `target` at `speed`.
    void start_motion(Instant t, Vec3 target, double speed);
    void set_event(Message message) {
        event = message.render();
        event_message = std::move(message);
    }
    void clear_event() {
        event.reset();
        event_message.reset();
    }
};

// The `manipulator` record of the state view.
struct ManipulatorState {
    NeedleStatus status = NeedleStatus::retracted;
    bool moving = false;
    Vec3 tip;
    double rotation = 0.0;
    bool carrying = false;
    bool touch = false;
    bool adaptor = false;
    std::optional<std::string> event;      // zh-CN
    std::optional<Message> event_message;  // what `event` was rendered from; not written
    std::optional<Vec3> adaptor_corner;
    std::optional<double> clearance;
    std::optional<WeldLoad> load;
    friend bool operator==(const ManipulatorState&, const ManipulatorState&) = default;
};

// ---- Probes ----

// The needle's probe points as chamber offsets from the tip (tip, live adaptor corners, carried
// piece corners, in that order) and the scene they are tested against: the state's scene with
// no needle and without the carried piece.
struct ProbeSet {
    Scene scene;
    std::vector<Vec3> offsets;
};

// Distance of probe `index` at chamber point c; the tip's is reduced by the tip radius.
double probe_distance(const Scene& scene, const SpecimenPose& pose, Vec3 c, std::size_t index);
// Each probe's distance at the tip, clamped to at most 0.
std::vector<double> probe_baselines(const ProbeSet& probes, const SpecimenPose& pose, Vec3 tip);
// A probe at distance d penetrates when it is inside material deeper than it started by 0.1 um.
inline bool probe_penetrates(double d, double baseline) { return d < 0.0 && d < baseline - 1e-7; }

// ---- Adaptor ----

// Offset of adaptor corner i (0..7) from the tip, chamber frame; bit 0 of i picks the sign
// along the first axis, bit 1 the second, bit 2 the third.
Vec3 adaptor_corner_offset(int i);
// The adaptor corner with the smallest z (the earlier on equal z), in chamber coordinates.
Vec3 lowest_adaptor_corner(Vec3 tip);

}  // namespace korvel
