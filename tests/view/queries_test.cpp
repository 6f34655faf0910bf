// The gateway's unrecorded queries: column presets and the chamber layout.

#include <vector>

#include <gtest/gtest.h>

#include "core/gateway/gateway.hpp"
#include "core/instrument/machine.hpp"
#include "core/scene/specimen/specimen.hpp"

namespace korvel {
namespace view_queries_test {
namespace {

// Compares each field separately, so a failure names the field that differs instead of reporting
// the whole preset set as unequal.
void expect_same(const ColumnPresets& a, const ColumnPresets& b) {
    EXPECT_EQ(a.voltages, b.voltages);
    EXPECT_EQ(a.currents, b.currents);
    EXPECT_EQ(a.resolutions, b.resolutions);
    EXPECT_EQ(a.dwell_times, b.dwell_times);
    EXPECT_EQ(a.species, b.species);
    EXPECT_EQ(a.detectors, b.detectors);
}

TEST(GatewayQueries, PresetsFollowTheMachinesIonSource) {
    Gateway gw(State::create(monotonic_now()));
    // A fresh state's presets match those built for a plasma source on both beams, and its ion
    // species are xe, ar, o2 and n2.
    expect_same(gw.presets(Beam::electron), column_presets(Beam::electron, IonSource::plasma));
    expect_same(gw.presets(Beam::ion), column_presets(Beam::ion, IonSource::plasma));
    EXPECT_EQ(gw.presets(Beam::ion).species,
              (std::vector<IonSpecies>{IonSpecies::xe, IonSpecies::ar, IonSpecies::o2, IonSpecies::n2}));

    // The helios_ga machine preset brings a gallium source, so both beams' presets are rebuilt for
    // it and the ion species shrink to gallium alone.
    ASSERT_TRUE(gw.operate(op::SetMachine{machine_preset(MachinePreset::helios_ga).machine}).ok());
    expect_same(gw.presets(Beam::ion), column_presets(Beam::ion, IonSource::gallium));
    EXPECT_EQ(gw.presets(Beam::ion).species, std::vector<IonSpecies>{IonSpecies::ga});
    expect_same(gw.presets(Beam::electron), column_presets(Beam::electron, IonSource::gallium));

    // Queries are not recorded: only the machine change is.
    EXPECT_EQ(gw.recording_current().ops.size(), 1u);
}

TEST(GatewayQueries, ChamberLayoutHoldsTheLoadedGridsAndFixedDirections) {
    Gateway gw(State::create(monotonic_now()));
    const ChamberLayout layout = gw.chamber_layout();
    // With the default samples loaded, the holder layout is exactly what specimen_layout gives for
    // a default SpecimenConfig.
    EXPECT_EQ(layout.holder, specimen_layout(SpecimenConfig{}));
    // The GIS axis, GIS tip and needle axis are compared exactly, so any change in how they are
    // derived shows up here.
    EXPECT_EQ(layout.gis_axis, (Vec3{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617}));
    EXPECT_EQ(layout.gis_tip,
              (Vec3{-0.00013823459521820322, 0.00013823459521820322, 0.00015582808915506544}));
    EXPECT_EQ(layout.needle_axis, (Vec3{0.679558430483668, 0.4497077848788979, 0.5796233671772462}));

    SpecimenConfig tissue;
    // Only the second grid changes; the layout should then report two grids, with the second one
    // marked as tissue.
    tissue.grid2 = {400, Film::none, Load::tissue};
    ASSERT_TRUE(gw.operate(op::SetSamples{tissue, false}).ok());
    const ChamberLayout changed = gw.chamber_layout();
    EXPECT_EQ(changed.holder, specimen_layout(tissue));
    ASSERT_EQ(changed.holder.grids.size(), 2u);
    EXPECT_TRUE(changed.holder.grids[1].tissue);
    // Only SetSamples is recorded; the two chamber_layout calls add nothing to the recording.
    EXPECT_EQ(gw.recording_current().ops.size(), 1u);
}

}  // namespace
}  // namespace view_queries_test
}  // namespace korvel
