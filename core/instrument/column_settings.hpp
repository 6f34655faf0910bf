#pragma once
// The one list of a column's settings. Each entry gives a setting's name (in refusal texts and
// in JSON), its unit, its member in `ColumnSettings` and in `ColumnUpdate`, and how an update's
// value for it is checked. `Column::apply_update` checks and applies an update by walking this
// list, and the JSON forms of the settings and of the update take their members from it, so
// the order here is the order of the checks and of the JSON members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/instrument/column.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// How an update's value for a setting is checked before anything is applied.
enum class SettingCheck : std::uint8_t {
    none,           // any value
    range,          // the value, or each component of a pair, within the setting's bounds
    angle,          // any finite angle; applied wrapped into (-pi, pi]
    species,        // ion column only, and one of the species its ion source offers
    detector_pair,  // detector and signal, one or both given, form a pair the column offers
};

// Where the bounds of a `SettingCheck::range` setting come from.
enum class SettingBounds : std::uint8_t {
    fixed,      // the entry's own min and max
    voltages,   // the lowest and highest of the column's preset voltages
    currents,   // the lowest and highest of the column's preset currents
    stigmator,  // -stigmator_limit(beam) to +stigmator_limit(beam)
};

// One setting: a value of type S in the settings, an optional U in the update.
template <class S, class U>
struct ColumnSetting {
    using setting_type = S;
    using value_type = U;

    std::string_view name;
    std::string_view unit;  // SI unit; empty for flags, counts, levels, choices and stigmator units
    S ColumnSettings::* setting;
    std::optional<U> ColumnUpdate::* update;
    SettingCheck check = SettingCheck::none;
    SettingBounds bounds = SettingBounds::fixed;
    double min = 0.0;  // SettingBounds::fixed only
    double max = 0.0;
};

// Deduces S and U from the two members (compilers without aggregate deduction need it spelled out).
template <class S, class U, class... Rest>
ColumnSetting(std::string_view, std::string_view, S ColumnSettings::*, std::optional<U> ColumnUpdate::*,
              Rest...) -> ColumnSetting<S, U>;

// ---- The table, in the order of `ColumnSettings` ----
inline constexpr std::tuple kColumnSettings{
    ColumnSetting{"voltage", "V", &ColumnSettings::voltage, &ColumnUpdate::voltage, SettingCheck::range,
                  SettingBounds::voltages},
    ColumnSetting{"current", "A", &ColumnSettings::current, &ColumnUpdate::current, SettingCheck::range,
                  SettingBounds::currents},
    ColumnSetting{"working_distance", "m", &ColumnSettings::working_distance, &ColumnUpdate::working_distance,
                  SettingCheck::range, SettingBounds::fixed, kWorkingDistanceMin_m, kWorkingDistanceMax_m},
    ColumnSetting{"horizontal_field_width", "m", &ColumnSettings::horizontal_field_width,
                  &ColumnUpdate::horizontal_field_width, SettingCheck::range, SettingBounds::fixed, 1e-7,
                  0.003},
    ColumnSetting{"stigmator", "", &ColumnSettings::stigmator, &ColumnUpdate::stigmator, SettingCheck::range,
                  SettingBounds::stigmator},
    ColumnSetting{"beam_shift", "m", &ColumnSettings::beam_shift, &ColumnUpdate::beam_shift,
                  SettingCheck::range, SettingBounds::fixed, -5e-5, 5e-5},
    ColumnSetting{"scan_rotation", "rad", &ColumnSettings::scan_rotation, &ColumnUpdate::scan_rotation,
                  SettingCheck::angle},
    ColumnSetting{"on", "", &ColumnSettings::on, &ColumnUpdate::on},
    ColumnSetting{"blanked", "", &ColumnSettings::blanked, &ColumnUpdate::blanked},
    ColumnSetting{"dwell_time", "s", &ColumnSettings::dwell_time, &ColumnUpdate::dwell_time,
                  SettingCheck::range, SettingBounds::fixed, 1e-8, 0.001},
    ColumnSetting{"line_integration", "", &ColumnSettings::line_integration, &ColumnUpdate::line_integration,
                  SettingCheck::range, SettingBounds::fixed, 1.0, 255.0},
    ColumnSetting{"resolution", "", &ColumnSettings::resolution, &ColumnUpdate::resolution,
                  SettingCheck::range, SettingBounds::fixed, 16.0, 8192.0},
    ColumnSetting{"brightness", "", &ColumnSettings::brightness, &ColumnUpdate::brightness,
                  SettingCheck::range, SettingBounds::fixed, 0.0, 1.0},
    ColumnSetting{"contrast", "", &ColumnSettings::contrast, &ColumnUpdate::contrast, SettingCheck::range,
                  SettingBounds::fixed, 0.0, 1.0},
    ColumnSetting{"species", "", &ColumnSettings::species, &ColumnUpdate::species, SettingCheck::species},
    ColumnSetting{"detector", "", &ColumnSettings::detector, &ColumnUpdate::detector,
                  SettingCheck::detector_pair},
    ColumnSetting{"mode", "", &ColumnSettings::mode, &ColumnUpdate::mode, SettingCheck::detector_pair},
};

inline constexpr std::size_t kColumnSettingCount = std::tuple_size_v<decltype(kColumnSettings)>;

// Calls f(entry) for each setting in table order while f returns true; whether it always did.
template <class F>
constexpr bool for_each_column_setting(F&& f) {
    return std::apply([&f](const auto&... entry) { return (f(entry) && ...); }, kColumnSettings);
}

// ---- What the table must hold ----

template <class T>
struct IsNumberPair : std::false_type {};
template <class T>
struct IsNumberPair<std::array<T, 2>> : std::is_arithmetic<T> {};

// What a range can bound: a number (not a flag), or a pair of numbers, each bounded alike.
template <class U>
concept RangedValue = (std::is_arithmetic_v<U> && !std::is_same_v<U, bool>) || IsNumberPair<U>::value;

// Whether an entry's check suits the type of its value: a range bounds numbers or pairs of
// them, an angle is a double, and the special checks belong to their own settings.
template <class S, class U>
constexpr bool check_suits_value(const ColumnSetting<S, U>& s) {
    switch (s.check) {
        case SettingCheck::none: return true;
        case SettingCheck::range: return RangedValue<U>;
        case SettingCheck::angle: return std::is_same_v<U, double>;
        case SettingCheck::species: return std::is_same_v<U, IonSpecies>;
        case SettingCheck::detector_pair:
            return std::is_same_v<U, Detector> || std::is_same_v<U, DetectorSignal>;
    }
    return false;
}
static_assert(for_each_column_setting([](const auto& s) { return check_suits_value(s); }));

}  // namespace korvel
