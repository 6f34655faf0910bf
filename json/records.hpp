#pragma once
// The records that operations carry: the stage pose and the stage move, the three partial
// updates (column, gas port, cryo), the pattern, the image request, the machine and the
// grid choice. Each table lists the members in written order, which is also the order of
// the array form; `min_elements` says how many elements the array form needs at least.
//
// The partial updates name only what is to change: every member is optional (missing or
// null: not given) except the stage move's "relative", which defaults to false. Nothing
// here checks a value's range; the simulator does when it applies the operation.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/instrument/column_settings.hpp"
#include "core/instrument/stage.hpp"
#include "core/model/operation.hpp"
#include "json/record.hpp"

namespace korvel::json {

template <>
struct RecordTraits<StagePose> {
    static constexpr std::string_view expecting = "struct StagePose";
    static constexpr std::array members{
        member<&StagePose::x>("x", Rule::required),
        member<&StagePose::y>("y", Rule::required),
        member<&StagePose::z>("z", Rule::required),
        member<&StagePose::tilt>("tilt", Rule::required),
        member<&StagePose::rotation>("rotation", Rule::required),
    };
};

template <>
struct RecordTraits<StageMove> {
    static constexpr std::string_view expecting = "struct StageMove";
    static constexpr std::size_t min_elements = 5;  // "relative" may be left off
    static constexpr std::array members{
        member<&StageMove::x>("x", Rule::optional),
        member<&StageMove::y>("y", Rule::optional),
        member<&StageMove::z>("z", Rule::optional),
        member<&StageMove::tilt>("tilt", Rule::optional),
        member<&StageMove::rotation>("rotation", Rule::optional),
        member<&StageMove::relative>("relative", Rule::defaulted),
    };
};

// The column update: one optional member per entry of the column settings table, in its order.
template <std::size_t... I>
consteval auto column_update_members(std::index_sequence<I...>) {
    return std::array{
        member<std::get<I>(kColumnSettings).update>(std::get<I>(kColumnSettings).name, Rule::optional)...};
}

template <>
struct RecordTraits<ColumnUpdate> {
    static constexpr std::string_view expecting = "struct ColumnUpdate";
    static constexpr std::array members =
        column_update_members(std::make_index_sequence<kColumnSettingCount>{});
};

template <>
struct RecordTraits<GasUpdate> {
    static constexpr std::string_view expecting = "struct GasUpdate";
    static constexpr std::size_t min_elements = 3;  // "flow", then "temperature", may be left off
    static constexpr std::array members{
        member<&GasUpdate::heat>("heat", Rule::optional),
        member<&GasUpdate::insert>("insert", Rule::optional),
        member<&GasUpdate::open>("open", Rule::optional),
        member<&GasUpdate::flow>("flow", Rule::optional),
        member<&GasUpdate::temperature>("temperature", Rule::optional),
    };
};

// The dewar refill is a plain flag in the simulator, where false means "do nothing", but an
// optional boolean on the wire: missing or null reads as false, and false is written as
// null, the form of a refill not asked for.
struct RefillDewarCodec {
    static void write(Out& out, bool refill) {
        if (refill) {
            out.boolean(true);
        } else {
            out.null();
        }
    }
    static Result<void, JsonError> read(const Value& v, bool& out, const ReadContext& context) {
        if (v.is_null()) {
            out = false;
            return {};
        }
        return Codec<bool>::read(v, out, context);
    }
};

template <>
struct RecordTraits<CryoUpdate> {
    static constexpr std::string_view expecting = "struct CryoUpdate";
    static constexpr std::array members{
        member<&CryoUpdate::n2_flow>("n2_flow", Rule::optional),
        member<&CryoUpdate::heat_exchanger_in>("heat_exchanger_in", Rule::optional),
        member<&CryoUpdate::shield_in>("shield_in", Rule::optional),
        member<&CryoUpdate::refill_dewar, RefillDewarCodec>("refill_dewar", Rule::defaulted),
    };
};

template <>
struct RecordTraits<Pattern> {
    static constexpr std::string_view expecting = "struct Pattern";
    static constexpr std::size_t min_elements = 4;  // everything after "depth" may be left off
    static constexpr std::array members{
        member<&Pattern::shape>("shape", Rule::required),
        member<&Pattern::centre>("centre", Rule::required),
        member<&Pattern::size>("size", Rule::required),
        member<&Pattern::depth>("depth", Rule::required),
        member<&Pattern::gas>("gas", Rule::optional),
        member<&Pattern::rotation>("rotation", Rule::defaulted),
        member<&Pattern::application>("application", Rule::optional),
        member<&Pattern::dwell_time>("dwell_time", Rule::optional),
        member<&Pattern::overlap>("overlap", Rule::optional),
        member<&Pattern::refresh_time>("refresh_time", Rule::defaulted),
    };
};

// A reduced-area scan: read by the page's image commands beside the request's own members (the
// request's written form, and with it every recorded and remote form, leaves it out).
template <>
struct RecordTraits<ScanRegion> {
    static constexpr std::string_view expecting = "struct ScanRegion";
    static constexpr std::array members{
        member<&ScanRegion::x>("x", Rule::required),
        member<&ScanRegion::y>("y", Rule::required),
        member<&ScanRegion::width>("width", Rule::required),
    };
};

template <>
struct RecordTraits<ImageRequest> {
    static constexpr std::string_view expecting = "struct ImageRequest";
    static constexpr std::size_t min_elements = 4;  // "frames" may be left off
    static constexpr std::array members{
        member<&ImageRequest::beam>("beam", Rule::required),
        member<&ImageRequest::width>("width", Rule::required),
        member<&ImageRequest::height>("height", Rule::required),
        member<&ImageRequest::dwell_time>("dwell_time", Rule::optional),
        member<&ImageRequest::frames>("frames", Rule::optional),
    };
};

// Written only where it departs from the instrument as built.
template <>
struct RecordTraits<MachineCondition> {
    static constexpr std::string_view expecting = "struct MachineCondition";
    static constexpr std::array members{
        sparse<&MachineCondition::eucentric_error>("eucentric_error"),
        sparse<&MachineCondition::ion_misalignment>("ion_misalignment"),
        sparse<&MachineCondition::needle_offset>("needle_offset"),
        sparse<&MachineCondition::stage_drift>("stage_drift"),
        sparse<&MachineCondition::drift_direction>("drift_direction"),
        sparse<&MachineCondition::weld_strength>("weld_strength"),
    };
};

template <>
struct RecordTraits<Machine> {
    static constexpr std::string_view expecting = "struct Machine";
    static constexpr std::size_t min_elements = 6;  // the array form holds the geometry only
    static constexpr std::size_t max_elements = 6;
    static constexpr std::array members{
        member<&Machine::preset>("preset", Rule::required),
        member<&Machine::column_angle>("column_angle", Rule::required),
        member<&Machine::sem_wd>("sem_wd", Rule::required),
        member<&Machine::fib_wd>("fib_wd", Rule::required),
        member<&Machine::ion_source>("ion_source", Rule::required),
        member<&Machine::tilt_range>("tilt_range", Rule::required),
        sparse<&Machine::condition>("condition"),
    };
};

template <>
struct RecordTraits<GridConfig> {
    static constexpr std::string_view expecting = "struct GridConfig";
    static constexpr std::size_t min_elements = 3;  // the array form: [mesh, film, load]
    static constexpr std::size_t max_elements = 3;
    static constexpr std::array members{
        member<&GridConfig::mesh>("mesh", Rule::required),
        member<&GridConfig::film>("film", Rule::required),
        member<&GridConfig::load>("load", Rule::required),
        sparse<&GridConfig::rotation>("rotation"),
        sparse<&GridConfig::layout>("layout"),
    };
};

template <>
struct RecordTraits<SpecimenConfig> {
    static constexpr std::string_view expecting = "struct SpecimenConfig";
    static constexpr std::array members{
        member<&SpecimenConfig::grid1>("grid1", Rule::required),
        member<&SpecimenConfig::grid2>("grid2", Rule::required),
    };
};

}  // namespace korvel::json
