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

// Checks the reply encoders byte by byte against expected strings built from the field helpers in
// testbytes. A scalar field is written only when it differs from its default. A message the value
// always holds, or an optional one that is present, is written even when empty. Repeated fields
// keep every element in order, numeric lists are packed, and image pixels go out as one
// length-delimited field. Both helpers also require each encoder's output length to equal
// encoded_size for the same value, so a change to one must be matched in the other.
std::string state_bytes(const StateReply& m) {
    std::string out;
    encode_state_reply(m, out);
    EXPECT_EQ(out.size(), encoded_size(m));
    return out;
}

// Works for any type with an encode overload; the state reply goes through state_bytes because it
// has its own encoder.
template <class M>
std::string bytes_of(const M& m) {
    std::string out;
    encode(m, out);
    EXPECT_EQ(out.size(), encoded_size(m));
    return out;
}

TEST(Encode, SingularScalarsAreWrittenOnlyWhenNotDefault) {
    // The heat code 0 (cold) stays out, the gas code 1 goes out.
    EXPECT_EQ(bytes_of(GisInfo{}), f_varint(1, 1));
    // A column always writes its code, its stigmator, beam shift and image offset (as Vec2s),
    // its line integration 1, its detector and mode.
    EXPECT_EQ(bytes_of(BeamInfo{}), f_varint(1, 1) + f_len(8, "") + f_len(9, "") + f_varint(14, 1) +
                                        f_len(25, "") + f_varint(26, 1) + f_varint(27, 1));

    // A field counts as default only when it compares equal to 0. A NaN never compares equal, so
    // it is written, while -0.0 compares equal and is skipped. line_integration 300 replaces the 1
    // that a default column writes under field 14.
    BeamInfo b;
    b.working_distance = -0.0;                                     // equal to 0.0: not written
    b.sample_distance = std::numeric_limits<double>::quiet_NaN();  // written
    b.surface_angle = std::numeric_limits<double>::infinity();     // written
    b.on = false;
    b.blanked = true;
    b.line_integration = 300;
    const std::string body = f_varint(1, 1) + f_double(4, std::numeric_limits<double>::quiet_NaN()) +
                             f_double(5, std::numeric_limits<double>::infinity()) + f_len(8, "") +
                             f_len(9, "") + f_varint(12, 1) + f_varint(14, 300) + f_len(25, "") +
                             f_varint(26, 1) + f_varint(27, 1);
    EXPECT_EQ(bytes_of(b), body);
}

TEST(Encode, KeysOfHighFieldsTakeTwoBytes) {
    // Fields numbered above 15 need a two-byte key. The expected species and mode entries are
    // spelled out as literal bytes so that they do not depend on the key helper.
    BeamInfo b;
    b.species = IonSpecies::ga;
    b.mode = DetectorSignal::si;
    EXPECT_EQ(bytes_of(b), f_varint(1, 1) + f_len(8, "") + f_len(9, "") + f_varint(14, 1) +
                               std::string("\x98\x01\x05", 3) + f_len(25, "") + f_varint(26, 1) +
                               std::string("\xD8\x01\x03", 3));
}

TEST(Encode, PresentMessagesAreWrittenEvenWhenEmpty) {
    // Messages the value always holds go out always; an optional one when present.
    EXPECT_EQ(bytes_of(SpecimenConfig{GridConfig{}, GridConfig{}}), f_len(1, "") + f_len(2, ""));
    StateReply m;
    const std::string without = state_bytes(m);
    EXPECT_EQ(without.substr(0, 2), f_len(1, ""));
    // An empty PatterningInfo adds two bytes: a one-byte key for field 10 and a zero length.
    m.patterning = PatterningInfo{};
    const std::string with = state_bytes(m);
    EXPECT_EQ(with.size(), without.size() + 2);
    // The patterning entry sits after fields 8 and 9, following field-number order.
    EXPECT_NE(with.find(f_len(8, "") + f_len(9, "") + key(10, kLen)), std::string::npos);

    BeamInfo b;
    b.image_offset = {0.0, 2.0};
    // The image offset's length is 9: x = 0.0 is default and skipped, which leaves one key byte
    // plus the 8-byte double for y = 2.0.
    EXPECT_EQ(bytes_of(b), f_varint(1, 1) + f_len(8, "") + f_len(9, "") + f_varint(14, 1) + key(25, kLen) +
                               varint(9) + f_double(2, 2.0) + f_varint(26, 1) + f_varint(27, 1));
}

TEST(Encode, OptionalClearanceAndLoad) {
    ManipulatorInfo with;
    // The optional clearance is written when present, even at 0.0. The unset status and event
    // fields stay out.
    with.clearance = 0.0;
    EXPECT_EQ(bytes_of(with), f_double(9, 0.0));

    ManipulatorInfo without;
    without.status = korvel::NeedleStatus::inserted;
    without.event = "焊接完成";
    // A present but empty load still goes out as field 12 with zero length. The inserted status is
    // written as 1.
    without.load = NeedleLoadInfo{};
    EXPECT_EQ(bytes_of(without), f_varint(1, 1) + f_len(11, "焊接完成") + f_len(12, ""));
}

TEST(Encode, RepeatedFieldsKeepEveryElementInOrder) {
    StateReply m;
    m.gis = {GisInfo{}, GisInfo{}};
    m.gis[1].gas = korvel::Gas::c_dep;
    // A coating is a nested message: the material as its name string, then the thickness as a
    // double.
    m.coatings = {LayerInfo{korvel::Material::PlatinumSputter, 1e-8}};
    m.touch = korvel::TouchedPart::fib_lens;
    m.precursor_cured = 0.25;
    m.pending = {korvel::Pending::stage, korvel::Pending::vacuum, korvel::Pending::stage};
    const std::string bytes = state_bytes(m);
    // The needle (12) between the gas ports and the touched part, as the numbers go.
    EXPECT_NE(bytes.find(f_len(11, f_varint(1, 1)) + f_len(11, f_varint(1, 2)) + f_len(12, "") +
                         f_len(13, "fib_lens") + f_len(14, f_len(1, "platinum_sputter") + f_double(2, 1e-8)) +
                         key(16, kLen)),
              std::string::npos);
    // The pending kinds are strings of length 5 for "stage" and 6 for "vacuum". The repeated
    // "stage" is kept, not merged.
    EXPECT_NE(bytes.find(key(18, k64) + le64(0.25) + key(19, kLen) + varint(5) + "stage" + key(19, kLen) +
                         varint(6) + "vacuum" + key(19, kLen) + varint(5) + "stage"),
              std::string::npos);
}

TEST(Encode, PresetsArePackedAndEmptyListsLeftOut) {
    PresetsReply p;
    p.voltages = {1000.0, 30000.0};
    p.resolutions = {{768, 512}, {6144, 4096}};
    p.species = {};
    p.detectors = {DetectorChoice{korvel::Detector::etd, korvel::DetectorSignal::se},
                   DetectorChoice{korvel::Detector::ice, korvel::DetectorSignal::si}};
    std::string out;
    encode_presets_reply(p, out);
    EXPECT_EQ(out.size(), encoded_size(p));
    // Voltages are one packed field of doubles. Resolutions split into a packed width list (field
    // 3) and a packed height list (field 4). The empty species list writes nothing. Each detector
    // choice is its own field-7 message.
    EXPECT_EQ(out, f_len(1, le64(1000.0) + le64(30000.0)) + f_len(3, varint(768) + varint(6144)) +
                       f_len(4, varint(512) + varint(4096)) + f_len(7, f_varint(1, 1) + f_varint(2, 1)) +
                       f_len(7, f_varint(1, 3) + f_varint(2, 3)));

    PresetsReply species;
    species.species = {korvel::IonSpecies::ga, korvel::IonSpecies::xe};
    out.clear();
    encode_presets_reply(species, out);
    // Species are packed varints. The expected codes are 5 for ga and 1 for xe.
    EXPECT_EQ(out, f_len(6, varint(5) + varint(1)));
}

TEST(Encode, ImagePixelsGoOutAsOneField) {
    GrabImageReply g;
    g.beam = korvel::Beam::ion;
    g.width = 1024;
    g.height = 884;
    g.pixels.assign(1024 * 884, 7);
    g.pixel_size = 1e-9;
    g.state = StateReply{};
    std::string out;
    encode_grab_image_reply(g, out);
    ASSERT_EQ(out.size(), encoded_size(g));
    // 1024 × 884 = 905216 pixel bytes, written as a single length-delimited field 4 after the beam
    // code and dimensions.
    const std::string head =
        f_varint(1, 2) + f_varint(2, 1024) + f_varint(3, 884) + key(4, kLen) + varint(905216);
    ASSERT_EQ(out.substr(0, head.size()), head);
    // Skips the head and the 905216 pixel bytes. The rest is the pixel size and the state reply,
    // nested under field 6.
    EXPECT_EQ(out.substr(head.size() + 905216), f_double(5, 1e-9) + f_len(6, state_bytes(StateReply{})));
}

TEST(Encode, SharedMessagesHaveTheirOwnEncoders) {
    std::string out;
    const Machine machine{MachinePreset::custom, 0.0, 0.005, 0.0, IonSource::plasma, {-0.0, 1.0}};
    encode(machine, out);
    // Both zero values are skipped, and so is the -0.0 tilt minimum. The preset and ion source go
    // out as name strings.
    EXPECT_EQ(out, f_len(1, "custom") + f_double(3, 0.005) + f_len(5, "plasma") + f_double(7, 1.0));
    EXPECT_EQ(out.size(), encoded_size(machine));
    out.clear();
    encode(GridConfig{200, Film::none, Load::tissue}, out);
    // Film none is left out as default, and load tissue is written as code 2.
    EXPECT_EQ(out, f_varint(1, 200) + f_varint(3, 2));
}

}  // namespace
}  // namespace rpc_encode_test
}  // namespace korvel::proto
