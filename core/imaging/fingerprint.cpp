#include "core/imaging/fingerprint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/imaging/render_scene.hpp"
#include "core/imaging/splitmix.hpp"

namespace korvel {

namespace {

// Two independent 64-bit lanes of SplitMix-style mixing over a stream of words.
class Fingerprinter {
public:
    void word(std::uint64_t w) {
        a_ = mix(a_ ^ (w + 0x9e3779b97f4a7c15ull));
        b_ = mix(b_ + (w ^ 0xd1b54a32d192ed03ull)) * 0xff51afd7ed558ccdull;
        ++count_;
    }
    void real(double x) { word(std::bit_cast<std::uint64_t>(x)); }
    void vec(Vec3 p) {
        real(p.x);
        real(p.y);
        real(p.z);
    }
    // A coat's thickness is slow growth and stays out (see `RenderContent`).
    void edit(const Edit& e) {
        word(static_cast<std::uint64_t>(e.kind));
        word(static_cast<std::uint64_t>(e.material));
        word(e.kind == EditKind::coat ? 0 : e.value);
        vec(e.centre);
        for (const Vec3& a : e.axes) vec(a);
        vec(e.half);
        word(static_cast<std::uint64_t>(e.shape));
    }
    RenderFingerprint finish() const { return {mix(a_ ^ count_), mix(b_ + count_)}; }

private:
    static std::uint64_t mix(std::uint64_t z) { return splitmix64_mix(z); }
    std::uint64_t a_ = 0x6a09e667f3bcc908ull;
    std::uint64_t b_ = 0xbb67ae8584caa73bull;
    std::uint64_t count_ = 0;
};

}  // namespace

bool same_trace_setup(const ScanSetup& a, const ScanSetup& b) {
    if (a.width != b.width || a.height != b.height || a.active != b.active) return false;
    if (!a.active) return true;  // nothing is traced for an inactive column
    return a.pixel_size == b.pixel_size && a.origin == b.origin && a.u == b.u && a.v == b.v &&
           a.dir == b.dir && a.toward == b.toward && a.detector == b.detector &&
           a.electron_range == b.electron_range;
}

bool same_blur_setup(const ScanSetup& a, const ScanSetup& b) {
    return a.width == b.width && a.height == b.height && a.active == b.active &&
           a.pixel_size == b.pixel_size && a.signal_scale == b.signal_scale && a.focus_t == b.focus_t &&
           a.probe_sigma == b.probe_sigma && a.convergence == b.convergence &&
           a.half_separation == b.half_separation && a.astigmatism_angle == b.astigmatism_angle;
}

RenderContent render_content(const StateView& view) {
    RenderContent out;
    Fingerprinter f;
    const Scene& scene = view.scene ? *view.scene : empty_scene();

    // The machine geometry places both columns and their focal planes.
    f.real(view.machine.column_angle);
    f.real(view.machine.sem_wd);
    f.real(view.machine.fib_wd);

    // Grids.
    for (const GridConfig* g : {&scene.specimen.grid1, &scene.specimen.grid2}) {
        f.word(g->mesh);
        f.word(static_cast<std::uint64_t>(g->film));
        f.word(static_cast<std::uint64_t>(g->load));
        // A grid turned in its pocket, or carrying other cells (a training fault).
        if (!grid_as_built(*g)) {
            f.real(g->rotation);
            f.word(g->layout);
        }
    }

    // Edits (the view's pending coats and running milling included), lengths first so that
    // one list's end cannot pass for the next one's start.
    // The imaging erosion's edits follow from the exposure (when it began, on which edits) and
    // its depth alone; the depth is growth, and how many edits it takes changes with it.
    std::size_t eroded_from = scene.edits.size();
    std::size_t eroded_to = eroded_from;
    if (view.erosion) {
        eroded_from =
            static_cast<std::size_t>(std::min<std::uint64_t>(view.erosion->first, scene.edits.size()));
        eroded_to = static_cast<std::size_t>(
            std::min<std::uint64_t>(view.erosion->first + view.erosion->count, scene.edits.size()));
        out.erosion_depth = view.erosion->depth;
    }
    f.word(scene.edits.size() - (eroded_to - eroded_from));
    for (std::size_t i = 0; i < scene.edits.size(); ++i) {
        if (i == eroded_from && view.erosion) {
            f.word(0xe705'1011ull);
            f.word(static_cast<std::uint64_t>(view.erosion->since.ns));
        }
        if (i >= eroded_from && i < eroded_to) continue;
        const Edit& e = scene.edits[i];
        f.edit(e);
        if (e.kind == EditKind::coat) out.coats.push_back(e.thickness());
    }
    if (view.erosion && eroded_from == scene.edits.size()) {
        f.word(0xe705'1011ull);
        f.word(static_cast<std::uint64_t>(view.erosion->since.ns));
    }
    f.word(scene.bodies.size());
    for (const Body& b : scene.bodies) {
        f.edit(b.region);
        f.word(b.prefix);
        for (const Vec3& r : b.rotation) f.vec(r);
        f.vec(b.translation);
    }
    f.word(scene.body_edits.size());
    for (const BodyEdit& be : scene.body_edits) {
        f.word(be.body);
        f.edit(be.edit);
        if (be.edit.kind == EditKind::coat) out.coats.push_back(be.edit.thickness());
    }

    // The needle where the view placed it.
    f.word(scene.needle ? (scene.needle->adaptor ? 1 : 0) : 2);
    if (scene.needle) {
        const Needle& n = *scene.needle;
        f.vec(n.tip);
        f.vec(n.axis);
        if (n.adaptor) {
            f.vec(n.adaptor->centre);
            for (const Vec3& a : n.adaptor->axes) f.vec(a);
        }
        for (const Edit& cut : n.cuts) f.edit(cut);
    }
    out.fingerprint = f.finish();
    return out;
}

double stale_thickness(double pixel_size) { return std::fmin(1e-9, pixel_size / 10.0); }

double stale_erosion(double pixel_size) { return std::fmin(4e-9, pixel_size / 10.0); }

bool within_slow_growth(const RenderContent& traced, const RenderContent& now, double pixel_size) {
    if (traced.fingerprint != now.fingerprint || traced.coats.size() != now.coats.size()) return false;
    // Every coat moves the surface by its growth, the erosion by its deepening; they stack.
    double coats = 0.0;
    for (std::size_t i = 0; i < now.coats.size(); ++i) coats += std::fabs(now.coats[i] - traced.coats[i]);
    const double eroded = std::fabs(now.erosion_depth - traced.erosion_depth);
    if (coats == 0.0 && eroded == 0.0) return true;
    return coats / stale_thickness(pixel_size) + eroded / stale_erosion(pixel_size) <= 1.0;
}

}  // namespace korvel
