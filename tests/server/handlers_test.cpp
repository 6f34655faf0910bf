// The calls' own checks, the operations they build, the replies built from the simulator's
// answers and the statuses of its errors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/gateway.hpp"
#include "korvel.pb.h"
#include "server/calls.hpp"
#include "server/handlers.hpp"
#include "server/print.hpp"
#include "server/wire.hpp"

namespace korvel::rpc {
namespace {

// Non-finite inputs for the finiteness checks, and for fields that the calls let through or
// replace with a default.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The request through the whole of `prepare`: bytes, decoder, checks.
Result<Prepared, Status> prepared(Method method, const google::protobuf::Message& request) {
    // The message is serialized rather than handed over, so each test goes through the same byte
    // decoding as a wire request. That covers decoder errors and the defaults of unset fields too.
    return prepare(method, request.SerializeAsString());
}

// Turns a result into a status so a table of cases can be checked with one EXPECT_EQ. Acceptance
// becomes ok with the text "(accepted)", which equals no expected refusal and prints readably when
// a case wrongly passes.
Status refusal(Method method, const google::protobuf::Message& request) {
    Result<Prepared, Status> p = prepared(method, request);
    if (p.ok()) return Status{StatusCode::ok, "(accepted)"};
    return p.error();
}

// The operation a request builds. On refusal it records a failure with the status text and returns
// GetState so the caller still has something to compare; the ADD_FAILURE keeps the test failing
// even where GetState was expected.
Operation operation(Method method, const google::protobuf::Message& request) {
    Result<Prepared, Status> p = prepared(method, request);
    if (!p.ok()) {
        ADD_FAILURE() << p.error().message;
        return op::GetState{};
    }
    return p.value().operation;
}

// Every check failure in these tables is an invalid-argument status; only the message differs.
Status bad(std::string message) { return invalid_argument(std::move(message)); }

// A path must match exactly and case-sensitively after being cut at its first '?'. A trailing
// slash, a missing leading slash, a prefix or an extension of a method name all give no method. So
// does a path that starts with '?', since nothing is left after the cut.
TEST(Routing, WholePathsOnlyAndTheQueryIgnored) {
    EXPECT_EQ(route("/korvel.v1.Microscope/GetState"), Method::GetState);
    EXPECT_EQ(route("/korvel.v1.Microscope/GrabImage"), Method::GrabImage);
    EXPECT_EQ(route("/korvel.v1.Microscope/GetState?x=1&y"), Method::GetState);
    EXPECT_EQ(route("/korvel.v1.Microscope/SetFieldWidth"), Method::SetFieldWidth);
    for (const char* path : {"/korvel.v1.microscope/getstate", "/korvel.v1.Microscope/GetState/",
                             "/korvel.v1.Microscope/", "/korvel.v1.Microscope/GetStat", "korvel.v1.Microscope/GetState",
                             "/korvel.v1.Microscope/GetStateX", "", "/", "?/korvel.v1.Microscope/GetState"}) {
        EXPECT_FALSE(route(path).has_value()) << path;
    }
    // Round trip over all kMethodCount methods: route must give back each method from the path
    // that method_path builds for it.
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        EXPECT_EQ(route(method_path(static_cast<Method>(i))), static_cast<Method>(i));
    }
}

// Each case pins both which check answers and its exact text. Where a request breaks two rules,
// the expected text shows which rule is checked first.
TEST(Checks, EachCallRefusesWithItsTextInOrder) {
    using namespace korvel::v1;
    // Beam left at 0 while another field is set: the beam check answers whatever else the request
    // carries.
    SetBeamRequest beam0;
    beam0.set_voltage(1000.0);
    RunAutoFunctionRequest auto_bad;
    // Beam 3 and function 9 are both invalid; the beam message answers, so the beam is checked
    // before the function.
    auto_bad.set_beam(static_cast<BeamCode>(3));
    auto_bad.set_function(9);
    RunAutoFunctionRequest function_bad;
    function_bad.set_beam(BEAM_ION);
    // A valid beam, so only the function check can refuse this one.
    function_bad.set_function(4);
    GetPresetsRequest presets_bad;
    presets_bad.set_beam(static_cast<BeamCode>(-1));
    SetFocusRequest focus_bad;
    SetFieldWidthRequest hfw_bad;
    GrabImageRequest grab_bad;
    grab_bad.set_beam(static_cast<BeamCode>(3));

    // Grid1 is checked in full before grid2's presence is looked at. A grid1 with film 5 and no
    // grid2 answers "unknown film", while an empty grid1 with no grid2 answers "both grids are
    // required".
    SetSamplesRequest no_samples;
    SetSamplesRequest no_grid1;
    no_grid1.mutable_samples()->mutable_grid2();
    SetSamplesRequest grid1_film_before_grid2;
    grid1_film_before_grid2.mutable_samples()->mutable_grid1()->set_film(5);
    SetSamplesRequest grid1_load;
    grid1_load.mutable_samples()->mutable_grid1()->set_load(-1);
    SetSamplesRequest no_grid2;
    no_grid2.mutable_samples()->mutable_grid1();
    SetSamplesRequest grid2_load;
    grid2_load.mutable_samples()->mutable_grid1();
    grid2_load.mutable_samples()->mutable_grid2()->set_load(3);

    SetMachineRequest no_machine;
    // Names are matched case-sensitively. The capitalised preset answers first, so the preset is
    // checked before the ion source; "Gallium" is refused here while "gallium" is accepted further
    // down.
    SetMachineRequest capital;
    capital.mutable_machine()->set_preset("Helios_Hydra");
    capital.mutable_machine()->set_ion_source("neon");
    SetMachineRequest source;
    source.mutable_machine()->set_ion_source("Gallium");

    // An unset action (0) has its own message, unlike 7 and -1. For the needle, 0 gets the same
    // "unknown needle action" as 9.
    SystemRequest action0;
    SystemRequest action7;
    action7.set_action(7);
    SystemRequest action_neg;
    action_neg.set_action(-1);
    NeedleRequest needle0;
    NeedleRequest needle9;
    needle9.set_action(9);
    // The gas is checked before the NaN flow. Gas 6 answers like an unset gas, not as an unknown
    // one.
    SetGasRequest gas0;
    gas0.set_flow(kNaN);
    SetGasRequest gas6;
    gas6.set_gas(6);

    // Only the first unknown kind is named, so "zzz" is never reported. Kinds match exactly: an
    // empty item gives the message ending in its trailing space, and "Stage" is refused.
    FastForwardRequest ff;
    ff.add_which("stage");
    ff.add_which("bogus");
    ff.add_which("zzz");
    FastForwardRequest ff_empty_item;
    ff_empty_item.add_which("");
    FastForwardRequest ff_case;
    ff_case.add_which("Stage");

    // Every pattern's shape is checked: the first is valid, and the second, with no shape (0), is
    // refused. Application names are matched exactly, so "SI" is refused while "pt_dep" passes
    // below.
    StartPatterningRequest second_shape;
    second_shape.add_patterns()->set_shape(1);
    second_shape.add_patterns()->set_application("si");
    StartPatterningRequest app_bad;
    app_bad.add_patterns()->set_shape(2);
    app_bad.mutable_patterns(0)->set_application("SI");

    // The requests are held by reference, so the local messages above must outlive this table.
    const struct {
        const char* name;
        Method method;
        const google::protobuf::Message& request;
        Status expected;
    } cases[] = {
        {"SetBeam beam 0", Method::SetBeam, beam0, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"beam checked before function", Method::RunAutoFunction, auto_bad, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"function", Method::RunAutoFunction, function_bad, bad("unknown auto function")},
        {"GetPresets beam -1", Method::GetPresets, presets_bad, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"SetFocus beam 0", Method::SetFocus, focus_bad, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"SetFieldWidth beam 0", Method::SetFieldWidth, hfw_bad, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"GrabImage beam 3", Method::GrabImage, grab_bad, bad("beam must be BEAM_ELECTRON or BEAM_ION")},
        {"no samples", Method::SetSamples, no_samples, bad("samples required")},
        {"no grid1", Method::SetSamples, no_grid1, bad("both grids are required")},
        {"grid1 checked before grid2", Method::SetSamples, grid1_film_before_grid2, bad("unknown film")},
        {"negative load", Method::SetSamples, grid1_load, bad("unknown load")},
        {"no grid2", Method::SetSamples, no_grid2, bad("both grids are required")},
        {"grid2 load", Method::SetSamples, grid2_load, bad("unknown load")},
        {"no machine", Method::SetMachine, no_machine, bad("machine required")},
        {"preset case", Method::SetMachine, capital, bad("unknown preset Helios_Hydra")},
        {"ion source case", Method::SetMachine, source, bad("unknown ion source Gallium")},
        {"action 0", Method::System, action0, bad("action required")},
        {"action 7", Method::System, action7, bad("unknown action")},
        {"action -1", Method::System, action_neg, bad("unknown action")},
        {"needle 0", Method::Needle, needle0, bad("unknown needle action")},
        {"needle 9", Method::Needle, needle9, bad("unknown needle action")},
        {"gas 0 before the finite check", Method::SetGas, gas0, bad("gas required")},
        {"gas 6", Method::SetGas, gas6, bad("gas required")},
        {"first unknown kind", Method::FastForward, ff, bad("unknown pending kind bogus")},
        {"empty kind", Method::FastForward, ff_empty_item, bad("unknown pending kind ")},
        {"kind case", Method::FastForward, ff_case, bad("unknown pending kind Stage")},
        {"second pattern shape", Method::StartPatterning, second_shape, bad("unknown pattern shape")},
        {"application name", Method::StartPatterning, app_bad, bad("unknown application file SI")},
    };
    // The case name goes into the failure text so a failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.method, c.request), c.expected) << c.name;
}

TEST(Checks, UndecodableRequestsAnswerInternalWithTheDecoderText) {
    // Nine raw bytes that the decoder rejects. This is answered as internal, not invalid argument,
    // and the decoder's own text, with field path and wire types, passes through unchanged.
    Result<Prepared, Status> p = prepare(Method::SetBeam, std::string("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), internal_error("failed to decode Protobuf message: SetBeamRequest.beam: "
                                         "invalid wire type: SixtyFourBit (expected Varint)"));
}

// Finiteness is checked only after a call's own checks pass, then field by field. stig has an
// infinite contrast and a NaN stigmator.x, yet answers with the stigmator. Nested fields are named
// with their parent as a prefix, top-level fields bare.
TEST(Checks, NumbersThatMustBeFiniteAreCheckedAfterTheCallsOwnChecks) {
    using namespace korvel::v1;
    SetBeamRequest stig;
    stig.set_beam(BEAM_ELECTRON);
    stig.set_contrast(kInf);
    stig.mutable_stigmator()->set_x(kNaN);
    SetBeamRequest shift_y;
    shift_y.set_beam(BEAM_ION);
    shift_y.mutable_beam_shift()->set_y(-kInf);
    SetBeamRequest voltage;
    voltage.set_beam(BEAM_ION);
    voltage.set_voltage(kNaN);
    MoveStageRequest move;
    move.set_x(1.0);
    move.set_tilt(kNaN);
    NeedleMoveRequest needle;
    needle.set_z(kInf);
    SystemRequest cryo;
    cryo.set_action(6);
    cryo.set_n2_flow(kNaN);
    SetGasRequest gas;
    gas.set_gas(2);
    gas.set_temperature(kInf);
    StartPatterningRequest patterns;
    patterns.add_patterns()->set_shape(1);
    patterns.mutable_patterns(0)->set_overlap(kNaN);
    patterns.add_patterns()->set_shape(0);  // the shape check answers first

    const struct {
        const char* name;
        Method method;
        const google::protobuf::Message& request;
        Status expected;
    } cases[] = {
        {"stigmator before contrast", Method::SetBeam, stig, bad("stigmator.x must be a finite number")},
        {"beam shift y", Method::SetBeam, shift_y, bad("beam_shift.y must be a finite number")},
        {"voltage", Method::SetBeam, voltage, bad("voltage must be a finite number")},
        {"stage tilt", Method::MoveStage, move, bad("tilt must be a finite number")},
        {"needle z", Method::NeedleMove, needle, bad("z must be a finite number")},
        {"n2 flow", Method::System, cryo, bad("n2_flow must be a finite number")},
        {"gas temperature", Method::SetGas, gas, bad("temperature must be a finite number")},
        {"shape first", Method::StartPatterning, patterns, bad("unknown pattern shape")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.method, c.request), c.expected) << c.name;

    // With the second shape now valid, the first pattern's NaN overlap is reported. It is named by
    // the repeated field with no index.
    patterns.mutable_patterns(1)->set_shape(5);
    EXPECT_EQ(refusal(Method::StartPatterning, patterns), bad("patterns.overlap must be a finite number"));

    // The cryo numbers are read only by set_cryo; required numbers are left to the simulator.
    cryo.set_action(1);
    // Pump carries no numbers, so the operation is the bare op::Pump whatever n2_flow holds.
    EXPECT_EQ(operation(Method::System, cryo), Operation(op::Pump{}));
    SetPretiltRequest pretilt;
    pretilt.set_pretilt(kNaN);
    // A NaN pretilt passes prepare; only the core can refuse it.
    EXPECT_TRUE(prepared(Method::SetPretilt, pretilt).ok());
    GrabImageRequest grab;
    grab.set_beam(BEAM_ELECTRON);
    grab.set_dwell_time(kNaN);
    // A NaN dwell time becomes an empty optional rather than a refusal. Unset width and height go
    // through as 0.
    EXPECT_EQ(operation(Method::GrabImage, grab), Operation(op::GrabImage{ImageRequest{Beam::electron, 0, 0, {}, {}}}));
}

// Presence, not value, decides what enters the update, so voltage 0 and blanked false are kept. An
// empty stigmator message becomes {0, 0}. Mode 2 maps to bse and species 2 to ar. The unknown
// detector 4 is dropped rather than refused.
TEST(Mapping, SetBeamBuildsAPartialUpdate) {
    korvel::v1::SetBeamRequest r;
    r.set_beam(korvel::v1::BEAM_ION);
    r.set_voltage(0.0);
    r.set_resolution_width(768);  // without its height: ignored
    r.set_detector(4);            // unknown: left out
    r.set_mode(2);
    r.set_species(2);
    r.mutable_stigmator();
    r.set_blanked(false);
    ColumnUpdate u;
    u.voltage = 0.0;
    u.stigmator = std::array<double, 2>{0.0, 0.0};
    u.blanked = false;
    u.mode = DetectorSignal::bse;
    u.species = IonSpecies::ar;
    EXPECT_EQ(operation(Method::SetBeam, r), Operation(op::SetBeam{Beam::ion, u}));

    // With the height present too, the pair {768, 512} enters. Species 6 is unknown, so species is
    // left out instead of being refused.
    r.set_resolution_height(512);
    r.set_species(6);
    u.resolution = std::array<std::uint32_t, 2>{768, 512};
    u.species.reset();
    EXPECT_EQ(operation(Method::SetBeam, r), Operation(op::SetBeam{Beam::ion, u}));
}

// Unset optional fields become empty optionals, and unset plain numbers their zero.
TEST(Mapping, EveryOtherCallBuildsItsOperation) {
    namespace pb = korvel::v1;
    EXPECT_EQ(operation(Method::GetState, pb::EmptyRequest{}), Operation(op::GetState{}));
    EXPECT_EQ(operation(Method::StopStage, pb::EmptyRequest{}), Operation(op::StopStage{}));
    EXPECT_EQ(operation(Method::LinkZ, pb::EmptyRequest{}), Operation(op::LinkZ{}));
    EXPECT_EQ(operation(Method::StopPatterning, pb::EmptyRequest{}), Operation(op::StopPatterning{}));

    // Only y, rotation and relative are set: y = 0 is kept as present, and the other axes stay
    // empty.
    pb::MoveStageRequest move;
    move.set_y(0.0);
    move.set_rotation(-1.0);
    move.set_relative(true);
    EXPECT_EQ(operation(Method::MoveStage, move),
              Operation(op::MoveStage{StageMove{{}, 0.0, {}, {}, -1.0, true}}));

    // An unset pretilt goes through as 0.0.
    EXPECT_EQ(operation(Method::SetPretilt, pb::SetPretiltRequest{}), Operation(op::SetPretilt{0.0}));

    pb::RunAutoFunctionRequest autof;
    autof.set_beam(pb::BEAM_ELECTRON);
    // Function 2 maps to the stigmator auto function.
    autof.set_function(2);
    EXPECT_EQ(operation(Method::RunAutoFunction, autof),
              Operation(op::AutoFunction{Beam::electron, AutoFunctionKind::stigmator}));

    // Shape 4 maps to a line and 5 to a circle. Gas 6 in a pattern means no gas rather than a
    // refusal, unlike in SetGas. A size with only x set gives y = 0.
    pb::StartPatterningRequest start;
    auto* p = start.add_patterns();
    p->set_shape(4);
    p->mutable_size()->set_x(2e-6);
    p->set_gas(6);  // no such gas: none
    p->set_depth(1e-6);
    p->set_dwell_time(0.0);
    auto* q = start.add_patterns();
    q->set_shape(5);
    q->set_gas(1);
    q->set_application("pt_dep");
    Pattern first;
    first.shape = PatternShape::line;
    first.size = Vec2{2e-6, 0.0};
    first.depth = 1e-6;
    first.dwell_time = 0.0;
    Pattern second;
    second.shape = PatternShape::circle;
    second.gas = Gas::pt_dep;
    second.application = AppFile::pt_dep;
    // A speed that is not positive or not finite falls back to 1.0: -2 and NaN both give 1.0, 50
    // is kept, and an empty request gives 1.0 with no patterns.
    start.set_speed(-2.0);
    EXPECT_EQ(operation(Method::StartPatterning, start), Operation(op::StartPatterning{{first, second}, 1.0}));
    start.set_speed(kNaN);
    EXPECT_EQ(operation(Method::StartPatterning, start), Operation(op::StartPatterning{{first, second}, 1.0}));
    start.set_speed(50.0);
    EXPECT_EQ(operation(Method::StartPatterning, start), Operation(op::StartPatterning{{first, second}, 50.0}));
    EXPECT_EQ(operation(Method::StartPatterning, pb::StartPatterningRequest{}), Operation(op::StartPatterning{{}, 1.0}));

    // Grid1: mesh 150, film 1 maps to continuous, and its unset load to empty. Grid2: load 2 maps
    // to tissue, with mesh 0 and film none.
    pb::SetSamplesRequest samples;
    samples.mutable_samples()->mutable_grid1()->set_mesh(150);
    samples.mutable_samples()->mutable_grid1()->set_film(1);
    samples.mutable_samples()->mutable_grid2()->set_load(2);
    samples.set_clear_edits(true);
    EXPECT_EQ(operation(Method::SetSamples, samples),
              Operation(op::SetSamples{SpecimenConfig{GridConfig{150, Film::continuous, Load::empty},
                                                      GridConfig{0, Film::none, Load::tissue}},
                                       true}));

    // With no preset name the machine is custom, with the plasma source, and tilt_min and tilt_max
    // form tilt_range.
    pb::SetMachineRequest machine;
    machine.mutable_machine()->set_column_angle(0.9);
    machine.mutable_machine()->set_tilt_min(-0.2);
    machine.mutable_machine()->set_tilt_max(1.0);
    Machine custom;
    custom.preset = MachinePreset::custom;
    custom.column_angle = 0.9;
    custom.ion_source = IonSource::plasma;
    custom.tilt_range = {-0.2, 1.0};
    EXPECT_EQ(operation(Method::SetMachine, machine), Operation(op::SetMachine{custom}));
    // Naming a lowercase preset and source changes only those two fields. The given column angle
    // and tilt range stay as sent.
    machine.mutable_machine()->set_preset("crossbeam350");
    machine.mutable_machine()->set_ion_source("gallium");
    custom.preset = MachinePreset::crossbeam350;
    custom.ion_source = IonSource::gallium;
    EXPECT_EQ(operation(Method::SetMachine, machine), Operation(op::SetMachine{custom}));

    // Actions 1 to 5 map in order to Pump, Vent, Sleep, WakeUp and HomeStage, and ignore
    // refill_dewar. Action 6 builds SetCryo from n2_flow, shield_in and refill_dewar, and the
    // member the request leaves unset stays empty.
    pb::SystemRequest system;
    const Operation actions[] = {op::Pump{}, op::Vent{}, op::Sleep{}, op::WakeUp{}, op::HomeStage{}};
    for (int a = 1; a <= 5; ++a) {
        system.set_action(a);
        system.set_refill_dewar(true);
        EXPECT_EQ(operation(Method::System, system), actions[a - 1]) << a;
    }
    system.set_action(6);
    system.set_n2_flow(0.0);
    system.set_shield_in(false);
    system.set_refill_dewar(false);
    EXPECT_EQ(operation(Method::System, system), Operation(op::SetCryo{CryoUpdate{0.0, {}, false, false}}));
    system.set_refill_dewar(true);
    EXPECT_EQ(operation(Method::System, system), Operation(op::SetCryo{CryoUpdate{0.0, {}, false, true}}));

    // Kinds keep their order and duplicates; nothing is merged.
    pb::FastForwardRequest ff;
    ff.add_which("cryo");
    ff.add_which("stage");
    ff.add_which("cryo");
    EXPECT_EQ(operation(Method::FastForward, ff),
              Operation(op::FastForward{{Pending::cryo, Pending::stage, Pending::cryo}}));

    // Gas 5 maps to enh_etch. heat false and flow 0.0 are both kept as present.
    pb::SetGasRequest gas;
    gas.set_gas(5);
    gas.set_heat(false);
    gas.set_flow(0.0);
    EXPECT_EQ(operation(Method::SetGas, gas), Operation(op::SetGas{Gas::enh_etch, GasUpdate{false, {}, {}, 0.0, {}}}));

    // Seconds and current pass through untouched, even a negative current.
    pb::SputterCoatRequest coat;
    coat.set_seconds(30.0);
    coat.set_current_ma(-1.0);
    EXPECT_EQ(operation(Method::SputterCoat, coat), Operation(op::SputterCoat{30.0, -1.0}));

    // Actions 1 to 8 map in order. The rotation is used only by action 4, and actions 7 and 8 are
    // the adaptor on and off.
    pb::NeedleRequest needle;
    needle.set_rotation(0.7);
    const Operation needles[] = {op::NeedleInsert{}, op::NeedleRetract{}, op::NeedleStop{}, op::NeedleRotate{0.7},
                                 op::LiftOut{},      op::PlaceDown{},     op::NeedleAdaptor{true},
                                 op::NeedleAdaptor{false}};
    for (int a = 1; a <= 8; ++a) {
        needle.set_action(a);
        EXPECT_EQ(operation(Method::Needle, needle), needles[a - 1]) << a;
    }

    // x and z are kept, including z = 0; the unset y stays empty and the flag is false.
    pb::NeedleMoveRequest nm;
    nm.set_x(1e-6);
    nm.set_z(0.0);
    EXPECT_EQ(operation(Method::NeedleMove, nm), Operation(op::NeedleMove{1e-6, {}, 0.0, false}));

    pb::SetFocusRequest focus;
    focus.set_beam(pb::BEAM_ION);
    focus.set_working_distance(0.0165);
    EXPECT_EQ(operation(Method::SetFocus, focus), Operation(op::SetFocus{Beam::ion, 0.0165}));
    // An unset field width goes through as 0.0 rather than being refused.
    pb::SetFieldWidthRequest hfw;
    hfw.set_beam(pb::BEAM_ELECTRON);
    EXPECT_EQ(operation(Method::SetFieldWidth, hfw), Operation(op::SetFieldWidth{Beam::electron, 0.0}));

    // A dwell time of -1 is dropped like NaN; 2e-6 is kept and frames 4 becomes 4u. The Prepared
    // also marks the reply as an image.
    pb::GrabImageRequest grab;
    grab.set_beam(pb::BEAM_ION);
    grab.set_height(480);
    grab.set_dwell_time(-1.0);
    EXPECT_EQ(operation(Method::GrabImage, grab), Operation(op::GrabImage{ImageRequest{Beam::ion, 0, 480, {}, {}}}));
    grab.set_dwell_time(2e-6);
    grab.set_frames(4);
    EXPECT_EQ(operation(Method::GrabImage, grab),
              Operation(op::GrabImage{ImageRequest{Beam::ion, 0, 480, 2e-6, 4u}}));
    EXPECT_EQ(prepared(Method::GrabImage, grab).value().reply, Prepared::Reply::image);

    // GetPresets is checked by its reply kind and beam, not by an operation.
    pb::GetPresetsRequest presets;
    presets.set_beam(pb::BEAM_ION);
    Result<Prepared, Status> pp = prepared(Method::GetPresets, presets);
    ASSERT_TRUE(pp.ok());
    EXPECT_EQ(pp.value().reply, Prepared::Reply::presets);
    EXPECT_EQ(pp.value().beam, Beam::ion);
}

// Enums go out as wire numbers: electron gives 1 and ion 2, and an electron column with no species
// gives 0. Material, preset, ion source, vacuum and pending names go out as lowercase strings,
// with pending in its order. Parts that are absent, such as patterning, clearance and load, stay
// absent, and touch is the empty string. A default grid2 is still present.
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

    proto::StateReply m = build_state_reply(v);
    EXPECT_FALSE(m.patterning.has_value());
    EXPECT_EQ(m.touch, "");
    EXPECT_EQ(m.link, 4);
    EXPECT_EQ(m.electron->beam, 1);
    EXPECT_EQ(m.electron->species, 0);
    EXPECT_EQ(m.electron->resolution_width, 1536u);
    EXPECT_EQ(m.electron->resolution_height, 1024u);
    EXPECT_TRUE(m.electron->stigmator && m.electron->beam_shift && m.electron->image_offset);
    EXPECT_EQ(m.ion->beam, 2);
    EXPECT_EQ(m.ion->species, 5);
    EXPECT_EQ(m.ion->detector, 3);
    EXPECT_EQ(m.ion->mode, 3);
    ASSERT_EQ(m.gis.size(), 2u);
    EXPECT_EQ(m.gis[0].gas, 1);
    EXPECT_EQ(m.gis[0].heat, 0);
    EXPECT_EQ(m.gis[1].gas, 2);
    EXPECT_EQ(m.gis[1].heat, 2);
    EXPECT_FALSE(m.manipulator->inserted);
    EXPECT_FALSE(m.manipulator->clearance.has_value());
    EXPECT_FALSE(m.manipulator->load.has_value());
    EXPECT_EQ(m.manipulator->event, "");
    EXPECT_EQ(m.coatings[0].material, "platinum_sputter");
    EXPECT_EQ(m.centre_layers[0].material, "cytoplasm");
    EXPECT_EQ(m.centre_layers[1].material, "pt_precursor");
    EXPECT_EQ(m.machine->preset, "helios_hydra");
    EXPECT_EQ(m.machine->ion_source, "plasma");
    EXPECT_EQ(m.machine->tilt_min, v.machine.tilt_range[0]);
    EXPECT_EQ(m.systems->vacuum, "venting");
    EXPECT_EQ(m.pending, (std::vector<std::string>{"gis_heating", "vacuum"}));
    EXPECT_EQ(m.samples->grid1->mesh, 100u);
    EXPECT_EQ(m.samples->grid1->film, 2);
    EXPECT_EQ(m.samples->grid1->load, 2);
    EXPECT_TRUE(m.samples->grid2.has_value());

    // The constructor's third value, 0.5, lands in current_progress and the fourth, 0.4, in
    // progress. Of the seven weld-load numbers, force_capacity is the third and swung the seventh.
    // The needle's event text passes through unchanged.
    v.patterning = PatterningProgress{1, 3, 0.5, 0.4, 12.0, 30.0};
    v.touch = TouchedPart::easylift_needle;
    v.manipulator.status = NeedleStatus::inserted;
    v.manipulator.clearance = 0.0;
    v.manipulator.event = "已焊上";
    v.manipulator.load = WeldLoad{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
    m = build_state_reply(v);
    ASSERT_TRUE(m.patterning.has_value());
    EXPECT_EQ(m.patterning->current, 1u);
    EXPECT_EQ(m.patterning->count, 3u);
    EXPECT_EQ(m.patterning->progress, 0.4);
    EXPECT_EQ(m.patterning->current_progress, 0.5);
    EXPECT_EQ(m.patterning->elapsed, 12.0);
    EXPECT_EQ(m.patterning->total, 30.0);
    EXPECT_EQ(m.touch, "easylift_needle");
    EXPECT_TRUE(m.manipulator->inserted);
    EXPECT_EQ(m.manipulator->clearance, 0.0);
    EXPECT_EQ(m.manipulator->event, "已焊上");
    EXPECT_EQ(m.manipulator->load->swung, 7.0);
    EXPECT_EQ(m.manipulator->load->force_capacity, 3.0);
}

// The pixel buffer is moved into the reply, so its data pointer is unchanged. The state the image
// was taken in rides along.
TEST(Replies, ImageAndPresets) {
    GrabbedImage image;
    image.beam = Beam::ion;
    image.width = 4;
    image.height = 2;
    image.pixels.assign(8, 9);
    image.pixel_size = 1e-8;
    image.state.holder.pretilt = 0.3;
    const std::uint8_t* data = image.pixels.data();
    proto::GrabImageReply g = build_grab_image_reply(std::move(image));
    EXPECT_EQ(g.beam, 2);
    EXPECT_EQ(g.pixels.data(), data);  // moved, not copied
    EXPECT_EQ(g.state->holder->pretilt, 0.3);

    // The gallium ion presets offer only species 5. Detector numbers are the core value plus 1,
    // and electron presets carry no species.
    const ColumnPresets gallium = column_presets(Beam::ion, IonSource::gallium);
    const proto::PresetsReply p = build_presets_reply(gallium);
    EXPECT_EQ(p.species, (std::vector<std::int32_t>{5}));
    ASSERT_EQ(p.resolution_widths.size(), gallium.resolutions.size());
    for (std::size_t i = 0; i < gallium.resolutions.size(); ++i) {
        EXPECT_EQ(p.resolution_widths[i], gallium.resolutions[i][0]);
        EXPECT_EQ(p.resolution_heights[i], gallium.resolutions[i][1]);
    }
    ASSERT_EQ(p.detectors.size(), gallium.detectors.size());
    EXPECT_EQ(p.detectors[0].detector, static_cast<int>(gallium.detectors[0].first) + 1);
    EXPECT_TRUE(build_presets_reply(column_presets(Beam::electron, IonSource::plasma)).species.empty());
}

// out_of_range keeps its code, with the core's formatted text. refused becomes failed_precondition
// with its text unchanged.
TEST(Replies, CoreErrorsBecomeStatuses) {
    EXPECT_EQ(status_from_core_error(CoreError::out_of_range("voltage", 0.0, 200.0, 30000.0)),
              (Status{StatusCode::out_of_range, "voltage = 0 超出允许范围 [200, 30000]（SI 单位）"}));
    EXPECT_EQ(status_from_core_error(CoreError::refused("坩埚还没热好，等加热完成再开阀")),
              (Status{StatusCode::failed_precondition, "坩埚还没热好，等加热完成再开阀"}));
    EXPECT_EQ(status_from_core_error(CoreError::refused("第 2 个图形太大")),
              (Status{StatusCode::failed_precondition, "第 2 个图形太大"}));
}

// Runs one call against a gateway as the blocking job would.
Result<std::string, Status> call(Gateway& gateway, Method method, const google::protobuf::Message& request) {
    // Prepares and then executes, returning the first error met.
    Result<Prepared, Status> p = prepared(method, request);
    if (!p.ok()) return p.error();
    return execute(gateway, std::move(p).value());
}

// The gateway starts from the default state and records operations. GetState is not recorded, but
// the refused pretilt is, with its error. So after the refused and the accepted pretilt the
// recording holds 2 ops.
TEST(Execute, RepliesAndRefusalsFromTheGateway) {
    Gateway gateway(State::create(monotonic_now()));

    Result<std::string, Status> state = call(gateway, Method::GetState, korvel::v1::EmptyRequest{});
    ASSERT_TRUE(state.ok()) << state.error().message;
    korvel::v1::StateReply reply;
    ASSERT_TRUE(reply.ParseFromString(state.value()));
    EXPECT_EQ(reply.machine().preset(), "helios_hydra");

    korvel::v1::SetPretiltRequest pretilt;
    // 80 degrees, about 1.396 rad, lies outside the pretilt range: the core refuses it as
    // out_of_range.
    pretilt.set_pretilt(80.0 * std::numbers::pi / 180.0);
    Result<std::string, Status> refused = call(gateway, Method::SetPretilt, pretilt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, StatusCode::out_of_range);
    // The message sent back is the same text the gateway stored with the last recorded operation.
    EXPECT_EQ(refused.error().message, gateway.recording_current().ops.back().error.value());
    EXPECT_EQ(refused.error().message.rfind("pretilt = ", 0), 0u);

    korvel::v1::SetPretiltRequest ok;
    ok.set_pretilt(0.1);
    Result<std::string, Status> applied = call(gateway, Method::SetPretilt, ok);
    ASSERT_TRUE(applied.ok());
    ASSERT_TRUE(reply.ParseFromString(applied.value()));
    EXPECT_EQ(reply.holder().pretilt(), 0.1);
    // Refused op plus accepted op: 2 recorded so far.
    EXPECT_EQ(gateway.recording_current().ops.size(), 2u);

    // Presets of the machine's present ion source; the default machine has a plasma source.
    korvel::v1::GetPresetsRequest presets;
    presets.set_beam(korvel::v1::BEAM_ION);
    Result<std::string, Status> lists = call(gateway, Method::GetPresets, presets);
    ASSERT_TRUE(lists.ok()) << lists.error().message;
    korvel::v1::PresetsReply p;
    ASSERT_TRUE(p.ParseFromString(lists.value()));
    // The default plasma source offers species 1 to 4.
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
    EXPECT_EQ(g.state().holder().pretilt(), 0.1);
    // A million frames passes prepare and is refused by the core, which reports out_of_range.
    grab.set_frames(1000000);
    Result<std::string, Status> refused_image = call(gateway, Method::GrabImage, grab);
    ASSERT_FALSE(refused_image.ok());
    EXPECT_EQ(refused_image.error().code, StatusCode::out_of_range);
    EXPECT_EQ(refused_image.error().message.rfind("frames = 1000000 超出允许范围 [", 0), 0u)
        << refused_image.error().message;
    // Neither query is recorded.
    EXPECT_EQ(gateway.recording_current().ops.size(), 2u);
}

TEST(Execute, AJobThatThrowsAnswersInternal) {
    // A std::exception's message is appended after "panicked with message". A thrown non-exception
    // gives only "task N panicked", and a normal return passes through.
    EXPECT_EQ(run_guarded(7, []() -> Result<std::string, Status> { throw std::runtime_error("boom"); }).error(),
              internal_error("task 7 panicked with message boom"));
    EXPECT_EQ(run_guarded(8, []() -> Result<std::string, Status> { throw 3; }).error(), internal_error("task 8 panicked"));
    EXPECT_EQ(run_guarded(9, []() -> Result<std::string, Status> { return std::string("ok"); }).value(), "ok");
}

}  // namespace
}  // namespace korvel::rpc
