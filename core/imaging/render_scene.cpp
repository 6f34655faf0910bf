/*
 * Picks which of a scene's edits an image must evaluate and how far a ray may jump through each
 * box cavity. `select_edits` culls by the footprint test unless the scene holds bodies, and
 * `coat_margins` then reads the selected list by position. Its margins line up with the selection
 * index by index, and list order decides which coats and additions count as later.
 */
#include "core/imaging/render_scene.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

// A function-local static, built on first call and kept for the program's life, so handing back a
// reference is sound.
const Scene& empty_scene() {
    static const Scene scene;
    return scene;
}

bool edit_in_view(const Edit& edit, Vec3 centre, Vec3 right, double right_span, Vec3 up, double up_span) {
    // Only removals and additions are culled; every other kind counts as in view.
    if (edit.kind != EditKind::remove && edit.kind != EditKind::add) return true;
    const double r = length(edit.half);
    const Vec3 d = edit.centre - centre;
    // A sphere-against-rectangle test. For example, with a 10 µm right span and half extents of
    // (1, 1, 1) µm, r is about 1.73 µm, so the edit passes while its centre lies within 6.73 µm of
    // the image centre along `right`.
    return std::abs(dot(d, right)) < right_span / 2.0 + r && std::abs(dot(d, up)) < up_span / 2.0 + r;
}

std::vector<Edit> select_edits(const Scene& scene, Vec3 centre, Vec3 full_right, Vec3 full_up) {
    // While any body exists, every edit is kept unfiltered and in its order.
    if (!scene.bodies.empty()) return scene.edits;
    const double right_span = length(full_right);
    const double up_span = length(full_up);
    // Unit axes, so the dot products in `edit_in_view` give distances in metres.
    const Vec3 right = full_right / right_span;
    const Vec3 up = full_up / up_span;
    std::vector<Edit> out;
    for (const Edit& e : scene.edits) {
        if (edit_in_view(e, centre, right, right_span, up, up_span)) out.push_back(e);
    }
    return out;
}

std::vector<double> coat_margins(std::span<const Edit> selected) {
    // Where the additions and coats lie.
    std::vector<std::size_t> adds;
    std::vector<std::size_t> coats;
    for (std::size_t j = 0; j < selected.size(); ++j) {
        if (selected[j].kind == EditKind::add) adds.push_back(j);
        if (selected[j].kind == EditKind::coat) coats.push_back(j);
    }
    // The thickness of the coats from each one on, summed in list order: every cavity before that
    // coat and after the one before it adds the same.
    std::vector<double> from_coat(coats.size() + 1, 0.0);
    for (std::size_t k = 0; k < coats.size(); ++k) {
        double sum = 0.0;
        for (std::size_t j = k; j < coats.size(); ++j) sum += selected[coats[j]].thickness();
        from_coat[k] = sum;
    }
    // -1 is kept for every edit that is not a box removal.
    std::vector<double> margins(selected.size(), -1.0);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const Edit& cavity = selected[i];
        if (cavity.kind != EditKind::remove || cavity.shape != EditShape::box) continue;
        const double reach = length(cavity.half);
        // Counts the coats at or before index i, which is the position of the first coat after the
        // cavity. With coats at 1 and 4 and a cavity at 2 this gives 1, so only the coat at 4
        // adds.
        double margin = from_coat[static_cast<std::size_t>(std::upper_bound(coats.begin(), coats.end(), i) -
                                                           coats.begin())];
        for (auto a = std::upper_bound(adds.begin(), adds.end(), i); a != adds.end(); ++a) {
            const Edit& later = selected[*a];
            // A later deposit that may overlap the cavity: rays must not jump through it.
            if (reach + length(later.half) > length(later.centre - cavity.centre)) {
                margin = -1.0;
                break;
            }
        }
        margins[i] = margin;
    }
    return margins;
}

}  // namespace korvel
