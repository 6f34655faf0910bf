#include "core/scene/specimen/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/scene/specimen/noise.hpp"

namespace korvel {

using namespace specimen_detail;

namespace {

// The bar lattice of one mesh: pitch and half width, worked out once for several points.
struct BarLattice {
    double pitch = 0.0;
    double half_width = 0.0;

    constexpr BarLattice() = default;
    explicit BarLattice(std::uint32_t mesh)
        : pitch(25.4e-3 / static_cast<double>(mesh)), half_width(bar_width(mesh) / 2.0) {}

    // Distance from the centre line of the nearest bar across one axis, less the half width.
    double across(double v) const { return std::abs(v - round_half_away(v / pitch) * pitch) - half_width; }

    // bar_distance from the two axis terms and the radius.
    static double distance(double ax, double ay, double r) { return std::min({ax, ay, RIM_INNER - r}); }
};

// The cell of lattice square (i, j), if the square holds one; `layout` picks another set of
// cells (0: the usual ones).
inline std::optional<Cell> cell_of_square(std::int64_t i, std::int64_t j, std::uint32_t layout) {
    const std::uint32_t h = hash(low32(i), low32(j), 0xce11u + layout);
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
inline std::optional<Cell> counted_cell(std::uint32_t mesh, std::uint32_t layout, std::int64_t i,
                                        std::int64_t j) {
    std::optional<Cell> c = cell_of_square(i, j, layout);
    if (c && !(bar_distance(mesh, c->centre.x, c->centre.y) > 5e-6)) c.reset();
    return c;
}

inline std::int64_t cell_index(double v) { return lattice_index(v / CELL_LATTICE); }

// exp(-max(bar, 0) / 8 µm); exp(±0) is exactly 1, so a point on a bar needs no call.
inline double meniscus_falloff(double bar) {
    const double m = std::max(bar, 0.0);
    if (m == 0.0) return 1.0;
    return std::exp(-m / 8e-6);
}

// Ice surface height from the ripple noise there (value_noise(x / 20 µm, y / 20 µm, 31)), the
// meniscus falloff of the bar distance there and the counted cell of the square containing
// (x, y).
inline double ice_top_from(double x, double y, double ripple, double falloff, const std::optional<Cell>& c) {
    // Flat ice with a gentle ripple, and a meniscus that climbs up to 4 µm at the bars.
    double top = FILM + 0.15e-6 + 0.08e-6 * ripple + 4e-6 * falloff;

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

// One axis of the ripple noise lattice at a coordinate: the lattice index and the weight.
struct RippleAxis {
    std::uint32_t index;
    double weight;

    explicit RippleAxis(double v) {
        const LatticeCoord c(v);
        index = low32(c.index);
        weight = smoothstep_weight(c.fraction);
    }
};

// The four corner values of one ripple lattice square.
struct RippleSquare {
    double c00 = 0.0;
    double c10 = 0.0;
    double c01 = 0.0;
    double c11 = 0.0;

    constexpr RippleSquare() = default;

    RippleSquare(std::uint32_t i, std::uint32_t j)
        : c00(corner2(i, j, 31)),
          c10(corner2(i + 1u, j, 31)),
          c01(corner2(i, j + 1u, 31)),
          c11(corner2(i + 1u, j + 1u, 31)) {}

    // The noise at weights (sx, sy), interpolated as value_noise does.
    double at(double sx, double sy) const {
        const double top = c00 + (c10 - c00) * sx;
        const double bottom = c01 + (c11 - c01) * sx;
        return top + (bottom - top) * sy;
    }
};

// What grid_eval works out from a point's (x, y) alone. Rays often visit several points with
// the same (x, y): a vertical ray, the samples below a hit, the vertical pair of a normal. Each
// thread keeps the last column it worked out and reuses it while mesh, x and y are the same
// bits; every value is computed by the same expressions either way.
struct Column {
    bool valid = false;
    std::uint32_t mesh = 0;
    std::uint32_t layout = 0;
    std::uint64_t x_bits = 0;
    std::uint64_t y_bits = 0;
    BarLattice lattice;  // of mesh
    double ax = 0.0;   // lattice.across(x) and (y)
    double ay = 0.0;
    double bar = 0.0;  // bar_distance(mesh, x, y)

    bool have_holes = false;
    double holes = 0.0;  // distance term of the film holes

    bool have_ice = false;
    double top = 0.0;    // ice surface height
    double slope = 0.0;  // sqrt(1 + |grad top|²)
    // Counted cell of the square containing (x, y): the thread's cell-square memo, which only
    // work_out_ice moves on, and it sets this anew each time.
    const std::optional<Cell>* here = nullptr;
};

constinit thread_local Column t_column;

// Points worked out one after another mostly lie in the same cell square and the same ripple
// square: each thread keeps the last of each.
struct SquareMemo {
    bool valid = false;
    std::uint32_t mesh = 0;
    std::uint32_t layout = 0;
    std::int64_t i = 0;
    std::int64_t j = 0;
    std::optional<Cell> cell;
};

constinit thread_local SquareMemo t_cell_square;

inline const std::optional<Cell>& counted_cell_memo(std::uint32_t mesh, std::uint32_t layout, std::int64_t i,
                                                    std::int64_t j) {
    SquareMemo& m = t_cell_square;
    if (!(m.valid && m.mesh == mesh && m.layout == layout && m.i == i && m.j == j)) {
        m.cell = counted_cell(mesh, layout, i, j);
        m.valid = true;
        m.mesh = mesh;
        m.layout = layout;
        m.i = i;
        m.j = j;
    }
    return m.cell;
}

struct RippleMemo {
    bool valid = false;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    RippleSquare square;
};

constinit thread_local RippleMemo t_ripple_square;

inline const RippleSquare& ripple_square_memo(std::uint32_t i, std::uint32_t j) {
    RippleMemo& m = t_ripple_square;
    if (!(m.valid && m.i == i && m.j == j)) {
        m.square = RippleSquare(i, j);
        m.valid = true;
        m.i = i;
        m.j = j;
    }
    return m.square;
}

// The thread's column for (x, y) with radius r, worked out anew unless it is the last one.
inline Column& column_at(std::uint32_t mesh, std::uint32_t layout, double x, double y, double r) {
    Column& c = t_column;
    const std::uint64_t xb = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t yb = std::bit_cast<std::uint64_t>(y);
    if (c.valid && c.mesh == mesh && c.layout == layout && c.x_bits == xb && c.y_bits == yb) return c;
    if (!(c.valid && c.mesh == mesh)) c.lattice = BarLattice(mesh);
    c.valid = true;
    c.mesh = mesh;
    c.layout = layout;
    c.x_bits = xb;
    c.y_bits = yb;
    c.ax = c.lattice.across(x);
    c.ay = c.lattice.across(y);
    c.bar = BarLattice::distance(c.ax, c.ay, r);
    c.have_holes = false;
    c.have_ice = false;
    return c;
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

Vec3 tissue_centre(std::uint32_t layout) {
    if (layout == 0) return TISSUE_CENTRE;
    // Another block: somewhere else on the grid, clear of the rim.
    const std::uint32_t h = hash(layout, 0x7155u, 0xb10cu);
    return {TISSUE_CENTRE.x + (unit(h, 1) - 0.5) * 1e-3, TISSUE_CENTRE.y + (unit(h, 2) - 0.5) * 8e-4,
            TISSUE_CENTRE.z};
}

double tissue_ellipsoid(double x, double y, double z, std::uint32_t layout) {
    const Vec3 centre = tissue_centre(layout);
    const double qx = x - centre.x;
    const double qy = y - centre.y;
    const double qz = z - centre.z;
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
    const BarLattice lattice(mesh);
    return BarLattice::distance(lattice.across(x), lattice.across(y), std::sqrt(x * x + y * y));
}

Material cell_material(std::uint32_t mesh, double x, double y, double z, std::uint32_t layout) {
    return cell_material_with(x, y, z, counted_cell(mesh, layout, cell_index(x), cell_index(y)));
}

double tissue_distance(double x, double y, double z, std::uint32_t layout) {
    const Vec3 centre = tissue_centre(layout);
    const double qx = x - centre.x;
    const double qy = y - centre.y;
    const double qz = z - centre.z;
    const double ellipsoid = tissue_ellipsoid(x, y, z, layout);
    // Another block has its own bumps.
    const std::uint32_t salt = 4u * layout;
    const double bumps =
        12e-6 * value_noise3(qx / 60e-6, qy / 60e-6, qz / 60e-6, 41 + salt) +
        2.5e-6 * value_noise3(4.0 * qx / 60e-6, 4.0 * qy / 60e-6, 4.0 * qz / 60e-6, 42 + salt) +
        0.15e-6 * value_noise3(qx / 1e-6, qy / 1e-6, qz / 1e-6, 43 + salt) +
        0.05e-6 * value_noise3(qx / 0.25e-6, qy / 0.25e-6, qz / 0.25e-6, 44 + salt);
    return ellipsoid + bumps;
}

Material tissue_material(double x, double y, double z, std::uint32_t layout) {
    constexpr double cell = 12e-6;
    const std::int64_t i = lattice_index(x / cell);
    const std::int64_t j = lattice_index(y / cell);
    const std::int64_t k = lattice_index(z / cell);
    const std::uint32_t h = hash3(low32(i), low32(j), low32(k), 0x7155u + layout);
    const Vec3 c{(static_cast<double>(i) + 0.3 + 0.4 * unit(h, 1)) * cell,
                 (static_cast<double>(j) + 0.3 + 0.4 * unit(h, 2)) * cell,
                 (static_cast<double>(k) + 0.3 + 0.4 * unit(h, 3)) * cell};
    const Vec3 pc = Vec3{x, y, z} - c;
    if (length(pc) < 2.8e-6) return Material::Nucleus;
    if (unit(h, 4) < 0.3 && length(pc - Vec3{4e-6, 0.0, 0.0}) < 0.8e-6) return Material::Lipid;
    return Material::Cytoplasm;
}

}  // namespace specimen_detail

std::optional<Cell> cell_at(double x, double y, std::uint32_t layout) {
    return cell_of_square(cell_index(x), cell_index(y), layout);
}

double ice_top(std::uint32_t mesh, double x, double y, double bar, std::uint32_t layout) {
    return ice_top_from(x, y, value_noise(x / 20e-6, y / 20e-6, 31), meniscus_falloff(bar),
                        counted_cell(mesh, layout, cell_index(x), cell_index(y)));
}

namespace {

// Works out the column's ice surface: its height and slope, and the counted cell there.
// The surface is sampled at (x, y) and one step along x and along y; the three samples usually
// share one cell square and one ripple square, which are looked up once.
void work_out_ice(Column& col, std::uint32_t mesh, std::uint32_t layout, double x, double y) {
    constexpr double step = 0.1e-6;
    const double xs = x + step;
    const double ys = y + step;
    const std::int64_t i = cell_index(x);
    const std::int64_t j = cell_index(y);
    const std::int64_t is = cell_index(xs);
    const std::int64_t js = cell_index(ys);
    const std::optional<Cell>& here = counted_cell_memo(mesh, layout, i, j);
    col.here = &here;

    const BarLattice& lattice = col.lattice;
    const double bar = col.bar;
    const double bar_x = BarLattice::distance(lattice.across(xs), col.ay, std::sqrt(xs * xs + y * y));
    const double bar_y = BarLattice::distance(col.ax, lattice.across(ys), std::sqrt(x * x + ys * ys));

    const RippleAxis u(x / 20e-6);
    const RippleAxis v(y / 20e-6);
    const RippleAxis us(xs / 20e-6);
    const RippleAxis vs(ys / 20e-6);
    const RippleSquare& square = ripple_square_memo(u.index, v.index);
    const double ripple = square.at(u.weight, v.weight);
    const double ripple_x =
        (us.index == u.index ? square : RippleSquare(us.index, v.index)).at(us.weight, v.weight);
    const double ripple_y =
        (vs.index == v.index ? square : RippleSquare(u.index, vs.index)).at(u.weight, vs.weight);

    // One axis term of the bar distance usually decides all three, and then the falloffs are
    // the same number.
    auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    const double falloff = meniscus_falloff(bar);
    const double falloff_x = same(bar_x, bar) ? falloff : meniscus_falloff(bar_x);
    const double falloff_y =
        same(bar_y, bar) ? falloff : (same(bar_y, bar_x) ? falloff_x : meniscus_falloff(bar_y));

    const double top = ice_top_from(x, y, ripple, falloff, here);
    const double top_x =
        ice_top_from(xs, y, ripple_x, falloff_x, is == i ? here : counted_cell(mesh, layout, is, j));
    const double top_y =
        ice_top_from(x, ys, ripple_y, falloff_y, js == j ? here : counted_cell(mesh, layout, i, js));
    const double gx = (top_x - top) / step;
    const double gy = (top_y - top) / step;
    col.top = top;
    col.slope = std::sqrt(1.0 + gx * gx + gy * gy);
    col.have_ice = true;
}

}  // namespace

namespace specimen_detail {

Sdf grid_eval_at(const GridConfig& grid, double x, double y, double z, double r) {
    Column& col = column_at(grid.mesh, grid.layout, x, y, r);

    // Clip ring: copper from 1.3 to 1.75 mm radius, z = -30 µm to 0.25 mm.
    const double clip = std::max({CLIP_INNER - r, r - CLIP_OUTER, -30e-6 - z, z - CLIP_TOP});

    // Bars from z = -18 µm to 0 inside the grid radius.
    const double bar = col.bar;
    const double bars = std::max({bar, z, -BAR_THICKNESS - z, r - GRID_RADIUS});
    Sdf best{std::min(clip, bars), Material::Copper};

    // Ice from z = 0 up to the ice surface, inside the clip; the slope corrects the height
    // difference into a distance. It never comes nearer than `ice_bound`, and the loads are
    // dear to evaluate: each is skipped where a bound shows it cannot be nearer.
    // The ice distance is worked out ahead of the film wherever it might beat the copper, so
    // that the film holes can be skipped where the film cannot be nearest (below).
    const double ice_bound = std::max(-z, r - CLIP_INNER);
    const bool cells = grid.load == Load::cells;
    double ice = 0.0;
    bool have_ice = false;
    if (cells && ice_bound < best.d) {
        if (!col.have_ice) work_out_ice(col, grid.mesh, grid.layout, x, y);
        ice = std::max({(z - col.top) / col.slope, -z, r - CLIP_INNER});
        have_ice = true;
    }

    // Support film, a 20 nm carbon sheet on z = 0, with holes for a holey film.
    if (grid.film != Film::none) {
        double f = std::abs(z - 10e-9) - 10e-9;
        if (grid.film == Film::holey) {
            // The holes only raise f. A film that stays farther than the ice even without them
            // cannot end nearest: were it nearer than the copper, the ice would be worked out
            // against it and win. So the outcome is that of the copper and the ice alone.
            const bool beaten_by_ice = have_ice && std::max(f, r - GRID_RADIUS) > ice;
            if (!beaten_by_ice) {
                if (!col.have_holes) {
                    const double wx = x - round_half_away(x / HOLE_PITCH) * HOLE_PITCH;
                    const double wy = y - round_half_away(y / HOLE_PITCH) * HOLE_PITCH;
                    col.holes = HOLE_RADIUS - std::sqrt(wx * wx + wy * wy);
                    col.have_holes = true;
                }
                f = std::max(f, col.holes);
                f = std::max(f, r - GRID_RADIUS);
                if (f < best.d) best = {f, Material::Carbon};
            }
        } else {
            f = std::max(f, r - GRID_RADIUS);
            if (f < best.d) best = {f, Material::Carbon};
        }
    }

    if (cells && ice_bound < best.d) {
        // (ice_bound < best.d <= the copper distance: the ice was worked out above.)
        if (ice < best.d) {
            const Material m = cell_material_with(x, y, z, *col.here);
            best = {ice, m == Material::Void ? Material::Ice : m};
        }
    } else if (grid.load == Load::tissue &&
               tissue_ellipsoid(x, y, z, grid.layout) - kTissueBumpBound < best.d) {
        const double t = tissue_distance(x, y, z, grid.layout);
        if (t < best.d) best = {t, tissue_material(x, y, z, grid.layout)};
    }
    return best;
}

}  // namespace specimen_detail

Sdf grid_eval(const GridConfig& grid, double x, double y, double z) {
    return specimen_detail::grid_eval_at(grid, x, y, z, std::sqrt(x * x + y * y));
}

}  // namespace korvel
