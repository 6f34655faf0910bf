#pragma once
// The operation set: every change a client can ask of the simulator is one `Operation`.
// This header also holds the enumerations and records the operations carry and the
// partial-update records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/vec3.hpp"

namespace korvel {

// ---- Enumerations (one byte each, numbered in the order listed) ----

enum class Beam : std::uint8_t { electron, ion };
enum class AutoFunctionKind : std::uint8_t { focus, stigmator, contrast_brightness };
enum class IonSpecies : std::uint8_t { xe, ar, o2, n2, ga };
enum class Detector : std::uint8_t { etd, tld, ice };
enum class DetectorSignal : std::uint8_t { se, bse, si };
enum class Gas : std::uint8_t { pt_dep, c_dep, w_dep, ins_dep, enh_etch };
enum class Pending : std::uint8_t { patterning, stage, needle, gis_heating, vacuum, cryo };
enum class IonSource : std::uint8_t { plasma, gallium };
enum class MachinePreset : std::uint8_t {
    helios_hydra,
    helios_ga,
    aquilos2,
    arctis,
    crossbeam550,
    crossbeam350,
    tescan,
    ethos,
    custom
};
enum class Film : std::uint8_t { none, continuous, holey };
enum class Load : std::uint8_t { empty, cells, tissue };
enum class PatternShape : std::uint8_t {
    rectangle,
    regular_cross_section,
    cleaning_cross_section,
    line,
    circle
};
enum class AppFile : std::uint8_t {
    si,
    c,
    al,
    cu,
    w,
    au,
    pt,
    si_o2,
    ice,
    si_enh_etch,
    pt_dep,
    c_dep,
    w_dep,
    ins_dep
};

inline constexpr int kPendingCount = 6;
inline constexpr int kGasCount = 5;

// ---- Payload records ----

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// How one instrument departs from its nominal alignment and behaviour: what a training
// scenario's faults set. Every member's default is the instrument as built, and a member at
// its default changes nothing.
struct MachineCondition {
    // m: Link Z labels the height this far off, so that the nominal working distance misses
    // the eucentric point by as much (positive: the specimen ends above it).
    double eucentric_error = 0.0;
    // m: where the ion beam meets the eucentric plane beyond the column's fixed offset, along
    // the ion column's own scan axes (scan rotation 0).
    Vec2 ion_misalignment{};
    // m: where the inserted needle comes to rest beside its nominal insert point (chamber axes).
    Vec3 needle_offset{};
    // m/s: the speed of the creep that follows each stage move; it dies away over a minute.
    double stage_drift = 0.0;
    double drift_direction = 0.0;  // rad, in the stage's x-y plane
    // The part of its nominal strength that every weld of the needle holds.
    double weld_strength = 1.0;
    friend bool operator==(const MachineCondition&, const MachineCondition&) = default;
};

struct Machine {
    MachinePreset preset = MachinePreset::helios_hydra;
    double column_angle = 0.0;   // rad, between the electron and ion column axes
    double sem_wd = 0.0;         // m
    double fib_wd = 0.0;         // m
    IonSource ion_source = IonSource::plasma;
    std::array<double, 2> tilt_range{0.0, 0.0};  // rad, [min, max]
    // Not a choice of the trainee's: a set_machine that gives the default condition leaves the
    // instrument's own one standing.
    MachineCondition condition{};
    friend bool operator==(const Machine&, const Machine&) = default;
};

struct GridConfig {
    std::uint32_t mesh = 0;  // bars per inch
    Film film = Film::none;
    Load load = Load::empty;
    double rotation = 0.0;     // rad, the grid turned in its pocket about its centre
    std::uint32_t layout = 0;  // which cells or which tissue block it carries; 0: the usual ones
    friend bool operator==(const GridConfig&, const GridConfig&) = default;
};

// Defaults: what a new instrument has loaded.
struct SpecimenConfig {
    GridConfig grid1{200, Film::holey, Load::cells};
    GridConfig grid2{200, Film::continuous, Load::empty};
    friend bool operator==(const SpecimenConfig&, const SpecimenConfig&) = default;
};

struct Pattern {
    PatternShape shape = PatternShape::rectangle;
    Vec2 centre;                              // m, ion image plane
    Vec2 size;                                // m
    double depth = 0.0;                       // m
    std::optional<Gas> gas;
    double rotation = 0.0;                    // rad
    std::optional<AppFile> application;
    std::optional<double> dwell_time;         // s
    std::optional<double> overlap;
    double refresh_time = 0.0;                // s
    friend bool operator==(const Pattern&, const Pattern&) = default;
};

// A part of a column's field imaged on its own (a reduced-area scan): its centre's offset from
// the field's centre in the image plane (x to the right, y up) and its width, m. The request's
// width and height are its pixels, so the pixel size is width / pixels across and the height
// in metres follows from the pixel count.
struct ScanRegion {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    friend bool operator==(const ScanRegion&, const ScanRegion&) = default;
};

struct ImageRequest {
    ImageRequest() = default;
    // The region comes last and is mostly left off.
    ImageRequest(Beam b, std::uint32_t w, std::uint32_t h, std::optional<double> dwell = std::nullopt,
                 std::optional<std::uint32_t> n = std::nullopt, std::optional<ScanRegion> part = std::nullopt)
        : beam(b), width(w), height(h), dwell_time(dwell), frames(n), region(part) {}

    Beam beam = Beam::electron;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> frames;
    std::optional<ScanRegion> region;  // none: the column's whole field
    friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

struct StageMove {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<double> tilt;
    std::optional<double> rotation;
    bool relative = false;
    friend bool operator==(const StageMove&, const StageMove&) = default;
};

// One optional per column setting, in the order of `ColumnSettings`; the column settings table
// (core/instrument/column_settings.hpp) ties each to its setting, name and check.
struct ColumnUpdate {
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> working_distance;
    std::optional<double> horizontal_field_width;
    std::optional<std::array<double, 2>> stigmator;
    std::optional<std::array<double, 2>> beam_shift;
    std::optional<double> scan_rotation;
    std::optional<bool> on;
    std::optional<bool> blanked;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> line_integration;
    std::optional<std::array<std::uint32_t, 2>> resolution;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<IonSpecies> species;
    std::optional<Detector> detector;
    std::optional<DetectorSignal> mode;
    friend bool operator==(const ColumnUpdate&, const ColumnUpdate&) = default;
};

struct GasUpdate {
    std::optional<bool> heat;
    std::optional<bool> insert;
    std::optional<bool> open;
    std::optional<double> flow;         // percent of full flow
    std::optional<double> temperature;  // degrees Celsius
    friend bool operator==(const GasUpdate&, const GasUpdate&) = default;
};

struct CryoUpdate {
    std::optional<double> n2_flow;
    std::optional<bool> heat_exchanger_in;
    std::optional<bool> shield_in;
    bool refill_dewar = false;
    friend bool operator==(const CryoUpdate&, const CryoUpdate&) = default;
};

// ---- The operations ----

namespace op {
struct GetState {
    friend bool operator==(const GetState&, const GetState&) = default;
};
struct MoveStage {
    StageMove move;
    friend bool operator==(const MoveStage&, const MoveStage&) = default;
};
struct StopStage {
    friend bool operator==(const StopStage&, const StopStage&) = default;
};
struct LinkZ {
    friend bool operator==(const LinkZ&, const LinkZ&) = default;
};
struct SetPretilt {
    double pretilt = 0.0;
    friend bool operator==(const SetPretilt&, const SetPretilt&) = default;
};
struct SetBeam {
    Beam beam = Beam::electron;
    ColumnUpdate update;
    friend bool operator==(const SetBeam&, const SetBeam&) = default;
};
struct SetFocus {
    Beam beam = Beam::electron;
    double working_distance = 0.0;
    friend bool operator==(const SetFocus&, const SetFocus&) = default;
};
struct SetFieldWidth {
    Beam beam = Beam::electron;
    double horizontal_field_width = 0.0;
    friend bool operator==(const SetFieldWidth&, const SetFieldWidth&) = default;
};
struct StartPatterning {
    std::vector<Pattern> patterns;
    double speed = 1.0;
    friend bool operator==(const StartPatterning&, const StartPatterning&) = default;
};
struct StopPatterning {
    friend bool operator==(const StopPatterning&, const StopPatterning&) = default;
};
struct NeedleInsert {
    friend bool operator==(const NeedleInsert&, const NeedleInsert&) = default;
};
struct NeedleRetract {
    friend bool operator==(const NeedleRetract&, const NeedleRetract&) = default;
};
struct NeedleStop {
    friend bool operator==(const NeedleStop&, const NeedleStop&) = default;
};
struct NeedleMove {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    bool relative = false;
    friend bool operator==(const NeedleMove&, const NeedleMove&) = default;
};
struct NeedleRotate {
    double rotation = 0.0;
    friend bool operator==(const NeedleRotate&, const NeedleRotate&) = default;
};
struct NeedleAdaptor {
    bool on = false;
    friend bool operator==(const NeedleAdaptor&, const NeedleAdaptor&) = default;
};
struct LiftOut {
    friend bool operator==(const LiftOut&, const LiftOut&) = default;
};
struct PlaceDown {
    friend bool operator==(const PlaceDown&, const PlaceDown&) = default;
};
struct SetGas {
    Gas gas = Gas::pt_dep;
    GasUpdate update;
    friend bool operator==(const SetGas&, const SetGas&) = default;
};
struct SputterCoat {
    double seconds = 0.0;
    double current_ma = 0.0;
    friend bool operator==(const SputterCoat&, const SputterCoat&) = default;
};
struct SetMachine {
    Machine machine;
    friend bool operator==(const SetMachine&, const SetMachine&) = default;
};
struct Pump {
    friend bool operator==(const Pump&, const Pump&) = default;
};
struct Vent {
    friend bool operator==(const Vent&, const Vent&) = default;
};
struct SetCryo {
    CryoUpdate update;
    friend bool operator==(const SetCryo&, const SetCryo&) = default;
};
struct Sleep {
    friend bool operator==(const Sleep&, const Sleep&) = default;
};
struct WakeUp {
    friend bool operator==(const WakeUp&, const WakeUp&) = default;
};
struct HomeStage {
    friend bool operator==(const HomeStage&, const HomeStage&) = default;
};
struct FastForward {
    std::vector<Pending> which;
    friend bool operator==(const FastForward&, const FastForward&) = default;
};
struct SetSamples {
    SpecimenConfig samples;
    bool clear_edits = false;
    friend bool operator==(const SetSamples&, const SetSamples&) = default;
};
struct AutoFunction {
    Beam beam = Beam::electron;
    AutoFunctionKind function = AutoFunctionKind::focus;
    friend bool operator==(const AutoFunction&, const AutoFunction&) = default;
};
struct GrabImage {
    ImageRequest request;
    friend bool operator==(const GrabImage&, const GrabImage&) = default;
};
// An instructor took over the trainee's instrument. It changes nothing in the state; it is
// recorded so that the recording shows from which point on someone else was at the controls.
struct TakeOver {
    friend bool operator==(const TakeOver&, const TakeOver&) = default;
};
}  // namespace op

// The variant index is the operation's number (0 = get_state ... 31 = take_over).
using Operation =
    std::variant<op::GetState, op::MoveStage, op::StopStage, op::LinkZ, op::SetPretilt, op::SetBeam,
                 op::SetFocus, op::SetFieldWidth, op::StartPatterning, op::StopPatterning, op::NeedleInsert,
                 op::NeedleRetract, op::NeedleStop, op::NeedleMove, op::NeedleRotate, op::NeedleAdaptor,
                 op::LiftOut, op::PlaceDown, op::SetGas, op::SputterCoat, op::SetMachine, op::Pump, op::Vent,
                 op::SetCryo, op::Sleep, op::WakeUp, op::HomeStage, op::FastForward, op::SetSamples,
                 op::AutoFunction, op::GrabImage, op::TakeOver>;

inline constexpr std::size_t kOperationCount = std::variant_size_v<Operation>;
static_assert(kOperationCount == 32);

// snake_case wire name of each operation, by variant index.
std::string_view operation_name(const Operation& operation);
std::string_view operation_name(std::size_t index);
// CamelCase name of each operation, by variant index ("GetState", "MoveStage", ...).
std::string_view operation_type_name(std::size_t index);

}  // namespace korvel
