// The calls' own checks, the operations they build, the replies built from the simulator's
// answers and the statuses of its errors.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "korvel.pb.h"
#include "rpc/calls.hpp"
#include "rpc/handlers.hpp"
#include "rpc/print.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {
namespace rpc_handlers_test {
namespace {

// Tests the RPC layer. route maps URL paths to methods. prepare decodes the request bytes, runs
// each call's checks in a fixed order and builds the Operation plus the reply kind. Reply builders
// turn simulator snapshots and images into wire messages, and core errors map to statuses. Tables
// of Row values drive prepare, and expect_rows compares either the operation built or the exact
// status text. The Execute tests run prepared calls against a real Gateway and check what it
// records. The last test covers run_guarded turning thrown exceptions into internal errors.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The request through the whole of `prepare`: bytes, decoder, checks.
Result<Prepared, Status> prepared(Method method, const google::protobuf::Message& request) {
    // Serializes a generated message, so prepare sees the same bytes a client would send and its
    // own decoder is exercised.
    return prepare(method, request.SerializeAsString());
}

Status bad(std::string message) { return invalid_argument(std::move(message)); }

TEST(Routing, WholePathsOnlyAndTheQueryIgnored) {
    // Matching is exact and case-sensitive. Anything after '?' is dropped before matching, but a
    // '?' before the path spoils the match.
    EXPECT_EQ(route("/korvel.v1.Microscope/GetState"), Method::GetState);
    EXPECT_EQ(route("/korvel.v1.Microscope/GrabImage"), Method::GrabImage);
    EXPECT_EQ(route("/korvel.v1.Microscope/GetState?x=1&y"), Method::GetState);
    EXPECT_EQ(route("/korvel.v1.Microscope/SetFieldWidth"), Method::SetFieldWidth);
    for (const char* path :
         {"/korvel.v1.microscope/getstate", "/korvel.v1.Microscope/GetState/", "/korvel.v1.Microscope/",
          "/korvel.v1.Microscope/GetStat", "korvel.v1.Microscope/GetState", "/korvel.v1.Microscope/GetStateX",
          "", "/", "?/korvel.v1.Microscope/GetState"}) {
        EXPECT_FALSE(route(path).has_value()) << path;
    }
    // method_path and route are inverse for every method index below kMethodCount.
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        EXPECT_EQ(route(method_path(static_cast<Method>(i))), static_cast<Method>(i));
    }
}

// ---- Tables of calls: (call, request, the operation it builds or the status it answers) ----

namespace pb = korvel::v1;

// A request message of type M, filled in place, as the bytes a client sends.
template <class M, class Fill>
std::string request(Fill fill) {
    M m;
    fill(m);
    return m.SerializeAsString();
}
template <class M>
std::string request() {
    return M{}.SerializeAsString();
}

// expected holds either an Operation, which prepare must accept and build equal, or a Status,
// which prepare must return exactly in code and message.
struct Row {
    const char* name;
    Method call;
    std::string request;
    std::variant<Operation, Status> expected;
};

// Each row through the whole of `prepare`: bytes, decoder, checks, mapping.
void expect_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const Result<Prepared, Status> p = prepare(row.call, row.request);
        if (const auto* operation = std::get_if<Operation>(&row.expected)) {
            // continue avoids calling value() on a refused result. The refusal text goes into the
            // failure message instead.
            if (!p.ok()) {
                ADD_FAILURE() << row.name << ": refused with " << p.error().message;
                continue;
            }
            EXPECT_EQ(p.value().operation, *operation) << row.name;
        } else {
            // An accepted request gets a placeholder ok status, so a row that should have been
            // refused fails the comparison with readable output.
            const Status got = p.ok() ? Status{StatusCode::ok, "(accepted)"} : p.error();
            EXPECT_EQ(got, std::get<Status>(row.expected)) << row.name;
        }
    }
}

const Status kBadBeam = bad("beam must be BEAM_ELECTRON or BEAM_ION");

// Each call checks its fields in a fixed order and reports the first failure. Several rows set
// more than one bad field to pin down that order.
TEST(Checks, EachCallRefusesWithItsTextInOrder) {
    expect_rows({
        {"SetBeam beam 0", Method::SetBeam,
         request<pb::SetBeamRequest>([](auto& r) { r.set_voltage(1000.0); }), kBadBeam},
        {"beam checked before function", Method::RunAutoFunction,
         request<pb::RunAutoFunctionRequest>([](auto& r) {
             // Beam 3 and function 9 are both invalid, yet only the beam message comes back.
             r.set_beam(static_cast<pb::BeamCode>(3));
             r.set_function(9);
         }),
         kBadBeam},
        {"function", Method::RunAutoFunction, request<pb::RunAutoFunctionRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             // With a valid beam, function 4 is refused.
             r.set_function(4);
         }),
         bad("unknown auto function")},
        {"GetPresets beam -1", Method::GetPresets,
         request<pb::GetPresetsRequest>([](auto& r) { r.set_beam(static_cast<pb::BeamCode>(-1)); }),
         kBadBeam},
        {"SetFocus beam 0", Method::SetFocus, request<pb::SetFocusRequest>(), kBadBeam},
        {"SetFieldWidth beam 0", Method::SetFieldWidth, request<pb::SetFieldWidthRequest>(), kBadBeam},
        {"GrabImage beam 3", Method::GrabImage,
         request<pb::GrabImageRequest>([](auto& r) { r.set_beam(static_cast<pb::BeamCode>(3)); }), kBadBeam},
        {"no samples", Method::SetSamples, request<pb::SetSamplesRequest>(), bad("samples required")},
        {"no grid1", Method::SetSamples,
         request<pb::SetSamplesRequest>([](auto& r) { r.mutable_samples()->mutable_grid2(); }),
         bad("both grids are required")},
        {"grid1 checked before grid2", Method::SetSamples,
         request<pb::SetSamplesRequest>([](auto& r) { r.mutable_samples()->mutable_grid1()->set_film(5); }),
         bad("unknown film")},
        {"negative load", Method::SetSamples,
         request<pb::SetSamplesRequest>([](auto& r) { r.mutable_samples()->mutable_grid1()->set_load(-1); }),
         bad("unknown load")},
        {"no grid2", Method::SetSamples,
         request<pb::SetSamplesRequest>([](auto& r) { r.mutable_samples()->mutable_grid1(); }),
         bad("both grids are required")},
        {"grid2 load", Method::SetSamples, request<pb::SetSamplesRequest>([](auto& r) {
             r.mutable_samples()->mutable_grid1();
             r.mutable_samples()->mutable_grid2()->set_load(3);
         }),
         bad("unknown load")},
        {"no machine", Method::SetMachine, request<pb::SetMachineRequest>(), bad("machine required")},
        {"preset case", Method::SetMachine, request<pb::SetMachineRequest>([](auto& r) {
             // "helios_hydra" is a valid preset elsewhere in this file, so the capitalised form
             // shows that preset names are case-sensitive. The preset's message is the one
             // returned.
             r.mutable_machine()->set_preset("Helios_Hydra");
             r.mutable_machine()->set_ion_source("neon");
         }),
         bad("unknown preset Helios_Hydra")},
        {"ion source case", Method::SetMachine,
         request<pb::SetMachineRequest>([](auto& r) { r.mutable_machine()->set_ion_source("Gallium"); }),
         bad("unknown ion source Gallium")},
        {"action 0", Method::System, request<pb::SystemRequest>(), bad("action required")},
        {"action 8", Method::System, request<pb::SystemRequest>([](auto& r) { r.set_action(8); }),
         bad("unknown action")},
        {"action -1", Method::System, request<pb::SystemRequest>([](auto& r) { r.set_action(-1); }),
         bad("unknown action")},
        {"needle 0", Method::Needle, request<pb::NeedleRequest>(), bad("unknown needle action")},
        {"needle 9", Method::Needle, request<pb::NeedleRequest>([](auto& r) { r.set_action(9); }),
         bad("unknown needle action")},
        {"gas 0 before the finite check", Method::SetGas,
         request<pb::SetGasRequest>([](auto& r) { r.set_flow(kNaN); }), bad("gas required")},
        {"gas 6", Method::SetGas, request<pb::SetGasRequest>([](auto& r) { r.set_gas(6); }),
         bad("gas required")},
        {"first unknown kind", Method::FastForward, request<pb::FastForwardRequest>([](auto& r) {
             // "stage" passes, and the first unknown kind, "bogus", is named; "zzz" is never
             // reached.
             r.add_which("stage");
             r.add_which("bogus");
             r.add_which("zzz");
         }),
         bad("unknown pending kind bogus")},
        {"empty kind", Method::FastForward, request<pb::FastForwardRequest>([](auto& r) { r.add_which(""); }),
         bad("unknown pending kind ")},
        {"kind case", Method::FastForward,
         request<pb::FastForwardRequest>([](auto& r) { r.add_which("Stage"); }),
         bad("unknown pending kind Stage")},
        {"second pattern shape", Method::StartPatterning, request<pb::StartPatterningRequest>([](auto& r) {
             // The second pattern keeps shape 0, which is refused.
             r.add_patterns()->set_shape(1);
             r.add_patterns()->set_application("si");
         }),
         bad("unknown pattern shape")},
        {"application name", Method::StartPatterning, request<pb::StartPatterningRequest>([](auto& r) {
             r.add_patterns()->set_shape(2);
             // Shape 2 passes here, so the refusal is for the application name. It is quoted as
             // given.
             r.mutable_patterns(0)->set_application("SI");
         }),
         bad("unknown application file SI")},
    });
}

TEST(Checks, UndecodableRequestsAnswerInternalWithTheDecoderText) {
    // These raw bytes give field beam the wrong wire type. The decoder's own text comes back as an
    // internal error, not invalid_argument.
    Result<Prepared, Status> p =
        prepare(Method::SetBeam, std::string("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), internal_error("failed to decode Protobuf message: SetBeamRequest.beam: "
                                        "invalid wire type: SixtyFourBit (expected Varint)"));
}

// The finiteness checks run after the enum and required-field checks. Within a message, the fields
// are checked in a fixed order.
TEST(Checks, NumbersThatMustBeFiniteAreCheckedAfterTheCallsOwnChecks) {
    expect_rows({
        {"stigmator before contrast", Method::SetBeam, request<pb::SetBeamRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ELECTRON);
             r.set_contrast(kInf);
             // Contrast is infinite and stigmator.x is NaN; the stigmator is reported, so it is
             // checked first.
             r.mutable_stigmator()->set_x(kNaN);
         }),
         bad("stigmator.x must be a finite number")},
        {"beam shift y", Method::SetBeam, request<pb::SetBeamRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.mutable_beam_shift()->set_y(-kInf);
         }),
         bad("beam_shift.y must be a finite number")},
        {"voltage", Method::SetBeam, request<pb::SetBeamRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_voltage(kNaN);
         }),
         bad("voltage must be a finite number")},
        {"stage tilt", Method::MoveStage, request<pb::MoveStageRequest>([](auto& r) {
             r.set_x(1.0);
             r.set_tilt(kNaN);
         }),
         bad("tilt must be a finite number")},
        {"needle z", Method::NeedleMove, request<pb::NeedleMoveRequest>([](auto& r) { r.set_z(kInf); }),
         bad("z must be a finite number")},
        {"n2 flow", Method::System, request<pb::SystemRequest>([](auto& r) {
             r.set_action(6);
             r.set_n2_flow(kNaN);
         }),
         bad("n2_flow must be a finite number")},
        {"gas temperature", Method::SetGas, request<pb::SetGasRequest>([](auto& r) {
             r.set_gas(2);
             r.set_temperature(kInf);
         }),
         bad("temperature must be a finite number")},
        {"shape first", Method::StartPatterning, request<pb::StartPatterningRequest>([](auto& r) {
             r.add_patterns()->set_shape(1);
             r.mutable_patterns(0)->set_overlap(kNaN);
             // Every pattern's shape is checked before any pattern's numbers. The NaN overlap of
             // pattern 0 loses to the bad shape of pattern 1.
             r.add_patterns()->set_shape(0);
         }),
         bad("unknown pattern shape")},
        {"overlap once the shapes pass", Method::StartPatterning,
         request<pb::StartPatterningRequest>([](auto& r) {
             r.add_patterns()->set_shape(1);
             r.mutable_patterns(0)->set_overlap(kNaN);
             // With shape 5 valid, the NaN overlap is now what gets reported.
             r.add_patterns()->set_shape(5);
         }),
         bad("patterns.overlap must be a finite number")},
        // A needle action without a rotation still refuses a rotation that is not a number.
        {"needle stop", Method::Needle, request<pb::NeedleRequest>([](auto& r) {
             r.set_action(3);
             r.set_rotation(kNaN);
         }),
         bad("rotation must be a finite number")},
        {"adaptor on", Method::Needle, request<pb::NeedleRequest>([](auto& r) {
             r.set_action(7);
             r.set_rotation(kInf);
         }),
         bad("rotation must be a finite number")},
        {"adaptor off", Method::Needle, request<pb::NeedleRequest>([](auto& r) {
             r.set_action(8);
             r.set_rotation(-kInf);
         }),
         bad("rotation must be a finite number")},
        // Numbers a call does not read are refused all the same: the cryo flow outside set_cryo,
        // an image's dwell time whether or not it would have been used.
        {"n2 flow unread by pump", Method::System, request<pb::SystemRequest>([](auto& r) {
             r.set_action(1);
             r.set_n2_flow(kNaN);
         }),
         bad("n2_flow must be a finite number")},
        {"n2 flow unread by home", Method::System, request<pb::SystemRequest>([](auto& r) {
             r.set_action(5);
             r.set_n2_flow(-kInf);
         }),
         bad("n2_flow must be a finite number")},
        {"action before the flow", Method::System, request<pb::SystemRequest>([](auto& r) {
             r.set_action(9);
             r.set_n2_flow(kNaN);
         }),
         bad("unknown action")},
        {"image dwell NaN", Method::GrabImage, request<pb::GrabImageRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ELECTRON);
             r.set_dwell_time(kNaN);
         }),
         bad("dwell_time must be a finite number")},
        {"image dwell -inf", Method::GrabImage, request<pb::GrabImageRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_dwell_time(-kInf);
         }),
         bad("dwell_time must be a finite number")},
        {"beam before the dwell", Method::GrabImage,
         request<pb::GrabImageRequest>([](auto& r) { r.set_dwell_time(kInf); }),
         bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"image dwell -1 is the column's", Method::GrabImage, request<pb::GrabImageRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ELECTRON);
             // -1.0 is finite, so it passes. A negative dwell becomes an empty dwell, leaving the
             // column's own setting in use.
             r.set_dwell_time(-1.0);
         }),
         op::GrabImage{ImageRequest{Beam::electron, 0, 0, {}, {}}}},
    });
    // A NaN pretilt is passed on for the simulator to refuse (and a NaN never compares equal).
    const Result<Prepared, Status> pretilt =
        prepare(Method::SetPretilt, request<pb::SetPretiltRequest>([](auto& r) { r.set_pretilt(kNaN); }));
    ASSERT_TRUE(pretilt.ok());
    // prepare does not check pretilt. The value is tested with isnan because EXPECT_EQ against NaN
    // would always fail.
    const auto* set = std::get_if<op::SetPretilt>(&pretilt.value().operation);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(std::isnan(set->pretilt));
}

// Builds a ColumnUpdate from a lambda, so the expected operations can set only the fields they
// care about.
ColumnUpdate update(const std::function<void(ColumnUpdate&)>& fill) {
    ColumnUpdate u;
    fill(u);
    return u;
}

Pattern pattern(const std::function<void(Pattern&)>& fill) {
    Pattern p;
    fill(p);
    return p;
}

// Two patterns as the table below sends them, with the start speed given.
std::string two_patterns(double speed) {
    // Pattern 0 is shape 4 with only size.x, depth and dwell set; gas 6 is unknown here and maps
    // to no gas, whereas SetGas refuses 6. Pattern 1 is shape 5 with gas 1 and the pt_dep
    // application. These become the two entries of patterns in the Mapping test.
    return request<pb::StartPatterningRequest>([speed](auto& r) {
        auto* p = r.add_patterns();
        p->set_shape(4);
        p->mutable_size()->set_x(2e-6);
        p->set_gas(6);  // no such gas: none
        p->set_depth(1e-6);
        p->set_dwell_time(0.0);
        auto* q = r.add_patterns();
        q->set_shape(5);
        q->set_gas(1);
        q->set_application("pt_dep");
        r.set_speed(speed);
    });
}

Machine custom_machine(MachinePreset preset, IonSource source) {
    // Gives the same values the machine lambda below sends, so only the preset and ion source
    // differ between rows.
    Machine m;
    m.preset = preset;
    m.column_angle = 0.9;
    m.ion_source = source;
    m.tilt_range = {-0.2, 1.0};
    return m;
}

TEST(Mapping, EachCallBuildsItsOperation) {
    const std::vector<Pattern> patterns = {
        pattern([](Pattern& p) {
            p.shape = PatternShape::line;
            p.size = Vec2{2e-6, 0.0};
            p.depth = 1e-6;
            p.dwell_time = 0.0;
        }),
        pattern([](Pattern& p) {
            p.shape = PatternShape::circle;
            p.gas = Gas::pt_dep;
            p.application = AppFile::pt_dep;
        }),
    };
    // Sets refill_dewar on every action. Only action 6 (set_cryo) carries it into the operation;
    // the others ignore it.
    auto system = [](int action) {
        return request<pb::SystemRequest>([action](auto& r) {
            r.set_action(action);
            r.set_refill_dewar(true);
        });
    };
    // Rotation 0.7 shows up only in the rotate operation, action 4.
    auto needle = [](int action) {
        return request<pb::NeedleRequest>([action](auto& r) {
            r.set_action(action);
            r.set_rotation(0.7);
        });
    };
    auto machine = [](const char* preset, const char* source) {
        return request<pb::SetMachineRequest>([preset, source](auto& r) {
            r.mutable_machine()->set_column_angle(0.9);
            r.mutable_machine()->set_tilt_min(-0.2);
            r.mutable_machine()->set_tilt_max(1.0);
            // nullptr leaves the string unset. An unset preset and source map to custom and
            // plasma.
            if (preset != nullptr) r.mutable_machine()->set_preset(preset);
            if (source != nullptr) r.mutable_machine()->set_ion_source(source);
        });
    };
    expect_rows({
        {"get_state", Method::GetState, request<pb::EmptyRequest>(), op::GetState{}},
        {"stop_stage", Method::StopStage, request<pb::EmptyRequest>(), op::StopStage{}},
        {"link_z", Method::LinkZ, request<pb::EmptyRequest>(), op::LinkZ{}},
        {"stop_patterning", Method::StopPatterning, request<pb::EmptyRequest>(), op::StopPatterning{}},
        {"move_stage: the given axes only", Method::MoveStage, request<pb::MoveStageRequest>([](auto& r) {
             r.set_y(0.0);
             r.set_rotation(-1.0);
             r.set_relative(true);
         }),
         op::MoveStage{StageMove{{}, 0.0, {}, {}, -1.0, true}}},
        {"set_pretilt", Method::SetPretilt, request<pb::SetPretiltRequest>(), op::SetPretilt{0.0}},
        // A resolution without its height, an unknown detector and an unknown species are left out.
        {"set_beam: a partial update", Method::SetBeam, request<pb::SetBeamRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_voltage(0.0);
             r.set_resolution_width(768);
             r.set_detector(4);
             r.set_mode(2);
             r.set_species(2);
             r.mutable_stigmator();
             r.set_blanked(false);
         }),
         op::SetBeam{Beam::ion, update([](ColumnUpdate& u) {
                         // Voltage 0.0 is set, so it is kept. The empty stigmator message becomes
                         // {0, 0}, and blanked false is kept. The width alone and detector 4
                         // produce no values; mode 2 and species 2 map to bse and ar.
                         u.voltage = 0.0;
                         u.stigmator = std::array<double, 2>{0.0, 0.0};
                         u.blanked = false;
                         u.mode = DetectorSignal::bse;
                         u.species = IonSpecies::ar;
                     })}},
        {"set_beam: the whole resolution", Method::SetBeam, request<pb::SetBeamRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_resolution_width(768);
             r.set_resolution_height(512);
             // Species 6 produces no value. The width and height together make a resolution.
             r.set_species(6);
         }),
         op::SetBeam{Beam::ion,
                     update([](ColumnUpdate& u) { u.resolution = std::array<std::uint32_t, 2>{768, 512}; })}},
        {"run_auto_function", Method::RunAutoFunction, request<pb::RunAutoFunctionRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ELECTRON);
             r.set_function(2);
         }),
         op::AutoFunction{Beam::electron, AutoFunctionKind::stigmator}},
        {"start_patterning: a negative speed is 1", Method::StartPatterning, two_patterns(-2.0),
         op::StartPatterning{patterns, 1.0}},
        {"start_patterning: a NaN speed is 1", Method::StartPatterning, two_patterns(kNaN),
         op::StartPatterning{patterns, 1.0}},
        {"start_patterning: speed 50", Method::StartPatterning, two_patterns(50.0),
         op::StartPatterning{patterns, 50.0}},
        {"start_patterning: none", Method::StartPatterning, request<pb::StartPatterningRequest>(),
         op::StartPatterning{{}, 1.0}},
        {"set_samples", Method::SetSamples, request<pb::SetSamplesRequest>([](auto& r) {
             // Grid 1 gets mesh 150 and film 1 (continuous) with load 0, which maps to empty. Grid
             // 2 gets load 2 (tissue) with mesh 0 and film none.
             r.mutable_samples()->mutable_grid1()->set_mesh(150);
             r.mutable_samples()->mutable_grid1()->set_film(1);
             r.mutable_samples()->mutable_grid2()->set_load(2);
             r.set_clear_edits(true);
         }),
         op::SetSamples{SpecimenConfig{GridConfig{150, Film::continuous, Load::empty},
                                       GridConfig{0, Film::none, Load::tissue}},
                        true}},
        {"set_machine: custom", Method::SetMachine, machine(nullptr, nullptr),
         op::SetMachine{custom_machine(MachinePreset::custom, IonSource::plasma)}},
        {"set_machine: a preset and a source", Method::SetMachine, machine("crossbeam350", "gallium"),
         op::SetMachine{custom_machine(MachinePreset::crossbeam350, IonSource::gallium)}},
        {"system 1", Method::System, system(1), op::Pump{}},
        {"system 2", Method::System, system(2), op::Vent{}},
        {"system 3", Method::System, system(3), op::Sleep{}},
        {"system 4", Method::System, system(4), op::WakeUp{}},
        {"system 5", Method::System, system(5), op::HomeStage{}},
        {"system 7", Method::System, system(7), op::TakeOver{}},
        {"system 6", Method::System, request<pb::SystemRequest>([](auto& r) {
             // Only action 6 builds a CryoUpdate. Refill is false unless requested, and the unset
             // second member stays empty.
             r.set_action(6);
             r.set_n2_flow(0.0);
             r.set_shield_in(false);
         }),
         op::SetCryo{CryoUpdate{0.0, {}, false, false}}},
        {"system 6 with a refill", Method::System, request<pb::SystemRequest>([](auto& r) {
             r.set_action(6);
             r.set_n2_flow(0.0);
             r.set_shield_in(false);
             r.set_refill_dewar(true);
         }),
         op::SetCryo{CryoUpdate{0.0, {}, false, true}}},
        {"fast_forward: kinds kept as given", Method::FastForward,
         request<pb::FastForwardRequest>([](auto& r) {
             // Duplicates and order are kept as sent.
             r.add_which("cryo");
             r.add_which("stage");
             r.add_which("cryo");
         }),
         op::FastForward{{Pending::cryo, Pending::stage, Pending::cryo}}},
        {"set_gas", Method::SetGas, request<pb::SetGasRequest>([](auto& r) {
             // Gas 5 maps to enh_etch. heat false and flow 0.0 are set, so they are kept; unset
             // fields stay empty.
             r.set_gas(5);
             r.set_heat(false);
             r.set_flow(0.0);
         }),
         op::SetGas{Gas::enh_etch, GasUpdate{false, {}, {}, 0.0, {}}}},
        {"sputter_coat", Method::SputterCoat, request<pb::SputterCoatRequest>([](auto& r) {
             // A negative current passes through prepare unchanged.
             r.set_seconds(30.0);
             r.set_current_ma(-1.0);
         }),
         op::SputterCoat{30.0, -1.0}},
        {"needle 1", Method::Needle, needle(1), op::NeedleInsert{}},
        {"needle 2", Method::Needle, needle(2), op::NeedleRetract{}},
        {"needle 3", Method::Needle, needle(3), op::NeedleStop{}},
        {"needle 4", Method::Needle, needle(4), op::NeedleRotate{0.7}},
        {"needle 5", Method::Needle, needle(5), op::LiftOut{}},
        {"needle 6", Method::Needle, needle(6), op::PlaceDown{}},
        {"needle 7", Method::Needle, needle(7), op::NeedleAdaptor{true}},
        {"needle 8", Method::Needle, needle(8), op::NeedleAdaptor{false}},
        {"needle_move", Method::NeedleMove, request<pb::NeedleMoveRequest>([](auto& r) {
             // y is unset and stays empty; z = 0.0 is set and kept.
             r.set_x(1e-6);
             r.set_z(0.0);
         }),
         op::NeedleMove{1e-6, {}, 0.0, false}},
        {"set_focus", Method::SetFocus, request<pb::SetFocusRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_working_distance(0.0165);
         }),
         op::SetFocus{Beam::ion, 0.0165}},
        {"set_field_width", Method::SetFieldWidth,
         request<pb::SetFieldWidthRequest>([](auto& r) { r.set_beam(pb::BEAM_ELECTRON); }),
         op::SetFieldWidth{Beam::electron, 0.0}},
        {"grab_image: a negative dwell is none", Method::GrabImage,
         request<pb::GrabImageRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             // Width is unset and goes to the operation as 0. A negative dwell becomes empty, and
             // frames stay empty unless set.
             r.set_height(480);
             r.set_dwell_time(-1.0);
         }),
         op::GrabImage{ImageRequest{Beam::ion, 0, 480, {}, {}}}},
        {"grab_image: dwell and frames", Method::GrabImage, request<pb::GrabImageRequest>([](auto& r) {
             r.set_beam(pb::BEAM_ION);
             r.set_height(480);
             r.set_dwell_time(2e-6);
             r.set_frames(4);
         }),
         op::GrabImage{ImageRequest{Beam::ion, 0, 480, 2e-6, 4u}}},
    });
}

TEST(Mapping, ImagesAndPresetsAnswerWithTheirOwnReplies) {
    const Result<Prepared, Status> grab =
        prepare(Method::GrabImage, request<pb::GrabImageRequest>([](auto& r) { r.set_beam(pb::BEAM_ION); }));
    ASSERT_TRUE(grab.ok());
    // prepare also picks the reply shape. GetPresets keeps the beam, because the presets reply is
    // built for one column.
    EXPECT_EQ(grab.value().reply, Prepared::Reply::image);
    const Result<Prepared, Status> presets = prepare(
        Method::GetPresets, request<pb::GetPresetsRequest>([](auto& r) { r.set_beam(pb::BEAM_ION); }));
    ASSERT_TRUE(presets.ok());
    EXPECT_EQ(presets.value().reply, Prepared::Reply::presets);
    EXPECT_EQ(presets.value().beam, Beam::ion);
}

// A reply as the stock class reads it from our bytes.
v1::StateReply stock_state(const proto::StateReply& m) {
    std::string bytes;
    proto::encode_state_reply(m, bytes);
    v1::StateReply stock;
    EXPECT_TRUE(stock.ParseFromString(bytes));
    return stock;
}

TEST(Replies, StateReplyFromASnapshot) {
    StateView v;
    v.stage = StagePose{0.001, 0.002, 0.03, 0.5, -0.5};
    v.link = LinkState::correct;
    v.electron.beam = Beam::electron;
    v.electron.resolution = {1536, 1024};
    v.ion.beam = Beam::ion;
    v.ion.species = IonSpecies::ga;
    v.ion.detector = Detector::ice;
    v.ion.mode = DetectorSignal::si;
    v.gis = {GisPortState{}, GisPortState{}};
    v.gis[1].gas = Gas::c_dep;
    v.gis[1].heat = Heat::warm;
    v.manipulator.status = NeedleStatus::retracted;
    v.coatings = {Layer{Material::PlatinumSputter, 1e-8}};
    v.centre_layers = {Layer{Material::Cytoplasm, 1e-6}, Layer{Material::PtPrecursor, 2e-8}};
    v.machine = default_machine();
    v.systems.vacuum = VacuumState::venting;
    v.pending = {Pending::gis_heating, Pending::vacuum};
    v.samples = SpecimenConfig{GridConfig{100, Film::holey, Load::tissue}, GridConfig{}};

    // Enums appear as numbers: link correct is 4, ion species ga 5, detector ice 3, mode si 3, gas
    // c_dep 2, heat warm 2. Materials, the preset, the source and pending kinds appear as names.
    v1::StateReply m = stock_state(build_state_reply(v));
    EXPECT_FALSE(m.has_patterning());
    EXPECT_EQ(m.touch(), "");
    EXPECT_EQ(m.link(), 4);
    EXPECT_EQ(m.electron().beam(), 1);
    EXPECT_EQ(m.electron().species(), 0);
    EXPECT_EQ(m.electron().resolution_width(), 1536u);
    EXPECT_EQ(m.electron().resolution_height(), 1024u);
    EXPECT_TRUE(m.electron().has_stigmator() && m.electron().has_beam_shift() &&
                m.electron().has_image_offset());
    EXPECT_EQ(m.ion().beam(), 2);
    EXPECT_EQ(m.ion().species(), 5);
    EXPECT_EQ(m.ion().detector(), 3);
    EXPECT_EQ(m.ion().mode(), 3);
    ASSERT_EQ(m.gis_size(), 2u);
    EXPECT_EQ(m.gis(0).gas(), 1);
    EXPECT_EQ(m.gis(0).heat(), 0);
    EXPECT_EQ(m.gis(1).gas(), 2);
    EXPECT_EQ(m.gis(1).heat(), 2);
    // A retracted needle gives inserted false. An unset clearance and load are absent, not zero.
    EXPECT_FALSE(m.manipulator().inserted());
    EXPECT_FALSE(m.manipulator().has_clearance());
    EXPECT_FALSE(m.manipulator().has_load());
    EXPECT_EQ(m.manipulator().event(), "");
    EXPECT_EQ(m.coatings(0).material(), "platinum_sputter");
    EXPECT_EQ(m.centre_layers(0).material(), "cytoplasm");
    EXPECT_EQ(m.centre_layers(1).material(), "pt_precursor");
    EXPECT_EQ(m.machine().preset(), "helios_hydra");
    EXPECT_EQ(m.machine().ion_source(), "plasma");
    EXPECT_EQ(m.machine().tilt_min(), v.machine.tilt_range[0]);
    EXPECT_EQ(m.systems().vacuum(), "venting");
    EXPECT_EQ(std::vector<std::string>(m.pending().begin(), m.pending().end()),
              (std::vector<std::string>{"gis_heating", "vacuum"}));
    EXPECT_EQ(m.samples().grid1().mesh(), 100u);
    EXPECT_EQ(m.samples().grid1().film(), 2);
    EXPECT_EQ(m.samples().grid1().load(), 2);
    // Grid 2, a default GridConfig, is still present in the reply.
    EXPECT_TRUE(m.samples().has_grid2());

    // The struct holds current, count, current_progress, progress, elapsed, total in that order;
    // the checks below show 0.5 landing in current_progress and 0.4 in progress.
    v.patterning = PatterningProgress{1, 3, 0.5, 0.4, 12.0, 30.0};
    v.touch = TouchedPart::easylift_needle;
    v.manipulator.status = NeedleStatus::inserted;
    v.manipulator.clearance = 0.0;
    v.manipulator.event = "已焊上";
    v.manipulator.load = WeldLoad{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
    m = stock_state(build_state_reply(v));
    ASSERT_TRUE(m.has_patterning());
    EXPECT_EQ(m.patterning().current(), 1u);
    EXPECT_EQ(m.patterning().count(), 3u);
    EXPECT_EQ(m.patterning().progress(), 0.4);
    EXPECT_EQ(m.patterning().current_progress(), 0.5);
    EXPECT_EQ(m.patterning().elapsed(), 12.0);
    EXPECT_EQ(m.patterning().total(), 30.0);
    EXPECT_EQ(m.touch(), "easylift_needle");
    EXPECT_TRUE(m.manipulator().inserted());
    EXPECT_EQ(m.manipulator().clearance(), 0.0);
    EXPECT_EQ(m.manipulator().event(), "已焊上");
    // Among the seven WeldLoad values, swung is the seventh (7.0) and force_capacity the third
    // (3.0).
    EXPECT_EQ(m.manipulator().load().swung(), 7.0);
    EXPECT_EQ(m.manipulator().load().force_capacity(), 3.0);
}

TEST(Replies, ImageReplyTakesThePixels) {
    GrabbedImage image;
    image.beam = Beam::ion;
    image.width = 4;
    image.height = 2;
    image.pixels.assign(8, 9);
    image.pixel_size = 1e-8;
    image.state.holder.pretilt = 0.3;
    // The pointer is taken before the move, so the data() check below shows that the buffer itself
    // was moved across.
    const std::uint8_t* data = image.pixels.data();
    proto::GrabImageReply g = build_grab_image_reply(std::move(image));
    EXPECT_EQ(g.beam, Beam::ion);
    EXPECT_EQ(g.pixels.data(), data);  // moved, not copied
    EXPECT_EQ(g.state->holder.pretilt, 0.3);
}

TEST(Replies, CoreErrorsBecomeStatuses) {
    // An out_of_range error becomes status out_of_range, with the field, the value and the bounds
    // formatted without trailing zeros. A refused error becomes failed_precondition, with its text
    // passed through unchanged.
    EXPECT_EQ(status_from_core_error(CoreError::out_of_range("voltage", 0.0, 200.0, 30000.0)),
              (Status{StatusCode::out_of_range, "voltage = 0 超出允许范围 [200, 30000]（SI 单位）"}));
    EXPECT_EQ(status_from_core_error(CoreError::refused("坩埚还没热好，等加热完成再开阀")),
              (Status{StatusCode::failed_precondition, "坩埚还没热好，等加热完成再开阀"}));
    EXPECT_EQ(status_from_core_error(CoreError::refused("第 2 个图形太大")),
              (Status{StatusCode::failed_precondition, "第 2 个图形太大"}));
}

// Runs one call against a gateway as the blocking job would.
Result<std::string, Status> call(Gateway& gateway, Method method, const google::protobuf::Message& request) {
    // A refusal from prepare returns here, and execute never runs.
    KORVEL_ASSIGN_OR_RETURN(Prepared p, prepared(method, request));
    return execute(gateway, std::move(p));
}

TEST(Execute, AnUnsureAutoFocusRepliesItsNotice) {
    // Each Execute test builds its own gateway from a fresh State, so recorded operations do not
    // carry over between tests.
    Gateway gateway(State::create(monotonic_now()));
    // A blanked column: every trial frame alike, nothing to focus on.
    korvel::v1::SetBeamRequest blank;
    blank.set_beam(korvel::v1::BEAM_ELECTRON);
    blank.set_blanked(true);
    ASSERT_TRUE(call(gateway, Method::SetBeam, blank).ok());
    korvel::v1::RunAutoFunctionRequest focus;
    focus.set_beam(korvel::v1::BEAM_ELECTRON);
    focus.set_function(1);
    // The unsure focus still succeeds. Its warning comes back in the notice field of the state
    // reply.
    Result<std::string, Status> unsure = call(gateway, Method::RunAutoFunction, focus);
    ASSERT_TRUE(unsure.ok()) << unsure.error().message;
    korvel::v1::StateReply reply;
    ASSERT_TRUE(reply.ParseFromString(unsure.value()));
    EXPECT_EQ(reply.notice(), "自动对焦不可靠：视场内没有足够的细节");
    // Any other reply leaves the field out.
    Result<std::string, Status> state = call(gateway, Method::GetState, korvel::v1::EmptyRequest{});
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(reply.ParseFromString(state.value()));
    EXPECT_EQ(reply.notice(), "");
}

TEST(Execute, RepliesAndRefusalsFromTheGateway) {
    Gateway gateway(State::create(monotonic_now()));

    Result<std::string, Status> state = call(gateway, Method::GetState, korvel::v1::EmptyRequest{});
    ASSERT_TRUE(state.ok()) << state.error().message;
    korvel::v1::StateReply reply;
    ASSERT_TRUE(reply.ParseFromString(state.value()));
    EXPECT_EQ(reply.machine().preset(), "helios_hydra");

    korvel::v1::SetPretiltRequest pretilt;
    pretilt.set_pretilt(80.0 * std::numbers::pi / 180.0);
    // 80 degrees is about 1.396 rad. The gateway refuses it as out_of_range.
    Result<std::string, Status> refused = call(gateway, Method::SetPretilt, pretilt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, StatusCode::out_of_range);
    // The refusal is recorded, and its error text is exactly the status message returned.
    EXPECT_EQ(refused.error().message, gateway.recording_current().ops.back().error.value());
    EXPECT_EQ(refused.error().message.rfind("pretilt = ", 0), 0u);

    korvel::v1::SetPretiltRequest ok;
    ok.set_pretilt(0.1);
    Result<std::string, Status> applied = call(gateway, Method::SetPretilt, ok);
    ASSERT_TRUE(applied.ok());
    ASSERT_TRUE(reply.ParseFromString(applied.value()));
    EXPECT_EQ(reply.holder().pretilt(), 0.1);
    // Two entries: the refused pretilt and the applied one.
    EXPECT_EQ(gateway.recording_current().ops.size(), 2u);

    // Presets of the machine's present ion source; the default machine has a plasma source.
    korvel::v1::GetPresetsRequest presets;
    presets.set_beam(korvel::v1::BEAM_ION);
    Result<std::string, Status> lists = call(gateway, Method::GetPresets, presets);
    ASSERT_TRUE(lists.ok()) << lists.error().message;
    korvel::v1::PresetsReply p;
    ASSERT_TRUE(p.ParseFromString(lists.value()));
    // The species list reflects the plasma source of the default machine.
    EXPECT_EQ(std::vector<int>(p.species().begin(), p.species().end()), (std::vector<int>{1, 2, 3, 4}));

    // An image of width x height, with the state it was taken in; out of range: the core's text.
    korvel::v1::GrabImageRequest grab;
    grab.set_beam(korvel::v1::BEAM_ELECTRON);
    grab.set_width(64);
    grab.set_height(48);
    Result<std::string, Status> image = call(gateway, Method::GrabImage, grab);
    ASSERT_TRUE(image.ok()) << image.error().message;
    korvel::v1::GrabImageReply g;
    ASSERT_TRUE(g.ParseFromString(image.value()));
    EXPECT_EQ(g.beam(), korvel::v1::BEAM_ELECTRON);
    EXPECT_EQ(g.width(), 64u);
    EXPECT_EQ(g.height(), 48u);
    EXPECT_EQ(g.pixels().size(), 64u * 48u);
    EXPECT_GT(g.pixel_size(), 0.0);
    // The image reply carries the state at the moment of the grab, including the pretilt applied
    // above.
    EXPECT_EQ(g.state().holder().pretilt(), 0.1);
    grab.set_frames(1000000);
    // A million frames is outside the core's range. The status keeps the core's own message text.
    Result<std::string, Status> refused_image = call(gateway, Method::GrabImage, grab);
    ASSERT_FALSE(refused_image.ok());
    EXPECT_EQ(refused_image.error().code, StatusCode::out_of_range);
    EXPECT_EQ(refused_image.error().message.rfind("frames = 1000000 超出允许范围 [", 0), 0u)
        << refused_image.error().message;
    // Neither query is recorded.
    EXPECT_EQ(gateway.recording_current().ops.size(), 2u);
}

TEST(Execute, AJobThatThrowsAnswersInternal) {
    EXPECT_EQ(
        run_guarded(7, []() -> Result<std::string, Status> { throw std::runtime_error("boom"); }).error(),
        internal_error("task 7 panicked with message boom"));
    // A thrown non-exception value yields the text without a message.
    EXPECT_EQ(run_guarded(8, []() -> Result<std::string, Status> { throw 3; }).error(),
              internal_error("task 8 panicked"));
    // A job that returns normally passes its value through unchanged.
    EXPECT_EQ(run_guarded(9, []() -> Result<std::string, Status> { return std::string("ok"); }).value(),
              "ok");
}

}  // namespace
}  // namespace rpc_handlers_test
}  // namespace korvel::rpc
