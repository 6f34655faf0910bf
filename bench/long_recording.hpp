#pragma once
// Long recordings for the restore benchmark and the restore tests: a trainee's session of any
// length, made from a fixed seed, so that the same count always gives the same recording.
//
// The mix is what a long session holds: focus and field-width turns on both columns, level
// changes, small stage moves and stops, gas heating, fast forwards, needle moves refused
// because the needle is out, and now and then a small milling job of two boxes that the next
// entry stops. Entry times rise by 0.2 to 2 s.
//
// The first entry blanks the ion beam, as a trainee does between jobs on a frozen specimen:
// an ion beam left imaging wears its field away, and every exposure leaves its edits in the
// scene (a session that images with the ion beam throughout is `ion_imaging`).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/recording.hpp"

namespace korvel::bench {

class SessionMix {
public:
    explicit SessionMix(std::uint64_t seed) : state_(seed) {}

    // The next number of a splitmix64 sequence.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
    Beam beam() { return (next() & 1u) != 0 ? Beam::ion : Beam::electron; }

private:
    std::uint64_t state_;
};

// The two small boxes of a periodic milling job, near the ion image's centre.
inline std::vector<Pattern> small_job(SessionMix& mix) {
    std::vector<Pattern> patterns;
    for (int i = 0; i < 2; ++i) {
        Pattern p;
        p.shape = PatternShape::rectangle;
        p.centre = {mix.between(-2e-6, 2e-6), mix.between(-2e-6, 2e-6)};
        p.size = {1e-6, 1e-6};
        p.depth = 2e-7;
        p.application = AppFile::si;
        patterns.push_back(p);
    }
    return patterns;
}

struct SessionShape {
    std::size_t job_every = 1000;  // entries from one milling job to the next; 0 for none
    bool ion_imaging = false;      // the ion beam images throughout instead of being blanked
    // Gas heater turns: each one on the cold stage lays the frost grown since the last as a coat
    // of ice, an edit that every later stage move tests. Without them those entries turn the
    // ion field width.
    bool gas = true;
};

// One operation of the mix; `index` places the opening blank and the periodic milling job with
// its stop.
inline Operation session_operation(SessionMix& mix, std::size_t index, const SessionShape& shape) {
    if (index == 0) {
        ColumnUpdate u;
        u.blanked = !shape.ion_imaging;
        return op::SetBeam{Beam::ion, u};
    }
    if (shape.job_every > 0) {
        if (index % shape.job_every == shape.job_every - 1)
            return op::StartPatterning{small_job(mix), 1000.0};
        if (index % shape.job_every == 0) return op::StopPatterning{};
    }
    const std::uint64_t pick = mix.next() % 20;
    switch (pick) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
            const Beam beam = mix.beam();
            const double wd = beam == Beam::electron ? 0.004 : 0.0165;
            return op::SetFocus{beam, wd + mix.between(-2e-4, 2e-4)};
        }
        case 5:
        case 6: return op::SetFieldWidth{mix.beam(), mix.between(5e-5, 3e-4)};
        case 7:
        case 8: {
            ColumnUpdate u;
            u.brightness = mix.between(0.3, 0.6);
            u.contrast = mix.between(0.4, 0.7);
            return op::SetBeam{mix.beam(), u};
        }
        case 9:
        case 10:
        case 11: {
            StageMove m;
            m.x = mix.between(-2e-6, 2e-6);
            m.y = mix.between(-2e-6, 2e-6);
            m.relative = true;
            return op::MoveStage{m};
        }
        case 12: return op::StopStage{};
        case 13: {
            if (!shape.gas) return op::SetFieldWidth{Beam::ion, mix.between(1e-4, 2e-4)};
            GasUpdate u;
            u.heat = (mix.next() & 1u) != 0;
            return op::SetGas{Gas::pt_dep, u};
        }
        case 14: return op::FastForward{{Pending::stage}};
        case 15: return op::NeedleMove{mix.between(-1e-5, 1e-5), std::nullopt, std::nullopt, true};
        case 16: {
            ColumnUpdate u;
            u.dwell_time = mix.between(1e-7, 3e-6);
            return op::SetBeam{mix.beam(), u};
        }
        case 17: return op::LinkZ{};
        case 18: {
            ColumnUpdate u;
            u.stigmator = std::array<double, 2>{mix.between(-0.01, 0.01), mix.between(-0.01, 0.01)};
            return op::SetBeam{Beam::electron, u};
        }
        default: return op::SetFieldWidth{Beam::ion, mix.between(1e-4, 2e-4)};
    }
}

// A recording of `count` entries from `seed`.
inline Recording long_recording(std::size_t count, const SessionShape& shape = {}, std::uint64_t seed = 32) {
    SessionMix mix(seed);
    Recording r;
    r.version = 1;
    r.ops.reserve(count);
    double t = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        t += mix.between(0.2, 2.0);
        Recorded entry;
        entry.t = t;
        entry.op = session_operation(mix, i, shape);
        r.ops.push_back(std::move(entry));
    }
    return r;
}

}  // namespace korvel::bench
