/*
 * Tells the record writer how each reply type becomes JSON. Each `RecordTraits` specialization
 * gives a type's `expecting` name and an array of its members, each with its JSON key and either a
 * rule or `sparse`. Some members name a codec of their own, and the small codec structs here write
 * the values that need a particular shape. The two functions gather a list of records and hand it
 * to `to_compact`.
 */
#pragma once
// The replies of the query commands, written compactly and never read back: a column's
// presets, the chamber layout with the holder and its grids, the machine presets, the pattern
// estimates, the application presets, the training scenarios with a running one's status, and
// the thinnest-lamella measurement.

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/instrument/column.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/patterning.hpp"
#include "core/scene/specimen/specimen.hpp"
#include "core/training/training.hpp"
#include "json/record.hpp"
#include "json/records.hpp"

namespace korvel::json {

// The selectable detectors: pairs [detector, signal].
struct DetectorPairsCodec {
    // Writes an outer array with one two-element array per pair, using the detector's and the
    // signal's own codecs. An empty vector gives `[]`, and two pairs give [[d1, s1], [d2, s2]].
    static void write(Out& out, const std::vector<std::pair<Detector, DetectorSignal>>& pairs) {
        out.begin_array();
        for (const auto& [detector, mode] : pairs) {
            out.begin_array();
            Codec<Detector>::write(out, detector);
            Codec<DetectorSignal>::write(out, mode);
            out.end_array();
        }
        out.end_array();
    }
};

// A direction or position of the chamber layout: the object {"x", "y", "z"}.
struct PointCodec {
    // Writes the keys in the fixed order x, y, z, each as a number. The chamber layout's
    // `gis_axis`, `gis_tip` and `needle_axis` use this codec, so they come out as objects, unlike
    // the arrays `Codec<Vec3>` writes for the tissue block.
    static void write(Out& out, const Vec3& v) {
        out.begin_object();
        out.key("x");
        out.number(v.x);
        out.key("y");
        out.number(v.y);
        out.key("z");
        out.number(v.z);
        out.end_object();
    }
};

// Display texts that the core holds as views of constant data.
struct TextCodec {
    // Writes the view as a JSON string. `MachinePresetEntry` uses it for `name` and `source`.
    static void write(Out& out, std::string_view text) { out.string(text); }
};

// The tissue block on a grid: [[cx, cy, cz], [rx, ry, rz]].
template <>
struct Codec<TissueShape> {
    // The centre comes first and the radii second, each written by `Codec<Vec3>`, so the order
    // inside the outer array is fixed.
    static void write(Out& out, const TissueShape& tissue) {
        out.begin_array();
        Codec<Vec3>::write(out, tissue.centre);
        Codec<Vec3>::write(out, tissue.radii);
        out.end_array();
    }
};

// All six members are required. Only `detectors` names its own codec, so that the pairs are
// written as nested arrays.
template <>
struct RecordTraits<ColumnPresets> {
    // Each specialization gives its record a name of the form "struct <Name>" here.
    static constexpr std::string_view expecting = "struct ColumnPresets";
    static constexpr std::array members{
        member<&ColumnPresets::voltages>("voltages", Rule::required),
        member<&ColumnPresets::currents>("currents", Rule::required),
        member<&ColumnPresets::resolutions>("resolutions", Rule::required),
        member<&ColumnPresets::dwell_times>("dwell_times", Rule::required),
        member<&ColumnPresets::species>("species", Rule::required),
        member<&ColumnPresets::detectors, DetectorPairsCodec>("detectors", Rule::required),
    };
};

// `tissue` is the only member of a grid layout that is not required.
template <>
struct RecordTraits<GridLayout> {
    static constexpr std::string_view expecting = "struct GridLayout";
    static constexpr std::array members{
        member<&GridLayout::centre>("centre", Rule::required),
        member<&GridLayout::radius>("radius", Rule::required),
        member<&GridLayout::clip_inner>("clip_inner", Rule::required),
        member<&GridLayout::clip_outer>("clip_outer", Rule::required),
        member<&GridLayout::clip_top>("clip_top", Rule::required),
        member<&GridLayout::bar_pitch>("bar_pitch", Rule::required),
        member<&GridLayout::bar_width>("bar_width", Rule::required),
        member<&GridLayout::config>("config", Rule::required),
        member<&GridLayout::tissue>("tissue", Rule::optional),
    };
};

// Eight required members; `grids` is written with whatever codec its type has.
template <>
struct RecordTraits<SpecimenLayout> {
    static constexpr std::string_view expecting = "struct SpecimenLayout";
    static constexpr std::array members{
        member<&SpecimenLayout::plate_radius>("plate_radius", Rule::required),
        member<&SpecimenLayout::plate_top>("plate_top", Rule::required),
        member<&SpecimenLayout::pocket_bottom>("pocket_bottom", Rule::required),
        member<&SpecimenLayout::chip_centre>("chip_centre", Rule::required),
        member<&SpecimenLayout::chip_half>("chip_half", Rule::required),
        member<&SpecimenLayout::pt_target_centre>("pt_target_centre", Rule::required),
        member<&SpecimenLayout::pt_target_half>("pt_target_half", Rule::required),
        member<&SpecimenLayout::grids>("grids", Rule::required),
    };
};

// Three of the four members go through `PointCodec`; `holder` uses its type's own codec.
template <>
struct RecordTraits<ChamberLayout> {
    static constexpr std::string_view expecting = "struct ChamberLayout";
    static constexpr std::array members{
        member<&ChamberLayout::holder>("holder", Rule::required),
        member<&ChamberLayout::gis_axis, PointCodec>("gis_axis", Rule::required),
        member<&ChamberLayout::gis_tip, PointCodec>("gis_tip", Rule::required),
        member<&ChamberLayout::needle_axis, PointCodec>("needle_axis", Rule::required),
    };
};

// `name` and `source` go through `TextCodec`; `id` and `machine` use their types' codecs.
template <>
struct RecordTraits<MachinePresetEntry> {
    static constexpr std::string_view expecting = "struct MachinePresetEntry";
    static constexpr std::array members{
        member<&MachinePresetEntry::id>("id", Rule::required),
        member<&MachinePresetEntry::name, TextCodec>("name", Rule::required),
        member<&MachinePresetEntry::machine>("machine", Rule::required),
        member<&MachinePresetEntry::source, TextCodec>("source", Rule::required),
    };
};

// Five required members; `deposition_efficiency` alone is optional.
template <>
struct RecordTraits<PatternEstimate> {
    static constexpr std::string_view expecting = "struct PatternEstimate";
    static constexpr std::array members{
        member<&PatternEstimate::seconds>("seconds", Rule::required),
        member<&PatternEstimate::current_density>("current_density", Rule::required),
        member<&PatternEstimate::loop_time>("loop_time", Rule::required),
        member<&PatternEstimate::passes>("passes", Rule::required),
        member<&PatternEstimate::result_depth>("result_depth", Rule::required),
        member<&PatternEstimate::deposition_efficiency>("deposition_efficiency", Rule::optional),
    };
};

// `gas` and `current_density` are optional; the other five members are required.
template <>
struct RecordTraits<ApplicationFile> {
    static constexpr std::string_view expecting = "struct ApplicationFile";
    static constexpr std::array members{
        member<&ApplicationFile::id>("id", Rule::required),
        member<&ApplicationFile::name>("name", Rule::required),
        member<&ApplicationFile::gas>("gas", Rule::optional),
        member<&ApplicationFile::volume_per_dose>("volume_per_dose", Rule::required),
        member<&ApplicationFile::dwell_time>("dwell_time", Rule::required),
        member<&ApplicationFile::overlap>("overlap", Rule::required),
        member<&ApplicationFile::current_density>("current_density", Rule::optional),
    };
};

// Five required members, followed by five English-text members declared with `sparse` instead of a
// rule.
template <>
struct RecordTraits<ScenarioInfo> {
    static constexpr std::string_view expecting = "struct ScenarioInfo";
    static constexpr std::array members{
        member<&ScenarioInfo::id>("id", Rule::required),
        member<&ScenarioInfo::title>("title", Rule::required),
        member<&ScenarioInfo::goal>("goal", Rule::required),
        member<&ScenarioInfo::hints>("hints", Rule::required),
        member<&ScenarioInfo::par_seconds>("par_seconds", Rule::required),
        sparse<&ScenarioInfo::title_en>("title_en"),
        sparse<&ScenarioInfo::goal_en>("goal_en"),
        sparse<&ScenarioInfo::hints_en>("hints_en"),
        sparse<&ScenarioInfo::check_labels_en>("check_labels_en"),
        sparse<&ScenarioInfo::score_labels_en>("score_labels_en"),
    };
};

// One check of an evaluation: its label, whether it passed, and a detail text, all required.
template <>
struct RecordTraits<Check> {
    static constexpr std::string_view expecting = "struct Check";
    static constexpr std::array members{
        member<&Check::label>("label", Rule::required),
        member<&Check::ok>("ok", Rule::required),
        member<&Check::detail>("detail", Rule::required),
    };
};

// One scored item: the points given, the maximum, and the label and detail, all required.
template <>
struct RecordTraits<ScoreItem> {
    static constexpr std::string_view expecting = "struct ScoreItem";
    static constexpr std::array members{
        member<&ScoreItem::label>("label", Rule::required),
        member<&ScoreItem::points>("points", Rule::required),
        member<&ScoreItem::max>("max", Rule::required),
        member<&ScoreItem::detail>("detail", Rule::required),
    };
};

// All four members are required; `checks` and `score` are written with their element types'
// codecs.
template <>
struct RecordTraits<Evaluation> {
    static constexpr std::string_view expecting = "struct Evaluation";
    static constexpr std::array members{
        member<&Evaluation::done>("done", Rule::required),
        member<&Evaluation::checks>("checks", Rule::required),
        member<&Evaluation::score>("score", Rule::required),
        member<&Evaluation::total>("total", Rule::required),
    };
};

// The time limit, elapsed time and ended flag are required; `saved` and `save_error` are declared
// with `sparse`.
template <>
struct RecordTraits<ExamStatus> {
    static constexpr std::string_view expecting = "struct ExamStatus";
    static constexpr std::array members{
        member<&ExamStatus::time_limit>("time_limit", Rule::required),
        member<&ExamStatus::elapsed>("elapsed", Rule::required),
        member<&ExamStatus::ended>("ended", Rule::required),
        sparse<&ExamStatus::saved>("saved"),
        sparse<&ExamStatus::save_error>("save_error"),
    };
};

// A scenario started without seed, difficulty or exam is written as before these existed.
template <>
struct RecordTraits<TrainingStatus> {
    // `info` and `evaluation` are required; the other seven members are declared with `sparse`.
    static constexpr std::string_view expecting = "struct TrainingStatus";
    static constexpr std::array members{
        member<&TrainingStatus::info>("info", Rule::required),
        member<&TrainingStatus::evaluation>("evaluation", Rule::required),
        sparse<&TrainingStatus::seed>("seed"),
        sparse<&TrainingStatus::difficulty>("difficulty"),
        sparse<&TrainingStatus::exam>("exam"),
        sparse<&TrainingStatus::checks_met>("checks_met"),
        sparse<&TrainingStatus::latched>("latched"),
        sparse<&TrainingStatus::withheld>("withheld"),
        sparse<&TrainingStatus::refusals>("refusals"),
    };
};

// A scenario file that failed (the reply of `training_scenario_errors`).
template <>
struct RecordTraits<ScenarioFileError> {
    // Each member is required, so every failed file reports its location as line and column along
    // with the message.
    static constexpr std::string_view expecting = "struct ScenarioFileError";
    static constexpr std::array members{
        member<&ScenarioFileError::file>("file", Rule::required),
        member<&ScenarioFileError::line>("line", Rule::required),
        member<&ScenarioFileError::column>("column", Rule::required),
        member<&ScenarioFileError::message>("message", Rule::required),
    };
};

// The kinds of debrief markers, as the page names them.
struct MarkerKindCodec {
    // Each of the three kinds is written as its lowercase name: refusal, check or score.
    static void write(Out& out, DebriefMarker::Kind kind) {
        switch (kind) {
            case DebriefMarker::Kind::refusal: out.string("refusal"); break;
            case DebriefMarker::Kind::check: out.string("check"); break;
            case DebriefMarker::Kind::score: out.string("score"); break;
        }
    }
};

// One marker of the debrief timeline (the reply of `training_debrief` is a list of them).
template <>
struct RecordTraits<DebriefMarker> {
    // `kind` goes through `MarkerKindCodec`, so it is written as a name; the other five members
    // use their types' codecs.
    static constexpr std::string_view expecting = "struct DebriefMarker";
    static constexpr std::array members{
        member<&DebriefMarker::index>("index", Rule::required),
        member<&DebriefMarker::t>("t", Rule::required),
        member<&DebriefMarker::kind, MarkerKindCodec>("kind", Rule::required),
        member<&DebriefMarker::text>("text", Rule::required),
        member<&DebriefMarker::ok>("ok", Rule::required),
        member<&DebriefMarker::total>("total", Rule::required),
    };
};

// The thinnest-lamella measurement (the reply of `thinnest`).
template <>
struct RecordTraits<Thinnest> {
    // Material, thickness and tilt from the normal, all required.
    static constexpr std::string_view expecting = "struct ThinnestResult";
    static constexpr std::array members{
        member<&Thinnest::material>("material", Rule::required),
        member<&Thinnest::thickness>("thickness", Rule::required),
        member<&Thinnest::tilt_from_normal>("tilt_from_normal", Rule::required),
    };
};

// The reply of `training_scenarios`: the catalogue's scenarios, built-in ones first.
std::string serialize_training_scenarios(const ScenarioCatalogue& scenarios);

// The reply of `machine_presets`: the presets offered to clients, in enumeration order.
std::string serialize_machine_presets();

}  // namespace korvel::json
