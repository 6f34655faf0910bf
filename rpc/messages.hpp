#pragma once
// The messages of korvel.v1 (rpc/korvel.proto), both services', each with its field table: what
// the decoder produces and what the encoder takes. Where the core has a value of the same
// fields (an operation, a pose, a grid), the message is that value and its table converts the
// members the core holds in its own types (an enumeration as a code or a name, an array as two
// fields or a Vec2); the other messages are plain structs whose codes stay the integers the wire
// carries, mapped by the handlers. The tables also say which codes and names a request accepts
// and which messages it needs (rpc/checks.hpp).
//
// Labels map as follows: a singular field is a plain member (absent reads as 0, false or empty);
// an optional scalar and a message field are std::optional (present or not), or a plain member
// where the core value always holds the message (whether it was sent, the decoder tells the
// checks); a repeated field is a std::vector in wire order. Types map as: double, int32 (std::int32_t), uint32
// (std::uint32_t), uint64 (std::uint64_t), bool, string (std::string), bytes
// (std::vector<std::uint8_t>); a repeated double, uint32 or int32 is packed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/instrument/column.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/patterning.hpp"
#include "core/instrument/systems.hpp"
#include "core/model/operation.hpp"
#include "core/model/pose.hpp"
#include "core/state/view.hpp"
#include "json/enums.hpp"

namespace korvel::proto {

// ---- Shared by requests and replies ----

// A message whose core value has the same fields, numbers and all, and no code or name among
// them, is that value: its table lies on the core type, and nothing copies it field by field.
using Vec2 = ::korvel::Vec2;

// The core's values, their codes and names converted by their tables.
using GridConfig = ::korvel::GridConfig;

using SpecimenConfig = ::korvel::SpecimenConfig;

using Machine = ::korvel::Machine;

// ---- Requests ----

struct Pattern {
    std::int32_t shape = 0;
    std::optional<Vec2> centre;
    std::optional<Vec2> size;
    double depth = 0.0;
    std::int32_t gas = 0;
    double rotation = 0.0;
    std::string application;
    std::optional<double> dwell_time;
    std::optional<double> overlap;
    double refresh_time = 0.0;

    friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct EmptyRequest {
    friend bool operator==(const EmptyRequest&, const EmptyRequest&) = default;
};

using MoveStageRequest = ::korvel::StageMove;

// Requests that are their operation.
using SetPretiltRequest = op::SetPretilt;

struct SetBeamRequest {
    std::int32_t beam = 0;
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> working_distance;
    std::optional<double> horizontal_field_width;
    std::optional<Vec2> stigmator;
    std::optional<Vec2> beam_shift;
    std::optional<double> scan_rotation;
    std::optional<bool> on;
    std::optional<bool> blanked;
    std::optional<double> dwell_time;
    std::optional<std::uint32_t> line_integration;
    std::optional<std::uint32_t> resolution_width;
    std::optional<std::uint32_t> resolution_height;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::int32_t species = 0;
    std::int32_t detector = 0;
    std::int32_t mode = 0;

    friend bool operator==(const SetBeamRequest&, const SetBeamRequest&) = default;
};

using RunAutoFunctionRequest = op::AutoFunction;

struct GetPresetsRequest {
    std::int32_t beam = 0;

    friend bool operator==(const GetPresetsRequest&, const GetPresetsRequest&) = default;
};

struct StartPatterningRequest {
    std::vector<Pattern> patterns;
    double speed = 0.0;

    friend bool operator==(const StartPatterningRequest&, const StartPatterningRequest&) = default;
};

// korvel.v1.Session's.
struct EstimatePatternsRequest {
    std::vector<Pattern> patterns;

    friend bool operator==(const EstimatePatternsRequest&, const EstimatePatternsRequest&) = default;
};

using SetSamplesRequest = op::SetSamples;

using SetMachineRequest = op::SetMachine;

struct FastForwardRequest {
    std::vector<std::string> which;

    friend bool operator==(const FastForwardRequest&, const FastForwardRequest&) = default;
};

struct SystemRequest {
    std::int32_t action = 0;
    std::optional<double> n2_flow;
    std::optional<bool> heat_exchanger_in;
    std::optional<bool> shield_in;
    std::optional<bool> refill_dewar;

    friend bool operator==(const SystemRequest&, const SystemRequest&) = default;
};

using SetGasRequest = op::SetGas;

using SputterCoatRequest = op::SputterCoat;

struct NeedleRequest {
    std::int32_t action = 0;
    double rotation = 0.0;

    friend bool operator==(const NeedleRequest&, const NeedleRequest&) = default;
};

using NeedleMoveRequest = op::NeedleMove;

using SetFocusRequest = op::SetFocus;

using SetFieldWidthRequest = op::SetFieldWidth;

struct GrabImageRequest {
    std::int32_t beam = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double dwell_time = 0.0;
    std::uint32_t frames = 0;

    friend bool operator==(const GrabImageRequest&, const GrabImageRequest&) = default;
};

// ---- Replies ----
//
// The state and presets replies are the core's values, encoded straight from them.

using StagePoseInfo = ::korvel::StagePose;
using BeamInfo = ::korvel::BeamState;
using HolderInfo = ::korvel::Holder;
using SpecimenPoseInfo = ::korvel::SpecimenPose;
// The core's member order (current_progress third) is not the schema's; the table keeps the
// schema's numbers.
using PatterningInfo = ::korvel::PatterningProgress;
using GisInfo = ::korvel::GisPortState;
using NeedleLoadInfo = ::korvel::WeldLoad;
using ManipulatorInfo = ::korvel::ManipulatorState;
using LayerInfo = ::korvel::Layer;
using SystemsInfo = ::korvel::SystemsState;

// The state view an operation left, and the notice it gave.
struct StateReply : StateView {
    std::string notice;

    // Equal on the wire: field by field as the table writes them.
    friend bool operator==(const StateReply& a, const StateReply& b);
};

struct GrabImageReply {
    Beam beam = Beam::electron;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    double pixel_size = 0.0;
    std::optional<StateReply> state;

    friend bool operator==(const GrabImageReply&, const GrabImageReply&) = default;
};

using DetectorChoice = std::pair<Detector, DetectorSignal>;
using PresetsReply = ::korvel::ColumnPresets;

// ---- korvel.v1.Session's own ----

struct JsonReply {
    std::string json;

    friend bool operator==(const JsonReply&, const JsonReply&) = default;
};

struct TrainingStartRequest {
    std::string id;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> difficulty;
    std::optional<bool> exam;

    friend bool operator==(const TrainingStartRequest&, const TrainingStartRequest&) = default;
};

struct TrainingDebriefRequest {
    std::optional<std::string> recording;

    friend bool operator==(const TrainingDebriefRequest&, const TrainingDebriefRequest&) = default;
};

struct NameRequest {
    std::string name;

    friend bool operator==(const NameRequest&, const NameRequest&) = default;
};

struct RestoreRequest {
    std::string recording;
    std::uint64_t upto = 0;

    friend bool operator==(const RestoreRequest&, const RestoreRequest&) = default;
};

struct LibraryRequest {
    std::string list;

    friend bool operator==(const LibraryRequest&, const LibraryRequest&) = default;
};

struct LibrarySaveRequest {
    std::string list;
    std::string items;

    friend bool operator==(const LibrarySaveRequest&, const LibrarySaveRequest&) = default;
};

// ---- Field tables ----
//
// Each message's fields, once, in number order: the number and name of the schema and the member
// that holds the value. The member's C++ type gives the wire type and the label (see above); the
// one decoder and the one encoder (rpc/codec.hpp) walk these tables, and so does the test that
// holds them against the stock classes generated from the schema. A new field is one member and
// one row; a new message one struct, one table and its place in `AllMessages`.

// What a request's field must hold, checked once the request has decoded and before its
// handler maps it (rpc/checks.hpp): the enumeration codes and names the service accepts.
struct Check {
    enum class Kind : std::uint8_t { none, required, codes, names };
    Kind kind = Kind::none;
    // The refusal: of a message field that is not sent, of a code outside [first, last], of a
    // name that is not known (followed by the name as sent).
    std::string_view refusal;
    std::int32_t first = 0;
    std::int32_t last = 0;
    // Code 0's own refusal, when it has one ("action required").
    std::string_view unset_refusal;
    // Whether a name is one of the accepted wire names; an empty text is accepted when
    // `empty_allowed` (it then stands for the default).
    bool (*known)(std::string_view name) = nullptr;
    bool empty_allowed = false;
};

// A message field that must be sent.
constexpr Check required(std::string_view refusal) {
    Check c;
    c.kind = Check::Kind::required;
    c.refusal = refusal;
    return c;
}
// A code field that must hold one of [first, last].
constexpr Check codes(std::int32_t first, std::int32_t last, std::string_view refusal,
                      std::string_view unset_refusal = {}) {
    Check c;
    c.kind = Check::Kind::codes;
    c.refusal = refusal;
    c.first = first;
    c.last = last;
    c.unset_refusal = unset_refusal;
    return c;
}
// A text field (or each item of a repeated one) that must hold a known name.
constexpr Check names(bool (*known)(std::string_view), std::string_view refusal, bool empty_allowed) {
    Check c;
    c.kind = Check::Kind::names;
    c.refusal = refusal;
    c.known = known;
    c.empty_allowed = empty_allowed;
    return c;
}

// The wire names each text field accepts (rpc/handlers.cpp).
bool known_machine_preset(std::string_view name);
bool known_ion_source(std::string_view name);
bool known_app_file(std::string_view name);
bool known_pending_kind(std::string_view name);

inline constexpr std::string_view kBeamRequired = "beam must be BEAM_ELECTRON or BEAM_ION";

// ---- Members that travel as another type ----
//
// A converter says how a member the core holds in its own type goes on the wire: `wire` is the
// C++ type of the wire value (as in the list above), `to_wire` gives it, `from_wire` sets the
// member from it and says whether the value was accepted (a member stays as it was when not).
// The decoder reads each occurrence of the field into `to_wire` of the member (so that a message
// merges and a list appends), or into `start` of it where the converter has one.
// A field's checks (`codes`, `names`) read the wire value as it came, so a code the core has no
// variant for is still refused with its own text, in its place among the request's checks.

// An enumeration as a code: its index plus `First` (1 where 0 means not set, 0 where the code is
// the index itself).
template <class E, int First = 1>
struct Code {
    using wire = std::int32_t;
    static constexpr int kCount = static_cast<int>(json::EnumTraits<E>::names.size());
    static std::int32_t to_wire(E e) { return static_cast<std::int32_t>(e) + First; }
    static bool from_wire(std::int32_t code, E& out) {
        if (code < First || code >= First + kCount) return false;
        out = static_cast<E>(code - First);
        return true;
    }
    static std::int32_t example() { return First + kCount - 1; }
};

// An enumeration that may be absent, as a code counting from 1: 0 is absent, and so is a code
// with no variant (a setting it leaves as it is).
template <class E>
struct OptionalCode {
    using wire = std::int32_t;
    static std::int32_t to_wire(const std::optional<E>& e) { return e ? Code<E>::to_wire(*e) : 0; }
    static bool from_wire(std::int32_t code, std::optional<E>& out) {
        E e{};
        out.reset();
        if (Code<E>::from_wire(code, e)) out = e;
        return true;
    }
    static std::int32_t example() { return Code<E>::example(); }
};

// An enumeration as its wire name (json/enums.hpp). With `kEmpty` (one variant), an empty text
// stands for that variant.
template <class E, E... kEmpty>
struct Name {
    static_assert(sizeof...(kEmpty) <= 1);
    using wire = std::string;
    static std::string to_wire(E e) { return std::string(json::wire_name(e)); }
    static bool from_wire(const std::string& name, E& out) {
        if constexpr (sizeof...(kEmpty) == 1) {
            if (name.empty()) {
                out = (kEmpty, ...);
                return true;
            }
        }
        const json::Names names = json::EnumTraits<E>::names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return false;
    }
    static std::string example() { return std::string(json::EnumTraits<E>::names.back()); }
};

// Text that may be absent: absent is empty.
struct OptionalText {
    using wire = std::string;
    static std::string to_wire(const std::optional<std::string>& v) { return v.value_or(std::string()); }
    static bool from_wire(const std::string& text, std::optional<std::string>& out) {
        out.reset();
        if (!text.empty()) out = text;
        return true;
    }
};

// One element of a fixed array.
template <class A, std::size_t I>
struct Element {
    using wire = typename A::value_type;
    static wire to_wire(const A& a) { return a[I]; }
    static bool from_wire(const wire& v, A& out) {
        out[I] = v;
        return true;
    }
};

// A pair of numbers as a Vec2 message, always sent.
struct PairAsVec2 {
    using wire = std::optional<Vec2>;
    static wire to_wire(const std::array<double, 2>& a) { return Vec2{a[0], a[1]}; }
    static bool from_wire(const wire& v, std::array<double, 2>& out) {
        if (v) out = {v->x, v->y};
        return true;
    }
};

// A two-state enumeration as a flag: true is `kOn`.
template <class E, E kOn, E kOff>
struct Flag {
    using wire = bool;
    static bool to_wire(E e) { return e == kOn; }
    static bool from_wire(bool on, E& out) {
        out = on ? kOn : kOff;
        return true;
    }
};

template <class T>
struct part_type;
template <class C, class T>
struct part_type<T C::*> {
    using type = T;
};

// One member of a nested value (a point's x, an update's flow), as the member travels.
template <auto kPart>
struct PartOf {
    using wire = typename part_type<decltype(kPart)>::type;
    template <class T>
    static const wire& to_wire(const T& v) {
        return v.*kPart;
    }
    template <class T>
    static bool from_wire(const wire& w, T& out) {
        out.*kPart = w;
        return true;
    }
};

// An enumeration that may be absent, as its wire name: absent is empty.
template <class E>
struct OptionalName {
    using wire = std::string;
    static std::string to_wire(const std::optional<E>& e) { return e ? Name<E>::to_wire(*e) : std::string(); }
    static bool from_wire(const std::string& name, std::optional<E>& out) {
        E e{};
        out.reset();
        if (Name<E>::from_wire(name, e)) out = e;
        return true;
    }
    static std::string example() { return Name<E>::example(); }
};

// A list whose elements travel through the converter `One` (a list of names, of codes); an
// element `One` does not accept is left out.
template <class One, class E>
struct List {
    using wire = std::vector<typename One::wire>;
    static wire to_wire(const std::vector<E>& v) {
        wire out;
        out.reserve(v.size());
        for (const E& e : v) out.push_back(One::to_wire(e));
        return out;
    }
    static bool from_wire(const wire& w, std::vector<E>& out) {
        out.clear();
        bool all = true;
        for (const auto& x : w) {
            E e{};
            if (One::from_wire(x, e)) {
                out.push_back(e);
            } else {
                all = false;
            }
        }
        return all;
    }
    static wire example() { return {One::example()}; }
};

// One column of a list of pairs (the widths of a list of resolutions); a longer column adds
// pairs with the other half 0. Read back (a reply, in the tests), one occurrence of the field
// is the whole column, as a stock writer sends it: `start` makes each occurrence read afresh.
template <class A, std::size_t I>
struct ListColumn {
    using wire = std::vector<typename A::value_type>;
    static wire start(const std::vector<A>&) { return {}; }
    static wire to_wire(const std::vector<A>& v) {
        wire out;
        out.reserve(v.size());
        for (const A& a : v) out.push_back(a[I]);
        return out;
    }
    static bool from_wire(const wire& w, std::vector<A>& out) {
        if (out.size() < w.size()) out.resize(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) out[i][I] = w[i];
        return true;
    }
};

// One field: `Member` is the pointer to the member that holds it; `Conv`, when not void, the
// converter from the member's type to the wire's.
template <auto Member, class Conv = void>
struct Field {
    using conv = Conv;
    std::uint32_t number;
    std::string_view name;
    Check check{};
};

template <auto Member>
constexpr Field<Member> field(std::uint32_t number, std::string_view name, Check check = {}) {
    return {number, name, check};
}

// A field whose member is converted to travel (see `Code`, `Name` and the others above).
template <auto Member, class Conv>
constexpr Field<Member, Conv> coded(std::uint32_t number, std::string_view name, Check check = {}) {
    return {number, name, check};
}

template <auto Member, class Conv>
constexpr auto member_of(const Field<Member, Conv>&) {
    return Member;
}

// `name` (the schema's, used in failure texts) and `fields`, a tuple of `Field`s.
template <class M>
struct MessageTraits;

template <>
struct MessageTraits<Vec2> {
    static constexpr std::string_view name = "Vec2";
    static constexpr std::tuple fields{
        field<&Vec2::x>(1, "x"),
        field<&Vec2::y>(2, "y"),
    };
};

template <>
struct MessageTraits<GridConfig> {
    static constexpr std::string_view name = "GridConfig";
    static constexpr std::tuple fields{
        field<&GridConfig::mesh>(1, "mesh"),
        coded<&GridConfig::film, Code<Film, 0>>(2, "film", codes(0, 2, "unknown film")),
        coded<&GridConfig::load, Code<Load, 0>>(3, "load", codes(0, 2, "unknown load")),
    };
};

template <>
struct MessageTraits<SpecimenConfig> {
    static constexpr std::string_view name = "SpecimenConfig";
    static constexpr std::tuple fields{
        field<&SpecimenConfig::grid1>(1, "grid1", required("both grids are required")),
        field<&SpecimenConfig::grid2>(2, "grid2", required("both grids are required")),
    };
};

template <>
struct MessageTraits<Machine> {
    static constexpr std::string_view name = "Machine";
    static constexpr std::tuple fields{
        coded<&Machine::preset, Name<MachinePreset, MachinePreset::custom>>(
            1, "preset", names(known_machine_preset, "unknown preset ", true)),
        field<&Machine::column_angle>(2, "column_angle"),
        field<&Machine::sem_wd>(3, "sem_wd"),
        field<&Machine::fib_wd>(4, "fib_wd"),
        coded<&Machine::ion_source, Name<IonSource, IonSource::plasma>>(
            5, "ion_source", names(known_ion_source, "unknown ion source ", true)),
        coded<&Machine::tilt_range, Element<std::array<double, 2>, 0>>(6, "tilt_min"),
        coded<&Machine::tilt_range, Element<std::array<double, 2>, 1>>(7, "tilt_max"),
    };
};

template <>
struct MessageTraits<Pattern> {
    static constexpr std::string_view name = "Pattern";
    static constexpr std::tuple fields{
        field<&Pattern::shape>(1, "shape", codes(1, 5, "unknown pattern shape")),
        field<&Pattern::centre>(2, "centre"),
        field<&Pattern::size>(3, "size"),
        field<&Pattern::depth>(4, "depth"),
        field<&Pattern::gas>(5, "gas"),
        field<&Pattern::rotation>(6, "rotation"),
        field<&Pattern::application>(7, "application",
                                     names(known_app_file, "unknown application file ", true)),
        field<&Pattern::dwell_time>(8, "dwell_time"),
        field<&Pattern::overlap>(9, "overlap"),
        field<&Pattern::refresh_time>(10, "refresh_time"),
    };
};

template <>
struct MessageTraits<EmptyRequest> {
    static constexpr std::string_view name = "EmptyRequest";
    static constexpr std::tuple<> fields{};
};

template <>
struct MessageTraits<MoveStageRequest> {
    static constexpr std::string_view name = "MoveStageRequest";
    static constexpr std::tuple fields{
        field<&MoveStageRequest::x>(1, "x"),
        field<&MoveStageRequest::y>(2, "y"),
        field<&MoveStageRequest::z>(3, "z"),
        field<&MoveStageRequest::tilt>(4, "tilt"),
        field<&MoveStageRequest::rotation>(5, "rotation"),
        field<&MoveStageRequest::relative>(6, "relative"),
    };
};

template <>
struct MessageTraits<SetPretiltRequest> {
    static constexpr std::string_view name = "SetPretiltRequest";
    static constexpr std::tuple fields{
        field<&SetPretiltRequest::pretilt>(1, "pretilt"),
    };
};

template <>
struct MessageTraits<SetBeamRequest> {
    static constexpr std::string_view name = "SetBeamRequest";
    static constexpr std::tuple fields{
        field<&SetBeamRequest::beam>(1, "beam", codes(1, 2, kBeamRequired)),
        field<&SetBeamRequest::voltage>(2, "voltage"),
        field<&SetBeamRequest::current>(3, "current"),
        field<&SetBeamRequest::working_distance>(4, "working_distance"),
        field<&SetBeamRequest::horizontal_field_width>(5, "horizontal_field_width"),
        field<&SetBeamRequest::stigmator>(6, "stigmator"),
        field<&SetBeamRequest::beam_shift>(7, "beam_shift"),
        field<&SetBeamRequest::scan_rotation>(8, "scan_rotation"),
        field<&SetBeamRequest::on>(9, "on"),
        field<&SetBeamRequest::blanked>(10, "blanked"),
        field<&SetBeamRequest::dwell_time>(11, "dwell_time"),
        field<&SetBeamRequest::line_integration>(12, "line_integration"),
        field<&SetBeamRequest::resolution_width>(13, "resolution_width"),
        field<&SetBeamRequest::resolution_height>(14, "resolution_height"),
        field<&SetBeamRequest::brightness>(15, "brightness"),
        field<&SetBeamRequest::contrast>(16, "contrast"),
        field<&SetBeamRequest::species>(17, "species"),
        field<&SetBeamRequest::detector>(18, "detector"),
        field<&SetBeamRequest::mode>(19, "mode"),
    };
};

template <>
struct MessageTraits<RunAutoFunctionRequest> {
    static constexpr std::string_view name = "RunAutoFunctionRequest";
    static constexpr std::tuple fields{
        coded<&RunAutoFunctionRequest::beam, Code<Beam>>(1, "beam", codes(1, 2, kBeamRequired)),
        coded<&RunAutoFunctionRequest::function, Code<AutoFunctionKind>>(
            2, "function", codes(1, 3, "unknown auto function")),
    };
};

template <>
struct MessageTraits<GetPresetsRequest> {
    static constexpr std::string_view name = "GetPresetsRequest";
    static constexpr std::tuple fields{
        field<&GetPresetsRequest::beam>(1, "beam", codes(1, 2, kBeamRequired)),
    };
};

template <>
struct MessageTraits<StartPatterningRequest> {
    static constexpr std::string_view name = "StartPatterningRequest";
    static constexpr std::tuple fields{
        field<&StartPatterningRequest::patterns>(1, "patterns"),
        field<&StartPatterningRequest::speed>(2, "speed"),
    };
};

template <>
struct MessageTraits<EstimatePatternsRequest> {
    static constexpr std::string_view name = "EstimatePatternsRequest";
    static constexpr std::tuple fields{
        field<&EstimatePatternsRequest::patterns>(1, "patterns"),
    };
};

template <>
struct MessageTraits<SetSamplesRequest> {
    static constexpr std::string_view name = "SetSamplesRequest";
    static constexpr std::tuple fields{
        field<&SetSamplesRequest::samples>(1, "samples", required("samples required")),
        field<&SetSamplesRequest::clear_edits>(2, "clear_edits"),
    };
};

template <>
struct MessageTraits<SetMachineRequest> {
    static constexpr std::string_view name = "SetMachineRequest";
    static constexpr std::tuple fields{
        field<&SetMachineRequest::machine>(1, "machine", required("machine required")),
    };
};

template <>
struct MessageTraits<FastForwardRequest> {
    static constexpr std::string_view name = "FastForwardRequest";
    static constexpr std::tuple fields{
        field<&FastForwardRequest::which>(1, "which",
                                          names(known_pending_kind, "unknown pending kind ", false)),
    };
};

template <>
struct MessageTraits<SystemRequest> {
    static constexpr std::string_view name = "SystemRequest";
    static constexpr std::tuple fields{
        field<&SystemRequest::action>(1, "action", codes(1, 7, "unknown action", "action required")),
        field<&SystemRequest::n2_flow>(2, "n2_flow"),
        field<&SystemRequest::heat_exchanger_in>(3, "heat_exchanger_in"),
        field<&SystemRequest::shield_in>(4, "shield_in"),
        field<&SystemRequest::refill_dewar>(5, "refill_dewar"),
    };
};

template <>
struct MessageTraits<SetGasRequest> {
    static constexpr std::string_view name = "SetGasRequest";
    static constexpr std::tuple fields{
        coded<&SetGasRequest::gas, Code<Gas>>(1, "gas", codes(1, 5, "gas required")),
        coded<&SetGasRequest::update, PartOf<&GasUpdate::heat>>(2, "heat"),
        coded<&SetGasRequest::update, PartOf<&GasUpdate::insert>>(3, "insert"),
        coded<&SetGasRequest::update, PartOf<&GasUpdate::open>>(4, "open"),
        coded<&SetGasRequest::update, PartOf<&GasUpdate::flow>>(5, "flow"),
        coded<&SetGasRequest::update, PartOf<&GasUpdate::temperature>>(6, "temperature"),
    };
};

template <>
struct MessageTraits<SputterCoatRequest> {
    static constexpr std::string_view name = "SputterCoatRequest";
    static constexpr std::tuple fields{
        field<&SputterCoatRequest::seconds>(1, "seconds"),
        field<&SputterCoatRequest::current_ma>(2, "current_ma"),
    };
};

template <>
struct MessageTraits<NeedleRequest> {
    static constexpr std::string_view name = "NeedleRequest";
    static constexpr std::tuple fields{
        field<&NeedleRequest::action>(1, "action", codes(1, 8, "unknown needle action")),
        field<&NeedleRequest::rotation>(2, "rotation"),
    };
};

template <>
struct MessageTraits<NeedleMoveRequest> {
    static constexpr std::string_view name = "NeedleMoveRequest";
    static constexpr std::tuple fields{
        field<&NeedleMoveRequest::x>(1, "x"),
        field<&NeedleMoveRequest::y>(2, "y"),
        field<&NeedleMoveRequest::z>(3, "z"),
        field<&NeedleMoveRequest::relative>(4, "relative"),
    };
};

template <>
struct MessageTraits<SetFocusRequest> {
    static constexpr std::string_view name = "SetFocusRequest";
    static constexpr std::tuple fields{
        coded<&SetFocusRequest::beam, Code<Beam>>(1, "beam", codes(1, 2, kBeamRequired)),
        field<&SetFocusRequest::working_distance>(2, "working_distance"),
    };
};

template <>
struct MessageTraits<SetFieldWidthRequest> {
    static constexpr std::string_view name = "SetFieldWidthRequest";
    static constexpr std::tuple fields{
        coded<&SetFieldWidthRequest::beam, Code<Beam>>(1, "beam", codes(1, 2, kBeamRequired)),
        field<&SetFieldWidthRequest::horizontal_field_width>(2, "horizontal_field_width"),
    };
};

template <>
struct MessageTraits<GrabImageRequest> {
    static constexpr std::string_view name = "GrabImageRequest";
    static constexpr std::tuple fields{
        field<&GrabImageRequest::beam>(1, "beam", codes(1, 2, kBeamRequired)),
        field<&GrabImageRequest::width>(2, "width"),
        field<&GrabImageRequest::height>(3, "height"),
        field<&GrabImageRequest::dwell_time>(4, "dwell_time"),
        field<&GrabImageRequest::frames>(5, "frames"),
    };
};

template <>
struct MessageTraits<StagePoseInfo> {
    static constexpr std::string_view name = "StagePoseInfo";
    static constexpr std::tuple fields{
        field<&StagePoseInfo::x>(1, "x"),
        field<&StagePoseInfo::y>(2, "y"),
        field<&StagePoseInfo::z>(3, "z"),
        field<&StagePoseInfo::tilt>(4, "tilt"),
        field<&StagePoseInfo::rotation>(5, "rotation"),
    };
};

template <>
struct MessageTraits<BeamInfo> {
    static constexpr std::string_view name = "BeamInfo";
    static constexpr std::tuple fields{
        coded<&BeamInfo::beam, Code<Beam>>(1, "beam"),
        field<&BeamInfo::working_distance>(2, "working_distance"),
        field<&BeamInfo::horizontal_field_width>(3, "horizontal_field_width"),
        field<&BeamInfo::sample_distance>(4, "sample_distance"),
        field<&BeamInfo::surface_angle>(5, "surface_angle"),
        field<&BeamInfo::voltage>(6, "voltage"),
        field<&BeamInfo::current>(7, "current"),
        coded<&BeamInfo::stigmator, PairAsVec2>(8, "stigmator"),
        coded<&BeamInfo::beam_shift, PairAsVec2>(9, "beam_shift"),
        field<&BeamInfo::scan_rotation>(10, "scan_rotation"),
        field<&BeamInfo::on>(11, "on"),
        field<&BeamInfo::blanked>(12, "blanked"),
        field<&BeamInfo::dwell_time>(13, "dwell_time"),
        field<&BeamInfo::line_integration>(14, "line_integration"),
        coded<&BeamInfo::resolution, Element<std::array<std::uint32_t, 2>, 0>>(15, "resolution_width"),
        coded<&BeamInfo::resolution, Element<std::array<std::uint32_t, 2>, 1>>(16, "resolution_height"),
        field<&BeamInfo::brightness>(17, "brightness"),
        field<&BeamInfo::contrast>(18, "contrast"),
        coded<&BeamInfo::species, OptionalCode<IonSpecies>>(19, "species"),
        field<&BeamInfo::active>(20, "active"),
        field<&BeamInfo::switching>(21, "switching"),
        field<&BeamInfo::probe_diameter>(22, "probe_diameter"),
        field<&BeamInfo::convergence>(23, "convergence"),
        field<&BeamInfo::astigmatism>(24, "astigmatism"),
        coded<&BeamInfo::image_offset, PairAsVec2>(25, "image_offset"),
        coded<&BeamInfo::detector, Code<Detector>>(26, "detector"),
        coded<&BeamInfo::mode, Code<DetectorSignal>>(27, "mode"),
    };
};

template <>
struct MessageTraits<HolderInfo> {
    static constexpr std::string_view name = "HolderInfo";
    static constexpr std::tuple fields{
        field<&HolderInfo::name>(1, "name"),
        field<&HolderInfo::pretilt>(2, "pretilt"),
    };
};

template <>
struct MessageTraits<SpecimenPoseInfo> {
    static constexpr std::string_view name = "SpecimenPoseInfo";
    static constexpr std::tuple fields{
        field<&SpecimenPoseInfo::x>(1, "x"),
        field<&SpecimenPoseInfo::y>(2, "y"),
        field<&SpecimenPoseInfo::z>(3, "z"),
        field<&SpecimenPoseInfo::tilt>(4, "tilt"),
        field<&SpecimenPoseInfo::rotation>(5, "rotation"),
        field<&SpecimenPoseInfo::pretilt>(6, "pretilt"),
    };
};

template <>
struct MessageTraits<PatterningInfo> {
    static constexpr std::string_view name = "PatterningInfo";
    static constexpr std::tuple fields{
        field<&PatterningInfo::current>(1, "current"),
        field<&PatterningInfo::count>(2, "count"),
        field<&PatterningInfo::progress>(3, "progress"),
        field<&PatterningInfo::elapsed>(4, "elapsed"),
        field<&PatterningInfo::total>(5, "total"),
        field<&PatterningInfo::current_progress>(6, "current_progress"),
    };
};

template <>
struct MessageTraits<GisInfo> {
    static constexpr std::string_view name = "GisInfo";
    static constexpr std::tuple fields{
        coded<&GisInfo::gas, Code<Gas>>(1, "gas"),
        coded<&GisInfo::heat, Code<Heat, 0>>(2, "heat"),
        field<&GisInfo::heat_progress>(3, "heat_progress"),
        field<&GisInfo::inserted>(4, "inserted"),
        field<&GisInfo::open>(5, "open"),
        field<&GisInfo::temperature>(6, "temperature"),
        field<&GisInfo::flow>(7, "flow"),
        field<&GisInfo::setpoint>(8, "setpoint"),
        field<&GisInfo::flux>(9, "flux"),
        field<&GisInfo::working_temperature>(10, "working_temperature"),
    };
};

template <>
struct MessageTraits<NeedleLoadInfo> {
    static constexpr std::string_view name = "NeedleLoadInfo";
    static constexpr std::tuple fields{
        field<&NeedleLoadInfo::mass>(1, "mass"),
        field<&NeedleLoadInfo::weight>(2, "weight"),
        field<&NeedleLoadInfo::force_capacity>(3, "force_capacity"),
        field<&NeedleLoadInfo::moment_capacity>(4, "moment_capacity"),
        field<&NeedleLoadInfo::force>(5, "force"),
        field<&NeedleLoadInfo::moment>(6, "moment"),
        field<&NeedleLoadInfo::swung>(7, "swung"),
    };
};

template <>
struct MessageTraits<ManipulatorInfo> {
    static constexpr std::string_view name = "ManipulatorInfo";
    static constexpr std::tuple fields{
        coded<&ManipulatorInfo::status, Flag<NeedleStatus, NeedleStatus::inserted, NeedleStatus::retracted>>(
            1, "inserted"),
        field<&ManipulatorInfo::moving>(2, "moving"),
        coded<&ManipulatorInfo::tip, PartOf<&Vec3::x>>(3, "tip_x"),
        coded<&ManipulatorInfo::tip, PartOf<&Vec3::y>>(4, "tip_y"),
        coded<&ManipulatorInfo::tip, PartOf<&Vec3::z>>(5, "tip_z"),
        field<&ManipulatorInfo::rotation>(6, "rotation"),
        field<&ManipulatorInfo::carrying>(7, "carrying"),
        field<&ManipulatorInfo::touch>(8, "touch"),
        field<&ManipulatorInfo::clearance>(9, "clearance"),
        field<&ManipulatorInfo::adaptor>(10, "adaptor"),
        coded<&ManipulatorInfo::event, OptionalText>(11, "event"),
        field<&ManipulatorInfo::load>(12, "load"),
    };
};

template <>
struct MessageTraits<LayerInfo> {
    static constexpr std::string_view name = "LayerInfo";
    static constexpr std::tuple fields{
        coded<&LayerInfo::material, Name<Material>>(1, "material"),
        field<&LayerInfo::thickness>(2, "thickness"),
    };
};

template <>
struct MessageTraits<SystemsInfo> {
    static constexpr std::string_view name = "SystemsInfo";
    static constexpr std::tuple fields{
        coded<&SystemsInfo::vacuum, Name<VacuumState>>(1, "vacuum"),
        field<&SystemsInfo::chamber_pressure>(2, "chamber_pressure"),
        field<&SystemsInfo::gun_pressure>(3, "gun_pressure"),
        field<&SystemsInfo::ion_column_pressure>(4, "ion_column_pressure"),
        field<&SystemsInfo::n2_flow>(5, "n2_flow"),
        field<&SystemsInfo::heat_exchanger_in>(6, "heat_exchanger_in"),
        field<&SystemsInfo::dewar_level>(7, "dewar_level"),
        field<&SystemsInfo::shield_in>(8, "shield_in"),
        field<&SystemsInfo::stage_temperature>(9, "stage_temperature"),
        field<&SystemsInfo::shield_temperature>(10, "shield_temperature"),
        field<&SystemsInfo::contamination>(11, "contamination"),
        field<&SystemsInfo::devitrified>(12, "devitrified"),
        field<&SystemsInfo::sleeping>(13, "sleeping"),
        field<&SystemsInfo::homed>(14, "homed"),
    };
};

template <>
struct MessageTraits<StateReply> {
    static constexpr std::string_view name = "StateReply";
    static constexpr std::tuple fields{
        field<&StateReply::stage>(1, "stage"),
        field<&StateReply::electron>(2, "electron"),
        field<&StateReply::ion>(3, "ion"),
        field<&StateReply::stage_target>(4, "stage_target"),
        field<&StateReply::moving>(5, "moving"),
        coded<&StateReply::link, Code<LinkState>>(6, "link"),
        field<&StateReply::holder>(7, "holder"),
        field<&StateReply::specimen>(8, "specimen"),
        field<&StateReply::patterning>(9, "patterning"),
        field<&StateReply::samples>(10, "samples"),
        field<&StateReply::gis>(11, "gis"),
        field<&StateReply::manipulator>(12, "manipulator"),
        coded<&StateReply::touch, OptionalName<TouchedPart>>(13, "touch"),
        field<&StateReply::coatings>(14, "coatings"),
        field<&StateReply::centre_layers>(15, "centre_layers"),
        field<&StateReply::machine>(16, "machine"),
        field<&StateReply::systems>(17, "systems"),
        field<&StateReply::precursor_cured>(18, "precursor_cured"),
        coded<&StateReply::pending, List<Name<Pending>, Pending>>(19, "pending"),
        field<&StateReply::notice>(20, "notice"),
    };
};

// Two values that write the same fields (what a round trip keeps).
template <class M, auto Member, class Conv>
bool same_field(const M& a, const M& b, const Field<Member, Conv>&) {
    if constexpr (std::is_void_v<Conv>) {
        return a.*Member == b.*Member;
    } else {
        return Conv::to_wire(a.*Member) == Conv::to_wire(b.*Member);
    }
}

inline bool operator==(const StateReply& a, const StateReply& b) {
    return std::apply([&](const auto&... f) { return (same_field(a, b, f) && ...); },
                      MessageTraits<StateReply>::fields);
}

template <>
struct MessageTraits<GrabImageReply> {
    static constexpr std::string_view name = "GrabImageReply";
    static constexpr std::tuple fields{
        coded<&GrabImageReply::beam, Code<Beam>>(1, "beam"), field<&GrabImageReply::width>(2, "width"),
        field<&GrabImageReply::height>(3, "height"),         field<&GrabImageReply::pixels>(4, "pixels"),
        field<&GrabImageReply::pixel_size>(5, "pixel_size"), field<&GrabImageReply::state>(6, "state"),
    };
};

template <>
struct MessageTraits<DetectorChoice> {
    static constexpr std::string_view name = "DetectorChoice";
    static constexpr std::tuple fields{
        coded<&DetectorChoice::first, Code<Detector>>(1, "detector"),
        coded<&DetectorChoice::second, Code<DetectorSignal>>(2, "mode"),
    };
};

template <>
struct MessageTraits<PresetsReply> {
    static constexpr std::string_view name = "PresetsReply";
    static constexpr std::tuple fields{
        field<&PresetsReply::voltages>(1, "voltages"),
        field<&PresetsReply::currents>(2, "currents"),
        coded<&PresetsReply::resolutions, ListColumn<std::array<std::uint32_t, 2>, 0>>(3,
                                                                                       "resolution_widths"),
        coded<&PresetsReply::resolutions, ListColumn<std::array<std::uint32_t, 2>, 1>>(4,
                                                                                       "resolution_heights"),
        field<&PresetsReply::dwell_times>(5, "dwell_times"),
        coded<&PresetsReply::species, List<Code<IonSpecies>, IonSpecies>>(6, "species"),
        field<&PresetsReply::detectors>(7, "detectors"),
    };
};

template <>
struct MessageTraits<JsonReply> {
    static constexpr std::string_view name = "JsonReply";
    static constexpr std::tuple fields{
        field<&JsonReply::json>(1, "json"),
    };
};

template <>
struct MessageTraits<TrainingStartRequest> {
    static constexpr std::string_view name = "TrainingStartRequest";
    static constexpr std::tuple fields{
        field<&TrainingStartRequest::id>(1, "id"),
        field<&TrainingStartRequest::seed>(2, "seed"),
        field<&TrainingStartRequest::difficulty>(3, "difficulty"),
        field<&TrainingStartRequest::exam>(4, "exam"),
    };
};

template <>
struct MessageTraits<TrainingDebriefRequest> {
    static constexpr std::string_view name = "TrainingDebriefRequest";
    static constexpr std::tuple fields{
        field<&TrainingDebriefRequest::recording>(1, "recording"),
    };
};

template <>
struct MessageTraits<NameRequest> {
    static constexpr std::string_view name = "NameRequest";
    static constexpr std::tuple fields{
        field<&NameRequest::name>(1, "name"),
    };
};

template <>
struct MessageTraits<RestoreRequest> {
    static constexpr std::string_view name = "RestoreRequest";
    static constexpr std::tuple fields{
        field<&RestoreRequest::recording>(1, "recording"),
        field<&RestoreRequest::upto>(2, "upto"),
    };
};

template <>
struct MessageTraits<LibraryRequest> {
    static constexpr std::string_view name = "LibraryRequest";
    static constexpr std::tuple fields{
        field<&LibraryRequest::list>(1, "list"),
    };
};

template <>
struct MessageTraits<LibrarySaveRequest> {
    static constexpr std::string_view name = "LibrarySaveRequest";
    static constexpr std::tuple fields{
        field<&LibrarySaveRequest::list>(1, "list"),
        field<&LibrarySaveRequest::items>(2, "items"),
    };
};

// Every message of korvel.v1, both services', for the tests that walk them all.
using AllMessages =
    std::tuple<Vec2, GridConfig, SpecimenConfig, Machine, Pattern, EmptyRequest, MoveStageRequest,
               SetPretiltRequest, SetBeamRequest, RunAutoFunctionRequest, GetPresetsRequest,
               StartPatterningRequest, EstimatePatternsRequest, SetSamplesRequest, SetMachineRequest,
               FastForwardRequest, SystemRequest, SetGasRequest, SputterCoatRequest, NeedleRequest,
               NeedleMoveRequest, SetFocusRequest, SetFieldWidthRequest, GrabImageRequest, StagePoseInfo,
               BeamInfo, HolderInfo, SpecimenPoseInfo, PatterningInfo, GisInfo, NeedleLoadInfo,
               ManipulatorInfo, LayerInfo, SystemsInfo, StateReply, GrabImageReply, DetectorChoice,
               PresetsReply, JsonReply, TrainingStartRequest, TrainingDebriefRequest, NameRequest,
               RestoreRequest, LibraryRequest, LibrarySaveRequest>;

}  // namespace korvel::proto
