// The simulator and image commands through the dispatcher, in process: their replies, their
// refusals and the binary image reply.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/image_bands.hpp"
#include "app/commands/shared.hpp"
#include "json/parser.hpp"
#include "json/queries.hpp"
#include "json/scenario.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace korvel {
namespace app_commands_test {
namespace {

// Builds a fresh gateway from the built-in catalogue together with a status text. Each test calls
// this for its own state, so the recording, frames_rendered and open frames it checks come only
// from that test's own calls.
Shared make_shared_state() {
    return Shared{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default(json::builtin_catalogue()))),
                  std::make_shared<StatusText>("gRPC 127.0.0.1:50051 \u00B7 CPU")};
}

// A reply that must have succeeded with JSON, parsed with its members in written order.
json::Value json_reply(const Reply& reply) {
    // The checks here use EXPECT rather than ASSERT, so a reply of the wrong kind is still parsed.
    // Each failure prints the body. When parsing fails, a default Value is returned so the caller
    // goes on, and its at() lookups then report the missing keys.
    EXPECT_EQ(reply.kind, Reply::Kind::json) << reply.body;
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value.ok()) << reply.body;
    return value.ok() ? std::move(value).value() : json::Value();
}

// Looks up one member of an object. A missing member records a failure that names the key and
// yields a static default Value. Chained lookups such as at(at(x, "a"), "b") therefore keep
// running without dereferencing null. The static outlives every call, so the returned reference
// stays valid.
const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value missing;
    const json::Value* m = v.find(key);
    EXPECT_NE(m, nullptr) << key;
    return m != nullptr ? *m : missing;
}

// Returns the member names in stored order, which is written order, so tests can compare key order
// exactly. A value that is not an object gives an empty list, and the order comparisons then fail
// instead of crashing.
std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    for (const auto& m : object.as_object()) out.push_back(m.key);
    return out;
}

// ---- The binary image reply ----

struct ImageReplyParts {
    // The length of the JSON header in bytes, taken from the reply's first four bytes.
    std::uint32_t header_length = 0;
    json::Value header;  // members in the order written
    // Everything after the header. The reply has no pixel count of its own, so callers check this
    // against width times height, one byte per pixel.
    std::string pixels;
};

// Splits a bytes reply into a four-byte little-endian header length, the compact JSON header of
// that length, and the pixels that follow. With a 300-byte header, the body starts 2C 01 00 00,
// the header is body[4, 304), and the pixels start at 304.
ImageReplyParts split_image_reply(const Reply& reply) {
    ImageReplyParts parts;
    EXPECT_EQ(reply.kind, Reply::Kind::bytes) << reply.body;
    if (reply.body.size() < 4) {
        ADD_FAILURE() << "reply shorter than its length field";
        return parts;
    }
    // Byte i is shifted left by 8*i, so the lowest byte comes first. Each byte is cast to unsigned
    // char before widening, so a byte of 0x80 or above adds only its own eight bits instead of
    // sign-extending into the higher bytes.
    for (int i = 0; i < 4; ++i) {
        parts.header_length |=
            std::uint32_t{static_cast<unsigned char>(reply.body[static_cast<std::size_t>(i)])} << (8 * i);
    }
    // The length is widened to size_t before 4 is added, so a length near 2^32 cannot wrap around
    // and pass the bounds check.
    if (reply.body.size() < 4 + std::size_t{parts.header_length}) {
        ADD_FAILURE() << "header runs past the reply";
        return parts;
    }
    const std::string text = reply.body.substr(4, parts.header_length);
    auto header = json::parse(text);
    EXPECT_TRUE(header.ok()) << text;
    if (header.ok()) parts.header = std::move(header).value();
    // Compact: written again without whitespace, it is the same text.
    EXPECT_EQ(json::to_compact(parts.header), text);
    // Whatever follows the header is taken as pixels, with nothing left over and no second length
    // field.
    parts.pixels = reply.body.substr(4 + std::size_t{parts.header_length});
    return parts;
}

// Checks the framing and header of a whole-frame reply for both beams with grab_image and for the
// ion beam with grab_preview.
TEST(ImageCommands, GrabImageReplyFraming) {
    const Shared shared = make_shared_state();
    struct Case {
        const char* command;
        const char* beam;
    };
    for (const Case c :
         {Case{"grab_image", "electron"}, Case{"grab_image", "ion"}, Case{"grab_preview", "ion"}}) {
        SCOPED_TRACE(std::string(c.command) + " " + c.beam);
        // The image arguments sit under a "request" member. The same shape is refused elsewhere in
        // this file when it is missing or malformed.
        const std::string args =
            std::string(R"({"request": {"beam": ")") + c.beam + R"(", "width": 32, "height": 24}})";
        const ImageReplyParts parts = split_image_reply(call_command(shared, c.command, args));
        const json::Value& header = parts.header;

        // The top-level header keys come in alphabetical order, which is the order is_normalized
        // requires.
        EXPECT_EQ(keys(header), (std::vector<std::string>{"beam", "height", "pixel_size", "state", "width"}));
        // Sorted at every depth, unlike the state reply of `operate`.
        EXPECT_TRUE(json::is_normalized(header));
        // The first key of each nested object shows that sorting reaches inside: "centre_layers"
        // leads the state, and "active" leads the electron beam.
        EXPECT_EQ(keys(at(header, "state")).front(), "centre_layers");
        EXPECT_EQ(keys(at(at(header, "state"), "electron")).front(), "active");

        // Width and height come back as the unsigned integers that were asked for. pixel_size is a
        // positive floating value. The pixel block is 32 × 24 = 768 bytes, one byte per pixel.
        EXPECT_EQ(at(header, "beam"), json::Value(c.beam));
        EXPECT_EQ(at(header, "width"), json::Value::unsigned_integer(32));
        EXPECT_EQ(at(header, "height"), json::Value::unsigned_integer(24));
        EXPECT_EQ(at(header, "pixel_size").kind(), json::Value::Kind::floating);
        EXPECT_GT(at(header, "pixel_size").as_double(), 0.0);
        EXPECT_EQ(parts.pixels.size(), 32u * 24u);
    }
    // Images are never recorded.
    EXPECT_EQ(call_command(shared, "recording_current", "{}").body,
              R"({"version":1,"scenario":null,"ops":[]})");
}

TEST(ImageCommands, RefusalsAndArgumentTexts) {
    const Shared shared = make_shared_state();
    for (const char* command : {"grab_image", "grab_preview"}) {
        SCOPED_TRACE(command);
        // The core's range check: the text and no bytes.
        const Reply narrow =
            call_command(shared, command, R"({"request": {"beam": "electron", "width": 8, "height": 24}})");
        // rfind(text, 0) == 0 is a starts-with test, so only the leading text is pinned. A width
        // of 8 lies below the lower bound of 16 that the message states.
        EXPECT_EQ(narrow.kind, Reply::Kind::error);
        EXPECT_EQ(narrow.body.rfind("width = 8 超出允许范围 [16, 8192]", 0), 0u) << narrow.body;

        // With no request member at all, the whole message is fixed, and both of its places that
        // name the command are built from the command name.
        const Reply missing = call_command(shared, command, "{}");
        EXPECT_EQ(missing.body, "invalid args `request` for command `" + std::string(command) +
                                    "`: command " + command + " missing required key request");
        // A negative width is refused while the arguments are decoded, not by the core's range
        // check. Only the prefix is pinned, because the decoder writes the text after it.
        const Reply bad =
            call_command(shared, command, R"({"request": {"beam": "electron", "width": -1, "height": 24}})");
        EXPECT_EQ(bad.kind, Reply::Kind::error);
        EXPECT_EQ(bad.body.rfind("invalid args `request` for command `" + std::string(command) + "`: ", 0),
                  0u)
            << bad.body;
    }
    // None of the refused calls reached rendering, so the gateway made no frame.
    EXPECT_EQ(shared.gateway->frames_rendered(), 0u);
}

TEST(ImageCommands, AReducedAreaScansItsRegionAtItsOwnPixelSize) {
    const Shared shared = make_shared_state();  // a 200 µm field
    // 20 µm across in 32 pixels: 625 nm pixels, whatever the field.
    const ImageReplyParts parts = split_image_reply(call_command(
        shared, "grab_image",
        R"({"request": {"beam": "electron", "width": 32, "height": 24, "region": {"x": 5e-5, "y": -2e-5, "width": 2e-5}}})"));
    // The pixel size is the region's width divided by the pixel width: 2e-5 / 32 = 6.25e-7.
    EXPECT_DOUBLE_EQ(at(parts.header, "pixel_size").as_double(), 2e-5 / 32.0);
    EXPECT_EQ(parts.pixels.size(), 32u * 24u);
    // A null region is the whole field.
    const ImageReplyParts whole = split_image_reply(
        call_command(shared, "grab_preview",
                     R"({"request": {"beam": "electron", "width": 32, "height": 24, "region": null}})"));
    // Without a region, the 2e-4 field is spread over 32 pixels: 2e-4 / 32 = 6.25e-6.
    EXPECT_DOUBLE_EQ(at(whole.header, "pixel_size").as_double(), 2e-4 / 32.0);
    // Outside the field, or not a region: refused with the member's name.
    const Reply outside = call_command(
        shared, "grab_image",
        R"({"request": {"beam": "electron", "width": 32, "height": 24, "region": {"x": 3e-4, "y": 0, "width": 1e-5}}})");
    // An x of 3e-4 lies past the 200 µm field. The refusal names the member path region.x and
    // prints the value as 0.0003.
    EXPECT_EQ(outside.kind, Reply::Kind::error);
    EXPECT_EQ(outside.body.rfind("region.x = 0.0003 超出允许范围", 0), 0u) << outside.body;
    // This region has no y and no width, so it fails to decode as a region. That is reported as an
    // argument error on request.region, not as a range error.
    const Reply broken =
        call_command(shared, "grab_image",
                     R"({"request": {"beam": "electron", "width": 32, "height": 24, "region": {"x": 0}}})");
    EXPECT_EQ(broken.body.rfind("invalid args `request.region` for command `grab_image`: ", 0), 0u)
        << broken.body;
    // The operation's own written form never carries it.
    EXPECT_EQ(call_command(shared, "recording_current", "{}").body,
              R"({"version":1,"scenario":null,"ops":[]})");
}

// Calls build_image_reply directly, with a NaN pixel size that no grab would produce, so both the
// null path and the copying of pixels are checked.
TEST(ImageCommands, BuildImageReplyCopiesThePixelsAndWritesANonFinitePixelSizeAsNull) {
    const Shared shared = make_shared_state();
    GrabbedImage image;
    // The header carries a state, so a snapshot taken at the gateway's current time fills it.
    image.state = shared.gateway->snapshot(shared.gateway->now());
    // 16 × 17 = 272 pixels. A width of 16 matches the lower bound quoted in the range text above.
    image.width = 16;
    image.height = 17;
    image.beam = Beam::ion;
    image.pixel_size = std::numeric_limits<double>::quiet_NaN();
    // i * 7 is cut to eight bits, so the bytes wrap modulo 256 and cover the whole range. For
    // example, i = 40 gives 280, which becomes 24. A reordered or truncated copy therefore shows
    // up in the comparison.
    for (std::size_t i = 0; i < 16u * 17u; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7));
    // A copy is kept because image is moved into build_image_reply.
    const std::vector<std::uint8_t> pixels = image.pixels;

    // Wrapping the result in Reply::bytes gives it the kind that split_image_reply checks.
    const ImageReplyParts parts = split_image_reply(Reply::bytes(build_image_reply(std::move(image))));
    EXPECT_TRUE(at(parts.header, "pixel_size").is_null());
    EXPECT_EQ(at(parts.header, "beam"), json::Value("ion"));
    EXPECT_EQ(parts.pixels, std::string(pixels.begin(), pixels.end()));
    const std::string text = json::to_compact(parts.header);
    // The prefix pins the key order, the integer form of the height, and the null written in place
    // of NaN.
    EXPECT_EQ(text.rfind(R"({"beam":"ion","height":17,"pixel_size":null,"state":{"centre_layers":)", 0), 0u)
        << text;
    // The length field counts exactly the compact header text, with no padding.
    EXPECT_EQ(parts.header_length, text.size());
}

// ---- Simulator commands ----

TEST(SimulatorCommands, OperateRepliesTheStateAfterTheOperation) {
    // An operate reply is the state after the operation, written in the state's own member order:
    // "stage" first, and "beam" first inside each beam.
    const Shared shared = make_shared_state();
    const json::Value state = json_reply(call_command(
        shared, "operate", R"({"op": {"op": "set_focus", "beam": "ion", "working_distance": 0.007}})"));
    // The reply form: members in the state's own order, not sorted.
    const auto members = keys(state);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.front(), "stage");
    EXPECT_EQ(keys(at(state, "electron")).front(), "beam");
    // The working distance is compared with ==, so 0.007 must pass through the operation and the
    // writer unchanged.
    EXPECT_EQ(at(at(state, "ion"), "working_distance").as_double(), 0.007);

    // The core's refusal reaches the page as its text and stays in the log with that text.
    const Reply refused = call_command(
        shared, "operate", R"({"op": {"op": "set_focus", "beam": "ion", "working_distance": 1}})");
    // A working distance of 1 is outside the core's range. The reply is an error whose text starts
    // with the value as written.
    ASSERT_EQ(refused.kind, Reply::Kind::error);
    EXPECT_EQ(refused.body.rfind("working_distance = 1 超出允许范围", 0), 0u) << refused.body;

    // A grab is refused before the gateway sees it: nothing recorded, no frame made.
    const Reply grab = call_command(
        shared, "operate", R"({"op": {"op": "grab_image", "beam": "electron", "width": 32, "height": 24}})");
    // A grab sent through operate is refused with a fixed text that points to the image command.
    // The frame count shows it never rendered.
    EXPECT_EQ(grab.kind, Reply::Kind::error);
    EXPECT_EQ(grab.body, "use grab_image");
    EXPECT_EQ(shared.gateway->frames_rendered(), 0u);

    // The log holds the successful set_focus with a null error and the refused one with its reply
    // text. The grab is not logged at all.
    const json::Value recording = json_reply(call_command(shared, "recording_current", "{}"));
    const auto& ops = at(recording, "ops").as_array();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_TRUE(at(ops[0], "error").is_null());
    EXPECT_EQ(at(ops[1], "error"), json::Value(refused.body));
    EXPECT_EQ(at(at(ops[1], "op"), "op"), json::Value("set_focus"));

    // get_state answers without being recorded.
    EXPECT_EQ(call_command(shared, "operate", R"({"op": {"op": "get_state"}})").kind, Reply::Kind::json);
    EXPECT_EQ(at(json_reply(call_command(shared, "recording_current", "{}")), "ops").as_array().size(), 2u);
}

// An auto function is logged as the set_beam it resolved to. The update carries the brightness and
// contrast it chose, and the members it did not touch are null.
TEST(SimulatorCommands, TheAutoButtonIsRecordedAsTheColumnUpdateItFound) {
    const Shared shared = make_shared_state();
    const json::Value state = json_reply(
        call_command(shared, "operate",
                     R"({"op": {"op": "auto_function", "beam": "ion", "function": "contrast_brightness"}})"));
    const json::Value recording = json_reply(call_command(shared, "recording_current", "{}"));
    const auto& ops = at(recording, "ops").as_array();
    ASSERT_EQ(ops.size(), 1u);
    const json::Value& op = at(ops[0], "op");
    EXPECT_EQ(at(op, "op"), json::Value("set_beam"));
    EXPECT_EQ(at(op, "beam"), json::Value("ion"));
    const json::Value& update = at(op, "update");
    // The recorded values equal those in the reply's ion state, so a replay reaches the same
    // column settings.
    EXPECT_EQ(at(update, "brightness"), at(at(state, "ion"), "brightness"));
    EXPECT_EQ(at(update, "contrast"), at(at(state, "ion"), "contrast"));
    EXPECT_TRUE(at(update, "working_distance").is_null());
    EXPECT_TRUE(at(update, "stigmator").is_null());
}

TEST(SimulatorCommands, AnUnsureAutoFocusAddsItsNoticeAfterTheStatesKeys) {
    const Shared shared = make_shared_state();
    // A blanked column gives every trial frame alike: nothing to focus on.
    ASSERT_EQ(call_command(shared, "operate",
                           R"({"op": {"op": "set_beam", "beam": "electron", "update": {"blanked": true}}})")
                  .kind,
              Reply::Kind::json);
    const json::Value state = json_reply(call_command(
        shared, "operate", R"({"op": {"op": "auto_function", "beam": "electron", "function": "focus"}})"));
    // The notice is appended after every state key, so it follows "pending", while "stage" still
    // leads.
    const auto members = keys(state);
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members.front(), "stage");
    EXPECT_EQ(members.back(), "notice");
    EXPECT_EQ(members[members.size() - 2], "pending");
    EXPECT_EQ(at(state, "notice"), json::Value("自动对焦不可靠：视场内没有足够的细节"));
    // Other replies carry none.
    const json::Value plain = json_reply(call_command(shared, "operate", R"({"op": {"op": "get_state"}})"));
    EXPECT_EQ(plain.find("notice"), nullptr);
}

TEST(SimulatorCommands, RestoreReplaysARecordingFromRecordingCurrent) {
    const Shared shared = make_shared_state();
    // Three set_focus operations give a log of three entries with distinct working distances.
    for (const char* wd : {"0.006", "0.008", "0.009"}) {
        const std::string op =
            std::string(R"({"op": {"op": "set_focus", "beam": "electron", "working_distance": )") + wd + "}}";
        ASSERT_EQ(call_command(shared, "operate", op).kind, Reply::Kind::json);
    }
    const std::string recorded = call_command(shared, "recording_current", "{}").body;
    // Wrapping the recorded text as a JSON reply lets json_reply parse it.
    const json::Value log = json_reply(Reply::json(recorded));
    ASSERT_EQ(at(log, "ops").as_array().size(), 3u);

    // A second simulator, given the first one's recording, ends where the first stopped after
    // `upto` operations; its own log then holds those operations.
    struct Case {
        // The value of "upto", spliced into the arguments as raw JSON text.
        const char* upto;
        // The number of operations the restored log should then hold.
        std::size_t replayed;
        double working_distance;  // 0: the fresh instrument's
    };
    // The working distance of an untouched simulator, expected when nothing is replayed.
    const double fresh =
        at(at(json_reply(call_command(make_shared_state(), "operate", R"({"op": {"op": "get_state"}})")),
              "electron"),
           "working_distance")
            .as_double();
    // upto 2 stops after the 0.008 entry. upto 99 is past the three entries and replays all three,
    // ending at 0.009. upto 0 replays nothing and leaves the fresh value.
    for (const Case c : {Case{"2", 2, 0.008}, Case{"99", 3, 0.009}, Case{"0", 0, 0.0}}) {
        SCOPED_TRACE(c.upto);
        const Shared other = make_shared_state();
        const json::Value state = json_reply(
            call_command(other, "restore", R"({"recording": )" + recorded + R"(, "upto": )" + c.upto + "}"));
        EXPECT_EQ(keys(state).front(), "stage");
        EXPECT_EQ(at(at(state, "electron"), "working_distance").as_double(),
                  c.working_distance != 0.0 ? c.working_distance : fresh);
        const json::Value replayed = json_reply(call_command(other, "recording_current", "{}"));
        const auto& ops = at(replayed, "ops").as_array();
        ASSERT_EQ(ops.size(), c.replayed);
        // Each replayed entry equals the original entry at the same index, so order is kept.
        for (std::size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(at(ops[i], "op"), at(at(log, "ops").as_array()[i], "op"));
        }
    }
    // The whole round trip: restoring everything gives back the same recording.
    const Shared other = make_shared_state();
    // Restoring all three entries reproduces the recording's text byte for byte, scenario and
    // version included.
    ASSERT_EQ(call_command(other, "restore", R"({"recording": )" + recorded + R"(, "upto": 3})").kind,
              Reply::Kind::json);
    EXPECT_EQ(call_command(other, "recording_current", "{}").body, recorded);
}

TEST(SimulatorCommands, ANullNeedleRotationInARecordingReplaysRefused) {
    const Shared shared = make_shared_state();
    // Records a needle rotation of 0.25, to be edited into a null.
    ASSERT_EQ(call_command(shared, "operate", R"({"op": {"op": "needle_rotate", "rotation": 0.25}})").kind,
              Reply::Kind::json);
    std::string recorded = call_command(shared, "recording_current", "{}").body;
    // The edit depends on the compact writer emitting "rotation":0.25 with no spaces. The ASSERT
    // stops the test if that text is absent.
    const std::string finite = R"("rotation":0.25)";
    const std::size_t at_value = recorded.find(finite);
    ASSERT_NE(at_value, std::string::npos) << recorded;
    recorded.replace(at_value, finite.size(), R"("rotation":null)");

    const Shared other = make_shared_state();
    // The edited entry is replayed. A null rotation is refused, but the restore as a whole still
    // answers with the state.
    const json::Value state =
        json_reply(call_command(other, "restore", R"({"recording": )" + recorded + R"(, "upto": 1})"));
    // Replayed refused: the needle keeps its rotation, and the state never shows a NaN (null).
    const json::Value& rotation = at(at(state, "manipulator"), "rotation");
    // The needle keeps the fresh instrument's rotation of 0.0, and the state never shows null
    // there.
    ASSERT_FALSE(rotation.is_null());
    EXPECT_EQ(rotation.as_double(), 0.0);
    const json::Value later = json_reply(call_command(other, "operate", R"({"op": {"op": "get_state"}})"));
    // A later get_state shows that the refused replay left nothing behind.
    EXPECT_EQ(at(at(later, "manipulator"), "rotation").as_double(), 0.0);
    // The log keeps the entry as it was recorded.
    const json::Value replayed = json_reply(call_command(other, "recording_current", "{}"));
    // The edited entry is still logged, as a single entry.
    EXPECT_EQ(at(replayed, "ops").as_array().size(), 1u);
}

TEST(SimulatorCommands, QueryReplies) {
    const Shared shared = make_shared_state();
    for (const Beam beam : {Beam::electron, Beam::ion}) {
        const std::string name = beam == Beam::electron ? "electron" : "ion";
        // The beam name is built into the arguments by hand for each beam.
        const Reply reply = call_command(shared, "presets", R"({"beam": ")" + name + "\"}");
        EXPECT_EQ(reply.kind, Reply::Kind::json);
        // The reply body is exactly the compact form of the gateway's presets for that beam.
        EXPECT_EQ(reply.body, json::to_compact(shared.gateway->presets(beam))) << name;
        // The preset keys keep a fixed order that is not alphabetical.
        EXPECT_EQ(keys(json_reply(reply)), (std::vector<std::string>{"voltages", "currents", "resolutions",
                                                                     "dwell_times", "species", "detectors"}));
    }

    // The chamber layout reply is likewise the compact form of the gateway's own layout, in that
    // key order.
    const Reply layout = call_command(shared, "chamber_layout", "{}");
    EXPECT_EQ(layout.body, json::to_compact(shared.gateway->chamber_layout()));
    EXPECT_EQ(keys(json_reply(layout)),
              (std::vector<std::string>{"holder", "gis_axis", "gis_tip", "needle_axis"}));

    // Eight machine presets, each with the same four keys. None has the id "custom".
    const json::Value presets = json_reply(call_command(shared, "machine_presets", "{}"));
    ASSERT_TRUE(presets.is_array());
    EXPECT_EQ(presets.as_array().size(), 8u);
    for (const auto& entry : presets.as_array()) {
        EXPECT_EQ(keys(entry), (std::vector<std::string>{"id", "name", "machine", "source"}));
        EXPECT_NE(at(entry, "id"), json::Value("custom"));
    }
    // The reply text equals serialize_machine_presets, so this command writes nothing of its own.
    EXPECT_EQ(json::to_compact(presets), json::serialize_machine_presets());

    // None of them records anything.
    EXPECT_EQ(shared.gateway->recording_current().ops.size(), 0u);
}

// The training commands: the scenario list, a start that replaces state and log, the status of
// the running scenario, the measurement under the cross, and the stop.
TEST(SimulatorCommands, TrainingScenariosStartStatusThinnestAndStop) {
    const Shared shared = make_shared_state();

    // An unknown scenario is an argument error.
    const Reply bad = call_command(shared, "training_start", R"({"id": "nope"})");
    ASSERT_EQ(bad.kind, Reply::Kind::error);
    EXPECT_EQ(bad.body.rfind("invalid args `id` for command `training_start`: unknown variant `nope`", 0), 0u)
        << bad.body;

    // No scenario yet: the literal null.
    const Reply idle = call_command(shared, "training_status", "{}");
    ASSERT_EQ(idle.kind, Reply::Kind::json) << idle.body;
    EXPECT_EQ(idle.body, "null");

    // The shipped scenarios, the three built-in ones first, keys in their order.
    const Reply scenarios = call_command(shared, "training_scenarios", "{}");
    ASSERT_EQ(scenarios.kind, Reply::Kind::json) << scenarios.body;
    // The list starts with the eucentric scenario, with its keys in the order id, title, goal.
    EXPECT_EQ(scenarios.body.rfind(R"([{"id":"eucentric","title":"共心高度","goal":")", 0), 0u)
        << scenarios.body;
    const json::Value list = json_reply(scenarios);
    // At least eight scenarios. The second is lamella with seven hints, and the third has a par of
    // 1800 seconds.
    ASSERT_GE(list.as_array().size(), 8u);
    EXPECT_EQ(at(list.as_array()[1], "id"), json::Value("lamella"));
    EXPECT_EQ(at(list.as_array()[2], "title"), json::Value("组织 lift-out"));
    EXPECT_EQ(at(list.as_array()[2], "par_seconds").as_double(), 1800.0);
    EXPECT_EQ(at(list.as_array()[1], "hints").as_array().size(), 7u);

    // A start replies the fresh state; its log holds the start operations.
    const Reply started = call_command(shared, "training_start", R"({"id": "eucentric"})");
    ASSERT_EQ(started.kind, Reply::Kind::json) << started.body;
    EXPECT_EQ(keys(json_reply(started)).front(), "stage");
    const Recording log = shared.gateway->recording_current();
    EXPECT_EQ(log.scenario, ScenarioId::eucentric);
    ASSERT_EQ(log.ops.size(), 3u);

    const Reply status = call_command(shared, "training_status", "{}");
    ASSERT_EQ(status.kind, Reply::Kind::json) << status.body;
    // The status leads with the scenario's info. Its evaluation starts unfinished, with the first
    // check failing.
    EXPECT_EQ(status.body.rfind(R"({"info":{"id":"eucentric",)", 0), 0u) << status.body;
    EXPECT_NE(
        status.body.find(
            R"("evaluation":{"done":false,"checks":[{"label":"Z 链接正确","ok":false,"detail":"Disabled"})"),
        std::string::npos)
        << status.body;
    // At zero elapsed seconds, the time score is full: 20 of 20.
    EXPECT_NE(status.body.find(R"({"label":"用时","points":20.0,"max":20.0,"detail":"0 s（满分线 300 s）"})"),
              std::string::npos)
        << status.body;

    // Something lies under the cross; the reply is the measurement's object.
    const Reply thin = call_command(shared, "thinnest", "{}");
    ASSERT_EQ(thin.kind, Reply::Kind::json) << thin.body;
    // The measurement reply is an object with three keys, starting with the material.
    EXPECT_EQ(thin.body.rfind(R"({"material":")", 0), 0u) << thin.body;
    EXPECT_EQ(keys(json_reply(thin)),
              (std::vector<std::string>{"material", "thickness", "tilt_from_normal"}));

    // The stop clears the scenario, the log stays.
    EXPECT_EQ(call_command(shared, "training_stop", "{}").body, "null");
    EXPECT_EQ(call_command(shared, "training_status", "{}").body, "null");
    EXPECT_EQ(shared.gateway->recording_current().ops.size(), 3u);
}

TEST(SimulatorCommands, PatternEstimatesAndApplicationFiles) {
    const Shared shared = make_shared_state();

    // Two patterns of a lamella: a milled trench and a platinum cap.
    const Reply estimates = call_command(shared, "estimate_patterns",
                                         R"({"patterns": [
        {"shape": "regular_cross_section", "centre": [0, -4e-6], "size": [1e-5, 5e-6],
         "depth": 2e-6, "rotation": 0, "application": "si", "refresh_time": 0},
        {"shape": "rectangle", "centre": [0, 0], "size": [1e-5, 2e-6],
         "depth": 5e-7, "rotation": 0, "application": "pt_dep", "refresh_time": 0}]})");
    // One estimate per pattern, in the same order, each with the same six keys and a positive
    // duration.
    ASSERT_EQ(estimates.kind, Reply::Kind::json) << estimates.body;
    const json::Value list = json_reply(estimates);
    ASSERT_EQ(list.as_array().size(), 2u);
    for (const json::Value& e : list.as_array()) {
        EXPECT_EQ(keys(e), (std::vector<std::string>{"seconds", "current_density", "loop_time", "passes",
                                                     "result_depth", "deposition_efficiency"}));
        EXPECT_GT(at(e, "seconds").as_double(), 0.0);
    }
    // The milling pattern ("si") has no deposition efficiency. The platinum deposition pattern has
    // a number there.
    EXPECT_TRUE(at(list.as_array()[0], "deposition_efficiency").is_null());
    EXPECT_TRUE(at(list.as_array()[1], "deposition_efficiency").is_number());

    // The planner's refusals come back as the command's text.
    const Reply empty = call_command(shared, "estimate_patterns", R"({"patterns": []})");
    EXPECT_EQ(empty.kind, Reply::Kind::error);
    EXPECT_EQ(empty.body, "还没有画图形");

    const Reply files = call_command(shared, "application_files", "{}");
    ASSERT_EQ(files.kind, Reply::Kind::json) << files.body;
    const json::Value all = json_reply(files);
    // Fourteen application files, the last being "ins_dep".
    ASSERT_EQ(all.as_array().size(), 14u);
    // Cutting at the first '}' isolates the first object only because it has no nested object; its
    // current_density is null, not an object.
    EXPECT_EQ(files.body.substr(0, files.body.find('}') + 1),
              R"([{"id":"si","name":"Si","gas":null,"volume_per_dose":0.35,"dwell_time":1e-6,"overlap":0.5,)"
              R"("current_density":null})");
    // The deposition file writes current_density as a two-number array, and its overlap is
    // negative.
    EXPECT_NE(files.body.find(R"({"id":"pt_dep","name":"Pt dep","gas":"pt_dep","volume_per_dose":0.25,)"
                              R"("dwell_time":2e-7,"overlap":-0.5,"current_density":[2.0,10.0]})"),
              std::string::npos)
        << files.body;
    EXPECT_EQ(at(all.as_array()[13], "id").as_string(), "ins_dep");
    // Neither query is recorded.
    EXPECT_EQ(shared.gateway->recording_current().ops.size(), 0u);
}

TEST(SimulatorCommands, AStartedJobShowsInTheStateAndTheNextImage) {
    const Shared shared = make_shared_state();
    const json::Value started =
        json_reply(call_command(shared, "operate", R"({"op": {"op": "start_patterning",
        "speed": 1, "patterns": [{"shape": "rectangle", "centre": [0, 0], "size": [1e-5, 1e-5], "depth": 1e-6,
                                  "rotation": 0, "application": "ice", "refresh_time": 0}]}})"));
    // The state shows the running job as an object with six progress keys. Its total is above one.
    const json::Value& job = at(started, "patterning");
    ASSERT_TRUE(job.is_object()) << json::to_compact(started);
    EXPECT_EQ(keys(job), (std::vector<std::string>{"current", "count", "progress", "current_progress",
                                                   "elapsed", "total"}));
    EXPECT_GT(at(job, "total").as_double(), 1.0);
    // The job is also listed as pending.
    EXPECT_EQ(json::to_compact(at(started, "pending")), R"(["patterning"])");

    const ImageReplyParts image = split_image_reply(
        call_command(shared, "grab_image", R"({"request": {"beam": "ion", "width": 32, "height": 24}})"));
    // An image grabbed while the job runs carries the job in the header's state, not yet finished.
    const json::Value& in_image = at(at(image.header, "state"), "patterning");
    ASSERT_TRUE(in_image.is_object());
    EXPECT_LT(at(in_image, "progress").as_double(), 1.0);

    const json::Value stopped =
        json_reply(call_command(shared, "operate", R"({"op": {"op": "stop_patterning"}})"));
    // Stopping the job writes null in place of the object.
    EXPECT_TRUE(at(stopped, "patterning").is_null());
}

// ---- Frames in bands ----

struct Band {
    json::Value header;
    // Index of the band's first row, taken from the header's "rows" pair.
    std::uint32_t first = 0;
    // Number of rows in the band. Its pixels hold count × width bytes.
    std::uint32_t count = 0;
    // True only when the header's "done" is the boolean true.
    bool done = false;
    // True only when "exact" is the boolean true. A band that is not exact holds provisional rows.
    bool exact = false;
    std::string pixels;
};

// A header without a two-element "rows" array leaves first and count at 0. The lookup through at()
// has already recorded the failure.
Band band_of(const Reply& reply) {
    ImageReplyParts parts = split_image_reply(reply);
    Band band;
    band.header = std::move(parts.header);
    const json::Value& rows = at(band.header, "rows");
    if (rows.is_array() && rows.as_array().size() == 2) {
        band.first = static_cast<std::uint32_t>(rows.as_array()[0].as_double());
        band.count = static_cast<std::uint32_t>(rows.as_array()[1].as_double());
    }
    band.done = at(band.header, "done") == json::Value(true);
    band.exact = at(band.header, "exact") == json::Value(true);
    band.pixels = std::move(parts.pixels);
    return band;
}

// A banded frame followed to its end as the page does: each reply's rows written into the frame,
// the next asked for with the provisional rows the caller has.
struct Assembled {
    std::vector<Band> bands;
    std::string pixels;
};

Assembled follow_bands(const Shared& shared, const Reply& opening, std::uint32_t width,
                       std::uint32_t height) {
    Assembled out;
    // The frame starts zero-filled at width × height bytes, and each band is written into it in
    // place.
    out.pixels.assign(std::size_t{width} * height, '\0');
    // How many provisional rows from the top the caller has received. It is sent back with each
    // request for the next band.
    std::uint32_t have = 0;
    Band band = band_of(opening);
    // The guard ends the loop after 1000 bands if done never arrives.
    for (int guard = 0; guard < 1000; ++guard) {
        EXPECT_EQ(band.pixels.size(), std::size_t{band.count} * width);
        // The loop stops on a size mismatch, so the replace below never writes a band of the wrong
        // length.
        if (band.pixels.size() != std::size_t{band.count} * width) break;
        // Rows land at first × width. With width 96 and first 10, they land at offset 960. An
        // exact band overwrites any provisional rows it covers.
        out.pixels.replace(std::size_t{band.first} * width, band.pixels.size(), band.pixels);
        // Provisional bands must follow on from one another. A band at rows [0, 20) moves have to
        // 20, and the next provisional band must start at 20.
        if (!band.exact) {
            EXPECT_EQ(band.first, have) << "provisional rows come top down, each reply after the last";
            have = band.first + band.count;
        }
        // done and the frame id are read before the band is moved into the list.
        const bool done = band.done;
        const std::string frame = json::to_compact(at(band.header, "frame"));
        out.bands.push_back(std::move(band));
        if (done) break;
        // The next request names the frame and the count of provisional rows held. The frame id is
        // passed back in its compact JSON form.
        band = band_of(call_command(shared, "grab_bands",
                                    R"({"frame": )" + frame + R"(, "rows": )" + std::to_string(have) + "}"));
    }
    return out;
}

// A frame in bands ends as exactly the bytes of the whole reply of the same frame: the same
// pixel size and pixels (two simulators at rest, each's first frame). Its first reply
// carries the state; a second frame of the unchanged view is served from the kept trace, whole
// in its first reply.
TEST(ImageBands, AssembledBandsAreTheWholeReplyByteForByte) {
    // Two separate simulators, each rendering its first frame, so the banded pixels can be
    // compared with a whole reply.
    const Shared banded = make_shared_state();
    const Shared whole = make_shared_state();
    const std::string request = R"({"beam": "electron", "width": 96, "height": 80})";
    const Assembled frame = follow_bands(
        banded, call_command(banded, "grab_image", R"({"bands": true, "request": )" + request + "}"), 96, 80);
    const ImageReplyParts reference =
        split_image_reply(call_command(whole, "grab_image", R"({"request": )" + request + "}"));

    // A new trace answers before the frame is finished, so there are at least two bands.
    ASSERT_GE(frame.bands.size(), 2u) << "a new trace hands out rows before its frame is done";
    const json::Value& first = frame.bands.front().header;
    // A band header adds done, exact, frame and rows to the whole reply's keys, still sorted.
    EXPECT_EQ(keys(first), (std::vector<std::string>{"beam", "done", "exact", "frame", "height", "pixel_size",
                                                     "rows", "state", "width"}));
    EXPECT_TRUE(json::is_normalized(first));
    // The first band has no pixel size yet. The last band's pixel size equals the whole reply's.
    EXPECT_EQ(at(first, "pixel_size").kind(), json::Value::Kind::null);
    // The state as the whole reply gives it (the systems' slow drifts between the two aside).
    EXPECT_EQ(keys(at(first, "state")), keys(at(reference.header, "state")));
    // Only the electron object is compared; the rest of the state may drift between the two
    // simulators.
    EXPECT_EQ(at(at(first, "state"), "electron"), at(at(reference.header, "state"), "electron"));
    // Only the first band carries the state.
    for (std::size_t k = 1; k < frame.bands.size(); ++k)
        EXPECT_EQ(frame.bands[k].header.find("state"), nullptr);
    const Band& last = frame.bands.back();
    EXPECT_TRUE(last.done && last.exact);
    EXPECT_EQ(at(last.header, "pixel_size"), at(reference.header, "pixel_size"));
    EXPECT_EQ(frame.pixels, reference.pixels);

    // The view unchanged: no new trace, the frame whole and exact in one reply.
    const std::uint64_t traces = banded.gateway->cpu_renderer().traces_run();
    const Assembled again = follow_bands(
        banded, call_command(banded, "grab_image", R"({"bands": true, "request": )" + request + "}"), 96, 80);
    ASSERT_EQ(again.bands.size(), 1u);
    EXPECT_TRUE(again.bands[0].done && again.bands[0].exact);
    // The kept trace answers with one exact band covering all 80 rows, carrying the state.
    EXPECT_EQ(again.bands[0].first, 0u);
    EXPECT_EQ(again.bands[0].count, 80u);
    EXPECT_NE(again.bands[0].header.find("state"), nullptr);
    EXPECT_EQ(banded.gateway->cpu_renderer().traces_run(), traces);
    // Once the frames are finished, no banded frame remains open.
    EXPECT_EQ(banded_frames_open(), 0u);

    // Refusals: a frame nobody has open, and a "bands" that is no boolean.
    const Reply unknown = call_command(banded, "grab_bands", R"({"frame": 999999, "rows": 0})");
    EXPECT_EQ(unknown.kind, Reply::Kind::error);
    EXPECT_EQ(unknown.body.rfind("no such frame", 0), 0u) << unknown.body;
    // A non-boolean "bands" is refused while the arguments are decoded.
    const Reply bad = call_command(banded, "grab_image", R"({"bands": "yes", "request": )" + request + "}");
    EXPECT_EQ(bad.kind, Reply::Kind::error);
    EXPECT_EQ(bad.body.rfind("invalid args `bands` for command `grab_image`", 0), 0u) << bad.body;
}

// A client's new frame supersedes its frame still under way on the same beam: the old one's
// caller gets an error (never a finished frame after the new one was asked for), the new one
// finishes, and nothing stays open.
TEST(ImageBands, ANewFrameOfTheSameClientSupersedesTheOldOne) {
    const Shared shared = make_shared_state();
    // Both grabs go through this one client, which is what makes the second supersede the first.
    const RenderClient client{"token test 127.0.0.1:1", true};
    // The promise is held by shared ownership, so it lives as long as the channel's callback that
    // fulfils it. The future then receives the reply whenever the dispatch answers.
    const auto grab = [&](std::uint32_t side) {
        auto promise = std::make_shared<std::promise<Reply>>();
        std::future<Reply> future = promise->get_future();
        ReplyChannel channel([promise](Reply r) { promise->set_value(std::move(r)); });
        const std::string args = R"({"bands": true, "request": {"beam": "ion", "width": )" +
                                 std::to_string(side) + R"(, "height": )" + std::to_string(side) + "}}";
        // The call goes through dispatch_call with the client, not through call_command, so the
        // frame belongs to that client.
        dispatch_call(shared, PageCall(*find_command("grab_image"), args), channel, client);
        return future;
    };
    // A large ion frame first, then a small one on the same beam before the first is collected.
    std::future<Reply> old_frame = grab(160);
    std::future<Reply> new_frame = grab(48);

    // Either outcome is accepted: the old frame is refused outright, or it sent first rows before
    // being superseded.
    const Reply old_reply = old_frame.get();
    if (old_reply.kind == Reply::Kind::error) {
        EXPECT_EQ(old_reply.body, "frame superseded by a newer one");
    } else {
        // Its first rows came before the new frame was asked for: the rest is refused.
        const Band band = band_of(old_reply);
        if (!band.done) {
            // Asking for the rest of a superseded frame after its first band must fail.
            const Reply rest =
                call_command(shared, "grab_bands",
                             R"({"frame": )" + json::to_compact(at(band.header, "frame")) + R"(, "rows": )" +
                                 std::to_string(band.first + band.count) + "}");
            EXPECT_EQ(rest.kind, Reply::Kind::error) << "a superseded frame never finishes";
        }
    }
    // The new frame is followed to its end, and afterwards no frame is left open.
    const Assembled fresh = follow_bands(shared, new_frame.get(), 48, 48);
    ASSERT_FALSE(fresh.bands.empty());
    EXPECT_TRUE(fresh.bands.back().done);
    EXPECT_EQ(banded_frames_open(), 0u);
}

}  // namespace
}  // namespace app_commands_test
}  // namespace korvel
