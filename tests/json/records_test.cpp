// The records that operations and command arguments carry (stage move, the partial updates,
// pattern, image request, machine, grids) and the replies of the query commands.

#include <gtest/gtest.h>

#include "core/gateway/gateway.hpp"
#include "json/parser.hpp"
#include "json/queries.hpp"
#include "json/records.hpp"

namespace korvel::json {
namespace json_records_test {
namespace {

// Reads `text` as a T: "tree" as a command argument, "buffered" as a value captured inside an
// operation; the error text, or "ok".
template <class T>
std::string read_as(std::string_view text, ReadPath path) {
    // The tree path parses with parse_tree and the buffered path with parse. The same path is then
    // handed to read_value, which is why one text can give a different message on each path (see
    // the Pattern cases). The "syntax: " prefix keeps a parse failure distinct from a record
    // error.
    Result<Value, JsonError> v = path == ReadPath::tree ? parse_tree(text) : parse(text);
    if (!v.ok()) return "syntax: " + v.error().text();
    const Result<T, JsonError> r = read_value<T>(*v, {path});
    return r.ok() ? "ok" : r.error().text();
}

// Reads by the buffered path unless told otherwise. On any failure it records a non-fatal failure
// that names the text and returns a default T. The caller's own EXPECT_EQ still runs and reports
// its mismatch too.
template <class T>
T read_ok(std::string_view text, ReadPath path = ReadPath::buffered) {
    Result<Value, JsonError> v = path == ReadPath::tree ? parse_tree(text) : parse(text);
    EXPECT_TRUE(v.ok()) << text;
    // Stops before dereferencing a failed parse. The default T returned here only serves to let
    // the test go on.
    if (!v.ok()) return T{};
    Result<T, JsonError> r = read_value<T>(*v, {path});
    // gtest evaluates the streamed message only when the check fails, so r.error() is never read
    // on a successful result.
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
    return r.ok() ? *r : T{};
}

// ---- Partial updates and the stage move ----

TEST(JsonUpdates, PartialObjects) {
    // Only tilt and relative are given; every other optional stays not given. The aggregate's
    // fourth slot is tilt and its last is the plain bool relative.
    const StageMove tilt_step = read_ok<StageMove>(R"({"tilt":0.0873,"relative":true})");
    EXPECT_EQ(tilt_step, (StageMove{std::nullopt, std::nullopt, std::nullopt, 0.0873, std::nullopt, true}));
    // An explicit null reads the same as an absent key. The integer 2 for y becomes the double
    // 2.0.
    EXPECT_EQ(read_ok<StageMove>(R"({"x":null,"y":2})"), (StageMove{std::nullopt, 2.0, {}, {}, {}, false}));
    // relative is a plain bool, not an optional, so null is refused for it rather than read as not
    // given.
    EXPECT_EQ(read_as<StageMove>(R"({"relative":null})", ReadPath::buffered),
              "invalid type: null, expected a boolean");

    // The unknown key "filter", with its nested object, is skipped without error. The integer
    // 30000 is accepted for a double field.
    const ColumnUpdate voltage = read_ok<ColumnUpdate>(R"({"voltage":30000,"filter":{"x":[1]}})");
    EXPECT_EQ(voltage.voltage, 30000.0);
    // The first 19 characters are `{"voltage":30000.0,`. This shows voltage is written first and
    // that a double keeps its ".0" even when the value is whole.
    EXPECT_EQ(to_compact(voltage).substr(0, 19), R"({"voltage":30000.0,)");
    // resolution is a pair of u32 read from a two-element array. line_integration 0 and species
    // null are accepted alongside it.
    EXPECT_EQ(
        read_ok<ColumnUpdate>(R"({"resolution":[1536,1024],"line_integration":0,"species":null})").resolution,
        (std::array<std::uint32_t, 2>{1536, 1024}));
    // The enum fields read from their lowercase names: "ice" is a Detector and "si" a
    // DetectorSignal.
    const ColumnUpdate pair =
        read_ok<ColumnUpdate>(R"({"detector":"ice","mode":"si","beam_shift":[1e-6,-2e-6]})");
    EXPECT_EQ(pair.detector, Detector::ice);
    EXPECT_EQ(pair.mode, DetectorSignal::si);
    EXPECT_EQ(pair.beam_shift, (std::array<double, 2>{1e-6, -2e-6}));

    // An empty object is a valid record of each kind, with nothing given.
    EXPECT_EQ(read_ok<StageMove>("{}"), StageMove{});
    EXPECT_EQ(read_ok<ColumnUpdate>("{}"), ColumnUpdate{});
    EXPECT_EQ(read_ok<GasUpdate>("{}"), GasUpdate{});
    EXPECT_EQ(read_ok<CryoUpdate>("{}"), CryoUpdate{});

    // Each text is refused with exactly this message when read as a ColumnUpdate. 1e3 is refused
    // as u32 despite being whole, because exponent form reads as floating point and prints as
    // `1000.0`. 4294967296 is one past the u32 maximum, so it is an invalid value rather than an
    // invalid type. A short array and a long array are worded differently.
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"resolution":[1536.0,1024]})", "invalid type: floating point `1536.0`, expected u32"},
        {R"({"resolution":[1536]})", "invalid length 1, expected an array of length 2"},
        {R"({"resolution":[1536,1024,1]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"resolution":[-1,1024]})", "invalid value: integer `-1`, expected u32"},
        {R"({"stigmator":"0,0"})", R"(invalid type: string "0,0", expected an array of length 2)"},
        {R"({"line_integration":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"line_integration":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"line_integration":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"species":"Xe"})", "unknown variant `Xe`, expected one of `xe`, `ar`, `o2`, `n2`, `ga`"},
        {R"({"detector":"si"})", "unknown variant `si`, expected one of `etd`, `tld`, `ice`"},
        {R"({"on":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"voltage":"30000"})", R"(invalid type: string "30000", expected f64)"},
    };
    // The text is streamed so that a failing row can be told apart.
    for (const auto& c : refused)
        EXPECT_EQ(read_as<ColumnUpdate>(c.text, ReadPath::buffered), c.error) << c.text;
}

// refill_dewar is a plain bool: true is kept, while false reads equal to the empty record. Nothing
// distinguishes "false" from "not given".
TEST(JsonUpdates, DewarRefillIsAFlagOnTheWire) {
    EXPECT_EQ(read_ok<CryoUpdate>(R"({"refill_dewar":true})"), (CryoUpdate{{}, {}, {}, true}));
    EXPECT_EQ(read_ok<CryoUpdate>(R"({"refill_dewar":false})"), CryoUpdate{});
    // null for refill_dewar also reads as false. shield_in, an optional, keeps the false it was
    // given.
    EXPECT_EQ(read_ok<CryoUpdate>(R"({"refill_dewar":null,"shield_in":false})"),
              (CryoUpdate{{}, {}, false, false}));
    // The integer 1 is not taken as a boolean.
    EXPECT_EQ(read_as<CryoUpdate>(R"({"refill_dewar":1})", ReadPath::buffered),
              "invalid type: integer `1`, expected a boolean");
    // The array form is positional, in the order n2_flow, heat_exchanger_in, shield_in,
    // refill_dewar.
    EXPECT_EQ(read_ok<CryoUpdate>("[12.5, null, null, true]"), (CryoUpdate{12.5, {}, {}, true}));

    // Unset optionals are written as null rather than left out. A refill that was asked for is
    // written as true.
    EXPECT_EQ(to_compact(CryoUpdate{{}, {}, {}, true}),
              R"({"n2_flow":null,"heat_exchanger_in":null,"shield_in":null,"refill_dewar":true})");
    // A refill not asked for is written as not given, and reads back the same.
    EXPECT_EQ(to_compact(CryoUpdate{100.0, false, true, false}),
              R"({"n2_flow":100.0,"heat_exchanger_in":false,"shield_in":true,"refill_dewar":null})");
    // Round trip: the null written for a false refill reads back as false, so the record compares
    // equal.
    EXPECT_EQ(read_ok<CryoUpdate>(to_compact(CryoUpdate{100.0, false, true, false})),
              (CryoUpdate{100.0, false, true, false}));
}

// Array forms are read by position in member order. Trailing members may be left off only down to
// the lengths these cases accept; shorter or longer arrays are refused.
TEST(JsonUpdates, ArrayForms) {
    // Three positions are enough for GasUpdate's five members; the rest are not given.
    EXPECT_EQ(read_ok<GasUpdate>("[true, null, null]"), (GasUpdate{true, {}, {}, {}, {}}));
    EXPECT_EQ(read_ok<GasUpdate>("[null, false, true, 2.5]"), (GasUpdate{{}, false, true, 2.5, {}}));
    // Five of StageMove's six positions are accepted, and the missing relative reads as false.
    EXPECT_EQ(read_ok<StageMove>("[1, null, null, null, 0.5]"), (StageMove{1.0, {}, {}, {}, 0.5, false}));
    // A short array reports the struct name and its member count, while a long one reports
    // "elements in sequence". The two limits are checked separately.
    const struct {
        const char* text;
        const char* error;
    } gas[] = {
        {"[true, null]", "invalid length 2, expected struct GasUpdate with 5 elements"},
        {"[true, null, null, 1, 2, 3]", "invalid length 6, expected 5 elements in sequence"},
    };
    for (const auto& c : gas) EXPECT_EQ(read_as<GasUpdate>(c.text, ReadPath::buffered), c.error);
    EXPECT_EQ(read_as<CryoUpdate>("[null, null, null]", ReadPath::buffered),
              "invalid length 3, expected struct CryoUpdate with 4 elements");
    // Four positions are refused for StageMove even though five are accepted.
    EXPECT_EQ(read_as<StageMove>("[0, 0, 0, 0]", ReadPath::buffered),
              "invalid length 4, expected struct StageMove with 6 elements");
    // Sixteen "null," entries put the next element in position 17, the last of ColumnUpdate's 17.
    // "bse" landing in mode shows mode is the last member.
    std::string seventeen = "[";
    for (int i = 0; i < 16; ++i) seventeen += "null,";
    EXPECT_EQ(read_ok<ColumnUpdate>(seventeen + "\"bse\"]").mode, DetectorSignal::bse);
    // Two more nulls make 18 elements, one past the limit, which gives the long-array message.
    EXPECT_EQ(read_as<ColumnUpdate>(seventeen + "null,null]", ReadPath::buffered),
              "invalid length 18, expected 17 elements in sequence");
    EXPECT_EQ(read_as<ColumnUpdate>("[null]", ReadPath::buffered),
              "invalid length 1, expected struct ColumnUpdate with 17 elements");
}

// ---- Pattern, image request, machine and grids ----

TEST(JsonArgumentRecords, Pattern) {
    // Each accepted form must give the same record on both read paths.
    for (ReadPath path : {ReadPath::tree, ReadPath::buffered}) {
        // The text gives centre [0,0] while expected leaves centre unset, so the comparison relies
        // on the default centre equalling [0,0].
        Pattern expected;
        expected.shape = PatternShape::cleaning_cross_section;
        expected.size = {1e-5, 2e-6};
        expected.depth = 2e-6;
        EXPECT_EQ(
            read_ok<Pattern>(
                R"({"depth":2e-6,"size":[1e-5,2e-6],"centre":[0,0],"shape":"cleaning_cross_section"})", path),
            expected);
        // Four positions (shape, centre, size, depth) are enough; the remaining six members stay
        // not given.
        EXPECT_EQ(read_ok<Pattern>(R"(["cleaning_cross_section", [0, 0], [1e-5, 2e-6], 2e-6])", path),
                  expected);
        // The page's own "id" is skipped; its nulls are not given.
        const Pattern page = read_ok<Pattern>(
            R"({"id":"p-3","shape":"rectangle","centre":[1e-6,0],"size":[1e-5,2e-6],"depth":1e-6,"gas":null,)"
            R"("rotation":0,"application":"si","dwell_time":null,"overlap":null,"refresh_time":0})",
            path);
        EXPECT_EQ(page.application, AppFile::si);
        EXPECT_EQ(page.gas, std::nullopt);
        EXPECT_EQ(page.dwell_time, std::nullopt);
    }
    // Each row has an expected message per path. They differ only for too-long arrays: the tree
    // path says "expected fewer elements in array", the buffered path "expected 2 elements in
    // sequence".
    const struct {
        const char* text;
        const char* tree;
        const char* buffered;
    } cases[] = {
        {R"({"centre":[0,0],"size":[0,0]})", "missing field `shape`", "missing field `shape`"},
        {R"({"shape":"line","centre":[0,0],"size":[0,0]})", "missing field `depth`", "missing field `depth`"},
        {R"({"shape":"line","centre":[0,0],"size":[0,0],"depth":0,"rotation":null})",
         "invalid type: null, expected f64", "invalid type: null, expected f64"},
        {R"({"shape":"line","centre":[0,0],"size":[0,0],"depth":0,"refresh_time":null})",
         "invalid type: null, expected f64", "invalid type: null, expected f64"},
        {R"({"shape":"line","centre":[0.0,1e-5,0.0],"size":[0,0],"depth":0})",
         "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"shape":"line","centre":[0],"size":[0,0],"depth":0})",
         "invalid length 1, expected an array of length 2",
         "invalid length 1, expected an array of length 2"},
        {R"({"shape":"Line","centre":[0,0],"size":[0,0],"depth":0})",
         "unknown variant `Line`, expected one of `rectangle`, `regular_cross_section`, `cleaning_cross_section`, "
         "`line`, `circle`",
         "unknown variant `Line`, expected one of `rectangle`, `regular_cross_section`, `cleaning_cross_section`, "
         "`line`, `circle`"},
        {R"({"shape":"line","centre":[0,0],"size":[0,0],"depth":0,"application":"SiO2"})",
         "unknown variant `SiO2`, expected one of `si`, `c`, `al`, `cu`, `w`, `au`, `pt`, `si_o2`, `ice`, "
         "`si_enh_etch`, `pt_dep`, `c_dep`, `w_dep`, `ins_dep`",
         "unknown variant `SiO2`, expected one of `si`, `c`, `al`, `cu`, `w`, `au`, `pt`, `si_o2`, `ice`, "
         "`si_enh_etch`, `pt_dep`, `c_dep`, `w_dep`, `ins_dep`"},
        {R"(["rectangle", [0, 0], [1e-5, 2e-6]])",
         "invalid length 3, expected struct Pattern with 10 elements",
         "invalid length 3, expected struct Pattern with 10 elements"},
        {R"(["line",[0,0],[0,0],0,null,0,null,null,null,0,1])",
         "invalid length 11, expected fewer elements in array",
         "invalid length 11, expected 10 elements in sequence"},
        {"true", "invalid type: boolean `true`, expected struct Pattern",
         "invalid type: boolean `true`, expected struct Pattern"},
    };
    // Each row is checked on both paths so that a change to one reader can't pass unnoticed.
    for (const auto& c : cases) {
        EXPECT_EQ(read_as<Pattern>(c.text, ReadPath::tree), c.tree) << c.text;
        EXPECT_EQ(read_as<Pattern>(c.text, ReadPath::buffered), c.buffered) << c.text;
    }
    // The argument "patterns" of estimate_patterns.
    using Patterns = std::vector<Pattern>;
    // An empty list is valid and gives no patterns.
    EXPECT_EQ(read_ok<Patterns>("[]", ReadPath::tree), Patterns{});
    EXPECT_EQ(read_as<Patterns>("{}", ReadPath::tree), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_as<Patterns>("[5]", ReadPath::tree), "invalid type: integer `5`, expected struct Pattern");
    // The first element is a valid four-position pattern. The second lacks centre, size and depth,
    // and the whole list fails reporting only `centre`.
    EXPECT_EQ(read_as<Patterns>(R"([["line",[0,0],[0,0],0],{"shape":"line"}])", ReadPath::tree),
              "missing field `centre`");
}

// width and height are u32 with no further range check (0 is accepted below). dwell_time and
// frames are optional.
TEST(JsonArgumentRecords, ImageRequest) {
    for (ReadPath path : {ReadPath::tree, ReadPath::buffered}) {
        EXPECT_EQ(read_ok<ImageRequest>(R"({"beam":"ion","width":512,"height":384,"dwell_time":null})", path),
                  (ImageRequest{Beam::ion, 512, 384, std::nullopt, std::nullopt}));
        // frames is written 8u so that it matches the optional's unsigned type.
        EXPECT_EQ(read_ok<ImageRequest>(
                      R"({"beam":"electron","width":0,"height":0,"dwell_time":1e-6,"frames":8})", path),
                  (ImageRequest{Beam::electron, 0, 0, 1e-6, 8u}));
        // Four positions are accepted; frames, the fifth, stays not given.
        EXPECT_EQ(read_ok<ImageRequest>(R"(["electron", 768, 512, null])", path),
                  (ImageRequest{Beam::electron, 768, 512, std::nullopt, std::nullopt}));
    }
    // Expected messages on the tree path. The map form {"ion":{}} for beam is refused, so the beam
    // enum is read from its string name only.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"beam":"ion","width":512.5,"height":384})",
         "invalid type: floating point `512.5`, expected u32"},
        {R"({"beam":"ion","width":-1,"height":384})", "invalid value: integer `-1`, expected u32"},
        {R"({"beam":"ion","width":512,"height":384,"frames":1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"beam":"Ion","width":512,"height":384})", "unknown variant `Ion`, expected `electron` or `ion`"},
        {R"({"beam":{"ion":{}},"width":512,"height":384})", "invalid type: map, expected unit"},
        {R"({"width":512,"height":384})", "missing field `beam`"},
        {R"({"beam":"ion","height":384})", "missing field `width`"},
        {R"(["electron", 768, 512])", "invalid length 3, expected struct ImageRequest with 5 elements"},
        {R"(["electron", 768, 512, null, 1, 2])", "invalid length 6, expected fewer elements in array"},
        {R"("ion")", R"(invalid type: string "ion", expected struct ImageRequest)"},
    };
    // Only the tree path is checked here. The buffered path's message differs for the too-long
    // array, which is checked next.
    for (const auto& c : cases) EXPECT_EQ(read_as<ImageRequest>(c.text, ReadPath::tree), c.error) << c.text;
    EXPECT_EQ(read_as<ImageRequest>(R"(["electron", 768, 512, null, 1, 2])", ReadPath::buffered),
              "invalid length 6, expected 5 elements in sequence");

    // The argument "beam" of presets.
    EXPECT_EQ(read_ok<Beam>(R"("ion")", ReadPath::tree), Beam::ion);
    // Enum names are case-sensitive, so "Ion" is unknown.
    EXPECT_EQ(read_as<Beam>(R"("Ion")", ReadPath::tree),
              "unknown variant `Ion`, expected `electron` or `ion`");
    EXPECT_EQ(read_as<Beam>(R"({"ion":{}})", ReadPath::tree), "invalid type: map, expected unit");
}

// Machine writes its members in declaration order in compact form and with keys sorted in
// to_sorted. Its doubles must read back bit-identical.
TEST(JsonArgumentRecords, MachineAndGrids) {
    // Aggregate order is preset, column_angle, sem_wd, fib_wd, ion_source, tilt_range, as the
    // compact text confirms.
    const Machine machine{MachinePreset::helios_hydra,
                          0.9075712110370514,
                          0.004,
                          0.0165,
                          IonSource::plasma,
                          {-0.6632251157578452, 1.5760323145508794}};
    const std::string compact =
        R"({"preset":"helios_hydra","column_angle":0.9075712110370514,"sem_wd":0.004,"fib_wd":0.0165,)"
        R"("ion_source":"plasma","tilt_range":[-0.6632251157578452,1.5760323145508794]})";
    EXPECT_EQ(to_compact(machine), compact);
    EXPECT_EQ(
        to_sorted(machine),
        R"({"column_angle":0.9075712110370514,"fib_wd":0.0165,"ion_source":"plasma","preset":"helios_hydra",)"
        R"("sem_wd":0.004,"tilt_range":[-0.6632251157578452,1.5760323145508794]})");
    // EXPECT_EQ compares doubles exactly, so the digits written must reproduce the same doubles
    // when read.
    EXPECT_EQ(read_ok<Machine>(compact), machine);
    // tilt_range has no default: leaving it out fails even when every other field is valid.
    EXPECT_EQ(read_as<Machine>(
                  R"({"preset":"custom","column_angle":1,"sem_wd":0,"fib_wd":0,"ion_source":"gallium"})",
                  ReadPath::buffered),
              "missing field `tilt_range`");
    EXPECT_EQ(read_as<Machine>(
                  R"({"preset":"custom","column_angle":1,"sem_wd":0,"fib_wd":0,"ion_source":"gallium",)"
                  R"("tilt_range":[-0.663,1.576,0]})",
                  ReadPath::buffered),
              "invalid length 3, expected 2 elements in sequence");
    // With only preset given, the unknown name is reported rather than the missing fields. The
    // names are lowercase and case-sensitive.
    EXPECT_EQ(read_as<Machine>(R"({"preset":"Arctis"})", ReadPath::buffered),
              "unknown variant `Arctis`, expected one of `helios_hydra`, `helios_ga`, `aquilos2`, `arctis`, "
              "`crossbeam550`, `crossbeam350`, `tescan`, `ethos`, `custom`");
    EXPECT_EQ(read_as<Machine>(R"({"ion_source":"Ga"})", ReadPath::buffered),
              "unknown variant `Ga`, expected `plasma` or `gallium`");

    // A default SpecimenConfig has both grids at mesh 200: grid1 holey with cells, grid2
    // continuous and empty.
    const SpecimenConfig samples;
    EXPECT_EQ(
        to_compact(samples),
        R"({"grid1":{"mesh":200,"film":"holey","load":"cells"},"grid2":{"mesh":200,"film":"continuous","load":"empty"}})");
    EXPECT_EQ(
        to_sorted(samples),
        R"({"grid1":{"film":"holey","load":"cells","mesh":200},"grid2":{"film":"continuous","load":"empty","mesh":200}})");
    // Pretty form uses a two-space indent and ": " between key and value, with no trailing
    // newline.
    EXPECT_EQ(to_pretty(samples.grid1),
              "{\n  \"mesh\": 200,\n  \"film\": \"holey\",\n  \"load\": \"cells\"\n}");
    // Key order doesn't matter, and the grids may come in either order. grid1 in array form is
    // read as [mesh, film, load].
    EXPECT_EQ(read_ok<SpecimenConfig>(R"({"grid2":{"load":"tissue","mesh":150,"film":"none"},)"
                                      R"("grid1":[400,"continuous","empty"]})"),
              (SpecimenConfig{{400, Film::continuous, Load::empty}, {150, Film::none, Load::tissue}}));
    // Each text is refused as a SpecimenConfig with this message. Errors inside grid1 are reported
    // before grid2 is found missing. A null film is refused because an enum is read only from a
    // string or map.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"grid1":{"load":"cells","mesh":200,"film":"holey"}})", "missing field `grid2`"},
        {R"({"grid1":{"load":"cells","mesh":200.0,"film":"holey"}})",
         "invalid type: floating point `200.0`, expected u32"},
        {R"({"grid1":{"load":"cells","mesh":200,"film":null}})",
         "invalid type: null, expected string or map"},
        {R"({"grid1":{"load":"cells","film":"holey"}})", "missing field `mesh`"},
        {R"({"grid1":[200,"holey"]})", "invalid length 2, expected struct GridConfig with 3 elements"},
        {R"([{"mesh":200,"film":"holey","load":"cells"}])",
         "invalid length 1, expected struct SpecimenConfig with 2 elements"},
        {R"({"grid1":{"mesh":200,"film":"holey","load":"Cells"}})",
         "unknown variant `Cells`, expected one of `empty`, `cells`, `tissue`"},
        {R"({"grid1":"default"})", R"(invalid type: string "default", expected struct GridConfig)"},
    };
    // Read on the buffered path only.
    for (const auto& c : cases)
        EXPECT_EQ(read_as<SpecimenConfig>(c.text, ReadPath::buffered), c.error) << c.text;
}

// ---- Query replies ----

TEST(JsonQueries, ColumnPresets) {
    ColumnPresets p;
    p.voltages = {500.0, 30000.0};
    p.currents = {1e-12, 2.5e-9};
    p.resolutions = {{768, 512}, {1536, 1024}};
    p.dwell_times = {1e-7, 0.00003};
    p.species = {IonSpecies::xe, IonSpecies::o2};
    p.detectors = {{Detector::etd, DetectorSignal::se}, {Detector::ice, DetectorSignal::bse}};
    // Pairs are written as nested two-element arrays: resolutions as [width, height] and detectors
    // as [detector, signal]. The number writer chooses 1e-7 yet 0.00003, so the switch to exponent
    // form depends on the value.
    EXPECT_EQ(
        to_compact(p),
        R"({"voltages":[500.0,30000.0],"currents":[1e-12,2.5e-9],"resolutions":[[768,512],[1536,1024]],)"
        R"("dwell_times":[1e-7,0.00003],"species":["xe","o2"],"detectors":[["etd","se"],["ice","bse"]]})");
    // Empty lists are written as [] rather than null or left out.
    EXPECT_EQ(
        to_compact(ColumnPresets{}),
        R"({"voltages":[],"currents":[],"resolutions":[],"dwell_times":[],"species":[],"detectors":[]})");
    // The electron column offers no species.
    const Value electron = parse(to_compact(column_presets(Beam::electron, IonSource::plasma))).value();
    EXPECT_EQ(*electron.find("species"), Value(Value::Array{}));
    // The electron presets still list detectors even though the species list is empty.
    EXPECT_FALSE(electron.find("detectors")->as_array().empty());
}

TEST(JsonQueries, ChamberLayout) {
    // Only grid2 changes, to tissue with mesh 100, so the two grid entries of the layout differ in
    // their tissue field.
    SpecimenConfig config;
    config.grid2 = {100, Film::none, Load::tissue};
    const ChamberLayout layout{specimen_layout(config),
                               Vec3{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617},
                               Vec3{-0.00013823459521820322, 0.00013823459521820322, 0.00015582808915506544},
                               Vec3{0.679558430483668, 0.4497077848788979, 0.5796233671772462}};
    // Written compactly, then parsed back, because the parsed object keeps member order and that
    // order is what is checked.
    const std::string text = to_compact(layout);
    const Value v = parse(text).value();
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"holder", "gis_axis", "gis_tip", "needle_axis"}));
    // Each Vec3 is written as an object with x, y and z. needle_axis ends in "}}" because it is
    // the last member of the layout.
    EXPECT_NE(
        text.find(R"("gis_axis":{"x":-0.5529383808728129,"y":0.5529383808728129,"z":0.6233123566202617})"),
        std::string::npos);
    EXPECT_NE(
        text.find(R"("needle_axis":{"x":0.679558430483668,"y":0.4497077848788979,"z":0.5796233671772462}})"),
        std::string::npos);
    const Value& holder = *v.find("holder");
    keys.clear();
    for (const auto& m : holder.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"plate_radius", "plate_top", "pocket_bottom", "chip_centre",
                                              "chip_half", "pt_target_centre", "pt_target_half", "grids"}));
    // chip_centre is a two-element array, and a whole coordinate is written as 0.0.
    EXPECT_EQ(to_compact(*holder.find("chip_centre")), "[-0.006,0.0]");

    const Value::Array& grids = holder.find("grids")->as_array();
    ASSERT_EQ(grids.size(), 2u);
    keys.clear();
    for (const auto& m : grids[0].as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"centre", "radius", "clip_inner", "clip_outer", "clip_top",
                                              "bar_pitch", "bar_width", "config", "tissue"}));
    // grid1 holds cells, and its tissue is null.
    EXPECT_EQ(*grids[0].find("tissue"), Value());
    // Each grid echoes the GridConfig it was built from under "config".
    EXPECT_EQ(to_compact(*grids[0].find("config")), R"({"mesh":200,"film":"holey","load":"cells"})");
    // grid2 holds tissue, and its tissue is a list of two three-element points.
    EXPECT_EQ(to_compact(*grids[1].find("tissue")), "[[0.0,0.0,0.00006],[0.00022,0.00016,0.00007]]");
    EXPECT_EQ(to_compact(*grids[1].find("centre")), "[0.006,0.0]");
}

// The enum has nine presets with custom last, per the message in the machine test. Eight entries
// are listed, one per index 0 to 7, so the list follows enum order and leaves out custom.
TEST(JsonQueries, MachinePresetsListEveryPresetButCustom) {
    const Value list = parse(serialize_machine_presets()).value();
    ASSERT_EQ(list.as_array().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const Value& entry = list.as_array()[i];
        const MachinePresetEntry expected = machine_preset(static_cast<MachinePreset>(i));
        // Each entry has exactly four members in the order id, name, machine, source.
        ASSERT_EQ(entry.as_object().size(), 4u);
        EXPECT_EQ(entry.as_object()[0].key, "id");
        EXPECT_EQ(entry.as_object()[1].key, "name");
        EXPECT_EQ(entry.as_object()[2].key, "machine");
        EXPECT_EQ(entry.as_object()[3].key, "source");
        EXPECT_EQ(entry.as_object()[0].value.as_string(), kMachinePresetNames[i]);
        EXPECT_EQ(entry.as_object()[1].value.as_string(), expected.name);
        EXPECT_EQ(entry.as_object()[3].value.as_string(), expected.source);
        // The machine object must read back on the buffered path equal to the preset's machine.
        EXPECT_EQ(read_value<Machine>(entry.as_object()[2].value, {ReadPath::buffered}).value(),
                  expected.machine);
    }
}

}  // namespace
}  // namespace json_records_test
}  // namespace korvel::json
