// The state snapshot in its two written forms: compact in member order (the replies) and the
// sorted tree (the image header).

#include <gtest/gtest.h>

#include <limits>

#include "core/state/state.hpp"
#include "json/parser.hpp"
#include "json/state.hpp"

namespace korvel::json {
namespace json_state_test {
namespace {

// Collects an object's member keys in stored order, so tests can check the order a writer used.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> keys;
    for (const Value::Member& m : object.as_object()) keys.push_back(m.key);
    return keys;
}

// A state created and viewed at the same instant 0, so no time has passed and no optional part is
// set.
StateView fresh_view() { return State::create(Instant{0}).view(Instant{0}); }

// A snapshot with every optional part present and a few values that need care.
StateView busy_view() {
    StateView v = fresh_view();
    // The third and fourth values are 0.25 and 0.5. The written text checked below has
    // "progress":0.5 before "current_progress":0.25, so the written key order is not the
    // construction order.
    v.patterning = PatterningProgress{1, 3, 0.25, 0.5, 12.5, 50.0};
    v.touch = TouchedPart::gis_nozzle;
    v.suggested_application = AppFile::si_o2;
    v.coatings = {{Material::PlatinumSputter, 1e-8}, {Material::PtPrecursor, 2.5e-7}};
    v.centre_layers = {{Material::Silicon, 2e-5}};
    v.pending = {Pending::patterning, Pending::cryo};
    v.electron.voltage = 5000.0;
    // An infinite sample distance is written as null in both forms (checked below), never as a
    // number.
    v.electron.sample_distance = std::numeric_limits<double>::infinity();
    v.ion.species = IonSpecies::ga;
    // Non-ASCII text is expected in the output as the raw characters, not as escape sequences.
    v.manipulator.event = "针尖碰到样品了";
    // In the state the adaptor corner is written as a three-element array, unlike the x/y/z
    // objects used by the chamber layout.
    v.manipulator.adaptor_corner = Vec3{1e-3, -2e-3, 3e-3};
    v.manipulator.clearance = 1.5e-6;
    // The seven values come out under the keys mass, weight, force_capacity, moment_capacity,
    // force, moment and swung.
    v.manipulator.load = WeldLoad{1e-12, 9.8e-12, 1e-6, 1e-9, 2e-7, 3e-10, 0.1};
    return v;
}

TEST(JsonState, CompactFormKeysInMemberOrder) {
    const StateView view = fresh_view();
    const std::string text = serialize_state_view(view);
    const Value v = parse(text).value();
    // Parsing and rewriting compactly must give the same text. That holds only if the writer emits
    // no whitespace and the parser keeps member order and number forms.
    EXPECT_EQ(to_compact(v), text);  // no whitespace anywhere
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                              "stage",       "stage_target", "moving",          "link",
                              "holder",      "specimen",     "electron",        "ion",
                              "patterning",  "samples",      "coatings",        "gis",
                              "manipulator", "touch",        "centre_layers",   "suggested_application",
                              "machine",     "systems",      "precursor_cured", "pending"}));
    EXPECT_EQ(keys_of(*v.find("electron")), (std::vector<std::string>{"beam",
                                                                      "voltage",
                                                                      "current",
                                                                      "working_distance",
                                                                      "horizontal_field_width",
                                                                      "stigmator",
                                                                      "beam_shift",
                                                                      "scan_rotation",
                                                                      "on",
                                                                      "blanked",
                                                                      "dwell_time",
                                                                      "line_integration",
                                                                      "resolution",
                                                                      "brightness",
                                                                      "contrast",
                                                                      "species",
                                                                      "detector",
                                                                      "mode",
                                                                      "probe_diameter",
                                                                      "convergence",
                                                                      "astigmatism",
                                                                      "astigmatism_angle",
                                                                      "image_offset",
                                                                      "yield_factor",
                                                                      "counts_per_pixel",
                                                                      "active",
                                                                      "switching",
                                                                      "sample_distance",
                                                                      "surface_angle"}));
    EXPECT_EQ(keys_of(*v.find("stage")), (std::vector<std::string>{"x", "y", "z", "tilt", "rotation"}));
    EXPECT_EQ(keys_of(*v.find("specimen")),
              (std::vector<std::string>{"x", "y", "z", "tilt", "rotation", "pretilt"}));
    EXPECT_EQ(keys_of(*v.find("holder")), (std::vector<std::string>{"name", "pretilt"}));
    EXPECT_EQ(keys_of(*v.find("systems")),
              (std::vector<std::string>{"vacuum", "chamber_pressure", "gun_pressure", "ion_column_pressure",
                                        "n2_flow", "heat_exchanger_in", "dewar_level", "shield_in",
                                        "stage_temperature", "shield_temperature", "contamination",
                                        "devitrified", "sleeping", "homed"}));
    // Asserted, because index 0 is read on the next line.
    ASSERT_FALSE(v.find("gis")->as_array().empty());
    EXPECT_EQ(keys_of(v.find("gis")->as_array()[0]),
              (std::vector<std::string>{"gas", "heat", "heat_progress", "setpoint", "working_temperature",
                                        "flux", "inserted", "open", "temperature", "flow"}));
    EXPECT_EQ(keys_of(*v.find("manipulator")),
              (std::vector<std::string>{"status", "moving", "tip", "rotation", "carrying", "touch", "adaptor",
                                        "event", "adaptor_corner", "clearance", "load"}));

    // A fresh instrument: nothing running, no alarm, the electron column without species.
    EXPECT_NE(text.find(R"("patterning":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("touch":null)"), std::string::npos);
    EXPECT_EQ(*v.find("electron")->find("species"), Value());
    // The two adjacent nulls pin event and adaptor_corner next to each other.
    EXPECT_NE(text.find(R"("event":null,"adaptor_corner":null)"), std::string::npos);
    // load is the last manipulator member, so it is followed by the closing brace.
    EXPECT_NE(text.find(R"(,"load":null})"), std::string::npos);
    // Integers stay integers; every other number keeps its fraction.
    EXPECT_EQ(v.find("electron")->find("line_integration")->kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(v.find("electron")->find("resolution")->as_array()[0].kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(v.find("samples")->find("grid1")->find("mesh")->kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(v.find("electron")->find("voltage")->kind(), Value::Kind::floating);
}

TEST(JsonState, OptionalPartsAndSpecialValues) {
    const StateView view = busy_view();
    const std::string text = serialize_state_view(view);
    // Patterning, when present, is an object with current and count as integers and the rest as
    // doubles.
    EXPECT_NE(text.find(R"("patterning":{"current":1,"count":3,"progress":0.5,"current_progress":0.25,)"
                        R"("elapsed":12.5,"total":50.0})"),
              std::string::npos);
    // Each coating is a [material, thickness] pair with the material written in snake case.
    EXPECT_NE(text.find(R"("coatings":[["platinum_sputter",1e-8],["pt_precursor",2.5e-7]])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("touch":"gis_nozzle","centre_layers":[["silicon",0.00002]],)"
                        R"("suggested_application":"si_o2")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("pending":["patterning","cryo"]})"), std::string::npos);
    // A whole double keeps its ".0", unlike the integer fields.
    EXPECT_NE(text.find(R"("voltage":5000.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("species":"ga")"), std::string::npos);
    EXPECT_NE(
        text.find(R"("event":"针尖碰到样品了","adaptor_corner":[0.001,-0.002,0.003],"clearance":1.5e-6,)"
                  R"("load":{"mass":1e-12,"weight":9.8e-12,"force_capacity":1e-6,"moment_capacity":1e-9,)"
                  R"("force":2e-7,"moment":3e-10,"swung":0.1}})"),
        std::string::npos);

    // A column whose axis meets nothing has no sample distance: null in both forms.
    const Value compact = parse(text).value();
    EXPECT_EQ(*compact.find("electron")->find("sample_distance"), Value());
    // The ion sample distance is finite and stays a number, so null is specific to the infinite
    // case.
    EXPECT_TRUE(compact.find("ion")->find("sample_distance")->is_number());
    // The sorted tree form also maps the infinite distance to null.
    EXPECT_EQ(*state_view_to_json_value(view).find("electron")->find("sample_distance"), Value());
}

TEST(JsonState, SortedFormHoldsTheSameContent) {
    // Both the fresh and the busy snapshot are checked, so the optional parts are covered both
    // absent and present.
    for (const StateView& view : {fresh_view(), busy_view()}) {
        const Value tree = state_view_to_json_value(view);
        // The tree is already in normalized form, and it equals the normalized parse of the
        // compact text. The two forms therefore hold the same content and differ only in key
        // order.
        EXPECT_TRUE(is_normalized(tree));
        EXPECT_EQ(tree, normalized(parse(serialize_state_view(view)).value()));
        const std::string sorted = to_compact(tree);
        // centre_layers sorts first among the top-level keys and touch last.
        EXPECT_EQ(sorted.find(R"({"centre_layers":)"), 0u);
        EXPECT_EQ(keys_of(tree).back(), "touch");
        // "stage" sorts before "stage_target" because a key that is a prefix of another sorts
        // first.
        EXPECT_LT(sorted.find(R"("stage":)"), sorted.find(R"("stage_target":)"));
        EXPECT_EQ(keys_of(*tree.find("electron")), (std::vector<std::string>{"active",
                                                                             "astigmatism",
                                                                             "astigmatism_angle",
                                                                             "beam",
                                                                             "beam_shift",
                                                                             "blanked",
                                                                             "brightness",
                                                                             "contrast",
                                                                             "convergence",
                                                                             "counts_per_pixel",
                                                                             "current",
                                                                             "detector",
                                                                             "dwell_time",
                                                                             "horizontal_field_width",
                                                                             "image_offset",
                                                                             "line_integration",
                                                                             "mode",
                                                                             "on",
                                                                             "probe_diameter",
                                                                             "resolution",
                                                                             "sample_distance",
                                                                             "scan_rotation",
                                                                             "species",
                                                                             "stigmator",
                                                                             "surface_angle",
                                                                             "switching",
                                                                             "voltage",
                                                                             "working_distance",
                                                                             "yield_factor"}));
        EXPECT_EQ(keys_of(*tree.find("machine")),
                  (std::vector<std::string>{"column_angle", "fib_wd", "ion_source", "preset", "sem_wd",
                                            "tilt_range"}));
        // Sorted gis keys run flow, flux, gas, heat, heat_progress and so on. heat precedes
        // heat_progress by the same prefix rule.
        EXPECT_EQ(keys_of(tree.find("gis")->as_array()[0])[1], "flux");
        EXPECT_EQ(keys_of(tree.find("gis")->as_array()[0])[3], "heat");
        EXPECT_EQ(keys_of(tree.find("gis")->as_array()[0])[4], "heat_progress");
    }
}

}  // namespace
}  // namespace json_state_test
}  // namespace korvel::json
