#pragma once
// Poses: where the stage stands by its own reading, and where that puts the holder.

namespace korvel {

// The stage's own reading; z grows downwards.
struct StagePose {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double tilt = 0.0;
    double rotation = 0.0;
    friend bool operator==(const StagePose&, const StagePose&) = default;
};

// The holder's pose in the chamber frame.
struct SpecimenPose {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double tilt = 0.0;
    double rotation = 0.0;
    double pretilt = 0.0;
    friend bool operator==(const SpecimenPose&, const SpecimenPose&) = default;
};

}  // namespace korvel
