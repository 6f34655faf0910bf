// Column settings: preset lists, the checked update with its order and texts, species changes,
// re-fitting to a new ion source.

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/angles.hpp"
#include "core/instrument/column.hpp"
#include "core/model/operation.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace column_column_test {
namespace {

// kPi states the expected wrapped angles. kNaN and kInf feed non-finite values that every range
// check must refuse, and the refusal texts print them as "NaN", "inf" or "-inf".
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::kT0;

// Starts from the initial ion column and re-fits it to the given source through set_machine.
// Voltage and current are therefore snapped to that source's lists, and the species becomes one
// the source offers; for plasma that is xe, the first of its list.
Column ion_column(IonSource source) {
    Column c = Column::initial(Beam::ion);
    c.set_machine(source);
    return c;
}

// Turns a result into a single comparable string: "(accepted)" on success, otherwise the error's
// text. A refusal that is expected but missing then shows up as a readable mismatch, and error()
// is never called on a success.
std::string error_text(const Result<void>& e) {
    return e.ok() ? std::string("(accepted)") : e.error().text();
}

// ---- Preset lists ----

TEST(ColumnPresets, ListsPerColumnAndSource) {
    // The electron lists hold nine voltages from 500 V to 30 kV and sixteen currents from 1.6 pA
    // to 51 nA. These ends are also the closed range that apply_update enforces on an electron
    // column, as the refusal texts below show.
    const ColumnPresets e = column_presets(Beam::electron, IonSource::gallium);
    EXPECT_EQ(e.voltages, (std::vector<double>{500, 1000, 2000, 3000, 5000, 10000, 15000, 20000, 30000}));
    EXPECT_EQ(e.currents,
              (std::vector<double>{1.6e-12, 3.1e-12, 6.3e-12, 1.3e-11, 2.5e-11, 5e-11, 1e-10, 2e-10, 4e-10,
                                   8e-10, 1.6e-9, 3.2e-9, 6.4e-9, 1.3e-8, 2.6e-8, 5.1e-8}));
    // An electron column offers no species at all, which is why a species in an electron update is
    // refused outright.
    EXPECT_TRUE(e.species.empty());
    EXPECT_EQ(e.detectors.size(), 4u);
    // The electron lists do not depend on the ion source.
    const ColumnPresets e2 = column_presets(Beam::electron, IonSource::plasma);
    EXPECT_EQ(e2.voltages, e.voltages);
    EXPECT_EQ(e2.currents, e.currents);

    // The gallium lists run from 1 kV and from 1 pA to 65 nA, and gallium is the only species they
    // offer.
    const ColumnPresets ga = column_presets(Beam::ion, IonSource::gallium);
    EXPECT_EQ(ga.voltages, (std::vector<double>{1000, 2000, 5000, 8000, 16000, 30000}));
    EXPECT_EQ(ga.currents, (std::vector<double>{1e-12, 1e-11, 3e-11, 5e-11, 1e-10, 3e-10, 1e-9, 3e-9, 9e-9,
                                                2.1e-8, 6.5e-8}));
    EXPECT_EQ(ga.species, (std::vector<IonSpecies>{IonSpecies::ga}));

    // Plasma starts at 2 kV, not 1 kV, and its currents reach 2.5 µA. The species order matters:
    // when re-fitting leaves the current species unoffered, the first entry, xe, is taken.
    const ColumnPresets pl = column_presets(Beam::ion, IonSource::plasma);
    EXPECT_EQ(pl.voltages, (std::vector<double>{2000, 5000, 8000, 12000, 16000, 30000}));
    EXPECT_EQ(pl.currents, (std::vector<double>{1.5e-12, 1e-11, 3e-11, 1e-10, 3e-10, 1e-9, 4e-9, 1.5e-8, 6e-8,
                                                2e-7, 1.3e-6, 2.5e-6}));
    EXPECT_EQ(pl.species,
              (std::vector<IonSpecies>{IonSpecies::xe, IonSpecies::ar, IonSpecies::o2, IonSpecies::n2}));
    // Both ion sources offer the same three detector/signal pairs, in this order. bse appears in
    // none of them.
    const std::vector<std::pair<Detector, DetectorSignal>> ion_detectors = {
        {Detector::etd, DetectorSignal::se},
        {Detector::ice, DetectorSignal::se},
        {Detector::ice, DetectorSignal::si}};
    EXPECT_EQ(pl.detectors, ion_detectors);
    EXPECT_EQ(ga.detectors, ion_detectors);

    // Resolutions and dwell times are the same lists for every beam and source. Each resolution
    // doubles both sides of the one before it.
    for (const ColumnPresets* p : {&e, &ga, &pl}) {
        EXPECT_EQ(p->resolutions, (std::vector<std::array<std::uint32_t, 2>>{{768, 512},
                                                                             {1536, 1024},
                                                                             {3072, 2048},
                                                                             {6144, 4096}}));
        EXPECT_EQ(p->dwell_times,
                  (std::vector<double>{2.5e-8, 5e-8, 1e-7, 3e-7, 5e-7, 1e-6, 3e-6, 1e-5, 3e-5}));
    }
}

TEST(ColumnPresets, ListEndsAreAcceptedAndPrintedExactly) {
    // The top plasma current is exactly the double 2.5e-6 and is accepted as such.
    Column ion = ion_column(IonSource::plasma);
    // apply_update is the checked path. Each set field in the update is range-checked before
    // anything is written.
    ColumnUpdate u;
    u.current = 2.5e-6;
    // 2.5e-6, the last plasma list entry, is the closed upper end and is accepted and stored bit
    // for bit. 1.5e-12, the first entry, is the lower end and is accepted too.
    EXPECT_TRUE(ion.apply_update(u, kT0).ok());
    EXPECT_EQ(ion.current, 2.5e-6);
    u.current = 1.5e-12;
    EXPECT_TRUE(ion.apply_update(u, kT0).ok());
    // Just past either end, and the ends as the refusal prints them.
    u.current = 3e-6;
    EXPECT_EQ(error_text(ion.apply_update(u, kT0)),
              "current = 0.000003 超出允许范围 [0.0000000000015, 0.0000025]（SI 单位）");
    u.current = 1.4e-12;
    EXPECT_EQ(error_text(ion.apply_update(u, kT0)),
              "current = 0.0000000000014 超出允许范围 [0.0000000000015, 0.0000025]（SI 单位）");
}

TEST(ColumnPresets, DetectorPairs) {
    // One row of the table: the beam, the detector and signal asked for, and whether
    // check_detector should accept the pair.
    struct Case {
        Beam beam;
        Detector detector;
        DetectorSignal mode;
        bool offered;
    };
    const std::vector<Case> cases = {
        {Beam::electron, Detector::etd, DetectorSignal::se, true},
        {Beam::electron, Detector::etd, DetectorSignal::bse, true},
        {Beam::electron, Detector::tld, DetectorSignal::se, true},
        {Beam::electron, Detector::tld, DetectorSignal::bse, true},
        {Beam::electron, Detector::etd, DetectorSignal::si, false},
        {Beam::electron, Detector::ice, DetectorSignal::se, false},
        {Beam::ion, Detector::etd, DetectorSignal::se, true},
        {Beam::ion, Detector::ice, DetectorSignal::se, true},
        {Beam::ion, Detector::ice, DetectorSignal::si, true},
        {Beam::ion, Detector::etd, DetectorSignal::bse, false},
        {Beam::ion, Detector::tld, DetectorSignal::se, false},
        {Beam::ion, Detector::ice, DetectorSignal::bse, false},
    };
    // Every row is checked on its own. The enum values streamed on failure identify the row that
    // broke.
    for (const Case& c : cases) {
        const auto e = check_detector(c.beam, c.detector, c.mode);
        EXPECT_EQ(e.ok(), c.offered) << static_cast<int>(c.beam) << " " << static_cast<int>(c.detector) << " "
                                     << static_cast<int>(c.mode);
        // A pair that is not offered is a Refused error, not OutOfRange, and its fixed text
        // carries no numbers.
        if (!e.ok()) {
            EXPECT_EQ(e.error().kind(), CoreError::Kind::Refused);
            EXPECT_EQ(e.error().text(), "这个镜筒没有这种探测器/信号组合");
        }
    }
}

// ---- Checking an update ----

struct RefusalCase {
    // name labels a failure, beam and source pick the column to build, update carries the single
    // bad field, and text is the exact refusal expected.
    const char* name;
    Beam beam;
    IonSource source;
    ColumnUpdate update;
    const char* text;
};

// Builds an update with just one field set, through a pointer to member. The value's deduced type
// matters: 0u and 256u reach the unsigned line_integration field, while 35000.0 reaches a double
// field.
ColumnUpdate with(auto field, auto value) {
    ColumnUpdate u;
    u.*field = value;
    return u;
}

TEST(ColumnUpdate, RefusalTexts) {
    using U = ColumnUpdate;
    // Each case sets one field, so the text names that field. Some cases show the order within a
    // pair: x is reported before y, and width before height.
    const std::vector<RefusalCase> cases = {
        {"electron voltage above", Beam::electron, IonSource::plasma, with(&U::voltage, 35000.0),
         "voltage = 35000 超出允许范围 [500, 30000]（SI 单位）"},
        {"electron voltage below", Beam::electron, IonSource::plasma, with(&U::voltage, 400.0),
         "voltage = 400 超出允许范围 [500, 30000]（SI 单位）"},
        {"voltage NaN", Beam::electron, IonSource::plasma, with(&U::voltage, kNaN),
         "voltage = NaN 超出允许范围 [500, 30000]（SI 单位）"},
        {"gallium voltage", Beam::ion, IonSource::gallium, with(&U::voltage, 500.0),
         "voltage = 500 超出允许范围 [1000, 30000]（SI 单位）"},
        {"plasma voltage", Beam::ion, IonSource::plasma, with(&U::voltage, 1000.0),
         "voltage = 1000 超出允许范围 [2000, 30000]（SI 单位）"},
        {"electron current", Beam::electron, IonSource::plasma, with(&U::current, 1e-7),
         "current = 0.0000001 超出允许范围 [0.0000000000016, 0.000000051]（SI 单位）"},
        {"gallium current 70 nA", Beam::ion, IonSource::gallium, with(&U::current, 7e-8),
         "current = 0.00000007 超出允许范围 [0.000000000001, 0.000000065]（SI 单位）"},
        {"plasma current 3 uA", Beam::ion, IonSource::plasma, with(&U::current, 3e-6),
         "current = 0.000003 超出允许范围 [0.0000000000015, 0.0000025]（SI 单位）"},
        {"current infinite", Beam::ion, IonSource::plasma, with(&U::current, kInf),
         "current = inf 超出允许范围 [0.0000000000015, 0.0000025]（SI 单位）"},
        {"working distance", Beam::electron, IonSource::plasma, with(&U::working_distance, 4e-4),
         "working_distance = 0.0004 超出允许范围 [0.0005, 0.05]（SI 单位）"},
        {"field width", Beam::ion, IonSource::plasma, with(&U::horizontal_field_width, 0.004),
         "horizontal_field_width = 0.004 超出允许范围 [0.0000001, 0.003]（SI 单位）"},
        {"field width -inf", Beam::ion, IonSource::plasma, with(&U::horizontal_field_width, -kInf),
         "horizontal_field_width = -inf 超出允许范围 [0.0000001, 0.003]（SI 单位）"},
        {"electron stigmator x", Beam::electron, IonSource::plasma,
         with(&U::stigmator, std::array<double, 2>{2.0, 0.0}),
         "stigmator = 2 超出允许范围 [-1, 1]（SI 单位）"},
        {"stigmator x before y", Beam::electron, IonSource::plasma,
         with(&U::stigmator, std::array<double, 2>{-1.5, 7.0}),
         "stigmator = -1.5 超出允许范围 [-1, 1]（SI 单位）"},
        {"ion stigmator y", Beam::ion, IonSource::plasma,
         with(&U::stigmator, std::array<double, 2>{2.0, -3.5}),
         "stigmator = -3.5 超出允许范围 [-3, 3]（SI 单位）"},
        {"beam shift y", Beam::ion, IonSource::plasma,
         with(&U::beam_shift, std::array<double, 2>{1e-5, 6e-5}),
         "beam_shift = 0.00006 超出允许范围 [-0.00005, 0.00005]（SI 单位）"},
        {"beam shift x NaN", Beam::electron, IonSource::plasma,
         with(&U::beam_shift, std::array<double, 2>{kNaN, 1.0}),
         "beam_shift = NaN 超出允许范围 [-0.00005, 0.00005]（SI 单位）"},
        {"scan rotation NaN", Beam::electron, IonSource::plasma, with(&U::scan_rotation, kNaN),
         "scan_rotation = NaN 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        {"scan rotation inf", Beam::ion, IonSource::plasma, with(&U::scan_rotation, kInf),
         "scan_rotation = inf 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        {"dwell below", Beam::electron, IonSource::plasma, with(&U::dwell_time, 5e-9),
         "dwell_time = 0.000000005 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {"dwell above", Beam::electron, IonSource::plasma, with(&U::dwell_time, 0.002),
         "dwell_time = 0.002 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {"line integration 0", Beam::electron, IonSource::plasma, with(&U::line_integration, 0u),
         "line_integration = 0 超出允许范围 [1, 255]（SI 单位）"},
        {"line integration 256", Beam::ion, IonSource::gallium, with(&U::line_integration, 256u),
         "line_integration = 256 超出允许范围 [1, 255]（SI 单位）"},
        {"resolution height", Beam::electron, IonSource::plasma,
         with(&U::resolution, std::array<std::uint32_t, 2>{8192, 8}),
         "resolution = 8 超出允许范围 [16, 8192]（SI 单位）"},
        {"resolution width first", Beam::electron, IonSource::plasma,
         with(&U::resolution, std::array<std::uint32_t, 2>{9000, 8}),
         "resolution = 9000 超出允许范围 [16, 8192]（SI 单位）"},
        {"brightness", Beam::electron, IonSource::plasma, with(&U::brightness, 1.5),
         "brightness = 1.5 超出允许范围 [0, 1]（SI 单位）"},
        {"contrast", Beam::ion, IonSource::plasma, with(&U::contrast, -0.1),
         "contrast = -0.1 超出允许范围 [0, 1]（SI 单位）"},
        {"species on electron", Beam::electron, IonSource::plasma, with(&U::species, IonSpecies::xe),
         "离子种类只有 FIB 能设"},
        {"argon on gallium", Beam::ion, IonSource::gallium, with(&U::species, IonSpecies::ar),
         "这台机器的离子源没有这种离子（Ga 源只有 Ga；等离子源是 Xe/Ar/O₂/N₂）"},
        {"gallium on plasma", Beam::ion, IonSource::plasma, with(&U::species, IonSpecies::ga),
         "这台机器的离子源没有这种离子（Ga 源只有 Ga；等离子源是 Xe/Ar/O₂/N₂）"},
        {"electron si alone", Beam::electron, IonSource::plasma, with(&U::mode, DetectorSignal::si),
         "这个镜筒没有这种探测器/信号组合"},
        {"ion tld alone", Beam::ion, IonSource::plasma, with(&U::detector, Detector::tld),
         "这个镜筒没有这种探测器/信号组合"},
        {"ion bse with current ice", Beam::ion, IonSource::gallium, with(&U::mode, DetectorSignal::bse),
         "这个镜筒没有这种探测器/信号组合"},
    };
    for (const RefusalCase& c : cases) {
        // The source matters only on the ion column. The electron column is built from
        // Column::initial alone, so the plasma given in electron rows is never applied.
        Column col = c.beam == Beam::electron ? Column::initial(Beam::electron) : ion_column(c.source);
        const Column before = col;
        const auto e = col.apply_update(c.update, kT0);
        // "stigmator x before y" refuses -1.5 and never mentions 7.0, because x is checked first.
        // In "ion stigmator y", x = 2 is inside the ion range [-3, 3], so y = -3.5 is the value
        // reported. In "resolution height", the width 8192 is the accepted top end, so the height
        // 8 is reported.
        EXPECT_EQ(error_text(e), c.text) << c.name;
        EXPECT_EQ(col, before) << c.name << ": a refused update changes nothing";
    }
}

TEST(ColumnUpdate, RefusalKinds) {
    Column e = Column::initial(Beam::electron);
    // A range refusal carries more than text. what() names the field, and value(), min() and max()
    // give the numbers, so callers need not parse the message.
    auto out = e.apply_update(with(&ColumnUpdate::voltage, 35000.0), kT0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), CoreError::Kind::OutOfRange);
    EXPECT_EQ(out.error().what(), "voltage");
    EXPECT_EQ(out.error().value(), 35000.0);
    EXPECT_EQ(out.error().min(), 500.0);
    EXPECT_EQ(out.error().max(), 30000.0);
    // A species on an electron column is a Refused error. It is refused whatever the species is,
    // because electron columns offer none.
    out = e.apply_update(with(&ColumnUpdate::species, IonSpecies::xe), kT0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Refused);
}

// Every field bad at once: the first in the order is reported; mending it reveals the next.
TEST(ColumnUpdate, CheckOrder) {
    // Every field is set to something bad except on and blanked, which are never refused. This
    // lets the loop below expose the whole check order, one field at a time.
    ColumnUpdate u;
    u.voltage = 1.0;
    u.current = 1.0;
    u.working_distance = 1.0;
    u.horizontal_field_width = 1.0;
    // Both stigmator parts are out of range. Only the x value is reported, which matches the
    // x-before-y rule.
    u.stigmator = std::array<double, 2>{9.0, 9.0};
    u.beam_shift = std::array<double, 2>{1.0, 1.0};
    // Only a non-finite scan rotation is refused. The mend at its step, 4.0, lies outside [-π, π]
    // and is still accepted, because it is wrapped rather than checked against those ends.
    u.scan_rotation = kNaN;
    u.on = false;
    u.blanked = true;
    u.dwell_time = 1.0;
    u.line_integration = 0u;
    u.resolution = std::array<std::uint32_t, 2>{1, 1};
    u.brightness = 2.0;
    u.contrast = 2.0;
    // xe on an electron column is refused no matter what, so this reports before the detector
    // check is reached.
    u.species = IonSpecies::xe;
    // (ice, bse) is not an electron pair. Mending it to (tld, bse) makes it one.
    u.detector = Detector::ice;
    u.mode = DetectorSignal::bse;

    struct Step {
        const char* reported;
        void (*mend)(ColumnUpdate&);
    };
    // For Refused errors, what() returns the refusal text itself. That is why the last two steps
    // compare it with the texts and not with field names.
    const std::vector<Step> steps = {
        {"voltage", [](ColumnUpdate& x) { x.voltage = 5000.0; }},
        {"current", [](ColumnUpdate& x) { x.current = 1e-10; }},
        {"working_distance", [](ColumnUpdate& x) { x.working_distance = 0.005; }},
        {"horizontal_field_width", [](ColumnUpdate& x) { x.horizontal_field_width = 1e-5; }},
        {"stigmator", [](ColumnUpdate& x) { x.stigmator = std::array<double, 2>{0.1, 0.2}; }},
        {"beam_shift", [](ColumnUpdate& x) { x.beam_shift = std::array<double, 2>{1e-6, -1e-6}; }},
        {"scan_rotation", [](ColumnUpdate& x) { x.scan_rotation = 4.0; }},
        {"dwell_time", [](ColumnUpdate& x) { x.dwell_time = 1e-6; }},
        {"line_integration", [](ColumnUpdate& x) { x.line_integration = 2u; }},
        {"resolution", [](ColumnUpdate& x) { x.resolution = std::array<std::uint32_t, 2>{768, 512}; }},
        {"brightness", [](ColumnUpdate& x) { x.brightness = 0.4; }},
        {"contrast", [](ColumnUpdate& x) { x.contrast = 0.6; }},
        // The species refusal comes before the detector refusal even though both are wrong.
        {"离子种类只有 FIB 能设", [](ColumnUpdate& x) { x.species.reset(); }},
        {"这个镜筒没有这种探测器/信号组合", [](ColumnUpdate& x) { x.detector = Detector::tld; }},
    };
    Column col = Column::initial(Beam::electron);
    const Column before = col;
    // Each pass applies the update, expects a refusal naming the next field, checks the column is
    // untouched, then mends that field. Field n is therefore reported only once fields 0..n-1 are
    // valid.
    for (const Step& s : steps) {
        const auto e = col.apply_update(u, kT0);
        ASSERT_FALSE(e.ok()) << "expected a refusal for " << s.reported;
        EXPECT_EQ(e.error().what(), s.reported);
        EXPECT_EQ(col, before);
        s.mend(u);
    }
    // Everything mended: all of it applies at once.
    ASSERT_TRUE(col.apply_update(u, kT0).ok());
    EXPECT_EQ(col.voltage, 5000.0);
    EXPECT_EQ(col.current, 1e-10);
    EXPECT_EQ(col.working_distance, 0.005);
    EXPECT_EQ(col.horizontal_field_width, 1e-5);
    EXPECT_EQ(col.stigmator, (std::array<double, 2>{0.1, 0.2}));
    EXPECT_EQ(col.beam_shift, (std::array<double, 2>{1e-6, -1e-6}));
    // 4.0 is stored wrapped: 4.0 − 2π ≈ −2.283.
    EXPECT_EQ(col.scan_rotation, wrap_angle(4.0));
    EXPECT_FALSE(col.on);
    EXPECT_TRUE(col.blanked);
    EXPECT_EQ(col.dwell_time, 1e-6);
    EXPECT_EQ(col.line_integration, 2u);
    EXPECT_EQ(col.resolution, (std::array<std::uint32_t, 2>{768, 512}));
    EXPECT_EQ(col.brightness, 0.4);
    EXPECT_EQ(col.contrast, 0.6);
    EXPECT_EQ(col.detector, Detector::tld);
    EXPECT_EQ(col.mode, DetectorSignal::bse);
    // The species step reset the update's species, so an empty optional means "leave as is". The
    // electron column keeps no species.
    EXPECT_FALSE(col.species);
}

TEST(ColumnUpdate, AcceptedValues) {
    // Voltage and current anywhere between the list ends, stored unrounded.
    Column e = Column::initial(Beam::electron);
    // 3500 V is not a list entry, yet it is accepted and kept exactly. apply_update checks only
    // the range ends; snapping to list entries happens only in set_machine.
    ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::voltage, 3500.0), kT0).ok());
    EXPECT_EQ(e.voltage, 3500.0);
    ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::voltage, 4000.0), kT0).ok());
    EXPECT_EQ(e.voltage, 4000.0);
    ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::current, 7e-11), kT0).ok());
    EXPECT_EQ(e.current, 7e-11);
    // Closed ranges: both ends accepted.
    for (double wd : {5e-4, 0.05}) {
        ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::working_distance, wd), kT0).ok()) << wd;
        EXPECT_EQ(e.working_distance, wd);
    }
    // Each call tests the two ends of one range at once: ±1 for the electron stigmator, ±50 µm for
    // beam shift, 16 and 8192 for resolution, and 255 for line integration.
    ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::stigmator, std::array<double, 2>{-1.0, 1.0}), kT0).ok());
    ASSERT_TRUE(
        e.apply_update(with(&ColumnUpdate::beam_shift, std::array<double, 2>{-5e-5, 5e-5}), kT0).ok());
    ASSERT_TRUE(
        e.apply_update(with(&ColumnUpdate::resolution, std::array<std::uint32_t, 2>{16, 8192}), kT0).ok());
    ASSERT_TRUE(e.apply_update(with(&ColumnUpdate::line_integration, 255u), kT0).ok());
    // The ion column's stigmator is wider.
    Column ion = ion_column(IonSource::plasma);
    // The same {2, 0} that the electron column refuses is accepted here, because the ion stigmator
    // range is [-3, 3].
    ASSERT_TRUE(ion.apply_update(with(&ColumnUpdate::stigmator, std::array<double, 2>{2.0, 0.0}), kT0).ok());
    EXPECT_EQ(ion.stigmator, (std::array<double, 2>{2.0, 0.0}));
    // (ice, si) is an ion pair; on and blanked are never refused.
    ColumnUpdate u;
    u.detector = Detector::ice;
    u.mode = DetectorSignal::si;
    u.on = false;
    u.blanked = true;
    // (ice, si) is offered only on ion columns. Setting detector and mode together lets the check
    // see the pair as given.
    ASSERT_TRUE(ion.apply_update(u, kT0).ok());
    EXPECT_EQ(ion.detector, Detector::ice);
    EXPECT_EQ(ion.mode, DetectorSignal::si);
    EXPECT_FALSE(ion.on);
    EXPECT_TRUE(ion.blanked);
    // An empty update changes nothing.
    const Column before = ion;
    // An update with no fields set is accepted and leaves the column equal to its copy.
    ASSERT_TRUE(ion.apply_update(ColumnUpdate{}, kT0).ok());
    EXPECT_EQ(ion, before);
}

TEST(ColumnUpdate, ScanRotationIsWrapped) {
    struct Case {
        double in;
        double stored;
    };
    // Angles are wrapped into (−π, π]. −π maps to π, the open lower end. 3π also lands on π. −4.0
    // becomes 2π − 4 ≈ 2.283, and values already inside stay as they are.
    const std::vector<Case> cases = {
        {4.0, 4.0 - 2.0 * kPi},  {-kPi, kPi}, {kPi, kPi}, {3.0 * kPi, kPi}, {0.5, 0.5}, {-0.5, -0.5},
        {-4.0, 2.0 * kPi - 4.0},
    };
    for (const Case& c : cases) {
        Column col = Column::initial(Beam::electron);
        ASSERT_TRUE(col.apply_update(with(&ColumnUpdate::scan_rotation, c.in), kT0).ok()) << c.in;
        // The 1e-15 tolerance absorbs the rounding from subtracting 2π. The two checks below pin
        // the half-open interval directly.
        EXPECT_NEAR(col.scan_rotation, c.stored, 1e-15) << c.in;
        EXPECT_GT(col.scan_rotation, -kPi);
        EXPECT_LE(col.scan_rotation, kPi);
    }
    // wrap_angle itself, not just the stored value, turns −π into exactly π.
    EXPECT_EQ(wrap_angle(-kPi), kPi);
}

TEST(ColumnUpdate, MixedGoodAndBadChangesNothing) {
    Column e = Column::initial(Beam::electron);
    const Column before = e;
    ColumnUpdate u;
    // The voltage of 10 kV is valid. It still must not be written, because contrast 1.1 fails and
    // the whole update is checked before any field is stored.
    u.voltage = 10000.0;
    u.contrast = 1.1;
    const auto err = e.apply_update(u, kT0);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().what(), "contrast");
    EXPECT_EQ(e, before);
    // A good species with a bad detector pair on the ion column: neither applies, no switch starts.
    Column ion = ion_column(IonSource::plasma);
    const Column ion_before = ion;
    // ar is a valid plasma species, but tld is not an ion detector. The species must not be
    // applied, and the column equality also covers switch_until, so no switch may start.
    ColumnUpdate v;
    v.species = IonSpecies::ar;
    v.detector = Detector::tld;
    ASSERT_FALSE(ion.apply_update(v, kT0).ok());
    EXPECT_EQ(ion, ion_before);
}

// ---- Species changes ----

TEST(ColumnSpecies, ChangeStartsTwentySecondSwitch) {
    Column ion = ion_column(IonSource::plasma);
    // ion_column re-fitted to plasma, so the species is xe, the first plasma species.
    ASSERT_EQ(ion.species, IonSpecies::xe);
    // The same species again starts nothing.
    ASSERT_TRUE(ion.apply_update(with(&ColumnUpdate::species, IonSpecies::xe), kT0).ok());
    EXPECT_FALSE(ion.switch_until);
    // A different one switches until t + 20 s.
    ASSERT_TRUE(ion.apply_update(with(&ColumnUpdate::species, IonSpecies::ar), kT0).ok());
    EXPECT_EQ(ion.species, IonSpecies::ar);
    ASSERT_TRUE(ion.switch_until);
    EXPECT_EQ(*ion.switch_until, kT0 + 20'000'000'000);
    // A further change restarts the 20 s from its own instant.
    const Instant t1 = kT0 + 5'000'000'000;
    // A change at t1 restarts the switch from t1. It does not add to the old end and does not keep
    // it.
    ASSERT_TRUE(ion.apply_update(with(&ColumnUpdate::species, IonSpecies::o2), t1).ok());
    EXPECT_EQ(*ion.switch_until, t1 + 20'000'000'000);
    // Other settings leave a running switch alone, as does naming the current species.
    ASSERT_TRUE(ion.apply_update(with(&ColumnUpdate::current, 3e-10), t1 + 1).ok());
    ColumnUpdate same;
    same.species = IonSpecies::o2;
    same.voltage = 16000.0;
    ASSERT_TRUE(ion.apply_update(same, t1 + 2).ok());
    EXPECT_EQ(*ion.switch_until, t1 + 20'000'000'000);
    // A refused species leaves it too.
    ASSERT_FALSE(ion.apply_update(with(&ColumnUpdate::species, IonSpecies::ga), t1 + 3).ok());
    EXPECT_EQ(*ion.switch_until, t1 + 20'000'000'000);
}

// ---- Re-fitting to a new ion source ----

TEST(ColumnMachine, PlasmaToGalliumSnapsAndEndsSwitch) {
    Column ion = ion_column(IonSource::plasma);
    ColumnUpdate u;
    u.voltage = 12000.0;
    u.current = 1e-10;
    u.species = IonSpecies::ar;
    // The plasma column now runs at 12 kV with a switch to ar in progress.
    ASSERT_TRUE(ion.apply_update(u, kT0).ok());
    ASSERT_TRUE(ion.switch_until);

    // Re-fitting to gallium snaps voltage and current, replaces the species, and clears
    // switch_until.
    ion.set_machine(IonSource::gallium);
    EXPECT_EQ(ion.ion_source, IonSource::gallium);
    EXPECT_EQ(ion.species, IonSpecies::ga);
    // 1e-10 is itself a gallium list entry, so it stays.
    EXPECT_EQ(ion.current, 1e-10);
    EXPECT_EQ(ion.voltage, 16000.0);  // |ln 16 - ln 12| < |ln 8 - ln 12|
    EXPECT_FALSE(ion.switch_until);

    // Back to plasma: gallium is not offered there, so the first species, xenon.
    ion.set_machine(IonSource::plasma);
    EXPECT_EQ(ion.species, IonSpecies::xe);
}

TEST(ColumnMachine, SnapsToLogNearestEntry) {
    struct Case {
        IonSource source;
        double voltage;
        double current;
        double snapped_voltage;
        double snapped_current;
    };
    // The nearest entry is chosen by distance in log. Plasma 10 kV lies between 8 and 12 kV:
    // ln(12/10) ≈ 0.18 beats ln(10/8) ≈ 0.22, so it snaps to 12 kV. 5e-10 lies between 3e-10 and
    // 1e-9: ln(5/3) ≈ 0.51 beats ln 2 ≈ 0.69, so it snaps to 3e-10. Gallium 3 kV lies between 2
    // and 5 kV: ln 1.5 ≈ 0.41 beats ln(5/3) ≈ 0.51, so it snaps to 2 kV.
    const std::vector<Case> cases = {
        // Same source: snapping happens anyway.
        {IonSource::plasma, 10000.0, 5e-10, 12000.0, 3e-10},
        {IonSource::plasma, 30000.0, 2.5e-6, 30000.0, 2.5e-6},
        {IonSource::gallium, 2000.0, 1.5e-12, 2000.0, 1e-12},
        // Outside the new lists: the nearest end.
        {IonSource::gallium, 30000.0, 2.5e-6, 30000.0, 6.5e-8},
        {IonSource::gallium, 2000.0, 1e-6, 2000.0, 6.5e-8},
        // 6e-9 lies nearer 9e-9 than 3e-9 on a log scale (ln 1.5 < ln 2).
        {IonSource::gallium, 3000.0, 6e-9, 2000.0, 9e-9},
    };
    for (const Case& c : cases) {
        Column ion = Column::initial(Beam::ion);
        // The fields are written directly, bypassing apply_update's range checks. set_machine
        // snaps whatever it finds, even values outside every list.
        ion.voltage = c.voltage;
        ion.current = c.current;
        ion.set_machine(c.source);
        EXPECT_EQ(ion.voltage, c.snapped_voltage) << c.voltage;
        EXPECT_EQ(ion.current, c.snapped_current) << c.current;
    }
}

TEST(ColumnMachine, ElectronColumnOnlyTakesTheSource) {
    // An electron column has only its ion_source replaced. 3500 V and 7e-11 A are not electron
    // list entries and are still left unsnapped.
    Column e = Column::initial(Beam::electron);
    e.voltage = 3500.0;
    e.current = 7e-11;
    Column expected = e;
    expected.ion_source = IonSource::gallium;
    e.set_machine(IonSource::gallium);
    EXPECT_EQ(e, expected);
}

}  // namespace
}  // namespace column_column_test
}  // namespace korvel
