#pragma once
// An electron-microscopy grid in its pocket: copper clip ring, copper bars, carbon support
// film and the load (cells in vitreous ice, or a tissue block).
// Grid-local coordinates: the grid centre is the origin, z as in the holder.

#include <cstdint>
#include <optional>

#include "core/scene/specimen/specimen.hpp"

namespace korvel {

// One cell of the cell lattice: an ellipsoid resting on the film.
struct Cell {
    Vec3 centre;
    Vec3 radii;
    std::uint32_t hash = 0;   // hash of the lattice square, drives the interior
};

// One grid, grid-local. Requires grid.mesh >= 1.
Sdf grid_eval(const GridConfig& grid, double x, double y, double z);

// The cell whose lattice square contains (x, y), if that square holds one; `layout` is the
// grid's (0: the usual cells).
std::optional<Cell> cell_at(double x, double y, std::uint32_t layout = 0);

// Height of the ice surface at (x, y), given the bar distance there.
double ice_top(std::uint32_t mesh, double x, double y, double bar, std::uint32_t layout = 0);

namespace specimen_detail {

// Full width of a bar for a mesh.
double bar_width(std::uint32_t mesh);

// Negative on a bar or the solid rim; inside an open square, the distance to the nearest bar edge.
double bar_distance(std::uint32_t mesh, double x, double y);

Material cell_material(std::uint32_t mesh, double x, double y, double z, std::uint32_t layout = 0);
// Where a grid's tissue block sits (grid-local): TISSUE_CENTRE for the usual block.
Vec3 tissue_centre(std::uint32_t layout);
// The tissue block's ellipsoid without its surface bumps.
double tissue_ellipsoid(double x, double y, double z, std::uint32_t layout = 0);
double tissue_distance(double x, double y, double z, std::uint32_t layout = 0);
Material tissue_material(double x, double y, double z, std::uint32_t layout = 0);

// grid_eval with the point's radius r = sqrt(x² + y²) already worked out.
Sdf grid_eval_at(const GridConfig& grid, double x, double y, double z, double r);

}  // namespace specimen_detail

}  // namespace korvel
