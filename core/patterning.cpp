#include "core/patterning.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace korvel {

namespace {

constexpr std::size_t kSpeciesCount = 5;

// Volume per dose in um^3/nC; one row per material (Material order), one column per species
// in the order xe, ar, o2, n2, ga.
constexpr std::array<std::array<double, kSpeciesCount>, kMaterialCount> kVolumePerDose = {{
    {0.35, 0.2, 0.15, 0.12, 0.27},   // Silicon
    {0.3, 0.17, 0.13, 0.1, 0.24},    // Oxide
    {2.0, 1.1, 0.8, 0.7, 1.5},       // Gold
    {0.41, 0.25, 0.15, 0.15, 0.3},   // Aluminium
    {0.0, 0.0, 0.0, 0.0, 0.0},       // Void
    {0.33, 0.19, 0.14, 0.12, 0.25},  // Copper
    {0.22, 0.12, 0.6, 0.1, 0.18},    // Carbon
    {18.5, 4.7, 11.0, 11.7, 8.0},    // Ice
    {16.8, 4.3, 10.0, 10.6, 7.3},    // Cytoplasm
    {16.0, 4.1, 9.5, 10.1, 7.0},     // Nucleus
    {20.0, 5.2, 12.0, 12.7, 8.6},    // Lipid
    {0.4, 0.22, 0.16, 0.15, 0.23},   // PlatinumSputter
    {1.6, 0.8, 0.9, 0.9, 0.9},       // PlatinumGis
    {0.16, 0.09, 0.07, 0.06, 0.12},  // Tungsten
    {3.2, 1.6, 1.8, 1.8, 1.8},       // PtPrecursor
}};

// The material whose rate each milling preset si .. ice uses.
constexpr std::array<Material, 9> kMillingMaterial = {
    Material::Silicon, Material::Carbon,          Material::Aluminium,
    Material::Copper,  Material::Tungsten,        Material::Gold,
    Material::PlatinumSputter, Material::Oxide, Material::Ice,
};

}  // namespace

double volume_per_dose_um3_per_nc(Material material, IonSpecies species) {
    const auto m = static_cast<std::size_t>(material);
    const auto s = static_cast<std::size_t>(species);
    if (m >= kVolumePerDose.size() || s >= kSpeciesCount) return 0.0;
    return kVolumePerDose[m][s];
}

double volume_per_dose(Material material, IonSpecies species) {
    return volume_per_dose_um3_per_nc(material, species) * 1e-9;
}

AppFile suggest_application(Material material, IonSpecies species) {
    const double r = volume_per_dose(material, species);
    std::size_t best = 0;
    for (std::size_t id = 1; id < kMillingMaterial.size(); ++id) {
        const double rc = volume_per_dose(kMillingMaterial[id], species);
        const double rb = volume_per_dose(kMillingMaterial[best], species);
        // Strictly closer only: a tie keeps the lower id (and a rate of 0 makes every
        // distance infinite, so nothing replaces si).
        if (std::fabs(std::log(rc / r)) < std::fabs(std::log(rb / r))) best = id;
    }
    return static_cast<AppFile>(best);
}

BeamFrameHolder beam_frame_to_holder(const BeamFrameChamber& frame, const SpecimenPose& pose, double d,
                                     double e) {
    const double ct = std::cos(pose.tilt);
    const double st = std::sin(pose.tilt);
    const double cr = std::cos(pose.rotation);
    const double sr = std::sin(pose.rotation);
    const double cp = std::cos(pose.pretilt);
    const double sp = std::sin(pose.pretilt);

    // Untilt, unrotate, then take the pretilt out; `shift` is the pose's position, subtracted
    // after the tilt for points only.
    auto map = [&](Vec3 v, bool point) {
        Vec3 a{v.x, v.y * ct + v.z * st, v.z * ct - v.y * st};
        if (point) a = a - Vec3{pose.x, pose.y, pose.z};
        const Vec3 b{a.x * cr + a.y * sr, a.y * cr - a.x * sr, a.z};
        return Vec3{b.x, b.y * cp + b.z * sp, b.z * cp - b.y * sp};
    };

    const Vec3 p = d * frame.right + e * frame.up;
    BeamFrameHolder h;
    h.origin = map(p, true);
    h.right = map(frame.right, false);
    h.up = map(frame.up, false);
    h.dir = map(frame.dir, false);
    h.working_distance = frame.working_distance;
    return h;
}

}  // namespace korvel
