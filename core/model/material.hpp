#pragma once
// The fifteen specimen materials, and the one table of what the simulator knows of each: its
// names, what the detectors make of it, how fast each ion species mills it, and how it holds and
// weighs in a lift-out. Every per-material figure is read from that table by name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel {

// In the fixed order of the table's rows.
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

// The ion species a milling rate is given for, in `IonSpecies` order: xe, ar, o2, n2, ga.
inline constexpr std::size_t kMillingSpeciesCount = 5;

// ---- One material's row ----
struct MaterialProperties {
    Material material = Material::Void;
    std::string_view wire_name;        // its name in JSON and gRPC replies: "platinum_gis"
    const char* variant_name = "";     // the enumeration's own spelling, in trainee texts: "PlatinumGis"

    // What the detectors collect from it: a backscatter coefficient, and yields relative to silicon's.
    double backscatter = 0.0;  // electron beam: backscatter coefficient (silicon's is 0.17)
    double electron_se = 0.0;  // electron beam: secondary electrons
    double ion_se = 0.0;       // ion beam: secondary electrons
    double ion_si = 0.0;       // ion beam: secondary ions

    // Volume the ion beam removes per dose (um^3/nC), one per species (kMillingSpeciesCount).
    std::array<double, kMillingSpeciesCount> milled_um3_per_nc{};

    // Lift-out.
    double neck_factor = 0.0;       // share of a neck's area that holds the block
    double redeposit_weight = 0.0;  // weighs its sputtered volume in choosing what redeposits
    double weld_factor = 0.0;       // strength factor of a weld deposit of it
    double weld_strength_Pa = 0.0;  // strength of a plain weld deposit of it (platinum welds have their own)
    double density_kg_m3 = 0.0;
};

// ---- The table, one row per material in `Material` order ----
inline constexpr std::array<MaterialProperties, kMaterialCount> kMaterials{{
    {.material = Material::Silicon,
     .wire_name = "silicon",
     .variant_name = "Silicon",
     .backscatter = 0.17,
     .electron_se = 1.0,
     .ion_se = 1.0,
     .ion_si = 1.0,
     .milled_um3_per_nc = {0.35, 0.2, 0.15, 0.12, 0.27},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 2330.0},
    {.material = Material::Oxide,
     .wire_name = "oxide",
     .variant_name = "Oxide",
     .backscatter = 0.15,
     .electron_se = 1.3,
     .ion_se = 0.6,
     .ion_si = 3.0,
     .milled_um3_per_nc = {0.3, 0.17, 0.13, 0.1, 0.24},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 2200.0},
    {.material = Material::Gold,
     .wire_name = "gold",
     .variant_name = "Gold",
     .backscatter = 0.5,
     .electron_se = 1.8,
     .ion_se = 0.75,
     .ion_si = 0.3,
     .milled_um3_per_nc = {2.0, 1.1, 0.8, 0.7, 1.5},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 19300.0},
    {.material = Material::Aluminium,
     .wire_name = "aluminium",
     .variant_name = "Aluminium",
     .backscatter = 0.15,
     .electron_se = 0.8,
     .ion_se = 1.25,
     .ion_si = 2.0,
     .milled_um3_per_nc = {0.41, 0.25, 0.15, 0.15, 0.3},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 2700.0},
    {.material = Material::Void,
     .wire_name = "void",
     .variant_name = "Void",
     .backscatter = 0.0,
     .electron_se = 0.0,
     .ion_se = 0.0,
     .ion_si = 0.0,
     .milled_um3_per_nc = {0.0, 0.0, 0.0, 0.0, 0.0},
     .neck_factor = 0.0,
     .redeposit_weight = 0.0,
     .weld_factor = 0.0,
     .weld_strength_Pa = 0.0,
     .density_kg_m3 = 0.0},
    {.material = Material::Copper,
     .wire_name = "copper",
     .variant_name = "Copper",
     .backscatter = 0.3,
     .electron_se = 1.2,
     .ion_se = 0.9,
     .ion_si = 0.5,
     .milled_um3_per_nc = {0.33, 0.19, 0.14, 0.12, 0.25},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 8960.0},
    {.material = Material::Carbon,
     .wire_name = "carbon",
     .variant_name = "Carbon",
     .backscatter = 0.06,
     .electron_se = 0.7,
     .ion_se = 0.6,
     .ion_si = 0.4,
     .milled_um3_per_nc = {0.22, 0.12, 0.6, 0.1, 0.18},
     .neck_factor = 0.3,
     .redeposit_weight = 0.3,
     .weld_factor = 0.35 * 0.3,
     .weld_strength_Pa = 6e6,
     .density_kg_m3 = 2000.0},
    {.material = Material::Ice,
     .wire_name = "ice",
     .variant_name = "Ice",
     .backscatter = 0.06,
     .electron_se = 0.75,
     .ion_se = 1.4,
     .ion_si = 1.5,
     .milled_um3_per_nc = {18.5, 4.7, 11.0, 11.7, 8.0},
     .neck_factor = 0.12,
     .redeposit_weight = 0.12,
     .weld_factor = 0.35 * 0.12,
     .weld_strength_Pa = 2.4e6,
     .density_kg_m3 = 930.0},
    {.material = Material::Cytoplasm,
     .wire_name = "cytoplasm",
     .variant_name = "Cytoplasm",
     .backscatter = 0.09,
     .electron_se = 1.0,
     .ion_se = 1.15,
     .ion_si = 1.2,
     .milled_um3_per_nc = {16.8, 4.3, 10.0, 10.6, 7.3},
     .neck_factor = 0.12,
     .redeposit_weight = 0.12,
     .weld_factor = 0.35 * 0.12,
     .weld_strength_Pa = 2.4e6,
     .density_kg_m3 = 1050.0},
    {.material = Material::Nucleus,
     .wire_name = "nucleus",
     .variant_name = "Nucleus",
     .backscatter = 0.11,
     .electron_se = 1.2,
     .ion_se = 1.0,
     .ion_si = 1.1,
     .milled_um3_per_nc = {16.0, 4.1, 9.5, 10.1, 7.0},
     .neck_factor = 0.12,
     .redeposit_weight = 0.12,
     .weld_factor = 0.35 * 0.12,
     .weld_strength_Pa = 2.4e6,
     .density_kg_m3 = 1100.0},
    {.material = Material::Lipid,
     .wire_name = "lipid",
     .variant_name = "Lipid",
     .backscatter = 0.08,
     .electron_se = 1.4,
     .ion_se = 1.3,
     .ion_si = 1.0,
     .milled_um3_per_nc = {20.0, 5.2, 12.0, 12.7, 8.6},
     .neck_factor = 0.12,
     .redeposit_weight = 0.12,
     .weld_factor = 0.35 * 0.12,
     .weld_strength_Pa = 2.4e6,
     .density_kg_m3 = 900.0},
    {.material = Material::PlatinumSputter,
     .wire_name = "platinum_sputter",
     .variant_name = "PlatinumSputter",
     .backscatter = 0.45,
     .electron_se = 1.6,
     .ion_se = 0.8,
     .ion_si = 0.4,
     .milled_um3_per_nc = {0.4, 0.22, 0.16, 0.15, 0.23},
     .neck_factor = 0.6,
     .redeposit_weight = 0.6,
     .weld_factor = 0.5,
     .weld_strength_Pa = 0.0,
     .density_kg_m3 = 21450.0},
    {.material = Material::PlatinumGis,
     .wire_name = "platinum_gis",
     .variant_name = "PlatinumGis",
     .backscatter = 0.3,
     .electron_se = 1.4,
     .ion_se = 0.9,
     .ion_si = 0.5,
     .milled_um3_per_nc = {1.6, 0.8, 0.9, 0.9, 0.9},
     .neck_factor = 0.6,
     .redeposit_weight = 0.6,
     .weld_factor = 0.5,
     .weld_strength_Pa = 0.0,
     .density_kg_m3 = 8000.0},
    {.material = Material::Tungsten,
     .wire_name = "tungsten",
     .variant_name = "Tungsten",
     .backscatter = 0.48,
     .electron_se = 1.5,
     .ion_se = 0.8,
     .ion_si = 0.3,
     .milled_um3_per_nc = {0.16, 0.09, 0.07, 0.06, 0.12},
     .neck_factor = 1.0,
     .redeposit_weight = 1.0,
     .weld_factor = 0.35,
     .weld_strength_Pa = 2e7,
     .density_kg_m3 = 19300.0},
    {.material = Material::PtPrecursor,
     .wire_name = "pt_precursor",
     .variant_name = "PtPrecursor",
     .backscatter = 0.14,
     .electron_se = 2.6,
     .ion_se = 1.8,
     .ion_si = 0.8,
     .milled_um3_per_nc = {3.2, 1.6, 1.8, 1.8, 1.8},
     .neck_factor = 0.1,
     .redeposit_weight = 0.1,
     .weld_factor = 0.35 * 0.1,
     .weld_strength_Pa = 2e6,
     .density_kg_m3 = 2500.0},
}};

constexpr const MaterialProperties& material_properties(Material m) {
    return kMaterials[static_cast<std::size_t>(m)];
}

// Each row sits at its material's index, so a row added or moved out of place fails here.
constexpr bool material_rows_in_order() {
    for (std::size_t i = 0; i < kMaterials.size(); ++i) {
        if (static_cast<std::size_t>(kMaterials[i].material) != i) return false;
    }
    return true;
}
static_assert(material_rows_in_order() && kMaterials.back().material == Material::PtPrecursor);

}  // namespace korvel
