#pragma once
// The thinnest-lamella measurement: the shortest chord through the material where the electron
// column's axis through the centre cross enters the specimen.

#include <optional>

#include "core/base/vec3.hpp"
#include "core/model/material.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

// The thinnest-lamella measurement at a point inside the specimen.
struct Thinnest {
    Material material = Material::Void;  // what lies at the measured point
    double thickness = 0.0;              // m, shortest chord through the material there, <= 2e-5
    double tilt_from_normal = 0.0;       // rad, between that chord and the holder's z axis
    friend bool operator==(const Thinnest&, const Thinnest&) = default;
};

// The measurement where the electron column's axis through the centre cross enters the
// specimen; none when it meets nothing or does not get inside within 20 um.
std::optional<Thinnest> thinnest_under_cross(const StateView& view);
// The measurement at holder point p; none when p is not inside material.
std::optional<Thinnest> thinnest_at(const Scene& scene, Vec3 p);

// The variant name of a material as trainee texts show it ("Silicon" ... "PtPrecursor").
const char* material_variant_name(Material m);

}  // namespace korvel
