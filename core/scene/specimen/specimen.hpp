#pragma once
// The bare specimen: the holder plate with its platinum target, the test chip and the two
// electron-microscopy grids, before any milling, deposition, coating or lift-out.
//
// The specimen is a signed-distance field in holder coordinates (x, y in the holder's top
// plane, z up; origin at the centre of grid site 1 at the nominal top of chip and grids).
// Distances are metres, negative inside solid. Every query is pure, allocation-free and
// safe to call from many threads at once.

#include <optional>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// Signed distance (metres, negative inside) and the material there.
struct Sdf {
    double d = 0.0;
    Material m = Material::Silicon;
    friend bool operator==(const Sdf&, const Sdf&) = default;
};

// ---- Geometry constants (metres) ----

inline constexpr Vec2 CHIP_POSITION{-6e-3, 0.0};
inline constexpr Vec2 GRID1_POSITION{0.0, 0.0};
inline constexpr Vec2 GRID2_POSITION{6e-3, 0.0};
inline constexpr Vec2 PT_TARGET_POSITION{0.0, 2.3e-3};
inline constexpr Vec2 PT_TARGET_HALF{0.25e-3, 0.15e-3};
inline constexpr double PLATE_TOP = -0.4e-3;
inline constexpr double POCKET_BOTTOM = -1.5e-3;
inline constexpr double PLATE_RADIUS = 10e-3;
inline constexpr double SLOT_BOUND = 1.8e-3;      // culling radius of each site
inline constexpr double CHIP_HALF = 1.5e-3;
inline constexpr double GRID_RADIUS = 1.5e-3;     // bars and film end here
inline constexpr double CLIP_INNER = 1.3e-3;
inline constexpr double CLIP_OUTER = 1.75e-3;     // also the radius of the pockets
inline constexpr double CLIP_TOP = 0.25e-3;
inline constexpr double BAR_THICKNESS = 18e-6;    // bars run from z = -18 µm to 0
inline constexpr double RIM_INNER = 1.35e-3;      // beyond this radius the grid is solid rim
inline constexpr double FILM = 20e-9;             // support film, z = 0 to 20 nm
inline constexpr double HOLE_PITCH = 3e-6;
inline constexpr double HOLE_RADIUS = 1e-6;
inline constexpr double CELL_LATTICE = 15e-6;
inline constexpr Vec3 TISSUE_CENTRE{0.0, 0.0, 60e-6};   // grid-local
inline constexpr Vec3 TISSUE_RADII{220e-6, 160e-6, 70e-6};
inline constexpr double Z_MIN = -1.6e-3;          // bottom of every traced slab
inline constexpr double Z_MAX = 0.3e-3;           // top of the traced slab without the needle
inline constexpr double NEEDLE_Z_TOP = 3e-3;      // top of the traced slab while the needle is in

// ---- Layout record for the chamber view ----

struct TissueShape {
    Vec3 centre;   // relative to the grid centre
    Vec3 radii;    // semi-axes
    friend bool operator==(const TissueShape&, const TissueShape&) = default;
};

struct GridLayout {
    Vec2 centre;
    double radius = 0.0;
    double clip_inner = 0.0;
    double clip_outer = 0.0;
    double clip_top = 0.0;
    double bar_pitch = 0.0;
    double bar_width = 0.0;   // full width of a bar
    GridConfig config;
    std::optional<TissueShape> tissue;   // only when the load is tissue
    friend bool operator==(const GridLayout&, const GridLayout&) = default;
};

struct SpecimenLayout {
    double plate_radius = 0.0;
    double plate_top = 0.0;
    double pocket_bottom = 0.0;
    Vec2 chip_centre;
    double chip_half = 0.0;
    Vec2 pt_target_centre;
    Vec2 pt_target_half;
    std::vector<GridLayout> grids;   // grid site 1 first
    friend bool operator==(const SpecimenLayout&, const SpecimenLayout&) = default;
};

// ---- Queries ----

// Whether a grid sits square in its pocket with the usual cells or tissue block: the only grids
// the vector code and the GPU program draw (the scalar code draws every grid).
inline bool grid_as_built(const GridConfig& grid) { return grid.rotation == 0.0 && grid.layout == 0; }
inline bool specimen_as_built(const SpecimenConfig& config) {
    return grid_as_built(config.grid1) && grid_as_built(config.grid2);
}

// Distance and material of the bare specimen at a holder point.
// Requires mesh >= 1 on both grids.
Sdf specimen_eval(const SpecimenConfig& config, Vec3 p);

// The holder layout the chamber view draws. Allocates the list of the two grids.
SpecimenLayout specimen_layout(const SpecimenConfig& config);

}  // namespace korvel
