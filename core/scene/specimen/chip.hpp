#pragma once
// The test chip: a 3 x 3 mm silicon block on the holder plate with a gold cross at its centre,
// oxide ridges, a lattice of small features and scattered gold particles.
// Chip-local coordinates: the chip centre is the origin, z as in the holder.

#include "core/scene/specimen/specimen.hpp"

namespace korvel {

// Height of the chip surface above z = 0 and the material that forms it.
struct ChipSurface {
    double h = 0.0;
    Material m = Material::Silicon;
};

ChipSurface chip_surface(double x, double y);

namespace specimen_detail {

// The chip as a solid, chip-local.
Sdf chip_eval(double x, double y, double z);

}  // namespace specimen_detail

}  // namespace korvel
