// The reply encoders: which fields are written and how.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rpc/bytes.hpp"
#include "rpc/wire.hpp"

namespace korvel::proto {
namespace rpc_encode_test {
namespace {

using namespace korvel::testbytes;

std::string state_bytes(const StateReply& m) {
    std::string out;
    encode_state_reply(m, out);
    EXPECT_EQ(out.size(), encoded_size(m));
    return out;
}

// The bytes of a StateReply that carries only `beam` as its electron column.
std::string electron_only(const BeamInfo& beam) {
    StateReply m;
    m.electron = beam;
    return state_bytes(m);
}

TEST(Encode, SingularScalarsAreWrittenOnlyWhenNotDefault) {
    EXPECT_EQ(state_bytes(StateReply{}), "");

    BeamInfo b;
    b.working_distance = -0.0;                               // equal to 0.0: not written
    b.sample_distance = std::numeric_limits<double>::quiet_NaN();  // written
    b.surface_angle = std::numeric_limits<double>::infinity();    // written
    b.on = false;
    b.blanked = true;
    b.species = 0;
    b.detector = -1;  // sign-extended: ten bytes
    b.line_integration = 300;
    const std::string nan = le64(std::numeric_limits<double>::quiet_NaN());
    const std::string body = f_double(4, std::numeric_limits<double>::quiet_NaN()) +
                             f_double(5, std::numeric_limits<double>::infinity()) + f_varint(12, 1) +
                             f_varint(14, 300) + key(26, kVarint) + std::string(9, '\xFF') + "\x01";
    EXPECT_EQ(electron_only(b), f_len(2, body));
}

TEST(Encode, KeysOfHighFieldsTakeTwoBytes) {
    BeamInfo b;
    b.species = 5;
    b.mode = 3;
    EXPECT_EQ(electron_only(b), f_len(2, std::string("\x98\x01\x05", 3) + std::string("\xD8\x01\x03", 3)));
}

TEST(Encode, PresentMessagesAreWrittenEvenWhenEmpty) {
    StateReply m;
    m.stage = StagePoseInfo{};
    m.holder = HolderInfo{};
    m.samples = SpecimenConfig{GridConfig{}, GridConfig{}};
    EXPECT_EQ(state_bytes(m), f_len(1, "") + f_len(7, "") + f_len(10, f_len(1, "") + f_len(2, "")));

    BeamInfo b;
    b.stigmator = Vec2{};
    b.image_offset = Vec2{0.0, 2.0};
    EXPECT_EQ(electron_only(b), f_len(2, f_len(8, "") + key(25, kLen) + varint(9) + f_double(2, 2.0)));
}

TEST(Encode, OptionalClearanceAndLoad) {
    ManipulatorInfo with;
    with.clearance = 0.0;
    StateReply m;
    m.manipulator = with;
    EXPECT_EQ(state_bytes(m), f_len(12, f_double(9, 0.0)));

    ManipulatorInfo without;
    without.inserted = true;
    without.event = "焊接完成";
    without.load = NeedleLoadInfo{};
    m.manipulator = without;
    EXPECT_EQ(state_bytes(m), f_len(12, f_varint(1, 1) + f_len(11, "焊接完成") + f_len(12, "")));
}

TEST(Encode, RepeatedFieldsKeepEveryElementInOrder) {
    StateReply m;
    m.gis = {GisInfo{}, GisInfo{1, 0, 0, false, false, 0, 0, 0, 0, 0}};
    m.coatings = {LayerInfo{"platinum_sputter", 1e-8}};
    m.touch = "fib_lens";
    m.precursor_cured = 0.25;
    m.pending = {"stage", "", "vacuum"};
    EXPECT_EQ(state_bytes(m), f_len(11, "") + f_len(11, f_varint(1, 1)) + f_len(13, "fib_lens") +
                                  f_len(14, f_len(1, "platinum_sputter") + f_double(2, 1e-8)) + key(18, k64) +
                                  le64(0.25) + key(19, kLen) + varint(5) + "stage" + key(19, kLen) +
                                  varint(0) + key(19, kLen) + varint(6) + "vacuum");
}

TEST(Encode, PresetsArePackedAndEmptyListsLeftOut) {
    PresetsReply p;
    p.voltages = {1000.0, 30000.0};
    p.resolution_widths = {768, 6144};
    p.resolution_heights = {512, 4096};
    p.species = {};
    p.detectors = {DetectorChoice{1, 1}, DetectorChoice{}};
    std::string out;
    encode_presets_reply(p, out);
    EXPECT_EQ(out.size(), encoded_size(p));
    EXPECT_EQ(out, f_len(1, le64(1000.0) + le64(30000.0)) + f_len(3, varint(768) + varint(6144)) +
                       f_len(4, varint(512) + varint(4096)) + f_len(7, f_varint(1, 1) + f_varint(2, 1)) +
                       f_len(7, ""));

    PresetsReply negative;
    negative.species = {-1, 5};
    out.clear();
    encode_presets_reply(negative, out);
    EXPECT_EQ(out, f_len(6, std::string(9, '\xFF') + "\x01" + varint(5)));
}

TEST(Encode, ImagePixelsGoOutAsOneField) {
    GrabImageReply g;
    g.beam = 2;
    g.width = 1024;
    g.height = 884;
    g.pixels.assign(1024 * 884, 7);
    g.pixel_size = 1e-9;
    g.state = StateReply{};
    std::string out;
    encode_grab_image_reply(g, out);
    ASSERT_EQ(out.size(), encoded_size(g));
    const std::string head =
        f_varint(1, 2) + f_varint(2, 1024) + f_varint(3, 884) + key(4, kLen) + varint(905216);
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(head.size() + 905216), f_double(5, 1e-9) + f_len(6, ""));
}

TEST(Encode, SharedMessagesHaveTheirOwnEncoders) {
    std::string out;
    const Machine machine{MachinePreset::custom, 0.0, 0.005, 0.0, IonSource::plasma, {-0.0, 1.0}};
    encode(machine, out);
    EXPECT_EQ(out, f_len(1, "custom") + f_double(3, 0.005) + f_len(5, "plasma") + f_double(7, 1.0));
    EXPECT_EQ(out.size(), encoded_size(machine));
    out.clear();
    encode(GridConfig{200, Film::none, Load::tissue}, out);
    EXPECT_EQ(out, f_varint(1, 200) + f_varint(3, 2));
}

}  // namespace
}  // namespace rpc_encode_test
}  // namespace korvel::proto
