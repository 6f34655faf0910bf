#include "core/imaging/scan_setup.hpp"

#include <algorithm>
#include <cmath>

#include "core/instrument/column.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/patterning.hpp"
#include "core/instrument/stage.hpp"

namespace korvel {

namespace {

constexpr double kNoDwell = 1e-6;      // s, the dwell of a request that carries none

// The column of a view's beam record, for the optics.
Column column_of(const BeamState& b) {
    Column c = Column::initial(b.beam);
    c.settings() = b.settings();
    return c;
}

}  // namespace

ScanSetup scan_setup(const StateView& view, const ImageRequest& request) {
    const BeamState& c = view.beam(request.beam);
    const SpecimenPose& pose = view.specimen;
    ScanSetup s;
    s.width = request.width;
    s.height = request.height;

    // Optics at the request's dwell.
    Column column = column_of(c);
    column.dwell_time = request.dwell_time.value_or(kNoDwell);
    const BeamOptics optics = beam_optics(request.beam, column);

    // The beam's scan frame in holder axes, its steps one pixel long.
    const BeamFrameChamber frame = beam_frame(view.machine, request.beam);
    const double nominal_wd = frame.working_distance;
    const BeamFrame scan = scan_frame(view.machine, request.beam, c.scan_rotation, optics.image_offset, pose);
    // A reduced-area scan moves the centre within the field and spans only the region.
    const double span = request.region ? request.region->width : c.horizontal_field_width;
    s.pixel_size = span / static_cast<double>(request.width);
    s.origin = scan.origin;
    if (request.region) s.origin = s.origin + request.region->x * scan.u + request.region->y * scan.v;
    s.u = s.pixel_size * scan.u;
    s.v = s.pixel_size * scan.v;
    s.dir = scan.dir;
    s.toward = -frame.dir;

    // Detector and material signals.
    const DetectorEffect detector = detector_effect(request.beam, c.detector, c.mode, c.working_distance);
    s.detector = detector.direction;
    s.shading = detector.shading;
    s.signals = detector_signals(request.beam, c.mode);

    // Probe widths along and across the scan, in pixels.
    const double sigma_p = optics.probe_diameter / 2.355;
    const double d0 = c.sample_distance - c.working_distance;
    const double h = optics.astigmatism / 2.0;
    s.sigma_along = std::fmin(std::hypot(sigma_p, (d0 + h) * optics.convergence) / s.pixel_size, kSigmaCap);
    s.sigma_across = std::fmin(std::hypot(sigma_p, (d0 - h) * optics.convergence) / s.pixel_size, kSigmaCap);
    s.probe_sigma = sigma_p / s.pixel_size;
    s.convergence = optics.convergence;
    s.astigmatism_angle = optics.astigmatism_angle;
    s.half_separation = h;

    // Focal plane and electron range.
    s.focus_t = c.working_distance - nominal_wd;
    s.electron_range = request.beam == Beam::electron ? 6.9e-8 * std::pow(c.voltage / 1000.0, 1.67) : 0.0;

    // Counts, noise and signal scale.
    double counts = optics.counts_per_pixel * detector.gain;
    if (request.frames) counts = counts * static_cast<double>(*request.frames);
    if (c.active) {
        s.noise = 1.0 / std::sqrt(std::max(counts, 1e-9));
        s.signal_scale = detector.gain * optics.yield_factor;
    } else {
        s.noise = 0.02;
        s.signal_scale = 0.0;
    }

    // Detector levels.
    s.brightness_level = (c.brightness - 0.35) * 2.0 + 0.35;
    s.contrast_gain = std::pow(10.0, (c.contrast - 0.5) * 2.0);
    s.active = c.active;
    return s;
}

}  // namespace korvel
