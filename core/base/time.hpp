#pragma once
// Simulated instants: a signed 64-bit nanosecond count on the monotonic clock plus the
// fast-forward offset. Signed, so instants back-dated before the clock's origin stay valid.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

struct Instant {
    std::int64_t ns = 0;
    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// Nanoseconds, exactly, of a span given in seconds: rounded to the nearest nanosecond,
// NaN or negative giving 0, saturated at the 64-bit range.
inline std::int64_t nanos_from_seconds(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ns = std::round(seconds * 1e9);
    if (ns >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ns);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

inline Instant operator+(Instant t, std::int64_t ns) { return {saturating_add(t.ns, ns)}; }
inline Instant operator-(Instant t, std::int64_t ns) {
    return {saturating_add(t.ns, ns == std::numeric_limits<std::int64_t>::min()
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : -ns)};
}

// t + seconds (non-negative spans; negative or NaN count as 0).
inline Instant add_seconds(Instant t, double seconds) { return t + nanos_from_seconds(seconds); }

// Seconds from `from` to `to` as whole seconds plus nanoseconds / 1e9; 0 when `to` is earlier.
inline double seconds_since(Instant from, Instant to) {
    if (to.ns <= from.ns) return 0.0;
    std::int64_t d;
    if (__builtin_sub_overflow(to.ns, from.ns, &d)) d = std::numeric_limits<std::int64_t>::max();
    return static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
}

// Reading of the monotonic clock.
inline Instant monotonic_now() {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count()};
}

}  // namespace korvel
