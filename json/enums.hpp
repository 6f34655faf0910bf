/*
 * Binds each enumeration to its name table through an EnumTraits specialization, checks at compile
 * time that each table's length reaches the enumeration's last variant, and gates use through two
 * concepts. Writing goes through wire_name, which indexes a table by discriminant; reading goes
 * through from_wire_name, which searches with find_name and casts the found index back, and
 * compiles only for types marked readable. unknown_variant phrases the message for text that
 * matches no name.
 */
#pragma once
// Wire names of the enumerations: the lower-case text that stands for each variant in
// every JSON form, indexed by the variant's discriminant. The remote-control service
// carries several of them as text too and uses these same tables.
//
// `EnumTraits<E>` ties a core enumeration to its table; `readable` says whether JSON
// ever reads it (some are only written: link state, heat, needle status, vacuum state,
// touched part). A reader for an enumeration that is only written does not
// compile.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/instrument/gis.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/stage.hpp"
#include "core/instrument/systems.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/training/scenario.hpp"

namespace korvel::json {

using Names = std::span<const std::string_view>;

// Each table lists names in the order the enumeration declares its variants, since wire_name and
// from_wire_name use the position as the discriminant; Beam::electron, for one, is index 0 and
// reads as electron.
inline constexpr std::array<std::string_view, 2> kBeamNames{"electron", "ion"};
inline constexpr std::array<std::string_view, 4> kLinkStateNames{"disabled", "unknown", "rough", "correct"};
inline constexpr std::array<std::string_view, 6> kPendingNames{"patterning",  "stage",  "needle",
                                                               "gis_heating", "vacuum", "cryo"};
// This table's length must also equal kGasCount, as asserted below alongside kPendingNames.
inline constexpr std::array<std::string_view, 5> kGasNames{"pt_dep", "c_dep", "w_dep", "ins_dep", "enh_etch"};
inline constexpr std::array<std::string_view, 3> kHeatNames{"cold", "heating", "warm"};
// AppFile has 14 names, one per variant through ins_dep; the assertion below ties that count to
// the enumeration.
inline constexpr std::array<std::string_view, 14> kAppFileNames{
    "si",    "c",   "al",          "cu",     "w",     "au",    "pt",
    "si_o2", "ice", "si_enh_etch", "pt_dep", "c_dep", "w_dep", "ins_dep"};
inline constexpr std::array<std::string_view, 5> kPatternShapeNames{
    "rectangle", "regular_cross_section", "cleaning_cross_section", "line", "circle"};
// Names are matched whole and case-sensitively when read, so a file must spell a preset exactly as
// listed here.
inline constexpr std::array<std::string_view, 9> kMachinePresetNames{
    "helios_hydra", "helios_ga", "aquilos2", "arctis", "crossbeam550",
    "crossbeam350", "tescan",    "ethos",    "custom"};
inline constexpr std::array<std::string_view, 2> kIonSourceNames{"plasma", "gallium"};
inline constexpr std::array<std::string_view, 5> kIonSpeciesNames{"xe", "ar", "o2", "n2", "ga"};
inline constexpr std::array<std::string_view, 3> kDetectorNames{"etd", "tld", "ice"};
inline constexpr std::array<std::string_view, 3> kDetectorSignalNames{"se", "bse", "si"};
inline constexpr std::array<std::string_view, 3> kAutoFunctionKindNames{"focus", "stigmator",
                                                                        "contrast_brightness"};
inline constexpr std::array<std::string_view, 2> kNeedleStatusNames{"retracted", "inserted"};
inline constexpr std::array<std::string_view, 4> kVacuumStateNames{"vented", "pumping", "pumped", "venting"};
// The built-in scenarios; a scenario file adds its own id (see the ScenarioId codec).
inline constexpr std::array<std::string_view, 3> kScenarioIdNames{"eucentric", "lamella", "lift_out"};
inline constexpr std::array<std::string_view, 3> kFilmNames{"none", "continuous", "holey"};
inline constexpr std::array<std::string_view, 3> kLoadNames{"empty", "cells", "tissue"};
// The materials' names come from the material table.
inline constexpr std::array<std::string_view, kMaterialCount> kMaterialNames = [] {
    // Built at compile time from the material table: name i is kMaterials[i].wire_name, so the
    // table's rows must stand in the order of Material's discriminants for a read name to map to
    // the right variant.
    std::array<std::string_view, kMaterialCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kMaterials[i].wire_name;
    return names;
}();
// TouchedPart is only written, so this table serves wire_name but never from_wire_name.
inline constexpr std::array<std::string_view, 4> kTouchedPartNames{"sem_pole_piece", "fib_lens", "gis_nozzle",
                                                                   "easylift_needle"};
// The training library's kinds, as scenario files name them.
inline constexpr std::array<std::string_view, kCheckKindCount> kCheckKindNames{"link_correct",
                                                                               "eucentric_height",
                                                                               "stage_tilt",
                                                                               "focus",
                                                                               "material_under_cross",
                                                                               "lamella_thickness",
                                                                               "lifted_out",
                                                                               "piece_welded_on_grid",
                                                                               "needle_retracted",
                                                                               "gis_retracted",
                                                                               "stigmated",
                                                                               "beam_shift_centred",
                                                                               "scan_rotation",
                                                                               "field_width_below",
                                                                               "beams_coincide",
                                                                               "deposit_under_cross",
                                                                               "coating",
                                                                               "stage_temperature",
                                                                               "vitreous",
                                                                               "refusals_below",
                                                                               "valve_open_below"};
// Sized by kScoreKindCount rather than by its initializer, so the order here must follow
// ScoreKind's declaration: time, for one, is index 3 both here and in the enumeration.
inline constexpr std::array<std::string_view, kScoreKindCount> kScoreKindNames{"eucentric_accuracy",
                                                                               "lamella_thickness",
                                                                               "valve_open_time",
                                                                               "time",
                                                                               "touches",
                                                                               "refusals",
                                                                               "focus_accuracy",
                                                                               "coincidence_accuracy",
                                                                               "deposit_thickness",
                                                                               "coating_thickness"};
// Nineteen names in FaultKind's order; weak_weld, the last, sits at index 18, and the assertion on
// FaultKind::weak_weld checks that against kFaultKindCount.
inline constexpr std::array<std::string_view, kFaultKindCount> kFaultKindNames{
    "sem_defocus",    "sem_astigmatism", "sem_beam_shift", "sem_levels",   "sem_scan_rotation",
    "fib_defocus",    "fib_astigmatism", "fib_beam_shift", "stage_offset", "z_error",
    "stage_rotation", "gis_cold",        "grid_rotation",  "load_layout",  "ion_misalignment",
    "needle_offset",  "eucentric_error", "stage_drift",    "weak_weld"};

// Left undefined: an enumeration with no specialization below has an incomplete EnumTraits, so it
// fails WireEnum and neither wire_name nor from_wire_name accepts it.
template <class E>
struct EnumTraits;

// Each use specializes EnumTraits for one type, binding its name table as a span along with its
// readable flag; the macro is undefined right after the list, so it stays local to this header.
#define KORVEL_JSON_ENUM(Type, table, is_read)    \
    template <>                                   \
    struct EnumTraits<Type> {                     \
        static constexpr Names names{table};      \
        static constexpr bool readable = is_read; \
    }

KORVEL_JSON_ENUM(Beam, kBeamNames, true);
// Passing false here is what keeps from_wire_name from compiling for LinkState, since ReadableEnum
// requires the flag.
KORVEL_JSON_ENUM(LinkState, kLinkStateNames, false);
KORVEL_JSON_ENUM(Pending, kPendingNames, true);
KORVEL_JSON_ENUM(Gas, kGasNames, true);
KORVEL_JSON_ENUM(Heat, kHeatNames, false);
KORVEL_JSON_ENUM(AppFile, kAppFileNames, true);
KORVEL_JSON_ENUM(PatternShape, kPatternShapeNames, true);
KORVEL_JSON_ENUM(MachinePreset, kMachinePresetNames, true);
KORVEL_JSON_ENUM(IonSource, kIonSourceNames, true);
KORVEL_JSON_ENUM(IonSpecies, kIonSpeciesNames, true);
KORVEL_JSON_ENUM(Detector, kDetectorNames, true);
KORVEL_JSON_ENUM(DetectorSignal, kDetectorSignalNames, true);
KORVEL_JSON_ENUM(AutoFunctionKind, kAutoFunctionKindNames, true);
KORVEL_JSON_ENUM(NeedleStatus, kNeedleStatusNames, false);
KORVEL_JSON_ENUM(VacuumState, kVacuumStateNames, false);
KORVEL_JSON_ENUM(Film, kFilmNames, true);
KORVEL_JSON_ENUM(Load, kLoadNames, true);
// Material reads and writes through the table built from the material rows above.
KORVEL_JSON_ENUM(Material, kMaterialNames, true);
KORVEL_JSON_ENUM(CheckKind, kCheckKindNames, true);
KORVEL_JSON_ENUM(ScoreKind, kScoreKindNames, true);
KORVEL_JSON_ENUM(FaultKind, kFaultKindNames, true);
KORVEL_JSON_ENUM(TouchedPart, kTouchedPartNames, false);

#undef KORVEL_JSON_ENUM

// Each table has one name per variant; a variant added to a core enumeration needs its
// wire name here.
template <class E, std::size_t N>
constexpr bool names_cover(E last, const std::array<std::string_view, N>&) {
    // Holds when the last variant's discriminant plus one equals the table's length: Beam::ion is
    // 1, so 1 + 1 == 2 matches kBeamNames. It assumes discriminants run from 0 without gaps and
    // that `last` is really the final variant.
    return static_cast<std::size_t>(last) + 1 == N;
}
static_assert(names_cover(Beam::ion, kBeamNames));
static_assert(names_cover(LinkState::correct, kLinkStateNames));
static_assert(names_cover(Pending::cryo, kPendingNames));
static_assert(names_cover(Gas::enh_etch, kGasNames));
static_assert(names_cover(Heat::warm, kHeatNames));
static_assert(names_cover(AppFile::ins_dep, kAppFileNames));
static_assert(names_cover(PatternShape::circle, kPatternShapeNames));
static_assert(names_cover(MachinePreset::custom, kMachinePresetNames));
static_assert(names_cover(IonSource::gallium, kIonSourceNames));
static_assert(names_cover(IonSpecies::ga, kIonSpeciesNames));
static_assert(names_cover(Detector::ice, kDetectorNames));
static_assert(names_cover(DetectorSignal::si, kDetectorSignalNames));
static_assert(names_cover(AutoFunctionKind::contrast_brightness, kAutoFunctionKindNames));
static_assert(names_cover(NeedleStatus::inserted, kNeedleStatusNames));
static_assert(names_cover(VacuumState::venting, kVacuumStateNames));
static_assert(names_cover(Film::holey, kFilmNames));
static_assert(names_cover(Load::tissue, kLoadNames));
// Material also checks the table against kMaterialCount, the size the lambda above was built to.
static_assert(names_cover(Material::PtPrecursor, kMaterialNames) && kMaterialNames.size() == kMaterialCount);
static_assert(names_cover(TouchedPart::easylift_needle, kTouchedPartNames));
static_assert(names_cover(CheckKind::valve_open_below, kCheckKindNames));
static_assert(names_cover(ScoreKind::coating_thickness, kScoreKindNames));
static_assert(names_cover(FaultKind::weak_weld, kFaultKindNames));
// Pending and Gas are checked once more against their own count constants, so those constants and
// these tables stay in step.
static_assert(kPendingNames.size() == kPendingCount && kGasNames.size() == kGasCount);

// An enumeration counts as a wire enumeration once EnumTraits gives it a names member convertible
// to a span of names.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
    { EnumTraits<E>::names } -> std::convertible_to<Names>;
};

// Narrows WireEnum to the types whose specialization sets readable, which from_wire_name requires.
template <class E>
concept ReadableEnum = WireEnum<E> && EnumTraits<E>::readable;

// The wire name of a variant.
template <WireEnum E>
constexpr std::string_view wire_name(E e) {
    // The discriminant indexes the table directly, so e must be a declared variant of E.
    return EnumTraits<E>::names[static_cast<std::size_t>(e)];
}

// The discriminant whose wire name is exactly `text` (case-sensitive, whole length).
std::optional<std::size_t> find_name(Names names, std::string_view text);

template <ReadableEnum E>
std::optional<E> from_wire_name(std::string_view text) {
    // Searches the table from the start; the index of the first exact match becomes the
    // discriminant, and text not in the table gives none.
    const std::optional<std::size_t> i = find_name(EnumTraits<E>::names, text);
    if (!i) return std::nullopt;
    // The cast holds because table position equals discriminant, which the names_cover assertions
    // tie to each enumeration's length.
    return static_cast<E>(*i);
}

// "unknown variant `<text>`, expected `a` or `b`" for two names, "..., expected one of
// `a`, `b`, `c`" for more.
std::string unknown_variant(std::string_view text, Names names);

}  // namespace korvel::json
