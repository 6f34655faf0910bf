#pragma once
// Angles shared by the stage, the scan, the needle and the machine presets.

#include <cmath>
#include <numbers>

namespace korvel {

// Degrees to radians, multiplied before dividing (-38 degrees gives -0.6632251157578452).
constexpr double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
// Radians to degrees, the same way round, for the texts that show an angle.
constexpr double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// The largest angle (rad, either sign) a client may give. Beyond it wrapping into (-pi, pi]
// keeps none of the angle's digits, and rounding it to the needle's 0.2° steps overflows to
// infinity; the refusals still print the range the wrapped angle lies in, [-pi, pi].
inline constexpr double kAngleLimit = 1e6;

// Whether an angle from a client can be used: a number within ±kAngleLimit.
inline bool usable_angle(double a) { return std::fabs(a) <= kAngleLimit; }

// Puts an angle into (-pi, pi].
inline double wrap_angle(double a) {
    constexpr double pi = std::numbers::pi;
    double r = std::fmod(a + pi, 2.0 * pi);
    if (r < 0.0) r += 2.0 * pi;
    r -= pi;
    if (r == -pi) r = pi;
    return r;
}

}  // namespace korvel
