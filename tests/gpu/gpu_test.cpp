// The GPU renderer: the records it uploads, byte for byte (no GPU needed), and on a WebGPU
// adapter (software Vulkan in CI) its signal maps against the processor's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "core/gateway/gateway.hpp"
#include "core/gpu/gpu_renderer.hpp"
#include "core/instrument/stage.hpp"
#include "support/builders.hpp"
#include "support/recordings.hpp"

namespace korvel {
namespace gpu_gpu_test {
namespace {

using testing::box;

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
    auto scene = std::make_shared<Scene>(v.scene ? *v.scene : Scene{});
    change(*scene);
    v.scene = scene;
    return v;
}

StateView zoomed(StateView v, double hfw) {
    v.electron.horizontal_field_width = hfw;
    v.ion.horizontal_field_width = hfw;
    return v;
}

// Milled boxes on grid 1: a box through ice and film, a coat, a turned box, a cylinder and a
// deposit.
std::vector<Edit> milled_boxes() {
    Edit turned = box(EditKind::remove, {-30e-6, 25e-6, -2e-6}, {6e-6, 3e-6, 8e-6});
    const double a = 0.4;
    turned.axes = {Vec3{std::cos(a), std::sin(a), 0.0}, Vec3{-std::sin(a), std::cos(a), 0.0},
                   Vec3{0.0, 0.0, 1.0}};
    Edit cylinder = box(EditKind::remove, {35e-6, -30e-6, 0.0}, {5e-6, 0.0, 6e-6});
    cylinder.shape = EditShape::cylinder;
    return {
        box(EditKind::remove, {10e-6, -5e-6, 0.0}, {15e-6, 8e-6, 10e-6}),
        Edit::coat_of(Material::PlatinumSputter, 30e-9),
        turned,
        cylinder,
        box(EditKind::add, {-40e-6, -35e-6, 2e-6}, {8e-6, 4e-6, 3e-6}, Material::PlatinumGis),
        Edit::coat_of(Material::Carbon, 5e-9),
    };
}

Needle hanging_needle() {
    Needle n;
    n.tip = {5e-6, 5e-6, 20e-6};
    n.axis = {0.0, 0.6, 0.8};
    n.adaptor = AdaptorBox{{5e-6, 40e-6, 60e-6}, kIdentityAxes};
    n.cuts[3] = box(EditKind::remove, {5e-6, 20e-6, 40e-6}, {3e-6, 3e-6, 3e-6});
    return n;
}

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

template <class T>
T read_at(const void* base, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}

ImageRequest request_of(Beam beam, std::uint32_t width, std::uint32_t height) {
    return ImageRequest{beam, width, height, 1e-7, 1u};
}

// ---- Packing (no GPU) ----

TEST(GpuPacking, ParamsCarryTheFrameAtTheirOffsets) {
    // A field wide enough to hold every edit.
    StateView v = with_scene(zoomed(view_at(kInitialStagePose), 2e-3), [](Scene& s) {
        s.edits = milled_boxes();
        s.needle = hanging_needle();
    });
    CureField cure;
    cure.centre = {1e-6, 2e-6, 3e-6};
    cure.right = {1.0, 0.0, 0.0};
    cure.up = {0.0, 1.0, 0.0};
    cure.half_width = 4e-6;
    cure.half_height = 5e-6;
    cure.dose = 7.0;
    v.cure_fields.assign(3, cure);
    const ImageRequest request = request_of(Beam::ion, 40, 28);

    const std::optional<GpuFrame> f = pack_frame(v, request, 1);
    ASSERT_TRUE(f);
    const GpuParams& p = f->params;
    const ScanSetup s = scan_setup(v, request);
    EXPECT_EQ(read_at<std::uint32_t>(&p, 0), 40u);
    EXPECT_EQ(read_at<std::uint32_t>(&p, 4), 28u);
    EXPECT_EQ(read_at<std::uint32_t>(&p, 8), 1u);   // ion
    EXPECT_EQ(read_at<std::uint32_t>(&p, 12), 1u);  // seed of frame 1
    EXPECT_FLOAT_EQ(read_at<float>(&p, 28), static_cast<float>(s.pixel_size * 1e6));
    EXPECT_FLOAT_EQ(read_at<float>(&p, 16), static_cast<float>(s.origin.x * 1e6));
    EXPECT_FLOAT_EQ(read_at<float>(&p, 140), static_cast<float>(s.signal_scale));
    EXPECT_FLOAT_EQ(read_at<float>(&p, 188), 1.0f);  // active
    EXPECT_EQ(read_at<std::uint32_t>(&p, 192), 200u);                // grid 1: mesh,
    EXPECT_EQ(read_at<std::uint32_t>(&p, 196), 2u + 256u * 1u);      // holey film, cells
    EXPECT_EQ(read_at<std::uint32_t>(&p, 204), 1u);                  // grid 2: continuous, empty
    EXPECT_EQ(read_at<std::uint32_t>(&p, 208), milled_boxes().size());
    EXPECT_EQ(read_at<std::uint32_t>(&p, 212), 3u);  // cure fields
    EXPECT_EQ(read_at<std::uint32_t>(&p, 216), 0u);  // piece edits
    EXPECT_EQ(read_at<std::uint32_t>(&p, 220), 1u);  // one needle cut
    EXPECT_FLOAT_EQ(read_at<float>(&p, 256 + 8), 20.0f);  // needle tip z, µm
    EXPECT_FLOAT_EQ(read_at<float>(&p, 256 + 12), 1.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 272 + 4), 0.6f);   // axis toward the shaft
    EXPECT_FLOAT_EQ(read_at<float>(&p, 288 + 4), 40.0f);  // adaptor centre y
    EXPECT_FLOAT_EQ(read_at<float>(&p, 288 + 12), 1.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 304 + 12), 10.0f);  // adaptor half sizes
    EXPECT_FLOAT_EQ(read_at<float>(&p, 320 + 12), 4.0f);
    // The occupied cut slot (slot 3) is the first packed cut.
    EXPECT_FLOAT_EQ(read_at<float>(&p, 352 + 4), 20.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 352 + 16 + 12), 3.0f);
    // Materials: the signals of the scan set-up.
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3424 + 16 * 2), static_cast<float>(s.signals[2].topographic));
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3424 + 16 * 2 + 4), static_cast<float>(s.signals[2].flat));
    // Cure fields: centre and dose, right with half-width, up with half-height; then zeros.
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3664 + 12), 7.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3664 + 16 + 12), 4.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3664 + 32 + 12), 5.0f);
    EXPECT_FLOAT_EQ(read_at<float>(&p, 3664 + 3 * 48 + 12), 0.0f);

    // Edit records: a removal carries its coat margin, a coat its thickness, kinds and shapes in info.
    ASSERT_EQ(f->edits.size(), milled_boxes().size());
    const auto* e = reinterpret_cast<const std::uint8_t*>(f->edits.data());
    EXPECT_FLOAT_EQ(read_at<float>(e, 0), 10.0f);
    EXPECT_FLOAT_EQ(read_at<float>(e, 12), 0.035f);  // margin: the two later coats, µm
    EXPECT_FLOAT_EQ(read_at<float>(e, 16 + 12), 15.0f);
    EXPECT_FLOAT_EQ(read_at<float>(e, 48 + 12), 10.0f);
    EXPECT_FLOAT_EQ(read_at<float>(e, 80 + 12), 0.03f);  // coat thickness
    EXPECT_EQ(read_at<std::uint32_t>(e, 80 + 64), 2u);
    EXPECT_EQ(read_at<std::uint32_t>(e, 80 + 72), static_cast<std::uint32_t>(Material::PlatinumSputter));
    EXPECT_EQ(read_at<std::uint32_t>(e, 3 * 80 + 68), 1u);  // cylinder
    EXPECT_FLOAT_EQ(read_at<float>(e, 3 * 80 + 16 + 12), 5.0f);  // radius
    EXPECT_FLOAT_EQ(read_at<float>(e, 4 * 80 + 12), 0.0f);       // an addition carries none
    EXPECT_EQ(read_at<std::uint32_t>(e, 4 * 80 + 72), static_cast<std::uint32_t>(Material::PlatinumGis));
}

TEST(GpuPacking, SeedFoldsTheFrameNumberAndEmptyScenesBindOneRecord) {
    const StateView v = view_at(kInitialStagePose);
    const ImageRequest request = request_of(Beam::electron, 17, 17);
    EXPECT_EQ(pack_frame(v, request, 1)->params.size.w, 1u);
    EXPECT_EQ(pack_frame(v, request, (1ull << 32) + 1)->params.size.w, 0u);
    EXPECT_EQ(pack_frame(v, request, 0xdeadbeef00000001ull)->params.size.w, 0xdeadbeefu ^ 1u);

    const std::optional<GpuFrame> f = pack_frame(v, request, 0);
    ASSERT_EQ(f->edits.size(), 1u);
    const GpuEdit zero{};
    EXPECT_EQ(std::memcmp(&f->edits[0], &zero, sizeof zero), 0);
    EXPECT_EQ(f->params.counts.x, 0u);
    EXPECT_EQ(f->params.counts.z, 0u);
    EXPECT_EQ(f->params.needle_tip.w, 0.0f);
}

TEST(GpuPacking, PiecesPackTheirInverseAndEditsAfterTheScene) {
    const StateView v = with_scene(view_at(kInitialStagePose), [](Scene& s) {
        s.edits = milled_boxes();
        add_piece(s);
    });
    const std::optional<GpuFrame> f = pack_frame(v, request_of(Beam::electron, 40, 28), 0);
    ASSERT_TRUE(f);
    const Scene& scene = *v.scene;
    const Body& b = scene.bodies[0];
    const GpuBody& g = f->params.bodies[0];
    // The as-cut point of a current point p: row · (p µm, 1).
    const Vec3 p{6e-3 - 35e-6, 3e-6, 10e-6};
    const Vec3 want = b.as_cut(p) * 1e6;
    for (int r = 0; r < 3; ++r) {
        const GpuVec4 row = g.to_original[static_cast<std::size_t>(r)];
        const double got = row.x * p.x * 1e6 + row.y * p.y * 1e6 + row.z * p.z * 1e6 + row.w;
        EXPECT_NEAR(got, r == 0 ? want.x : r == 1 ? want.y : want.z, 1e-2);
    }
    EXPECT_EQ(g.region.info.w, milled_boxes().size());             // edit prefix
    EXPECT_FLOAT_EQ(g.region.centre.w, 0.03f + 0.005f + 0.01f);    // coat total of the scene's edits
    // All scene edits, then the piece's own edit owned by piece 0.
    ASSERT_EQ(f->edits.size(), scene.edits.size() + 1);
    EXPECT_EQ(f->params.counts.x, scene.edits.size());
    EXPECT_EQ(f->params.counts.z, 1u);
    EXPECT_EQ(f->edits.back().info.x, 0u);
    EXPECT_EQ(f->edits.back().info.w, 0u);
    EXPECT_EQ(f->edits[scene.edits.size() - 2].info.x, 3u);  // the piece's place in the order
}

TEST(GpuPacking, ScenesBeyondTheProgramAndNonFiniteValuesStayOnTheProcessor) {
    const ImageRequest request = request_of(Beam::electron, 40, 28);
    const StateView five = with_scene(view_at(kInitialStagePose), [](Scene& s) {
        for (int i = 0; i < 5; ++i) add_piece(s);
    });
    EXPECT_FALSE(pack_frame(five, request, 0));

    // A column focused nowhere: a miss uploads a large finite defocus.
    StateView v = view_at(kInitialStagePose);
    v.electron.sample_distance = std::numeric_limits<double>::infinity();
    const std::optional<GpuFrame> f = pack_frame(v, request, 0);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isfinite(f->params.range.y));
    EXPECT_GT(f->params.range.y, 1e8f);
}

// A kept recording of a trainee's work restored to its last entry, as a preview grab sees it.
StateView kept_work(std::string_view name) {
    const Result<Recording, std::string> recording = testing::load_recording(name);
    EXPECT_TRUE(recording) << recording.error();
    if (!recording) return view_at(kInitialStagePose);
    const State state = testing::restored(recording.value(), recording.value().ops.size(), kT0);
    return testing::preview_view(state, kT0);
}

// Every kept recording of a trainee's work fits the program.
TEST(GpuPacking, TheKeptRecordingsFitTheProgram) {
    for (std::string_view name : testing::kTraineeRecordings) {
        SCOPED_TRACE(name);
        const StateView view = kept_work(name);
        for (Beam beam : {Beam::electron, Beam::ion}) {
            const ImageRequest request = resolve_image_request(request_of(beam, 48, 32), view).value();
            EXPECT_TRUE(pack_frame(view, request, 0)) << (beam == Beam::electron ? "electron" : "ion");
        }
    }
}

// ---- On the GPU ----

// Both maps cut into 8 x 8 tiles: every tile's mean and spread close to the processor's, and the
// whole maps strongly correlated.
void expect_maps_agree(const std::vector<float>& gpu, const std::vector<float>& cpu, std::size_t width,
                       std::size_t height) {
    ASSERT_EQ(gpu.size(), cpu.size());
    const auto [lo, hi] = std::minmax_element(cpu.begin(), cpu.end());
    const double range = static_cast<double>(*hi - *lo);
    ASSERT_GT(range, 0.0);
    for (std::size_t ty = 0; ty < 8; ++ty) {
        for (std::size_t tx = 0; tx < 8; ++tx) {
            double sg = 0.0, sc = 0.0, qg = 0.0, qc = 0.0, count = 0.0;
            for (std::size_t y = ty * height / 8; y < (ty + 1) * height / 8; ++y) {
                for (std::size_t x = tx * width / 8; x < (tx + 1) * width / 8; ++x) {
                    const double g = gpu[y * width + x];
                    const double c = cpu[y * width + x];
                    sg += g;
                    sc += c;
                    qg += g * g;
                    qc += c * c;
                    count += 1.0;
                }
            }
            const double mg = sg / count, mc = sc / count;
            const double dg = std::sqrt(std::max(qg / count - mg * mg, 0.0));
            const double dc = std::sqrt(std::max(qc / count - mc * mc, 0.0));
            EXPECT_NEAR(mg, mc, 0.03 * range) << "tile " << tx << "," << ty;
            EXPECT_NEAR(dg, dc, std::max(0.25 * dc, 0.01 * range)) << "tile " << tx << "," << ty;
        }
    }
    double mg = 0.0, mc = 0.0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        mg += gpu[i];
        mc += cpu[i];
    }
    mg /= static_cast<double>(cpu.size());
    mc /= static_cast<double>(cpu.size());
    double cross = 0.0, vg = 0.0, vc = 0.0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        cross += (gpu[i] - mg) * (cpu[i] - mc);
        vg += (gpu[i] - mg) * (gpu[i] - mg);
        vc += (cpu[i] - mc) * (cpu[i] - mc);
    }
    EXPECT_GE(cross / std::sqrt(vg * vc), 0.95);
}

// One renderer for the whole program: building the compute program is slow on software Vulkan.
class OnGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { renderer_ = GpuRenderer::create().release(); }
    static void TearDownTestSuite() {
        delete renderer_;
        renderer_ = nullptr;
    }
    static GpuRenderer* renderer_;
};
GpuRenderer* OnGpu::renderer_ = nullptr;

TEST_F(OnGpu, OpensAndNamesTheAdapter) {
    ASSERT_NE(renderer_, nullptr) << "no WebGPU adapter (scripts/setup installs the software one)";
    EXPECT_FALSE(renderer_->adapter_name().empty());
    EXPECT_FALSE(renderer_->lost());
}

TEST_F(OnGpu, SignalMapsAgreeWithTheProcessor) {
    ASSERT_NE(renderer_, nullptr);
    const StateView fresh = view_at(kInitialStagePose);
    StagePose chip_pose = kInitialStagePose;
    chip_pose.x = 0.006;
    const StateView chip = view_at(chip_pose);
    const StateView edits = with_scene(fresh, [](Scene& s) { s.edits = milled_boxes(); });
    const StateView needle = with_scene(fresh, [](Scene& s) { s.needle = hanging_needle(); });
    const StateView piece = with_scene(fresh, [](Scene& s) {
        s.edits = milled_boxes();
        add_piece(s);
    });
    struct Case {
        const char* name;
        StateView view;
        Beam beam;
    };
    const Case cases[] = {
        {"default electron", fresh, Beam::electron},
        {"default ion", fresh, Beam::ion},
        {"chip electron", chip, Beam::electron},
        {"chip ion", chip, Beam::ion},
        {"chip zoomed", zoomed(chip, 40e-6), Beam::electron},
        {"milled boxes electron", zoomed(edits, 120e-6), Beam::electron},
        {"milled boxes ion", zoomed(edits, 120e-6), Beam::ion},
        {"needle", zoomed(needle, 80e-6), Beam::electron},
        {"piece", zoomed(piece, 100e-6), Beam::electron},
    };
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageRequest request = request_of(c.beam, kWidth, kHeight);
        const std::optional<std::vector<float>> gpu = renderer_->render_signal(c.view, request);
        ASSERT_TRUE(gpu);
        expect_maps_agree(*gpu, render_signal_cpu(c.view, request), kWidth, kHeight);
    }
}

// Kept recordings of a trainee's work: tissue under cured and uncured precursor, a polished
// lamella between its trenches, a piece welded to a grid with the needle away, and frost.
TEST_F(OnGpu, TheKeptRecordingsAgreeWithTheProcessor) {
    ASSERT_NE(renderer_, nullptr);
    constexpr std::uint32_t kWidth = 96;
    constexpr std::uint32_t kHeight = 64;
    for (std::string_view name : {"tissue-flash-52", "lamella-polished", "liftout-done", "cryo-frosting"}) {
        const StateView view = kept_work(name);
        for (Beam beam : {Beam::electron, Beam::ion}) {
            SCOPED_TRACE(std::string(name) + (beam == Beam::electron ? " electron" : " ion"));
            const ImageRequest request =
                resolve_image_request(request_of(beam, kWidth, kHeight), view).value();
            const std::optional<std::vector<float>> gpu = renderer_->render_signal(view, request);
            ASSERT_TRUE(gpu);
            expect_maps_agree(*gpu, render_signal_cpu(view, request), kWidth, kHeight);
        }
    }
}

TEST_F(OnGpu, ImagesArePackedFourPixelsAWordWithTheirOwnNoise) {
    ASSERT_NE(renderer_, nullptr);
    const StateView v = view_at(kInitialStagePose);
    // 17 x 17: the last word holds one pixel.
    const ImageRequest request = request_of(Beam::electron, 17, 17);
    const std::optional<GrabbedImage> a = renderer_->render(v, request, 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pixels.size(), 289u);
    EXPECT_EQ(a->width, 17u);
    EXPECT_EQ(a->beam, Beam::electron);
    const std::optional<GrabbedImage> same = renderer_->render(v, request, 3);
    const std::optional<GrabbedImage> other = renderer_->render(v, request, 4);
    ASSERT_TRUE(same && other);
    EXPECT_EQ(a->pixels, same->pixels);
    EXPECT_NE(a->pixels, other->pixels);
    // The mean level agrees with the processor's image of the same frame.
    const GrabbedImage cpu = finish_image_cpu(v, request, render_signal_cpu(v, request), 3);
    double mg = 0.0, mc = 0.0;
    for (std::size_t i = 0; i < 289; ++i) {
        mg += a->pixels[i];
        mc += cpu.pixels[i];
    }
    EXPECT_NEAR(mg / 289.0, mc / 289.0, 8.0);
}

TEST_F(OnGpu, TheGatewayRendersOnTheGpuAndNamesIt) {
    ASSERT_NE(renderer_, nullptr);
    unsetenv("KORVEL_RENDERER");
    Gateway gateway(State::create(kT0));
    EXPECT_EQ(gateway.renderer_name(), "GPU " + renderer_->adapter_name());
    StateView v = gateway.snapshot(gateway.now());
    v.electron.active = true;
    const GrabbedImage image = gateway.render(v, request_of(Beam::electron, 64, 48), 1);
    EXPECT_EQ(image.pixels.size(), 64u * 48u);
    // Traced on the GPU: the processor's frame cache stays empty.
    EXPECT_EQ(gateway.cpu_renderer().cached_signal(Beam::electron), nullptr);
}

}  // namespace
}  // namespace gpu_gpu_test
}  // namespace korvel
