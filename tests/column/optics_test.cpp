// Probe figures derived from the column settings, and the footprint of a beam's scan.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/column.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/stage.hpp"
#include "core/state/state.hpp"

namespace korvel {
namespace column_optics_test {
namespace {

// Used for the quarter-turn scan rotations and the pi/4 astigmatism angle below.
constexpr double kPi = std::numbers::pi;

// Starts from the ion column's initial settings and overrides only species, voltage and current,
// so every other field keeps its initial value.
Column ion_with(IonSpecies species, double voltage, double current) {
    Column c = Column::initial(Beam::ion);
    c.species = species;
    c.voltage = voltage;
    c.current = current;
    return c;
}

void expect_near(Vec3 a, Vec3 b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(BeamOptics, WorkedValues) {
    // Electron 5 kV, 50 pA, stigmator (0, 0).
    const BeamOptics e = beam_optics(Beam::electron, Column::initial(Beam::electron));
    EXPECT_NEAR(e.probe_diameter, 2.378e-9, 0.0005e-9);
    // Exact equality: at the initial settings the convergence comes back unscaled.
    EXPECT_EQ(e.convergence, 0.003);
    EXPECT_NEAR(e.astigmatism, 1.298e-5, 0.0005e-5);
    EXPECT_EQ(e.yield_factor, 1.0);

    // Ion 30 kV, 100 pA, gallium and xenon.
    const BeamOptics ga = beam_optics(Beam::ion, ion_with(IonSpecies::ga, 30000.0, 1e-10));
    EXPECT_NEAR(ga.probe_diameter, 3.622e-8, 0.0005e-8);
    EXPECT_EQ(ga.convergence, 6e-4);
    const BeamOptics xe = beam_optics(Beam::ion, ion_with(IonSpecies::xe, 30000.0, 1e-10));
    EXPECT_NEAR(xe.probe_diameter, 9.928e-8, 0.0005e-8);
    EXPECT_EQ(xe.convergence, 6e-4);
}

TEST(BeamOptics, IonSpeciesFactors) {
    struct Case {
        std::optional<IonSpecies> species;
        double probe_factor;  // relative to xenon
        double yield;
    };
    const std::vector<Case> cases = {
        {IonSpecies::xe, 1.0, 1.0}, {IonSpecies::ar, 1.2, 0.85}, {IonSpecies::o2, 1.3, 0.7},
        {IonSpecies::n2, 1.3, 0.7}, {std::nullopt, 1.0, 1.0},
    };
    // Reference probe for xenon at 16 kV and 300 pA; each case puts its species onto an otherwise
    // identical column.
    const double xe = beam_optics(Beam::ion, ion_with(IonSpecies::xe, 16000.0, 3e-10)).probe_diameter;
    for (const Case& c : cases) {
        Column col = ion_with(IonSpecies::xe, 16000.0, 3e-10);
        // An unset species behaves as xenon, with factor 1.0 for both probe and yield.
        col.species = c.species;
        const BeamOptics o = beam_optics(Beam::ion, col);
        EXPECT_NEAR(o.probe_diameter, xe * c.probe_factor, 1e-22);
        // The voltage part is (16/30)^0.3, about 0.828, so argon expects about 0.828 × 0.85 ≈
        // 0.704.
        EXPECT_NEAR(o.yield_factor, std::pow(16.0 / 30.0, 0.3) * c.yield, 1e-15);
    }
    // Gallium: its own probe law and yield 0.95 at 30 kV.
    EXPECT_NEAR(beam_optics(Beam::ion, ion_with(IonSpecies::ga, 30000.0, 1e-10)).yield_factor, 0.95, 1e-15);
    // Lower voltage, larger probe, lower yield.
    const BeamOptics high = beam_optics(Beam::ion, ion_with(IonSpecies::ga, 30000.0, 1e-10));
    const BeamOptics low = beam_optics(Beam::ion, ion_with(IonSpecies::ga, 5000.0, 1e-10));
    // 30 kV over 5 kV is 6, so the probe grows by 6^0.7, about 3.5.
    EXPECT_NEAR(low.probe_diameter / high.probe_diameter, std::pow(6.0, 0.7), 1e-12);
    EXPECT_NEAR(low.yield_factor, std::pow(5.0 / 30.0, 0.3) * 0.95, 1e-15);
}

TEST(BeamOptics, ElectronFigures) {
    Column e = Column::initial(Beam::electron);
    e.voltage = 1000.0;
    e.current = 8e-10;
    const BeamOptics o = beam_optics(Beam::electron, e);
    // The probe is the root sum of squares of two terms: a = (1 + 2/1) × 8e-10 = 2.4e-9, and b ≈
    // 1.33e-8, so b dominates and the probe is about 1.35e-8.
    const double a = (1.0 + 2.0 / 1.0) * 8e-10;
    const double b = std::sqrt(5.0) * 1.53e-5 * std::pow(8e-10, 0.375);
    EXPECT_NEAR(o.probe_diameter, std::sqrt(a * a + b * b), 1e-24);
    // The current rose 16-fold from the initial 50 pA, and 16^0.25 = 2 doubles the convergence.
    EXPECT_NEAR(o.convergence, 0.003 * std::pow(16.0, 0.25), 1e-15);  // 0.006
    // Dropping from 5 kV to 1 kV raises the yield by 5^0.6, about 2.63.
    EXPECT_NEAR(o.yield_factor, std::pow(5.0, 0.6), 1e-14);
}

TEST(BeamOptics, AstigmatismAndAngle) {
    // At the null point there is no astigmatism.
    Column e = Column::initial(Beam::electron);
    e.stigmator = {0.0057, -0.0031};
    EXPECT_EQ(beam_optics(Beam::electron, e).astigmatism, 0.0);
    // One unit along +x from the ion null point: astigmatism g, angle minus the scan rotation.
    Column ion = Column::initial(Beam::ion);
    ion.stigmator = {1.21, -0.14};
    ion.scan_rotation = 0.3;
    const BeamOptics o = beam_optics(Beam::ion, ion);
    // Offset (1, 0) from the ion null point (0.21, -0.14) gives g = 6e-5 per unit; the angle is
    // half the offset's direction, 0, minus the 0.3 scan rotation.
    EXPECT_NEAR(o.astigmatism, 6e-5, 1e-18);
    EXPECT_NEAR(o.astigmatism_angle, -0.3, 1e-15);
    // Along +y: half of pi/2.
    ion.stigmator = {0.21, 0.86};
    ion.scan_rotation = 0.0;
    // Offset (0, 1) points at pi/2, which is halved to pi/4 with no scan rotation.
    EXPECT_NEAR(beam_optics(Beam::ion, ion).astigmatism_angle, kPi / 4.0, 1e-15);
}

TEST(BeamOptics, ImageOffset) {
    Column e = Column::initial(Beam::electron);
    e.beam_shift = {1e-5, -2e-5};
    e.scan_rotation = 1.0;
    // For the electron column the beam shift passes through unchanged, even with a scan rotation
    // of 1 rad.
    EXPECT_EQ(beam_optics(Beam::electron, e).image_offset, (std::array<double, 2>{1e-5, -2e-5}));

    // The ion column's fixed misalignment, turned into scan axes by minus the scan rotation.
    Column ion = Column::initial(Beam::ion);
    ion.beam_shift = {1e-6, 2e-6};
    auto off = beam_optics(Beam::ion, ion).image_offset;
    // At zero rotation the misalignment (6.5e-6, -4e-6) adds straight onto the beam shift.
    EXPECT_NEAR(off[0], 1e-6 + 6.5e-6, 1e-20);
    EXPECT_NEAR(off[1], 2e-6 - 4e-6, 1e-20);
    ion.scan_rotation = kPi / 2.0;
    off = beam_optics(Beam::ion, ion).image_offset;
    // Rotating (6.5e-6, -4e-6) by -pi/2 gives (-4e-6, -6.5e-6).
    EXPECT_NEAR(off[0], 1e-6 - 4e-6, 1e-20);
    EXPECT_NEAR(off[1], 2e-6 - 6.5e-6, 1e-20);
}

TEST(BeamOptics, CountsPerPixel) {
    Column e = Column::initial(Beam::electron);
    const double one = beam_optics(Beam::electron, e).counts_per_pixel;
    // The beam current times 1e-7 over the elementary charge, times 0.3 for electrons; ions use
    // 1.5 below.
    EXPECT_NEAR(one, 5e-11 * 1e-7 / 1.602176634e-19 * 0.3, 1e-9);
    e.line_integration = 2;
    EXPECT_EQ(beam_optics(Beam::electron, e).counts_per_pixel, 2.0 * one);
    Column ion = Column::initial(Beam::ion);
    EXPECT_NEAR(beam_optics(Beam::ion, ion).counts_per_pixel, 1e-10 * 1e-7 / 1.602176634e-19 * 1.5, 1e-9);
}

// ---- Footprint ----

TEST(BeamFootprint, ElectronScanOnFlatHolder) {
    State s = State::create(Instant{0});
    const SpecimenPose pose = s.specimen_pose(Instant{0});
    // The fresh pose has z = -1.5e-4, so the footprint centre is expected at (0, 0, 1.5e-4) in the
    // holder's frame.
    ASSERT_NEAR(pose.z, -1.5e-4, 1e-17);

    CureField f = s.beam_footprint(Beam::electron, pose);
    expect_near(f.centre, {0.0, 0.0, -pose.z}, 1e-18);
    expect_near(f.right, {1.0, 0.0, 0.0}, 1e-16);
    expect_near(f.up, {0.0, 1.0, 0.0}, 1e-16);
    EXPECT_EQ(f.half_width, 1e-4);
    // Half of a 2e-4 field width, with the height scaled by the 1024/1536 resolution ratio: about
    // 6.67e-5.
    EXPECT_EQ(f.half_height, 2e-4 * 1024 / 1536 / 2.0);
    EXPECT_EQ(f.dose, 0.0);

    // Scan rotated by 90 degrees and shifted along its own right axis, now chamber +y.
    s.electron.scan_rotation = kPi / 2.0;
    s.electron.beam_shift = {1e-5, 0.0};
    s.electron.resolution = {1024, 1024};
    f = s.beam_footprint(Beam::electron, pose);
    // The 1e-5 shift along the rotated right axis lands on chamber +y, and up turns to -x.
    expect_near(f.centre, {0.0, 1e-5, -pose.z}, 1e-18);
    expect_near(f.right, {0.0, 1.0, 0.0}, 1e-16);
    expect_near(f.up, {-1.0, 0.0, 0.0}, 1e-16);
    EXPECT_EQ(f.half_height, f.half_width);
}

TEST(BeamFootprint, IonScanMapsIntoHolder) {
    State s = State::create(Instant{0});
    const double alpha = s.machine.column_angle;
    // The fourth pose value is the machine's column angle; the footprint comes back in holder
    // coordinates and is mapped to the chamber to be checked.
    const SpecimenPose pose{0.001, -0.002, 0.0003, alpha, 0.4, 0.1};

    const CureField f = s.beam_footprint(Beam::ion, pose);
    // In the chamber: the misalignment (6.5 um, -4 um) along the ion scan axes.
    const Vec3 up{0.0, std::cos(alpha), std::sin(alpha)};
    const Vec3 centre = 6.5e-6 * Vec3{1.0, 0.0, 0.0} + -4e-6 * up;
    // Mapped to the chamber, the centre is the ion misalignment laid along the scan axes: x and
    // the tilted up axis.
    expect_near(holder_to_chamber(pose, f.centre), centre, 1e-16);
    expect_near(holder_dir_to_chamber(pose, f.right), {1.0, 0.0, 0.0}, 1e-15);
    expect_near(holder_dir_to_chamber(pose, f.up), up, 1e-15);
}

}  // namespace
}  // namespace column_optics_test
}  // namespace korvel
