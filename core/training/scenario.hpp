#pragma once
// A training scenario as data: its texts, the operations that prepare the instrument, the faults
// a seed may draw, and its checks and score items, each chosen from a fixed library of named
// kinds with parameters. The three built-in scenarios and every scenario file are values of
// this one form; evaluating one is the same code whatever it came from.
//
// Units are SI throughout: metres, radians, seconds, degrees Celsius for temperatures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/message.hpp"
#include "core/base/result.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/state/view.hpp"

namespace korvel {

struct ScenarioInfo {
    ScenarioId id;
    std::string title;
    std::string goal;
    std::vector<std::string> hints;  // in teaching order
    double par_seconds = 0.0;        // s
    // The English texts, each empty where the file gives none: title, goal and hints, and the
    // checks' and score items' labels in the scenario's order (empty when none has one).
    std::string title_en;
    std::string goal_en;
    std::vector<std::string> hints_en;
    std::vector<std::string> check_labels_en;
    std::vector<std::string> score_labels_en;
    friend bool operator==(const ScenarioInfo&, const ScenarioInfo&) = default;
};

// One pass/fail goal.
struct Check {
    std::string label;
    bool ok = false;
    std::string detail;  // may be empty; the zh-CN text, which evaluations and exam results keep
    // The message the detail was rendered from, for a door that answers in another locale;
    // none for a detail that reads the same in every locale. Not part of the value.
    std::optional<Message> detail_message;
    friend bool operator==(const Check& a, const Check& b) {
        return a.label == b.label && a.ok == b.ok && a.detail == b.detail;
    }
};

// One scored aspect.
struct ScoreItem {
    std::string label;
    double points = 0.0;
    double max = 0.0;
    std::string detail;                     // the zh-CN text
    std::optional<Message> detail_message;  // as a check's
    friend bool operator==(const ScoreItem& a, const ScoreItem& b) {
        return a.label == b.label && a.points == b.points && a.max == b.max && a.detail == b.detail;
    }
};

struct Evaluation {
    bool done = false;  // every check is ok
    std::vector<Check> checks;
    std::vector<ScoreItem> score;
    double total = 0.0;  // sum of the points
    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// ---- The check library ----

// What a check looks at. The parameters each kind reads are listed beside it; "needs" marks
// those a scenario must give.
enum class CheckKind : std::uint8_t {
    link_correct,          // the Z link is correct
    eucentric_height,      // |specimen z| <= tolerance (needs tolerance)
    stage_tilt,            // |tilt + pretilt - angle| <= tolerance; angle: the column angle when not given
                           // (needs tolerance)
    focus,                 // |sample distance - working distance| <= tolerance (needs beam, tolerance)
    material_under_cross,  // what the electron axis meets first is one of the materials, on a face
                           // milling cut when `milled` (needs materials)
    lamella_thickness,     // min <= thinnest chord under the cross <= max, both its faces cut by
                           // milling (needs min, max)
    lifted_out,            // an accepted lift_out in the log
    piece_welded_on_grid,  // a lifted piece welded down on the grid, the needle free of it (needs grid)
    needle_retracted,      // the needle out, carrying nothing
    gis_retracted,         // no gas needle inserted
    stigmated,             // the beam's astigmatism <= tolerance (needs beam, tolerance)
    beam_shift_centred,    // |beam shift| <= tolerance (needs beam, tolerance)
    scan_rotation,  // |scan rotation - angle| <= tolerance; angle 0 when not given (needs beam, tolerance)
    field_width_below,  // horizontal field width <= max (needs beam, max)
    beams_coincide,  // both beams' image centres meet the specimen within tolerance (needs tolerance)
    deposit_under_cross,  // the top layer under the cross is the material, at least min thick
    // (needs material, min)
    coating,  // min <= the material's coat thickness <= max (needs material, min, max)
    stage_temperature,  // stage temperature <= max, or >= min (needs min or max)
    vitreous,  // the ice has not devitrified
    refusals_below,  // fewer refused operations than count (needs count)
    valve_open_below,  // the gas valves stood open at most max seconds (needs max)
};
inline constexpr std::size_t kCheckKindCount = 21;

struct CheckSpec {
    CheckKind kind = CheckKind::link_correct;
    std::string label;
    std::string label_en;  // empty: none
    std::optional<Beam> beam;
    std::optional<double> angle;  // rad
    std::optional<double> tolerance;  // in the unit of what is checked
    std::optional<double> min;
    std::optional<double> max;
    std::optional<std::uint32_t> grid;  // 1 or 2
    std::optional<std::uint32_t> count;
    std::vector<Material> materials;
    std::optional<Material> material;
    std::optional<bool> milled;  // material_under_cross: only on a face that milling cut
    friend bool operator==(const CheckSpec&, const CheckSpec&) = default;
};

// ---- The score library ----

// What a score item measures and how it turns that into points; `max` is always needed.
// Closeness: points = max * clamp(1 - max(|value - target| - tolerance, 0) / span, 0, 1),
// full points within `tolerance` of `target`, none `span` beyond that.
enum class ScoreKind : std::uint8_t {
    eucentric_accuracy,  // closeness of |specimen z| to 0 (needs span)
    lamella_thickness,  // closeness of the thinnest chord under the cross; none unless milling cut
                        // both its faces (needs target, span)
    valve_open_time,  // max(time open - tolerance, 0) over span; none when never opened (needs
                      // tolerance, span)
    time,  // the last entry's time against par: full up to par, none at 3 par
    touches,  // max - per * stage touch alarms (needs per)
    refusals,  // max - per * refused operations (needs per)
    focus_accuracy,  // closeness of the beam's defocus to 0 (needs beam, span)
    coincidence_accuracy,  // closeness of the beams' image centres on the specimen (needs span)
    deposit_thickness,  // closeness of the top layer's thickness under the cross; none without a
    // layer (needs material, target, span)
    coating_thickness,  // closeness of the material's coat thickness; none without a coat (needs
    // material, target, span)
};
inline constexpr std::size_t kScoreKindCount = 10;

struct ScoreSpec {
    ScoreKind kind = ScoreKind::time;
    std::string label;
    std::string label_en;  // empty: none
    double max = 0.0;
    std::optional<Beam> beam;
    std::optional<double> target;
    std::optional<double> tolerance;
    std::optional<double> span;
    std::optional<double> per;
    std::optional<Material> material;
    friend bool operator==(const ScoreSpec&, const ScoreSpec&) = default;
};

// ---- The fault library ----

// What a seed may set wrong at the start. Each kind is applied as the operation that sets it:
// an operation the instrument already has, or a set_samples or set_machine carrying one of the
// members a default instrument leaves at zero.
enum class FaultKind : std::uint8_t {
    sem_defocus,  // electron working distance off the surface (m)
    sem_astigmatism,  // electron stigmator off its best setting (stigmator units)
    sem_beam_shift,  // electron beam shift off centre (m)
    sem_levels,  // electron brightness and contrast off (levels)
    sem_scan_rotation,  // electron scan rotation off (rad)
    fib_defocus,  // ion working distance off the surface (m)
    fib_astigmatism,  // ion stigmator off its best setting
    fib_beam_shift,  // ion beam shift off centre (m)
    stage_offset,  // the stage short of its target in x and y (m)
    z_error,  // the stage off the coincidence point in z (m)
    stage_rotation,  // the stage turned off its target (rad)
    gis_cold,  // a gas port's heater left off (no size)
    grid_rotation,  // a grid turned in its pocket (rad)
    load_layout,  // other cells or another tissue block on a grid (no size)
    ion_misalignment,  // the ion beam off the eucentric point (m)
    needle_offset,  // the inserted needle off its nominal rest point (m)
    eucentric_error,  // Link Z and the nominal working distance miss the eucentric point (m)
    stage_drift,  // the stage creeps after each move (m/s)
    weak_weld,  // welds of the needle hold less (the part lost, 0 to 1)
};
inline constexpr std::size_t kFaultKindCount = 19;

// A size range [low, high] for one difficulty.
using FaultRange = std::array<double, 2>;

struct FaultSpec {
    FaultKind kind = FaultKind::sem_defocus;
    // Difficulty from which the fault is drawn (1 to 3).
    std::uint32_t from = 1;
    // The size ranges for difficulty 1, 2 and 3; a difficulty past the list's end takes its
    // last range. Empty: the kind's own ranges.
    std::vector<FaultRange> levels;
    std::optional<std::uint32_t> grid;  // grid_rotation, load_layout: 1 or 2 (default 1)
    std::optional<Gas> gas;  // gis_cold (default pt_dep)
    friend bool operator==(const FaultSpec&, const FaultSpec&) = default;
};

// ---- A scenario ----

struct Scenario {
    ScenarioInfo info;
    // s: what an exam of this scenario may take; 0: twice the par time.
    double time_limit = 0.0;
    // What prepares the instrument after the machine is set, in order.
    std::vector<Operation> start;
    std::vector<FaultSpec> faults;
    std::vector<CheckSpec> checks;
    std::vector<ScoreSpec> score;
    // The text of the file it was read from; empty for a built-in scenario.
    std::string source;
    friend bool operator==(const Scenario&, const Scenario&) = default;
};

inline constexpr std::uint32_t kMaxDifficulty = 3;

// The exam time limit in seconds.
double exam_time_limit(const Scenario& scenario);

// Why a check, score item or fault is not complete for its kind ("needs `tolerance`"), or
// nothing when it is.
std::optional<std::string> spec_problem(const CheckSpec& check);
std::optional<std::string> spec_problem(const ScoreSpec& item);
std::optional<std::string> spec_problem(const FaultSpec& fault);

// How an exam is scored beyond a practice run: "用时" reads the exam's own clock (the instant
// it stands at, or ended at), and the items for the trainee's conduct (time, touches, refusals)
// give points only in proportion to the checks the trainee's work has met (`checks_met`):
// nothing done earns nothing.
struct ExamScoring {
    double clock = 0.0;  // s from the start
    std::vector<bool> opening;  // each check's pass mark at the start
};

// The checks and score of a scenario from a view and the recorded operations since its start;
// scored as an exam when `exam` is given.
Evaluation evaluate(const Scenario& scenario, const StateView& view, const std::vector<Recorded>& ops,
                    const std::optional<ExamScoring>& exam = std::nullopt);

// The number of checks passed.
std::size_t checks_passed(const Evaluation& evaluation);
// The evaluation as a caller in `locale` reads it: each detail rendered from its message, and in
// English each label the scenario gives in English (`info`'s labels, by index). zh-CN gets it
// as it is.
Evaluation localized(Evaluation evaluation, const ScenarioInfo& info, Locale locale);
// The checks met by the trainee's own work, from the checks' pass marks at the start (the
// opening entries applied) and now: those that failed at the start and pass now, and once all
// of those pass, every check that passes (the needle out, the GIS out, the ice still vitreous:
// true at the start, they count when the work they guard is done).
std::size_t checks_met(const std::vector<bool>& opening, const Evaluation& now);

// Total time (s) a gas valve stood open over the accepted set_gas entries of a log; one open
// flag serves every port, and a valve still open at the end counts up to the last entry.
double valve_open_seconds(const std::vector<Recorded>& ops);

}  // namespace korvel
