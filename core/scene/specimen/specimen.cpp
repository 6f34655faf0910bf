#include "core/scene/specimen/specimen.hpp"

#include <algorithm>
#include <cmath>

#include "core/scene/specimen/chip.hpp"
#include "core/scene/specimen/grid.hpp"

namespace korvel {

namespace {

inline double planar_distance(double x, double y, Vec2 c) {
    const double dx = x - c.x;
    const double dy = y - c.y;
    return std::sqrt(dx * dx + dy * dy);
}

// A grid at its site, from the site-local point; a grid turned in its pocket sees the point
// turned back by its rotation about the site centre (the radius stays).
inline Sdf grid_site(const GridConfig& grid, double x, double y, double z, double r) {
    if (grid.rotation == 0.0) return specimen_detail::grid_eval_at(grid, x, y, z, r);
    const double c = std::cos(grid.rotation);
    const double s = std::sin(grid.rotation);
    return specimen_detail::grid_eval_at(grid, c * x + s * y, c * y - s * x, z, r);
}

}  // namespace

Sdf specimen_eval(const SpecimenConfig& config, Vec3 p) {
    const double x = p.x;
    const double y = p.y;
    const double z = p.z;

    // Distances from the two grid centres: the pockets, the culling of the sites and the grids'
    // own radius all use them.
    const double r1 = planar_distance(x, y, GRID1_POSITION);
    const double r2 = planar_distance(x, y, GRID2_POSITION);

    // Plate: everything below the plate top inside its radius, minus the two grid pockets.
    const double pocket1 = std::max(r1 - CLIP_OUTER, POCKET_BOTTOM - z);
    const double pocket2 = std::max(r2 - CLIP_OUTER, POCKET_BOTTOM - z);
    // Grid site 1 sits at the holder's centre, where r1 is the holder radius itself.
    double holder_radius;
    if constexpr (GRID1_POSITION.x == 0.0 && GRID1_POSITION.y == 0.0) {
        holder_radius = r1;
    } else {
        holder_radius = std::sqrt(x * x + y * y);
    }
    const double plate = std::max({z - PLATE_TOP, -pocket1, -pocket2, holder_radius - PLATE_RADIUS});
    Sdf best{plate, Material::Aluminium};

    // Platinum target: a block from the plate top up to z = 0.
    const double qx = std::abs(x - PT_TARGET_POSITION.x) - PT_TARGET_HALF.x;
    const double qy = std::abs(y - PT_TARGET_POSITION.y) - PT_TARGET_HALF.y;
    const double pt = std::max({qx, qy, z, PLATE_TOP - z});
    if (pt < best.d) best = {pt, Material::PlatinumSputter};

    // Sites, each only where it could be nearer than what was found; ties keep the earlier one.
    // The distance from the chip's centre is never below |x - its x| (the rounded square root
    // of a rounded square gives the magnitude back, and adding dy² cannot lower it; where dx²
    // underflows, both differences round to -SLOT_BOUND), so where that alone keeps the chip
    // out of reach its square root is not needed.
    const double chip_dx = x - CHIP_POSITION.x;
    if (!(std::abs(chip_dx) - SLOT_BOUND >= best.d) &&
        planar_distance(x, y, CHIP_POSITION) - SLOT_BOUND < best.d) {
        const Sdf s = specimen_detail::chip_eval(x - CHIP_POSITION.x, y - CHIP_POSITION.y, z);
        if (s.d < best.d) best = s;
    }
    // (The grid-local offsets are the ones planar_distance squares, so r1 and r2 are the
    // grids' own radii.)
    if (r1 - SLOT_BOUND < best.d) {
        const Sdf s = grid_site(config.grid1, x - GRID1_POSITION.x, y - GRID1_POSITION.y, z, r1);
        if (s.d < best.d) best = s;
    }
    if (r2 - SLOT_BOUND < best.d) {
        const Sdf s = grid_site(config.grid2, x - GRID2_POSITION.x, y - GRID2_POSITION.y, z, r2);
        if (s.d < best.d) best = s;
    }
    return best;
}

SpecimenLayout specimen_layout(const SpecimenConfig& config) {
    auto grid_layout = [](Vec2 centre, const GridConfig& grid) {
        GridLayout g;
        g.centre = centre;
        g.radius = GRID_RADIUS;
        g.clip_inner = CLIP_INNER;
        g.clip_outer = CLIP_OUTER;
        g.clip_top = CLIP_TOP;
        g.bar_pitch = 25.4e-3 / static_cast<double>(grid.mesh);
        g.bar_width = specimen_detail::bar_width(grid.mesh);
        g.config = grid;
        if (grid.load == Load::tissue) {
            // The chamber view draws the block where it sits in the turned grid.
            const Vec3 c = specimen_detail::tissue_centre(grid.layout);
            const double cs = std::cos(grid.rotation);
            const double sn = std::sin(grid.rotation);
            g.tissue = TissueShape{{cs * c.x - sn * c.y, sn * c.x + cs * c.y, c.z}, TISSUE_RADII};
        }
        return g;
    };

    SpecimenLayout layout;
    layout.plate_radius = PLATE_RADIUS;
    layout.plate_top = PLATE_TOP;
    layout.pocket_bottom = POCKET_BOTTOM;
    layout.chip_centre = CHIP_POSITION;
    layout.chip_half = CHIP_HALF;
    layout.pt_target_centre = PT_TARGET_POSITION;
    layout.pt_target_half = PT_TARGET_HALF;
    layout.grids = {grid_layout(GRID1_POSITION, config.grid1), grid_layout(GRID2_POSITION, config.grid2)};
    return layout;
}

}  // namespace korvel
