// Pins the renderer and the scene queries bit for bit, so that work on their speed cannot
// change a single result: small renders of both beams over the default grid, the test chip, a
// tilted holder, milled and coated specimens, a tissue grid and the needle (every signal value
// and every image byte), and tables of distances, traces, normals, openness and cavity jumps
// at fixed points. Each set is folded into a 64-bit FNV-1a hash and compared with the value
// the renderer gave when the set was written.
//
// After a deliberate change of the images, run with KORVEL_GOLDEN_PRINT=1 to print the new
// values.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/simd.hpp"
#include "core/imaging/imaging.hpp"
#include "core/scene/scene.hpp"
#include "core/scene/specimen/lanes.hpp"
#include "core/scene/specimen/noise.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace perf_golden_golden_test {
namespace {

class Fnv {
public:
    void byte(std::uint8_t b) {
        h_ ^= b;
        h_ *= 0x100000001b3ull;
    }
    void word(std::uint64_t w) {
        for (int k = 0; k < 8; ++k) byte(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    void real(double x) { word(std::bit_cast<std::uint64_t>(x)); }
    void vec(Vec3 v) {
        real(v.x);
        real(v.y);
        real(v.z);
    }
    void sdf(const Sdf& s) {
        real(s.d);
        byte(static_cast<std::uint8_t>(s.m));
    }
    void trace(const Trace& t) {
        word(static_cast<std::uint64_t>(static_cast<std::int64_t>(t.m)));
        if (t.hit()) {
            real(t.t);
            vec(t.p);
        }
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

bool printing() { return std::getenv("KORVEL_GOLDEN_PRINT") != nullptr; }

std::string hex(std::uint64_t h) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(h));
    return text;
}

// One pinned value; a failure names the case whose hash changed.
void check(const std::string& name, std::uint64_t got, std::uint64_t want) {
    if (printing()) std::printf("    {\"%s\", %sull},\n", name.c_str(), hex(got).c_str());
    if (got != want) {
        ADD_FAILURE() << "the hash of case \"" << name << "\" changed: " << hex(got) << ", pinned "
                      << hex(want) << " (KORVEL_GOLDEN_PRINT=1 prints every value)";
    }
}

// ---- Scenes ----

using testing::box;

// A milled box through the ice and film of grid 1 near its centre, a platinum coat, a second
// (skippable) cut after the coat, a cylinder cut and a deposit beside them.
std::vector<Edit> milled_and_coated() {
    Edit tilted = box(EditKind::remove, {-30e-6, 25e-6, -2e-6}, {6e-6, 3e-6, 8e-6});
    const double a = 0.4;
    tilted.axes = {Vec3{std::cos(a), std::sin(a), 0.0}, Vec3{-std::sin(a), std::cos(a), 0.0},
                   Vec3{0.0, 0.0, 1.0}};
    Edit cylinder = box(EditKind::remove, {35e-6, -30e-6, 0.0}, {5e-6, 0.0, 6e-6});
    cylinder.shape = EditShape::cylinder;
    return {
        box(EditKind::remove, {10e-6, -5e-6, 0.0}, {15e-6, 8e-6, 10e-6}),
        Edit::coat_of(Material::PlatinumSputter, 30e-9),
        tilted,
        cylinder,
        box(EditKind::add, {-40e-6, -35e-6, 2e-6}, {8e-6, 4e-6, 3e-6}, Material::PlatinumGis),
        Edit::coat_of(Material::Carbon, 5e-9),
    };
}

// The needle hanging 20 µm over grid 1, tip down, with its adaptor and one cut.
Needle hanging_needle() {
    Needle n;
    n.tip = {5e-6, 5e-6, 20e-6};
    n.axis = {0.0, 0.6, 0.8};
    n.adaptor = AdaptorBox{{5e-6, 40e-6, 60e-6}, kIdentityAxes};
    n.cuts[3] = box(EditKind::remove, {5e-6, 20e-6, 40e-6}, {3e-6, 3e-6, 3e-6});
    return n;
}

// A lifted-out piece of the chip carried over grid 1, tilted, with an edit of its own.
void add_piece(Scene& s) {
    Body b;
    b.region = box(EditKind::remove, {-6e-3 + 20e-6, 10e-6, -3e-6}, {10e-6, 2e-6, 4e-6});
    b.prefix = s.edits.size();
    const double a = 0.3;
    b.rotation = {Vec3{1.0, 0.0, 0.0}, Vec3{0.0, std::cos(a), -std::sin(a)},
                  Vec3{0.0, std::sin(a), std::cos(a)}};
    b.translation = {6e-3 - 40e-6, 0.0, 12e-6};
    s.bodies.push_back(b);
    s.body_edits.push_back(
        BodyEdit{0, box(EditKind::remove, {-6e-3 + 20e-6, 10e-6, 0.0}, {2e-6, 3e-6, 2e-6})});
    s.edits.push_back(Edit::piece_of(0));
    s.edits.push_back(Edit::coat_of(Material::PlatinumGis, 10e-9));
}

// ---- Renders ----

const Instant kT0{1'000'000'000};

StateView view_at(const StagePose& pose) {
    State state = State::create(kT0);
    state.stage.from = pose;
    state.stage.to = pose;
    state.stage.duration = 0.0;
    StateView v = state.view(kT0);
    v.electron.active = true;
    v.ion.active = true;
    return v;
}

StateView with_scene(StateView v, const std::function<void(Scene&)>& change) {
    auto scene = std::make_shared<Scene>(*v.scene);
    change(*scene);
    v.scene = scene;
    return v;
}

// Signal bits and image bytes of one small render.
std::uint64_t render_hash(const StateView& view, Beam beam, std::uint32_t width, std::uint32_t height) {
    const ImageRequest request{beam, width, height, 1e-7, 1u};
    const std::vector<float> signal = render_signal_cpu(view, request);
    const GrabbedImage image = finish_image_cpu(view, request, signal, 5);
    // A pinned image must show something: most rays land, with structure.
    std::size_t landed = 0;
    for (float s : signal) landed += s > 0.0f;
    EXPECT_GT(landed, signal.size() / 2);
    EXPECT_GT(*std::max_element(signal.begin(), signal.end()),
              1.2f * *std::min_element(signal.begin(), signal.end()));
    Fnv h;
    for (float s : signal) h.word(std::bit_cast<std::uint32_t>(s));
    for (std::uint8_t p : image.pixels) h.byte(p);
    return h.value();
}

struct Golden {
    const char* name;
    std::uint64_t hash;
};

// Values captured from the renderer as it was written.
const Golden kRenders[] = {
    {"electron_grid1", 0xc945ef500a148c05ull},      {"ion_grid1", 0x311a3ba27cd5a64eull},
    {"electron_grid1_zoom", 0x14af2e9e2a7a9608ull}, {"ion_grid1_zoom", 0x9efbeced11ee22b7ull},
    {"electron_chip", 0xe16c45579f269332ull},       {"ion_chip", 0xa40f4db7eb7f2a93ull},
    {"electron_tilted", 0xeca06f9307a51254ull},     {"ion_tilted", 0x53299e16d0b112e1ull},
    {"electron_edits", 0x698b219ac892aadeull},      {"ion_edits", 0x3372bb58e561143bull},
    {"electron_edits_zoom", 0x34d00a37cc20e7ceull}, {"ion_edits_zoom", 0xc1df440d8582f9cfull},
    {"electron_tissue", 0x7e345f024c7fac91ull},     {"electron_needle", 0x83a3e39d427a6667ull},
    {"ion_needle", 0x8bf96f0d1826498aull},          {"electron_piece", 0xce759482319eea74ull},
};

std::uint64_t want(const char* name) {
    for (const Golden& g : kRenders) {
        if (std::string(g.name) == name) return g.hash;
    }
    ADD_FAILURE() << "no golden value for " << name;
    return 0;
}

StateView zoomed(StateView v, double hfw) {
    v.electron.horizontal_field_width = hfw;
    v.ion.horizontal_field_width = hfw;
    return v;
}

void check_renders() {
    const StateView fresh = view_at(kInitialStagePose);
    StagePose chip_pose = kInitialStagePose;
    chip_pose.x = 0.006;
    const StateView chip = view_at(chip_pose);
    StagePose open_pose = kInitialStagePose;  // over an open square of grid 1
    open_pose.x = 55e-6;
    open_pose.y = -48e-6;
    const StateView open = view_at(open_pose);
    StagePose tilted_pose = kInitialStagePose;
    tilted_pose.tilt = 0.5;
    tilted_pose.rotation = 0.7;
    const StateView tilted = view_at(tilted_pose);
    const StateView edits = with_scene(fresh, [](Scene& s) { s.edits = milled_and_coated(); });
    const StateView tissue =
        with_scene(fresh, [](Scene& s) { s.specimen.grid1 = {300, Film::continuous, Load::tissue}; });
    const StateView needle = with_scene(fresh, [](Scene& s) { s.needle = hanging_needle(); });
    const StateView piece = with_scene(fresh, [](Scene& s) {
        s.edits = milled_and_coated();
        add_piece(s);
    });

    struct Case {
        const char* name;
        StateView view;
        Beam beam;
    };
    const Case cases[] = {
        {"electron_grid1", fresh, Beam::electron},
        {"ion_grid1", fresh, Beam::ion},
        {"electron_grid1_zoom", zoomed(open, 30e-6), Beam::electron},
        {"ion_grid1_zoom", zoomed(open, 30e-6), Beam::ion},
        {"electron_chip", chip, Beam::electron},
        {"ion_chip", chip, Beam::ion},
        {"electron_tilted", tilted, Beam::electron},
        {"ion_tilted", tilted, Beam::ion},
        {"electron_edits", edits, Beam::electron},
        {"ion_edits", edits, Beam::ion},
        {"electron_edits_zoom", zoomed(edits, 60e-6), Beam::electron},
        {"ion_edits_zoom", zoomed(edits, 60e-6), Beam::ion},
        {"electron_tissue", tissue, Beam::electron},
        {"electron_needle", zoomed(needle, 80e-6), Beam::electron},
        {"ion_needle", zoomed(needle, 80e-6), Beam::ion},
        {"electron_piece", zoomed(piece, 100e-6), Beam::electron},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c.name, render_hash(c.view, c.beam, 40, 28), want(c.name));
    }
}

TEST(Golden, Renders) { check_renders(); }

// Every other vector target this processor has, and the plain code, give the same bytes as the
// chosen one above.
TEST(Golden, RendersOnEveryTarget) {
    const SimdTarget before = simd_target();
    for (SimdTarget target : simd_targets_supported()) {
        if (target == before) continue;
        SCOPED_TRACE(simd_target_name(target));
        set_simd_target(target);
        check_renders();
    }
    set_simd_target(before);
}

// With the vector code turned off the specimen is worked out one point at a time: same bytes.
TEST(Golden, RendersWithoutVectorUnits) {
    if (!specimen_lanes_vectorised()) GTEST_SKIP() << "this processor renders that way already";
    allow_specimen_lanes(false);
    check_renders();
    allow_specimen_lanes(true);
}

// ---- Point queries ----

struct Region {
    Vec3 centre;
    double width;
};

// Points across the regions where rays spend their steps: the cells under ice, the holey film
// and a bar of grid 1, the test chip with its cross, grid 2, the clip ring, the plate and the
// platinum target.
const Region kRegions[] = {
    {{12e-6, 7e-6, 0.0}, 90e-6}, {{130e-6, -60e-6, 0.0}, 300e-6},
    {{-6e-3, 0.0, 0.0}, 150e-6}, {{-6e-3 + 0.4e-3, 0.2e-3, 0.0}, 600e-6},
    {{6e-3, 0.0, 0.0}, 200e-6},  {{1.5e-3, 0.2e-3, 0.0}, 600e-6},
    {{0.0, 2.3e-3, 0.0}, 1e-3},  {{0.0, 0.0, 0.0}, 16e-3},
};
const double kHeights[] = {-20e-6, -1e-6, -5e-9, 15e-9, 0.4e-6, 2.1e-6, 4e-6, 30e-6};

std::vector<Vec3> sample_points() {
    constexpr int kSide = 13;
    std::vector<Vec3> points;
    for (const Region& r : kRegions) {
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                const double u = ((i + 0.37) / kSide - 0.5) * r.width;
                const double v = ((j + 0.61) / kSide - 0.5) * r.width;
                const double z = kHeights[static_cast<std::size_t>(i + 3 * j) % std::size(kHeights)];
                points.push_back(r.centre + Vec3{u, v, z});
            }
        }
    }
    return points;
}

std::vector<std::pair<std::string, Scene>> scenes() {
    std::vector<std::pair<std::string, Scene>> out;
    out.emplace_back("bare", Scene{});
    Scene tissue;
    tissue.specimen.grid1 = {100, Film::none, Load::tissue};
    tissue.specimen.grid2 = {400, Film::holey, Load::cells};
    out.emplace_back("tissue", tissue);
    Scene edited;
    edited.edits = milled_and_coated();
    out.emplace_back("edits", edited);
    Scene full = edited;
    add_piece(full);
    full.needle = hanging_needle();
    out.emplace_back("piece_needle", full);
    return out;
}

const Golden kQueries[] = {
    {"bare/eval", 0xcdfcff154eb503b1ull},          {"bare/trace", 0x5ff6378b9b3cde83ull},
    {"bare/image", 0xaf6e37f7b8813532ull},         {"tissue/eval", 0x6da79b6e6a464bcdull},
    {"tissue/trace", 0xe44d77300bf1ddbeull},       {"tissue/image", 0x8fbd3f1317c19ce3ull},
    {"edits/eval", 0x1af9d9ea01761313ull},         {"edits/trace", 0xfebadb369fe6ffc4ull},
    {"edits/image", 0xed6a2084d268cf14ull},        {"piece_needle/eval", 0x734bb22c34b99bddull},
    {"piece_needle/trace", 0xf8b88b5afddb4cebull}, {"piece_needle/image", 0x3e11589093096697ull},
};

std::uint64_t want_query(const std::string& name) {
    for (const Golden& g : kQueries) {
        if (name == g.name) return g.hash;
    }
    ADD_FAILURE() << "no golden value for " << name;
    return 0;
}

TEST(Golden, PointQueries) {
    const std::vector<Vec3> points = sample_points();
    const double a = 0.9075712110370514;  // 52°
    const Vec3 dirs[] = {{0.0, 0.0, -1.0}, {0.0, std::sin(a), -std::cos(a)}, {0.3, -0.4, -std::sqrt(0.75)}};
    for (const auto& [name, scene] : scenes()) {
        // Distances, the specimen alone and with the needle, and as the pieces were cut.
        Fnv eval;
        for (const Vec3& p : points) {
            eval.sdf(scene.eval_specimen(p));
            eval.sdf(scene.apply(p));
            eval.sdf(scene.eval_specimen(p, scene.edits, false));
            eval.sdf(scene.as_it_was(p, 1));
            eval.sdf(scene.eval_needle(p));
        }
        check(name + "/eval", eval.value(), want_query(name + "/eval"));

        // Plain traces from 40 µm above every fifth point.
        Fnv trace;
        for (std::size_t k = 0; k < points.size(); k += 5) {
            const Vec3 origin{points[k].x, points[k].y, 40e-6};
            for (const Vec3& d : dirs) {
                trace.trace(scene.trace(origin, d, 1e-9, Z_MAX));
                trace.trace(scene.trace_without_needle(origin, d, 2e-9, NEEDLE_Z_TOP));
            }
        }
        check(name + "/trace", trace.value(), want_query(name + "/trace"));

        // Image traces with coat margins, and at each hit the normal, openness and the
        // interaction of the cavity jump with the edits.
        Fnv image;
        const std::vector<double> margins = coat_margins(scene.edits);
        for (std::size_t k = 0; k < points.size(); k += 3) {
            const Vec3 origin{points[k].x, points[k].y, 40e-6};
            const Vec3& d = dirs[k % 3];
            const double eps = k % 2 == 0 ? 1e-9 : 2.5e-8;
            const Trace t = scene.trace_image(origin, d, eps, Z_MAX, scene.edits, margins);
            image.trace(t);
            if (!t.hit()) continue;
            const Vec3 n = scene.normal(t.p, 2e-9, scene.edits);
            image.vec(n);
            if (n.x == 0.0 && n.y == 0.0 && n.z == 0.0) continue;
            for (double reach : {2e-6, 4.2e-5}) image.real(openness(scene, scene.edits, t.p, n, reach));
            image.real(free_path(scene, scene.edits, t.p + 1e-7 * n, n, 1e-5));
            image.real(cavity_run(scene, scene.edits, margins, t.p + 0.5e-6 * d, d));
        }
        // Cavity jumps from points inside the milled boxes.
        for (const Vec3& p : points) {
            for (const Vec3& d : dirs)
                image.real(cavity_run(scene, scene.edits, margins, {p.x * 0.1, p.y * 0.1, p.z}, d));
        }
        check(name + "/image", image.value(), want_query(name + "/image"));
    }
}

}  // namespace
}  // namespace perf_golden_golden_test
}  // namespace korvel

namespace korvel {
namespace perf_golden_golden_test {
namespace {

// The lattice helpers take shortcuts below 2^52; they must give exactly what floor gives,
// sign of zero included, and saturate beyond the integer range.
TEST(Golden, LatticeHelpersMatchFloor) {
    using namespace specimen_detail;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double two52 = 4503599627370496.0;
    std::vector<double> values{0.0,
                               -0.0,
                               0.5,
                               -0.5,
                               1.0,
                               -1.0,
                               2.5,
                               -2.5,
                               0.49999999999999994,
                               -0.49999999999999994,
                               1e-300,
                               -1e-300,
                               4.9e-324,
                               -4.9e-324,
                               123456.75,
                               -123456.75,
                               two52 - 0.5,
                               -(two52 - 0.5),
                               two52,
                               -two52,
                               two52 + 2.0,
                               9.3e18,
                               -9.3e18,
                               1e300,
                               -1e300,
                               inf,
                               -inf,
                               nan};
    for (double v = -3.0; v <= 3.0; v += 0.125) values.push_back(v);
    for (double v : values) {
        const double f = std::floor(v);
        EXPECT_EQ(lattice_index(v), saturate_index(f)) << v;
        const LatticeCoord c(v);
        EXPECT_EQ(c.index, saturate_index(f)) << v;
        const double fraction = v - f;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(c.fraction), std::bit_cast<std::uint64_t>(fraction)) << v;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(round_half_away(v)),
                  std::bit_cast<std::uint64_t>(std::round(v)))
            << v;
    }
}

}  // namespace
}  // namespace perf_golden_golden_test
}  // namespace korvel
