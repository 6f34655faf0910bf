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

// The measurement with the two ends of its chord (holder coordinates): where the material
// ended, each way, along the shortest direction (20 um out when it did not end sooner).
struct ThinnestChord {
    Thinnest measure;
    Vec3 front;
    Vec3 back;
    Vec3 entry;  // under the cross: where the electron axis met the surface; else the point itself
};

// Whether a surface point lies on a wall that a milling job made (coats over it allowed for).
bool on_milled_face(const Scene& scene, Vec3 p);

// Whether both faces of the measured chord are walls that milling jobs cut: a lamella whose
// two sides were milled, not a film or a cell as it came.
bool both_faces_milled(const Scene& scene, const ThinnestChord& chord);

// The measurement where the electron column's axis through the centre cross enters the
// specimen; none when it meets nothing or does not get inside within 20 um.
std::optional<Thinnest> thinnest_under_cross(const StateView& view);
// The measurement at holder point p; none when p is not inside material.
std::optional<Thinnest> thinnest_at(const Scene& scene, Vec3 p);
// The same with the chord's ends.
std::optional<ThinnestChord> thinnest_chord_under_cross(const StateView& view);
std::optional<ThinnestChord> thinnest_chord_at(const Scene& scene, Vec3 p);

// The variant name of a material as trainee texts show it ("Silicon" ... "PtPrecursor").
const char* material_variant_name(Material m);

}  // namespace korvel
