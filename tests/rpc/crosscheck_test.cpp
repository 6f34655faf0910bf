// Our codec against the stock Protocol Buffers library, with classes generated from
// rpc/korvel.proto: what we write, it reads; what it writes, we read.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/gateway/gateway.hpp"
#include "korvel.pb.h"
#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"

namespace korvel {
namespace rpc_crosscheck_test {
namespace {

template <class M>
M ours(const google::protobuf::Message& stock) {
    // Round-trips through the stock writer: the stock message is serialized, then read back with
    // our decoder.
    Result<M, proto::DecodeError> result = proto::decode_as<M>(stock.SerializeAsString());
    if (!result) {
        // A non-fatal failure carrying the decoder's text; returning a default M lets the rest of
        // the test keep checking.
        ADD_FAILURE() << result.error().text();
        return M{};
    }
    return std::move(result).value();
}

// Gives every field a non-default value, including an infinite sample_distance and a NaN
// astigmatism, so each field's encoding is exercised. species is set only for the ion beam, so the
// electron beam leaves it at its default.
proto::BeamInfo sample_beam(Beam beam) {
    proto::BeamInfo b;
    b.beam = beam;
    b.working_distance = 0.004;
    b.horizontal_field_width = 1.2e-4;
    b.sample_distance = std::numeric_limits<double>::infinity();
    b.surface_angle = 0.6;
    b.voltage = 5000.0;
    b.current = 5e-11;
    b.stigmator = {0.1, -0.2};
    b.beam_shift = {0.0, 0.0};
    b.scan_rotation = -3.0;
    b.on = true;
    b.blanked = false;
    b.dwell_time = 1e-6;
    b.line_integration = 4;
    b.resolution = {6144, 4096};
    b.brightness = 0.35;
    b.contrast = 0.5;
    if (beam == Beam::ion) b.species = IonSpecies::ga;
    b.active = true;
    b.switching = beam == Beam::ion;
    b.probe_diameter = 3e-9;
    b.convergence = 0.01;
    b.astigmatism = std::numeric_limits<double>::quiet_NaN();
    b.image_offset = {1e-9, 2e-9};
    b.detector = Detector::tld;
    b.mode = DetectorSignal::si;
    return b;
}

// Fills every section of the reply, including non-ASCII text, an empty submessage, a default
// second GisInfo and optional fields that hold zero, so presence rules are checked along with
// values.
proto::StateReply sample_state() {
    proto::StateReply m;
    m.stage = proto::StagePoseInfo{0.001, -0.002, 0.03, 0.9, -1.0};
    m.electron = sample_beam(Beam::electron);
    m.ion = sample_beam(Beam::ion);
    // An empty submessage that is still set; the test expects has_stage_target to be true.
    m.stage_target = proto::StagePoseInfo{};
    m.moving = true;
    m.link = LinkState::correct;
    m.holder = proto::HolderInfo{"Korvel holder", 0.61};
    m.specimen = proto::SpecimenPoseInfo{1, 2, 3, 4, 5, 6};
    m.patterning = proto::PatterningInfo{.current = 3,
                                         .count = 4,
                                         .current_progress = 0.25,
                                         .progress = 0.5,
                                         .elapsed = 10.0,
                                         .total = 20.0};
    m.samples = proto::SpecimenConfig{GridConfig{200, Film::holey, Load::cells},
                                      GridConfig{400, Film::none, Load::empty}};
    m.gis = {proto::GisInfo{.gas = Gas::pt_dep,
                            .heat = Heat::warm,
                            .heat_progress = 1.0,
                            .setpoint = 40.0,
                            .working_temperature = 40.0,
                            .flux = 0.9,
                            .inserted = true,
                            .open = true,
                            .temperature = 30.5,
                            .flow = 100.0},
             proto::GisInfo{}};
    proto::ManipulatorInfo needle;
    needle.status = NeedleStatus::inserted;
    needle.tip.x = 1e-5;
    // Zero but present; the stock side must still report has_clearance.
    needle.clearance = 0.0;
    needle.event = "针尖碰到样品";
    needle.load = proto::NeedleLoadInfo{1e-15, 2e-14, 1e-6, 1e-12, 3e-14, 4e-20, 0.01};
    m.manipulator = needle;
    m.touch = TouchedPart::sem_pole_piece;
    m.coatings = {proto::LayerInfo{Material::PlatinumSputter, 1e-8}};
    m.centre_layers = {proto::LayerInfo{Material::Ice, 2e-7}, proto::LayerInfo{Material::Silicon, 0.0}};
    m.machine =
        proto::Machine{MachinePreset::helios_hydra, 0.907, 0.004, 0.0165, IonSource::plasma, {-0.1, 1.0}};
    proto::SystemsInfo systems;
    systems.vacuum = VacuumState::pumped;
    systems.chamber_pressure = 1e-4;
    systems.homed = true;
    systems.devitrified = true;
    m.systems = systems;
    m.precursor_cured = 0.5;
    m.pending = {Pending::stage, Pending::needle};
    m.notice = "自动对焦不可靠：视场内没有足够的细节";
    return m;
}

// Byte-for-byte equality after the stock reader re-serializes shows that our field order and our
// rules for leaving fields out match the stock writer exactly.
TEST(CrossCheck, StockReaderReadsOurStateReplyAndWritesTheSameBytes) {
    std::string bytes;
    proto::encode_state_reply(sample_state(), bytes);
    korvel::v1::StateReply stock;
    ASSERT_TRUE(stock.ParseFromString(bytes));
    EXPECT_EQ(stock.SerializeAsString(), bytes);

    // The stock classes expose these fields as plain integers. The electron beam, which never set
    // species, reads 0.
    EXPECT_EQ(stock.ion().species(), 5);
    EXPECT_EQ(stock.electron().species(), 0);
    EXPECT_TRUE(std::isnan(stock.ion().astigmatism()));
    EXPECT_TRUE(std::isinf(stock.electron().sample_distance()));
    EXPECT_TRUE(stock.has_stage_target());
    EXPECT_TRUE(stock.has_patterning());
    EXPECT_EQ(stock.patterning().count(), 4u);
    ASSERT_EQ(stock.gis_size(), 2);
    EXPECT_EQ(stock.gis(0).heat(), 2);
    EXPECT_TRUE(stock.manipulator().has_clearance());
    EXPECT_EQ(stock.manipulator().event(), "针尖碰到样品");
    // Material, preset and pending values cross the wire as strings, not as integer codes.
    EXPECT_EQ(stock.centre_layers(1).material(), "silicon");
    EXPECT_EQ(stock.machine().preset(), "helios_hydra");
    ASSERT_EQ(stock.pending_size(), 2);
    EXPECT_EQ(stock.pending(1), "needle");
    EXPECT_EQ(stock.notice(), "自动对焦不可靠：视场内没有足够的细节");
    // Without a notice the field is not written.
    proto::StateReply quiet = sample_state();
    // Clearing the notice is the only change, so the size difference is exactly the notice field,
    // and the offset check shows it is written last.
    quiet.notice.clear();
    std::string without;
    proto::encode_state_reply(quiet, without);
    const std::size_t notice_bytes = std::string_view("自动对焦不可靠：视场内没有足够的细节").size();
    // The text stays under 128 bytes, so its length varint takes a single byte.
    ASSERT_LT(notice_bytes, 128u);  // one byte of length
    EXPECT_EQ(without.size() + 3 + notice_bytes, bytes.size());  // tag (2 bytes), length, text
    // Key (20 << 3) | 2 = 162 is at least 128, so its varint takes two bytes: 0xA2 then 0x01.
    EXPECT_EQ(bytes.substr(without.size(), 2), std::string("\xA2\x01", 2));  // field 20, bytes
}

// Negative zero has a different bit pattern from zero, yet it is left out like zero. Only the
// empty stage message (field 1, length 0) is written first.
TEST(CrossCheck, NegativeZeroIsLeftOutButReadsAsZero) {
    proto::StateReply m;
    m.stage = proto::StagePoseInfo{-0.0, 0.0, -0.0, 0.0, -0.0};
    std::string bytes;
    proto::encode_state_reply(m, bytes);
    korvel::v1::StateReply stock;
    ASSERT_TRUE(stock.ParseFromString(bytes));
    EXPECT_TRUE(stock.has_stage());
    EXPECT_EQ(stock.stage().x(), 0.0);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x0A\x00", 2));
}

TEST(CrossCheck, StockReaderReadsOurImageAndPresetReplies) {
    proto::GrabImageReply g;
    g.beam = Beam::electron;
    g.width = 3;
    g.height = 2;
    // The values 253 to 255 are not valid UTF-8 on their own, so they must pass as raw bytes.
    g.pixels = {0, 1, 2, 253, 254, 255};
    g.pixel_size = 2.5e-9;
    g.state = sample_state();
    std::string bytes;
    proto::encode_grab_image_reply(g, bytes);
    korvel::v1::GrabImageReply image;
    ASSERT_TRUE(image.ParseFromString(bytes));
    EXPECT_EQ(image.SerializeAsString(), bytes);
    EXPECT_EQ(image.pixels(), std::string("\x00\x01\x02\xFD\xFE\xFF", 6));
    EXPECT_EQ(image.state().holder().name(), "Korvel holder");

    // Reuses bytes after clear() so the presets encoding starts from an empty buffer.
    const ColumnPresets presets = column_presets(Beam::ion, IonSource::plasma);
    bytes.clear();
    proto::encode_presets_reply(presets, bytes);
    korvel::v1::PresetsReply stock;
    ASSERT_TRUE(stock.ParseFromString(bytes));
    EXPECT_EQ(stock.SerializeAsString(), bytes);
    ASSERT_EQ(static_cast<std::size_t>(stock.voltages_size()), presets.voltages.size());
    EXPECT_EQ(stock.voltages(0), presets.voltages[0]);
    ASSERT_EQ(static_cast<std::size_t>(stock.resolution_heights_size()), presets.resolutions.size());
    // Only the second element of each resolution pair goes on the wire, as a height.
    EXPECT_EQ(stock.resolution_heights(0), presets.resolutions[0][1]);
    ASSERT_EQ(static_cast<std::size_t>(stock.species_size()), presets.species.size());
    EXPECT_EQ(stock.species(0), 1);  // xe
    ASSERT_EQ(static_cast<std::size_t>(stock.detectors_size()), presets.detectors.size());
}

// Exercises the full path: a fresh State drives a Gateway, GetState yields a view, and
// rpc::build_state_reply turns it into the reply that is encoded.
TEST(CrossCheck, StockReaderReadsTheStateOfARealGateway) {
    Gateway gateway(State::create(monotonic_now()));
    Result<Outcome> outcome = gateway.operate(op::GetState{});
    ASSERT_TRUE(outcome.ok());
    const StateView view = std::move(outcome).value().into_state();
    std::string bytes;
    proto::encode_state_reply(rpc::build_state_reply(view), bytes);
    korvel::v1::StateReply stock;
    ASSERT_TRUE(stock.ParseFromString(bytes));
    EXPECT_EQ(stock.stage().z(), view.stage.z);
    EXPECT_EQ(stock.electron().voltage(), view.electron.voltage);
    EXPECT_EQ(stock.ion().beam(), korvel::v1::BEAM_ION);
    EXPECT_EQ(stock.gis_size(), static_cast<int>(view.gis.size()));
    EXPECT_EQ(stock.machine().ion_source(), "plasma");
    EXPECT_EQ(stock.systems().vacuum(), "pumped");
}

// The reverse direction: the stock library writes each request, and our decoders must read the
// same values and presence.
TEST(CrossCheck, OurDecodersReadWhatTheStockWriterWrites) {
    korvel::v1::SetBeamRequest beam;
    beam.set_beam(korvel::v1::BEAM_ION);
    // Zero set explicitly; the comparison with 0.0 below passes only if our optional holds a
    // value.
    beam.set_voltage(0.0);
    beam.set_current(1e-9);
    // Only creates an empty stigmator, which the stock writer emits as a zero-length field; ours
    // must mark it present.
    beam.mutable_stigmator();
    beam.mutable_beam_shift()->set_y(-1e-6);
    beam.set_on(false);
    beam.set_line_integration(2);
    beam.set_resolution_width(768);
    beam.set_brightness(std::numeric_limits<double>::quiet_NaN());
    // The stock writer emits a negative int32 as a ten-byte sign-extended varint, and ours keeps
    // its low 32 bits, giving back -3.
    beam.set_species(-3);
    beam.set_mode(2);
    const proto::SetBeamRequest b = ours<proto::SetBeamRequest>(beam);
    EXPECT_EQ(b.beam, 2);
    EXPECT_EQ(b.voltage, 0.0);
    EXPECT_EQ(b.current, 1e-9);
    EXPECT_FALSE(b.working_distance.has_value());
    ASSERT_TRUE(b.stigmator.has_value());
    EXPECT_EQ(b.beam_shift->y, -1e-6);
    EXPECT_EQ(b.on, false);
    EXPECT_EQ(b.line_integration, 2u);
    EXPECT_EQ(b.resolution_width, 768u);
    EXPECT_FALSE(b.resolution_height.has_value());
    EXPECT_TRUE(std::isnan(b.brightness.value()));
    EXPECT_EQ(b.species, -3);
    // Never set, so it reads as its default, 0.
    EXPECT_EQ(b.detector, 0);
    EXPECT_EQ(b.mode, 2);

    korvel::v1::StartPatterningRequest start;
    auto* p = start.add_patterns();
    p->set_shape(3);
    p->mutable_centre()->set_x(1e-6);
    p->set_depth(2e-6);
    p->set_gas(5);
    p->set_application("si_enh_etch");
    p->set_dwell_time(1e-7);
    p->set_refresh_time(0.5);
    // A second pattern that carries only a shape, to check that repeated submessages are not
    // merged together.
    start.add_patterns()->set_shape(1);
    start.set_speed(10.0);
    const proto::StartPatterningRequest s = ours<proto::StartPatterningRequest>(start);
    ASSERT_EQ(s.patterns.size(), 2u);
    EXPECT_EQ(s.patterns[0].shape, 3);
    EXPECT_EQ(s.patterns[0].centre->x, 1e-6);
    EXPECT_FALSE(s.patterns[0].size.has_value());
    EXPECT_EQ(s.patterns[0].application, "si_enh_etch");
    EXPECT_EQ(s.patterns[0].dwell_time, 1e-7);
    EXPECT_FALSE(s.patterns[0].overlap.has_value());
    EXPECT_EQ(s.patterns[0].refresh_time, 0.5);
    EXPECT_EQ(s.patterns[1].shape, 1);
    EXPECT_EQ(s.speed, 10.0);

    korvel::v1::SetSamplesRequest samples;
    // Mesh is set only on grid1 and film only on grid2, so each grid keeps the other fields at
    // their defaults.
    samples.mutable_samples()->mutable_grid1()->set_mesh(300);
    samples.mutable_samples()->mutable_grid2()->set_film(2);
    samples.set_clear_edits(true);
    const proto::SetSamplesRequest ss = ours<proto::SetSamplesRequest>(samples);
    EXPECT_EQ(ss.samples.grid1.mesh, 300u);
    EXPECT_EQ(ss.samples.grid2.film, Film::holey);
    EXPECT_TRUE(ss.clear_edits);

    korvel::v1::SetMachineRequest machine;
    machine.mutable_machine()->set_preset("tescan");
    machine.mutable_machine()->set_ion_source("gallium");
    machine.mutable_machine()->set_tilt_max(1.2);
    const proto::SetMachineRequest mm = ours<proto::SetMachineRequest>(machine);
    EXPECT_EQ(mm.machine.preset, MachinePreset::tescan);
    EXPECT_EQ(mm.machine.ion_source, IonSource::gallium);
    EXPECT_EQ(mm.machine.tilt_range[1], 1.2);

    korvel::v1::FastForwardRequest ff;
    // The empty string and the duplicate must both survive, in order.
    ff.add_which("vacuum");
    ff.add_which("");
    ff.add_which("vacuum");
    EXPECT_EQ(ours<proto::FastForwardRequest>(ff).which, (std::vector<std::string>{"vacuum", "", "vacuum"}));

    korvel::v1::MoveStageRequest move;
    // z is explicitly zero and reads as present, while x, never set, stays absent.
    move.set_z(0.0);
    move.set_rotation(-1.0);
    move.set_relative(true);
    const proto::MoveStageRequest mv = ours<proto::MoveStageRequest>(move);
    EXPECT_FALSE(mv.x.has_value());
    EXPECT_EQ(mv.z, 0.0);
    EXPECT_EQ(mv.rotation, -1.0);
    EXPECT_TRUE(mv.relative);

    korvel::v1::SystemRequest system;
    system.set_action(6);
    system.set_shield_in(false);
    system.set_refill_dewar(true);
    const proto::SystemRequest sy = ours<proto::SystemRequest>(system);
    EXPECT_EQ(sy.action, 6);
    EXPECT_FALSE(sy.n2_flow.has_value());
    EXPECT_EQ(sy.shield_in, false);
    EXPECT_EQ(sy.refill_dewar, true);

    korvel::v1::SetGasRequest gas;
    gas.set_gas(1);
    gas.set_open(true);
    gas.set_temperature(45.0);
    const proto::SetGasRequest g = ours<proto::SetGasRequest>(gas);
    EXPECT_EQ(g.gas, Gas::pt_dep);
    EXPECT_EQ(g.update.open, true);
    EXPECT_FALSE(g.update.heat.has_value());
    EXPECT_EQ(g.update.temperature, 45.0);

    korvel::v1::NeedleMoveRequest nm;
    nm.set_y(-2e-6);
    EXPECT_EQ(ours<proto::NeedleMoveRequest>(nm).y, -2e-6);
    EXPECT_FALSE(ours<proto::NeedleMoveRequest>(nm).x.has_value());

    korvel::v1::GrabImageRequest grab;
    grab.set_beam(korvel::v1::BEAM_ELECTRON);
    grab.set_width(1536);
    grab.set_height(1024);
    grab.set_dwell_time(3e-6);
    grab.set_frames(2);
    const proto::GrabImageRequest gr = ours<proto::GrabImageRequest>(grab);
    EXPECT_EQ(gr.beam, 1);
    EXPECT_EQ(gr.width, 1536u);
    EXPECT_EQ(gr.height, 1024u);
    EXPECT_EQ(gr.dwell_time, 3e-6);
    EXPECT_EQ(gr.frames, 2u);

    korvel::v1::SetPretiltRequest pretilt;
    pretilt.set_pretilt(-0.5);
    EXPECT_EQ(ours<proto::SetPretiltRequest>(pretilt).pretilt, -0.5);
    korvel::v1::RunAutoFunctionRequest autof;
    autof.set_beam(korvel::v1::BEAM_ELECTRON);
    autof.set_function(3);
    EXPECT_EQ(ours<proto::RunAutoFunctionRequest>(autof).function, AutoFunctionKind::contrast_brightness);
    korvel::v1::GetPresetsRequest presets;
    // A code outside the stock enum's names passes through unchanged as -7.
    presets.set_beam(static_cast<korvel::v1::BeamCode>(-7));
    EXPECT_EQ(ours<proto::GetPresetsRequest>(presets).beam, -7);
    korvel::v1::SputterCoatRequest coat;
    coat.set_seconds(60.0);
    coat.set_current_ma(20.0);
    EXPECT_EQ(ours<proto::SputterCoatRequest>(coat).current_ma, 20.0);
    korvel::v1::NeedleRequest needle;
    needle.set_action(4);
    needle.set_rotation(0.3);
    EXPECT_EQ(ours<proto::NeedleRequest>(needle).rotation, 0.3);
    korvel::v1::SetFocusRequest focus;
    focus.set_beam(korvel::v1::BEAM_ION);
    focus.set_working_distance(0.0165);
    EXPECT_EQ(ours<proto::SetFocusRequest>(focus).working_distance, 0.0165);
    korvel::v1::SetFieldWidthRequest hfw;
    hfw.set_beam(korvel::v1::BEAM_ION);
    hfw.set_horizontal_field_width(1e-5);
    EXPECT_EQ(ours<proto::SetFieldWidthRequest>(hfw).horizontal_field_width, 1e-5);
    korvel::v1::EmptyRequest empty;
    // With no fields set, the stock writer emits nothing at all.
    EXPECT_TRUE(empty.SerializeAsString().empty());
}

}  // namespace
}  // namespace rpc_crosscheck_test
}  // namespace korvel
