// Milling rates, the suggested milling preset, and the beam frame in holder coordinates.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/machine.hpp"
#include "core/instrument/patterning.hpp"
#include "core/instrument/stage.hpp"

namespace korvel {
namespace view_application_test {
namespace {

// The five species are iterated by the loops below.
constexpr std::array<IonSpecies, 5> kAllSpecies = {IonSpecies::xe, IonSpecies::ar, IonSpecies::o2,
                                                   IonSpecies::n2, IonSpecies::ga};

TEST(VolumePerDose, TableInCubicMicrometresPerNanocoulombReturnedInSi) {
    // The table holds µm³/nC. Since 1 µm³/nC = 1e-18 m³ / 1e-9 C = 1e-9 m³/C, the SI value is the
    // table entry times 1e-9.
    EXPECT_EQ(volume_per_dose(Material::Silicon, IonSpecies::xe), 0.35 * 1e-9);
    EXPECT_EQ(volume_per_dose(Material::Carbon, IonSpecies::o2), 0.6 * 1e-9);
    EXPECT_EQ(volume_per_dose(Material::PtPrecursor, IonSpecies::ga), 1.8 * 1e-9);
    // The client's unit is the table's own number, not a round trip through m^3/C.
    EXPECT_EQ(volume_per_dose_um3_per_nc(Material::Silicon, IonSpecies::ar), 0.2);
    EXPECT_EQ(volume_per_dose_um3_per_nc(Material::Ice, IonSpecies::o2), 11.0);
    // Void has a zero rate for every species.
    for (IonSpecies s : kAllSpecies) EXPECT_EQ(volume_per_dose(Material::Void, s), 0.0);
    // Carbon under oxygen is the one rate above xenon's.
    EXPECT_GT(volume_per_dose(Material::Carbon, IonSpecies::o2),
              volume_per_dose(Material::Carbon, IonSpecies::xe));
}

TEST(SuggestApplication, ClosestMillingRateWithTheLowerIdOnATie) {
    struct Case {
        Material material;
        IonSpecies species;
        AppFile expected;
    };
    // Each preset's milling rate is compared with the material's, and the closest one wins. On a
    // tie, the earlier AppFile is kept.
    const std::vector<Case> cases = {
        {Material::Aluminium, IonSpecies::o2, AppFile::si},        // equal to silicon, found first
        {Material::PlatinumSputter, IonSpecies::n2, AppFile::al},  // al before pt at distance 0
        {Material::Oxide, IonSpecies::n2, AppFile::c},             // carbon before si_o2
        {Material::Copper, IonSpecies::n2, AppFile::si},
        {Material::PlatinumGis, IonSpecies::xe, AppFile::au},
        {Material::Void, IonSpecies::xe, AppFile::si},             // every ratio infinite
        {Material::Gold, IonSpecies::ga, AppFile::au},
        {Material::Tungsten, IonSpecies::xe, AppFile::w},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.material));
        EXPECT_EQ(suggest_application(c.material, c.species), c.expected);
    }
    for (IonSpecies s : kAllSpecies) {
        SCOPED_TRACE(static_cast<int>(s));
        EXPECT_EQ(suggest_application(Material::Silicon, s), AppFile::si);
        // For every species, ice and the cell materials map to the ice preset.
        for (Material m : {Material::Ice, Material::Cytoplasm, Material::Nucleus, Material::Lipid}) {
            EXPECT_EQ(suggest_application(m, s), AppFile::ice);
        }
    }
}

TEST(BeamFrameToHolder, AgreesWithTheChamberToHolderTransform) {
    const SpecimenPose pose{1.2e-3, -0.7e-3, 2e-4, 0.9, -2.1, 0.6};
    for (Beam b : {Beam::electron, Beam::ion}) {
        SCOPED_TRACE(static_cast<int>(b));
        const BeamFrameChamber f = beam_frame(default_machine(), b);
        // The frame is moved 3e-5 along right and −2e-5 along up before it is mapped into the
        // holder.
        const BeamFrameHolder h = beam_frame_to_holder(f, pose, 3e-5, -2e-5);
        const Vec3 origin = chamber_to_holder(pose, 3e-5 * f.right + -2e-5 * f.up);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(h.origin[i], origin[i], 1e-18) << i;
            EXPECT_NEAR(h.right[i], chamber_dir_to_holder(pose, f.right)[i], 1e-15) << i;
            EXPECT_NEAR(h.up[i], chamber_dir_to_holder(pose, f.up)[i], 1e-15) << i;
            EXPECT_NEAR(h.dir[i], chamber_dir_to_holder(pose, f.dir)[i], 1e-15) << i;
        }
        // The working distance passes through the holder transform unchanged.
        EXPECT_EQ(h.working_distance, f.working_distance);
    }
}

}  // namespace
}  // namespace view_application_test
}  // namespace korvel
