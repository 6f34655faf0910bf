#include "core/instrument/column.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/base/angles.hpp"
#include "core/instrument/column_settings.hpp"

namespace korvel {

namespace {

// ---- Preset tables ----
// Written as decimal literals so that each entry is the double nearest its printed value
// (2.5e-6 A is accepted as the top plasma current and printed back as 0.0000025).

constexpr double kElectronVoltages_V[] = {500.0,   1000.0,  2000.0,  3000.0, 5000.0,
                                          10000.0, 15000.0, 20000.0, 30000.0};
constexpr double kGalliumVoltages_V[] = {1000.0, 2000.0, 5000.0, 8000.0, 16000.0, 30000.0};
constexpr double kPlasmaVoltages_V[] = {2000.0, 5000.0, 8000.0, 12000.0, 16000.0, 30000.0};

constexpr double kElectronCurrents_A[] = {1.6e-12, 3.1e-12, 6.3e-12, 1.3e-11, 2.5e-11, 5e-11,
                                          1e-10,   2e-10,   4e-10,   8e-10,   1.6e-9,  3.2e-9,
                                          6.4e-9,  1.3e-8,  2.6e-8,  5.1e-8};
constexpr double kGalliumCurrents_A[] = {1e-12, 1e-11, 3e-11, 5e-11,  1e-10, 3e-10,
                                         1e-9,  3e-9,  9e-9,  2.1e-8, 6.5e-8};
constexpr double kPlasmaCurrents_A[] = {1.5e-12, 1e-11,  3e-11, 1e-10, 3e-10,  1e-9,
                                        4e-9,    1.5e-8, 6e-8,  2e-7,  1.3e-6, 2.5e-6};

constexpr std::array<std::uint32_t, 2> kResolutions[] = {
    {768, 512}, {1536, 1024}, {3072, 2048}, {6144, 4096}};
constexpr double kDwellTimes_s[] = {2.5e-8, 5e-8, 1e-7, 3e-7, 5e-7, 1e-6, 3e-6, 1e-5, 3e-5};

constexpr IonSpecies kGalliumSpecies[] = {IonSpecies::ga};
constexpr IonSpecies kPlasmaSpecies[] = {IonSpecies::xe, IonSpecies::ar, IonSpecies::o2, IonSpecies::n2};

constexpr std::pair<Detector, DetectorSignal> kElectronDetectors[] = {
    {Detector::etd, DetectorSignal::se},
    {Detector::etd, DetectorSignal::bse},
    {Detector::tld, DetectorSignal::se},
    {Detector::tld, DetectorSignal::bse},
};
constexpr std::pair<Detector, DetectorSignal> kIonDetectors[] = {
    {Detector::etd, DetectorSignal::se},
    {Detector::ice, DetectorSignal::se},
    {Detector::ice, DetectorSignal::si},
};

constexpr double kElementaryCharge_C = 1.602176634e-19;

template <class T, std::size_t N>
std::vector<T> to_vector(const T (&a)[N]) {
    return std::vector<T>(a, a + N);
}

double list_min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double list_max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The entry nearest to `value` on a logarithmic scale; on a tie the earlier entry wins.
double nearest_on_log_scale(const std::vector<double>& entries, double value) {
    double best = entries.front();
    double best_distance = std::fabs(std::log(best) - std::log(value));
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const double distance = std::fabs(std::log(entries[i]) - std::log(value));
        if (distance < best_distance) {
            best = entries[i];
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

double stigmator_limit(Beam beam) {
    return beam == Beam::electron ? kElectronStigmatorLimit : kIonStigmatorLimit;
}

Column Column::initial(Beam beam) {
    Column c;
    c.beam = beam;
    c.on = true;
    c.resolution = {1536, 1024};
    c.brightness = 0.35;
    c.contrast = 0.5;
    c.horizontal_field_width = 2e-4;
    c.dwell_time = 1e-7;
    if (beam == Beam::electron) {
        c.voltage = 5000.0;
        c.current = 5e-11;
        c.working_distance = 0.004;
        c.detector = Detector::etd;
    } else {
        c.voltage = 30000.0;
        c.current = 1e-10;
        c.working_distance = 0.0165;
        c.species = IonSpecies::xe;
        c.detector = Detector::ice;
    }
    c.mode = DetectorSignal::se;
    c.ion_source = IonSource::plasma;
    return c;
}

ColumnPresets column_presets(Beam beam, IonSource source) {
    ColumnPresets p;
    if (beam == Beam::electron) {
        p.voltages = to_vector(kElectronVoltages_V);
        p.currents = to_vector(kElectronCurrents_A);
        p.detectors = to_vector(kElectronDetectors);
    } else if (source == IonSource::gallium) {
        p.voltages = to_vector(kGalliumVoltages_V);
        p.currents = to_vector(kGalliumCurrents_A);
        p.species = to_vector(kGalliumSpecies);
        p.detectors = to_vector(kIonDetectors);
    } else {
        p.voltages = to_vector(kPlasmaVoltages_V);
        p.currents = to_vector(kPlasmaCurrents_A);
        p.species = to_vector(kPlasmaSpecies);
        p.detectors = to_vector(kIonDetectors);
    }
    p.resolutions = to_vector(kResolutions);
    p.dwell_times = to_vector(kDwellTimes_s);
    return p;
}

Result<void> check_detector(Beam beam, Detector detector, DetectorSignal mode) {
    const std::pair<Detector, DetectorSignal> pair{detector, mode};
    const bool offered = beam == Beam::electron
                             ? std::ranges::find(kElectronDetectors, pair) != std::end(kElectronDetectors)
                             : std::ranges::find(kIonDetectors, pair) != std::end(kIonDetectors);
    if (!offered) return CoreError::refused("sim.detector_not_offered");
    return {};
}

namespace {

// ---- Checking and applying one setting of an update ----

// The bounds of a ranged setting on this column.
template <class S, class U>
std::array<double, 2> setting_bounds(const ColumnSetting<S, U>& s, Beam beam, const ColumnPresets& presets) {
    switch (s.bounds) {
        case SettingBounds::voltages: return {list_min(presets.voltages), list_max(presets.voltages)};
        case SettingBounds::currents: return {list_min(presets.currents), list_max(presets.currents)};
        case SettingBounds::stigmator: return {-stigmator_limit(beam), stigmator_limit(beam)};
        case SettingBounds::fixed: break;
    }
    return {s.min, s.max};
}

// A number, or each component of a pair in turn, within [min, max].
template <class U>
Result<void> check_within(std::string_view name, const U& value, std::array<double, 2> range) {
    if constexpr (IsNumberPair<U>::value) {
        for (const auto component : value) {
            KORVEL_TRY(check_range(name, component, range[0], range[1]));
        }
        return {};
    } else {
        return check_range(name, value, range[0], range[1]);
    }
}

// A usable angle is wrapped; a non-finite one would poison every image and footprint, and a
// huge one would wrap to noise.
Result<void> check_angle(std::string_view name, double angle) {
    constexpr double pi = std::numbers::pi;
    if (!usable_angle(angle)) return CoreError::out_of_range(name, angle, -pi, pi);
    return {};
}

// Only the ion column has a species, and only those of its source.
Result<void> check_species(Beam beam, const ColumnPresets& presets, IonSpecies species) {
    if (beam == Beam::electron) return CoreError::refused("sim.species_fib_only");
    if (std::ranges::find(presets.species, species) == presets.species.end()) {
        return CoreError::refused("sim.species_not_offered");
    }
    return {};
}

// The check of one setting of `u` on `column`, as its table entry says. The table's own
// static check makes sure each kind of check only meets values it can take.
template <class S, class U>
Result<void> check_setting(const ColumnSetting<S, U>& s, const ColumnUpdate& u, const Column& column,
                           const ColumnPresets& presets) {
    const std::optional<U>& given = u.*s.update;
    switch (s.check) {
        case SettingCheck::none: return {};
        case SettingCheck::range:
            if constexpr (RangedValue<U>) {
                if (given) return check_within(s.name, *given, setting_bounds(s, column.beam, presets));
            }
            return {};
        case SettingCheck::angle:
            if constexpr (std::is_same_v<U, double>) {
                if (given) return check_angle(s.name, *given);
            }
            return {};
        case SettingCheck::species:
            if constexpr (std::is_same_v<U, IonSpecies>) {
                if (given) return check_species(column.beam, presets, *given);
            }
            return {};
        case SettingCheck::detector_pair:
            // The detector and its signal are one pair, checked once (at the detector's entry)
            // when either is given; the one not given is the column's own.
            if constexpr (std::is_same_v<U, Detector>) {
                if (u.detector || u.mode) {
                    return check_detector(column.beam, u.detector.value_or(column.detector),
                                          u.mode.value_or(column.mode));
                }
            }
            return {};
    }
    return {};
}

// Stores one given setting of an update; an angle is stored wrapped into (-pi, pi].
template <class S, class U>
void apply_setting(const ColumnSetting<S, U>& s, const ColumnUpdate& u, ColumnSettings& settings) {
    const std::optional<U>& given = u.*s.update;
    if (!given) return;
    if constexpr (std::is_same_v<U, double>) {
        if (s.check == SettingCheck::angle) {
            settings.*s.setting = wrap_angle(*given);
            return;
        }
    }
    settings.*s.setting = *given;
}

}  // namespace

Result<void> Column::apply_update(const ColumnUpdate& u, Instant t) {
    const ColumnPresets presets = column_presets(beam, ion_source);

    // Check every present field, in table order; the first failure leaves the column untouched.
    Result<void> checked;
    for_each_column_setting([&](const auto& s) {
        checked = check_setting(s, u, *this, presets);
        return checked.ok();
    });
    if (!checked.ok()) return checked;

    // Apply. A species change starts (or restarts) the switch.
    if (u.species && u.species != species) switch_until = add_seconds(t, kSpeciesSwitchSeconds);
    for_each_column_setting([&](const auto& s) {
        apply_setting(s, u, settings());
        return true;
    });
    return {};
}

void Column::set_machine(IonSource source) {
    ion_source = source;
    if (beam == Beam::electron) return;

    const ColumnPresets presets = column_presets(beam, source);
    // Keep the species when the new source offers it, else take the source's first.
    if (!species || std::ranges::find(presets.species, *species) == presets.species.end()) {
        species = presets.species.front();
    }
    current = nearest_on_log_scale(presets.currents, current);
    voltage = nearest_on_log_scale(presets.voltages, voltage);
    // A species change caused by a machine change takes no switching time.
    switch_until.reset();
}

BeamOptics beam_optics(Beam beam, const Column& c) {
    const double V = c.voltage / 1000.0;  // kV
    const double I = c.current;           // A
    const double theta = c.scan_rotation;

    BeamOptics o;
    double s0x, s0y, g, k;
    if (beam == Beam::ion) {
        const std::optional<IonSpecies> sp = c.species;
        if (sp == IonSpecies::ga) {
            o.probe_diameter = 5e-9 * std::pow(I / 1e-12, 0.43) * std::pow(30.0 / V, 0.7);
        } else {
            double f = 1.0;
            if (sp == IonSpecies::ar) f = 1.2;
            if (sp == IonSpecies::o2 || sp == IonSpecies::n2) f = 1.3;
            o.probe_diameter = 1.5e-8 * std::pow(I / 1.5e-12, 0.45) * std::pow(30.0 / V, 0.6) * f;
        }
        o.convergence = std::clamp(6e-4 * std::pow(I / 1e-10, 0.15), 2e-4, 0.005);
        double y = 1.0;
        if (sp == IonSpecies::ar) y = 0.85;
        if (sp == IonSpecies::o2 || sp == IonSpecies::n2) y = 0.7;
        if (sp == IonSpecies::ga) y = 0.95;
        o.yield_factor = std::pow(V / 30.0, 0.3) * y;
        s0x = 0.21;
        s0y = -0.14;
        g = 6e-5;
        k = 1.5;
        // The ion column's fixed misalignment of (6.5 um, -4 um), turned into scan axes by -theta.
        const double cs = std::cos(theta);
        const double sn = std::sin(theta);
        o.image_offset = {c.beam_shift[0] + (6.5e-6 * cs - 4e-6 * sn),
                          c.beam_shift[1] + (-4e-6 * cs - 6.5e-6 * sn)};
    } else {
        const double aberration = (1.0 + 2.0 / V) * 8e-10;
        const double source = std::sqrt(5.0 / V) * 1.53e-5 * std::pow(I, 0.375);
        o.probe_diameter = std::sqrt(aberration * aberration + source * source);
        o.convergence = std::clamp(0.003 * std::pow(I / 5e-11, 0.25), 0.001, 0.02);
        o.yield_factor = std::pow(5.0 / V, 0.6);
        s0x = 0.0057;
        s0y = -0.0031;
        g = 0.002;
        k = 0.3;
        o.image_offset = c.beam_shift;
    }

    const double dx = c.stigmator[0] - s0x;
    const double dy = c.stigmator[1] - s0y;
    o.astigmatism = g * std::sqrt(dx * dx + dy * dy);
    o.astigmatism_angle = 0.5 * std::atan2(dy, dx) - theta;
    o.counts_per_pixel = c.line_integration * I * c.dwell_time / kElementaryCharge_C * k;
    return o;
}

}  // namespace korvel
