#include "core/imaging/detector.hpp"

#include <cmath>
#include <cstddef>

namespace korvel {

namespace {

// The side detector as each column sees it: normalize(0.8, 0.3, 0.5) for the electron beam,
// normalize(-0.6, -0.5, 0.6) for the ion beam.
constexpr Vec3 kEtdElectron{0.8081220356417685, 0.3030457633656632, 0.5050762722761053};
constexpr Vec3 kEtdIon{-0.6092076990801715, -0.5076730825668095, 0.6092076990801715};
// Detectors in the lens or above the specimen look straight up the column.
constexpr Vec3 kOverhead{0.0, 0.0, 1.0};

}  // namespace

DetectorEffect detector_effect(Beam beam, Detector detector, DetectorSignal mode, double working_distance) {
    switch (detector) {
        case Detector::etd: {
            const Vec3 direction = beam == Beam::electron ? kEtdElectron : kEtdIon;
            if (mode == DetectorSignal::se) return {direction, 0.4, 1.0};
            return {direction, 0.25, 0.4};
        }
        case Detector::tld: {
            // The lens collects less the further the specimen sits below it.
            const double r = 0.004 / working_distance;
            const double gain = std::fmin(r * r, 1.5) * (mode == DetectorSignal::se ? 1.6 : 0.8);
            return {kOverhead, 0.05, gain};
        }
        case Detector::ice:
        default:
            if (mode == DetectorSignal::si) return {kOverhead, 0.1, 0.5};
            return {kOverhead, 0.15, 1.2};
    }
}

MaterialSignals detector_signals(Beam beam, DetectorSignal mode) {
    MaterialSignals out{};
    for (std::size_t m = 0; m < out.size(); ++m) {
        const MaterialProperties& p = kMaterials[m];
        MaterialSignal& s = out[m];
        if (beam == Beam::electron) {
            if (mode == DetectorSignal::se) {
                s = {p.electron_se, 0.0};
            } else {
                const double eta = p.backscatter;
                s = {0.3 * eta / 0.17, 0.7 * eta / 0.17};
            }
        } else if (mode == DetectorSignal::si) {
            const double yield = p.ion_si;
            s = {0.3 * yield, 0.7 * yield};
        } else {
            s = {p.ion_se, 0.0};
        }
    }
    return out;
}

}  // namespace korvel
