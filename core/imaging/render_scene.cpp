#include "core/imaging/render_scene.hpp"

#include <cmath>

namespace korvel {

const Scene& empty_scene() {
    static const Scene scene;
    return scene;
}

bool edit_in_view(const Edit& edit, Vec3 centre, Vec3 right, double right_span, Vec3 up, double up_span) {
    if (edit.kind != EditKind::remove && edit.kind != EditKind::add) return true;
    const double r = length(edit.half);
    const Vec3 d = edit.centre - centre;
    return std::abs(dot(d, right)) < right_span / 2.0 + r && std::abs(dot(d, up)) < up_span / 2.0 + r;
}

std::vector<Edit> select_edits(const Scene& scene, Vec3 centre, Vec3 full_right, Vec3 full_up) {
    if (!scene.bodies.empty()) return scene.edits;
    const double right_span = length(full_right);
    const double up_span = length(full_up);
    const Vec3 right = full_right / right_span;
    const Vec3 up = full_up / up_span;
    std::vector<Edit> out;
    for (const Edit& e : scene.edits) {
        if (edit_in_view(e, centre, right, right_span, up, up_span)) out.push_back(e);
    }
    return out;
}

std::vector<double> coat_margins(std::span<const Edit> selected) {
    std::vector<double> margins(selected.size(), -1.0);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const Edit& cavity = selected[i];
        if (cavity.kind != EditKind::remove || cavity.shape != EditShape::box) continue;
        const double reach = length(cavity.half);
        double margin = 0.0;
        for (std::size_t j = i + 1; j < selected.size(); ++j) {
            const Edit& later = selected[j];
            if (later.kind == EditKind::add) {
                // A later deposit that may overlap the cavity: rays must not jump through it.
                if (reach + length(later.half) > length(later.centre - cavity.centre)) {
                    margin = -1.0;
                    break;
                }
            } else if (later.kind == EditKind::coat) {
                margin += later.thickness();
            }
        }
        margins[i] = margin;
    }
    return margins;
}

}  // namespace korvel
