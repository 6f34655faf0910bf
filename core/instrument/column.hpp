#pragma once
// One beam column (electron or ion): the trainee's settings, the choices the controls offer,
// the checked partial update, and the probe figures derived from the settings.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// An ion-species change keeps the ion beam off for this long.
inline constexpr double kSpeciesSwitchSeconds = 20.0;

// The bounds an update may set the working distance and each stigmator component to.
inline constexpr double kWorkingDistanceMin_m = 5e-4;
inline constexpr double kWorkingDistanceMax_m = 0.05;
inline constexpr double kElectronStigmatorLimit = 1.0;
inline constexpr double kIonStigmatorLimit = 3.0;

// The trainee's settings of one column, in one record: the column holds them, the state view
// shows them, and the image cache compares them, all through this one list. Each setting's
// name, unit, update member and check are in the table of column_settings.hpp.
struct ColumnSettings {
    double voltage = 0.0;                  // V
    double current = 0.0;                  // A
    double working_distance = 0.0;         // m
    double horizontal_field_width = 0.0;   // m
    std::array<double, 2> stigmator{0.0, 0.0};
    std::array<double, 2> beam_shift{0.0, 0.0};  // m, scan axes
    double scan_rotation = 0.0;            // rad, in (-pi, pi]
    bool on = false;
    bool blanked = false;
    double dwell_time = 0.0;               // s
    std::uint32_t line_integration = 1;
    std::array<std::uint32_t, 2> resolution{0, 0};
    double brightness = 0.0;
    double contrast = 0.0;
    std::optional<IonSpecies> species;     // always absent on the electron column
    Detector detector = Detector::etd;
    DetectorSignal mode = DetectorSignal::se;

    const ColumnSettings& settings() const { return *this; }
    ColumnSettings& settings() { return *this; }

    friend bool operator==(const ColumnSettings&, const ColumnSettings&) = default;
};

struct Column : ColumnSettings {
    Beam beam = Beam::electron;
    IonSource ion_source = IonSource::plasma;
    std::optional<Instant> switch_until;   // end of a running ion-species change

    // The column as a new instrument has it.
    static Column initial(Beam beam);

    // Checks every present field of `update` and applies all of them or none; the first
    // failing check is returned. A species change at t keeps the beam switching until t + 20 s.
    Result<void> apply_update(const ColumnUpdate& update, Instant t);

    // Takes a new machine's ion source. The ion column then re-fits species, current and
    // voltage to that source's lists and ends any species change in progress.
    void set_machine(IonSource source);

    friend bool operator==(const Column&, const Column&) = default;
};

// Probe figures derived from a column on demand.
struct BeamOptics {
    double probe_diameter = 0.0;     // m
    double convergence = 0.0;        // semi-angle, rad
    double astigmatism = 0.0;        // m, separation of the two astigmatic focal lines
    double astigmatism_angle = 0.0;  // rad
    std::array<double, 2> image_offset{0.0, 0.0};  // m, scan axes
    double yield_factor = 0.0;
    double counts_per_pixel = 0.0;   // expected primary particles per pixel

    const BeamOptics& optics() const { return *this; }
    BeamOptics& optics() { return *this; }

    friend bool operator==(const BeamOptics&, const BeamOptics&) = default;
};

// The choices one column offers.
struct ColumnPresets {
    std::vector<double> voltages;    // V
    std::vector<double> currents;    // A
    std::vector<std::array<std::uint32_t, 2>> resolutions;
    std::vector<double> dwell_times; // s
    std::vector<IonSpecies> species;
    std::vector<std::pair<Detector, DetectorSignal>> detectors;
    friend bool operator==(const ColumnPresets&, const ColumnPresets&) = default;
};

// The fixed preset lists of a column; the ion source is read only for the ion column.
ColumnPresets column_presets(Beam beam, IonSource source);

// Refuses a detector/signal pair that the column does not have.
Result<void> check_detector(Beam beam, Detector detector, DetectorSignal mode);

// Probe size, convergence, astigmatism, image offset, yield and counts of a column's settings.
BeamOptics beam_optics(Beam beam, const Column& column);

// The largest stigmator component the column accepts, either sign.
double stigmator_limit(Beam beam);

}  // namespace korvel
