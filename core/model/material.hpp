#pragma once
// The fifteen specimen materials, in the fixed order every material-indexed table uses.

#include <cstdint>

namespace korvel {

enum class Material : std::uint8_t {
    Silicon,
    Oxide,
    Gold,
    Aluminium,
    Void,
    Copper,
    Carbon,
    Ice,
    Cytoplasm,
    Nucleus,
    Lipid,
    PlatinumSputter,
    PlatinumGis,
    Tungsten,
    PtPrecursor,
};

inline constexpr int kMaterialCount = 15;

}  // namespace korvel
