#include "core/specimen/grid.hpp"

#include <algorithm>
#include <cmath>

#include "core/specimen/noise.hpp"

namespace korvel {

using namespace specimen_detail;

namespace {

// The cell of lattice square (i, j), if the square holds one.
inline std::optional<Cell> cell_of_square(std::int64_t i, std::int64_t j) {
    const std::uint32_t h = hash(low32(i), low32(j), 0xce11u);
    if (unit(h, 0) > 0.35) return std::nullopt;
    const double rx = (2.2 + 0.8 * unit(h, 3)) * 1e-6;
    const double ry = rx * (0.8 + 0.2 * unit(h, 4));
    Cell c;
    c.centre = {(static_cast<double>(i) + 0.5) * CELL_LATTICE + (unit(h, 1) - 0.5) * 6e-6,
                (static_cast<double>(j) + 0.5) * CELL_LATTICE + (unit(h, 2) - 0.5) * 6e-6, 2e-6};
    c.radii = {rx, ry, 2e-6};
    c.hash = h;
    return c;
}

// The cell of a square when it counts: it exists and its centre is well clear of the bars.
inline std::optional<Cell> counted_cell(std::uint32_t mesh, std::int64_t i, std::int64_t j) {
    std::optional<Cell> c = cell_of_square(i, j);
    if (c && !(bar_distance(mesh, c->centre.x, c->centre.y) > 5e-6)) c.reset();
    return c;
}

inline std::int64_t cell_index(double v) { return lattice_index(v / CELL_LATTICE); }

// Ice surface height, with the counted cell of the square containing (x, y).
inline double ice_top_with(double x, double y, double bar, const std::optional<Cell>& c) {
    // Flat ice with a gentle ripple, and a meniscus that climbs up to 4 µm at the bars.
    double top = FILM + 0.15e-6 + 0.08e-6 * value_noise(x / 20e-6, y / 20e-6, 31) +
                 4e-6 * std::exp(-std::max(bar, 0.0) / 8e-6);

    // The ice bulges over a cell and blends back just outside its outline.
    if (c) {
        const double ux = (x - c->centre.x) / c->radii.x;
        const double uy = (y - c->centre.y) / c->radii.y;
        const double u = ux * ux + uy * uy;
        if (u < 1.6) {
            const double cell_top = c->centre.z + c->radii.z * std::sqrt(std::max(1.0 - u, 0.0)) + 0.3e-6;
            top = smooth_max(top, cell_top - 0.6e-6 * std::max(u - 1.0, 0.0), 0.5e-6);
        }
    }
    return top;
}

// Interior of a counted cell at (x, y, z); Void outside it.
inline Material cell_material_with(double x, double y, double z, const std::optional<Cell>& c) {
    if (!c) return Material::Void;
    const Vec3 d{x - c->centre.x, y - c->centre.y, z - c->centre.z};
    const double ex = d.x / c->radii.x;
    const double ey = d.y / c->radii.y;
    const double ez = d.z / c->radii.z;
    if (ex * ex + ey * ey + ez * ez > 1.0) return Material::Void;

    const std::uint32_t h = c->hash;
    const double rx = c->radii.x;
    const double ry = c->radii.y;
    const Vec3 n{0.4 * rx * (unit(h, 1) - 0.5), 0.4 * ry * (unit(h, 2) - 0.5), 0.1e-6};
    if (length(d - n) < 0.9e-6) return Material::Nucleus;
    for (std::uint32_t k = 0; k < 2; ++k) {
        const Vec3 l{1.2 * rx * (unit(h, 10 + k) - 0.5), 1.2 * ry * (unit(h, 20 + k) - 0.5), -0.5e-6};
        if (length(d - l) < 0.3e-6) return Material::Lipid;
    }
    return Material::Cytoplasm;
}

// The tissue's surface bumps stay below 12 + 2.5 + 0.15 + 0.05 = 14.7 µm.
constexpr double kTissueBumpBound = 15e-6;

inline double length3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

}  // namespace

namespace specimen_detail {

double tissue_ellipsoid(double x, double y, double z) {
    const double qx = x - TISSUE_CENTRE.x;
    const double qy = y - TISSUE_CENTRE.y;
    const double qz = z - TISSUE_CENTRE.z;
    const double k = length3(qx / TISSUE_RADII.x, qy / TISSUE_RADII.y, qz / TISSUE_RADII.z);
    return (k - 1.0) * 70e-6;
}

double bar_width(std::uint32_t mesh) {
    if (mesh <= 100) return 50e-6;
    if (mesh <= 200) return 37e-6;
    if (mesh <= 300) return 31e-6;
    return 26e-6;
}

double bar_distance(std::uint32_t mesh, double x, double y) {
    const double pitch = 25.4e-3 / static_cast<double>(mesh);
    const double w = bar_width(mesh);
    const double ax = std::abs(x - round_half_away(x / pitch) * pitch) - w / 2.0;
    const double ay = std::abs(y - round_half_away(y / pitch) * pitch) - w / 2.0;
    const double r = std::sqrt(x * x + y * y);
    return std::min({ax, ay, RIM_INNER - r});
}

Material cell_material(std::uint32_t mesh, double x, double y, double z) {
    return cell_material_with(x, y, z, counted_cell(mesh, cell_index(x), cell_index(y)));
}

double tissue_distance(double x, double y, double z) {
    const double qx = x - TISSUE_CENTRE.x;
    const double qy = y - TISSUE_CENTRE.y;
    const double qz = z - TISSUE_CENTRE.z;
    const double ellipsoid = tissue_ellipsoid(x, y, z);
    const double bumps = 12e-6 * value_noise3(qx / 60e-6, qy / 60e-6, qz / 60e-6, 41) +
                         2.5e-6 * value_noise3(4.0 * qx / 60e-6, 4.0 * qy / 60e-6, 4.0 * qz / 60e-6, 42) +
                         0.15e-6 * value_noise3(qx / 1e-6, qy / 1e-6, qz / 1e-6, 43) +
                         0.05e-6 * value_noise3(qx / 0.25e-6, qy / 0.25e-6, qz / 0.25e-6, 44);
    return ellipsoid + bumps;
}

Material tissue_material(double x, double y, double z) {
    constexpr double cell = 12e-6;
    const std::int64_t i = lattice_index(x / cell);
    const std::int64_t j = lattice_index(y / cell);
    const std::int64_t k = lattice_index(z / cell);
    const std::uint32_t h = hash3(low32(i), low32(j), low32(k), 0x7155u);
    const Vec3 c{(static_cast<double>(i) + 0.3 + 0.4 * unit(h, 1)) * cell,
                 (static_cast<double>(j) + 0.3 + 0.4 * unit(h, 2)) * cell,
                 (static_cast<double>(k) + 0.3 + 0.4 * unit(h, 3)) * cell};
    const Vec3 pc = Vec3{x, y, z} - c;
    if (length(pc) < 2.8e-6) return Material::Nucleus;
    if (unit(h, 4) < 0.3 && length(pc - Vec3{4e-6, 0.0, 0.0}) < 0.8e-6) return Material::Lipid;
    return Material::Cytoplasm;
}

}  // namespace specimen_detail

std::optional<Cell> cell_at(double x, double y) { return cell_of_square(cell_index(x), cell_index(y)); }

double ice_top(std::uint32_t mesh, double x, double y, double bar) {
    return ice_top_with(x, y, bar, counted_cell(mesh, cell_index(x), cell_index(y)));
}

Sdf grid_eval(const GridConfig& grid, double x, double y, double z) {
    const double r = std::sqrt(x * x + y * y);

    // Clip ring: copper from 1.3 to 1.75 mm radius, z = -30 µm to 0.25 mm.
    const double clip = std::max({CLIP_INNER - r, r - CLIP_OUTER, -30e-6 - z, z - CLIP_TOP});

    // Bars from z = -18 µm to 0 inside the grid radius.
    const double bar = bar_distance(grid.mesh, x, y);
    const double bars = std::max({bar, z, -BAR_THICKNESS - z, r - GRID_RADIUS});
    Sdf best{std::min(clip, bars), Material::Copper};

    // Support film, a 20 nm carbon sheet on z = 0, with holes for a holey film.
    if (grid.film != Film::none) {
        double f = std::abs(z - 10e-9) - 10e-9;
        if (grid.film == Film::holey) {
            const double wx = x - round_half_away(x / HOLE_PITCH) * HOLE_PITCH;
            const double wy = y - round_half_away(y / HOLE_PITCH) * HOLE_PITCH;
            f = std::max(f, HOLE_RADIUS - std::sqrt(wx * wx + wy * wy));
        }
        f = std::max(f, r - GRID_RADIUS);
        if (f < best.d) best = {f, Material::Carbon};
    }

    // The loads are dear to evaluate; each is skipped where a bound shows it cannot be nearer.
    if (grid.load == Load::cells && std::max(-z, r - CLIP_INNER) < best.d) {
        // Ice from z = 0 up to the ice surface, inside the clip; the slope corrects the height
        // difference into a distance.
        // The three heights usually share one cell square; it is looked up once per square.
        constexpr double step = 0.1e-6;
        const double xs = x + step;
        const double ys = y + step;
        const std::int64_t i = cell_index(x);
        const std::int64_t j = cell_index(y);
        const std::int64_t is = cell_index(xs);
        const std::int64_t js = cell_index(ys);
        const std::optional<Cell> here = counted_cell(grid.mesh, i, j);
        const double top = ice_top_with(x, y, bar, here);
        const double top_x = ice_top_with(xs, y, bar_distance(grid.mesh, xs, y),
                                          is == i ? here : counted_cell(grid.mesh, is, j));
        const double top_y = ice_top_with(x, ys, bar_distance(grid.mesh, x, ys),
                                          js == j ? here : counted_cell(grid.mesh, i, js));
        const double gx = (top_x - top) / step;
        const double gy = (top_y - top) / step;
        const double ice = std::max({(z - top) / std::sqrt(1.0 + gx * gx + gy * gy), -z, r - CLIP_INNER});
        if (ice < best.d) {
            const Material m = cell_material_with(x, y, z, here);
            best = {ice, m == Material::Void ? Material::Ice : m};
        }
    } else if (grid.load == Load::tissue && tissue_ellipsoid(x, y, z) - kTissueBumpBound < best.d) {
        const double t = tissue_distance(x, y, z);
        if (t < best.d) best = {t, tissue_material(x, y, z)};
    }
    return best;
}

}  // namespace korvel
