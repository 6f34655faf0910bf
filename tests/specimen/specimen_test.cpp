// The bare specimen: holder, platinum target, test chip and grids.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include "core/scene/specimen/chip.hpp"
#include "core/scene/specimen/grid.hpp"
#include "core/scene/specimen/noise.hpp"
#include "core/scene/specimen/specimen.hpp"

namespace korvel {
namespace specimen_specimen_test {
namespace {

using namespace specimen_detail;

const SpecimenConfig kDefault{};

Sdf at(double x, double y, double z, const SpecimenConfig& config = kDefault) {
    return specimen_eval(config, {x, y, z});
}

// ---- Holder ----

TEST(Specimen, DefaultConfigurationIsANewInstrumentsSamples) {
    EXPECT_EQ(kDefault.grid1, (GridConfig{200, Film::holey, Load::cells}));
    EXPECT_EQ(kDefault.grid2, (GridConfig{200, Film::continuous, Load::empty}));
}

TEST(Specimen, HolderPoints) {
    struct Case {
        const char* what;
        Vec3 p;
        double d;
        Material m;
    };
    const Case cases[] = {
        {"inside the plate", {0.0, -5e-3, -0.5e-3}, -1e-4, Material::Aluminium},
        {"above the plate", {0.0, -5e-3, 0.1e-3}, 5e-4, Material::Aluminium},
        {"beyond the plate rim", {0.0, -12e-3, -1e-3}, 2e-3, Material::Aluminium},
        {"inside the platinum target", {0.0, 2.3e-3, -0.1e-3}, -1e-4, Material::PlatinumSputter},
        {"above the platinum target", {0.1e-3, 2.3e-3, 0.2e-3}, 2e-4, Material::PlatinumSputter},
        {"beside the chip, within its site", {-4.4e-3, 0.0, 0.1e-3}, 1e-4, Material::Silicon},
        {"deep in the chip, nearest its foot", {-5e-3, 1e-3, -0.3e-3}, -1e-4, Material::Silicon},
        {"inside the clip ring", {1.5e-3, 0.0, 0.1e-3}, -1.3e-4, Material::Copper},
        {"in a grid bar", {0.0, 50e-6, -9e-6}, -9e-6, Material::Copper},
        {"pocket of grid 2, below the grid", {6e-3 + 0.5e-3, 0.5e-3, -1e-3}, 0.5e-3, Material::Aluminium},
    };
    for (const Case& c : cases) {
        const Sdf s = at(c.p.x, c.p.y, c.p.z);
        EXPECT_NEAR(s.d, c.d, 1e-15) << c.what;
        EXPECT_EQ(s.m, c.m) << c.what;
    }
}

TEST(Specimen, NeverReturnsMaterialsOfLaterEdits) {
    const SpecimenConfig configs[] = {
        kDefault,
        {{100, Film::none, Load::tissue}, {400, Film::holey, Load::cells}},
        {{300, Film::continuous, Load::empty}, {200, Film::none, Load::tissue}},
    };
    const std::set<Material> forbidden{Material::Void, Material::PlatinumGis, Material::Tungsten,
                                       Material::PtPrecursor};
    const double zs[] = {-1.2e-3, -0.45e-3, -20e-6, -1e-6, 0.0, 15e-9, 1e-6, 3e-6, 60e-6, 0.2e-3};
    for (const SpecimenConfig& config : configs) {
        for (int i = 0; i <= 80; ++i) {
            for (int j = 0; j <= 30; ++j) {
                const double x = -8e-3 + i * 0.2e-3;
                const double y = -3e-3 + j * 0.2e-3;
                for (double z : zs) {
                    const Sdf s = at(x, y, z, config);
                    EXPECT_EQ(forbidden.count(s.m), 0u) << x << ", " << y << ", " << z;
                    ASSERT_FALSE(std::isnan(s.d));
                }
            }
        }
        // Finely around the middle of each grid, where cells and tissue are.
        for (int i = -30; i <= 30; ++i) {
            for (int j = -30; j <= 30; ++j) {
                for (double z : {0.5e-6, 2e-6, 40e-6}) {
                    for (double cx : {0.0, 6e-3}) {
                        const Sdf s = at(cx + i * 7.3e-6, j * 6.1e-6, z, config);
                        EXPECT_EQ(forbidden.count(s.m), 0u);
                    }
                }
            }
        }
    }
}

TEST(Specimen, LayoutRecord) {
    const SpecimenLayout layout = specimen_layout(kDefault);
    EXPECT_EQ(layout.plate_radius, 0.01);
    EXPECT_EQ(layout.plate_top, -0.0004);
    EXPECT_EQ(layout.pocket_bottom, -0.0015);
    EXPECT_EQ(layout.chip_centre, (Vec2{-0.006, 0.0}));
    EXPECT_EQ(layout.chip_half, 0.0015);
    EXPECT_EQ(layout.pt_target_centre, (Vec2{0.0, 0.0023}));
    EXPECT_EQ(layout.pt_target_half, (Vec2{0.00025, 0.00015}));
    ASSERT_EQ(layout.grids.size(), 2u);
    EXPECT_EQ(layout.grids[0].centre, (Vec2{0.0, 0.0}));
    EXPECT_EQ(layout.grids[1].centre, (Vec2{0.006, 0.0}));
    for (const GridLayout& g : layout.grids) {
        EXPECT_EQ(g.radius, 0.0015);
        EXPECT_EQ(g.clip_inner, 0.0013);
        EXPECT_EQ(g.clip_outer, 0.00175);
        EXPECT_EQ(g.clip_top, 0.00025);
        EXPECT_EQ(g.bar_pitch, 0.0254 / 200);
        EXPECT_EQ(g.bar_width, 37e-6);  // the full width
        EXPECT_FALSE(g.tissue.has_value());
    }
    EXPECT_EQ(layout.grids[0].config, kDefault.grid1);
    EXPECT_EQ(layout.grids[1].config, kDefault.grid2);

    const SpecimenConfig tissue_on_2{{100, Film::holey, Load::cells}, {400, Film::none, Load::tissue}};
    const SpecimenLayout t = specimen_layout(tissue_on_2);
    EXPECT_FALSE(t.grids[0].tissue.has_value());
    ASSERT_TRUE(t.grids[1].tissue.has_value());
    EXPECT_EQ(t.grids[1].tissue->centre, (Vec3{0.0, 0.0, 60e-6}));
    EXPECT_EQ(t.grids[1].tissue->radii, (Vec3{220e-6, 160e-6, 70e-6}));
    EXPECT_EQ(t.grids[0].bar_pitch, 0.0254 / 100);
    EXPECT_EQ(t.grids[0].bar_width, 50e-6);
    EXPECT_EQ(t.grids[1].bar_width, 26e-6);
}

// ---- Test chip ----

TEST(Chip, OutsideItsSquareTheChipIsAPlainBlock) {
    // Chip-local (1.6 mm, 0.2 mm): 0.1 mm beside the footprint.
    for (double z : {-0.5e-3, -0.1e-3, 0.0, 50e-6}) {
        const Sdf s = chip_eval(1.6e-3, 0.2e-3, z);
        EXPECT_EQ(s.d, std::max({1.6e-3 - CHIP_HALF, PLATE_TOP - z, z})) << z;
        EXPECT_EQ(s.m, Material::Silicon);
    }
}

TEST(Chip, GoldCrossReachesFiveNanometresBelowZero) {
    // The chip centre lies on the cross, clear of lattice features and particles.
    const ChipSurface centre = chip_surface(0.0, 0.0);
    EXPECT_EQ(centre.h, 0.5e-6);
    EXPECT_EQ(centre.m, Material::Gold);
    const double cx = CHIP_POSITION.x;
    EXPECT_NEAR(at(cx, 0.0, 0.4e-6).d, -0.1e-6, 1e-18);
    EXPECT_EQ(at(cx, 0.0, 0.4e-6).m, Material::Gold);
    EXPECT_EQ(at(cx, 0.0, -4e-9).m, Material::Gold);
    EXPECT_EQ(at(cx, 0.0, -6e-9).m, Material::Silicon);
    // Arms: 60 µm long each side, 6 µm wide.
    EXPECT_EQ(chip_surface(59e-6, 2.9e-6).m, Material::Gold);
    EXPECT_EQ(chip_surface(-2.9e-6, -59e-6).m, Material::Gold);
    EXPECT_LT(chip_surface(30e-6, 3.5e-6).h, 0.1e-6);
}

// A lattice-feature square and its feature, recomputed from the hash.
struct FeatureSquare {
    double cx, cy;
    std::uint32_t h;
    std::uint32_t kind() const { return h % 8u; }
    double size() const { return unit(h, 3); }
};

FeatureSquare feature_square(std::int64_t i, std::int64_t j) {
    const std::uint32_t h = hash(low32(i), low32(j), 0x5eed);
    return {(static_cast<double>(i) + 0.5) * 25e-6 + (unit(h, 1) - 0.5) * 8e-6,
            (static_cast<double>(j) + 0.5) * 25e-6 + (unit(h, 2) - 0.5) * 8e-6, h};
}

bool particle_square_empty(double x, double y) {
    const std::uint32_t h = hash(low32(lattice_index(x / 3e-6)), low32(lattice_index(y / 3e-6)), 0xa11);
    return unit(h, 0) > 0.12;
}

bool on_ridge(double x, double y) {
    const double gx = x - std::round(x / 250e-6) * 250e-6;
    const double gy = y - std::round(y / 250e-6) * 250e-6;
    return std::min(std::abs(gx), std::abs(gy)) < 5.6e-6;
}

TEST(Chip, LatticeFeatureKinds) {
    // Walk a band of squares away from the cross; check the surface at each feature.
    bool seen[8] = {};
    for (std::int64_t i = 4; i < 40; ++i) {
        for (std::int64_t j = 4; j < 12; ++j) {
            const FeatureSquare f = feature_square(i, j);
            const double size = f.size();
            double x = f.cx;
            double y = f.cy;
            if (f.kind() == 5) x += (3.0 + 3.0 * size) * 1e-6;  // on the ring
            if (!particle_square_empty(x, y) || on_ridge(x, y)) continue;
            const ChipSurface s = chip_surface(x, y);
            seen[f.kind()] = true;
            switch (f.kind()) {
                case 0:
                case 1:
                    EXPECT_EQ(s.h, (1.0 + 2.0 * unit(f.h, 4)) * 1e-6);
                    EXPECT_EQ(s.m, Material::Silicon);
                    break;
                case 2:
                    EXPECT_EQ(s.h, 0.7 * ((3.0 + 3.0 * size) * 1e-6));
                    EXPECT_EQ(s.m, Material::Silicon);
                    break;
                case 3:
                    EXPECT_NEAR(s.h, 0.7 * (3.0 + 3.0 * size) * 1e-6, 1e-18);
                    EXPECT_EQ(s.m, Material::Oxide);
                    break;
                case 4:  // the trench floor, 2 µm deep
                    EXPECT_EQ(s.h, -2e-6);
                    EXPECT_EQ(s.m, Material::Silicon);
                    break;
                case 5:
                    EXPECT_NEAR(s.h, 0.8e-6, 1e-15);
                    EXPECT_EQ(s.m, Material::Gold);
                    break;
                default:  // roughness only
                    EXPECT_LT(std::abs(s.h), 8e-9);
                    EXPECT_EQ(s.m, Material::Silicon);
                    break;
            }
        }
    }
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(seen[k]) << "no square of kind " << k << " in the band";
}

TEST(Chip, TrenchKeepsTheMaterialBelowIt) {
    // A trench running into an oxide ridge lowers the surface but leaves it oxide.
    int found = 0;
    for (std::int64_t i = 0; i < 200 && found < 3; ++i) {
        for (std::int64_t j = 0; j < 40 && found < 3; ++j) {
            const FeatureSquare f = feature_square(i, j);
            if (f.kind() != 4) continue;
            const bool swapped = (f.h & 0x100u) != 0;
            for (double sign : {-1.0, 1.0}) {
                const double x = swapped ? f.cx : f.cx + sign * 6e-6;
                const double y = swapped ? f.cy + sign * 6e-6 : f.cy;
                const double gx = x - std::round(x / 250e-6) * 250e-6;
                const double gy = y - std::round(y / 250e-6) * 250e-6;
                const double ridge = std::min(std::abs(gx), std::abs(gy));
                if (ridge > 4.0e-6 || !particle_square_empty(x, y)) continue;
                const ChipSurface s = chip_surface(x, y);
                EXPECT_EQ(s.h, -2e-6);
                EXPECT_EQ(s.m, Material::Oxide);
                ++found;
            }
        }
    }
    EXPECT_GT(found, 0);
}

TEST(Chip, FeaturesAreSuppressedAroundTheCross) {
    // Squares whose jittered centre lies on an arm's keep-out band show only roughness
    // (and the cross itself) at their centre.
    int checked = 0;
    for (std::int64_t i = -4; i < 4; ++i) {
        for (std::int64_t j = -4; j < 4; ++j) {
            const FeatureSquare f = feature_square(i, j);
            const bool keep_out = (std::abs(f.cx) < 72e-6 && std::abs(f.cy) < 16e-6) ||
                                  (std::abs(f.cy) < 72e-6 && std::abs(f.cx) < 16e-6);
            if (!keep_out || f.kind() > 5 || !particle_square_empty(f.cx, f.cy)) continue;
            const ChipSurface s = chip_surface(f.cx, f.cy);
            const bool cross = s.m == Material::Gold && s.h == 0.5e-6;
            EXPECT_TRUE(cross || std::abs(s.h) < 8e-9) << i << ", " << j << " kind " << f.kind();
            ++checked;
        }
    }
    EXPECT_GT(checked, 4);
}

TEST(Chip, OxideRidgesAwayFromTheCentre) {
    // On a ridge line far from features the ridge stands 1 µm high.
    int checked = 0;
    for (int k = 1; k < 40; ++k) {
        const double x = 500e-6;
        const double y = 300e-6 + k * 17e-6;
        const FeatureSquare f = feature_square(lattice_index(x / 25e-6), lattice_index(y / 25e-6));
        if (f.kind() <= 5 || !particle_square_empty(x, y)) continue;
        const ChipSurface s = chip_surface(x, y);
        EXPECT_EQ(s.h, 1e-6);
        EXPECT_EQ(s.m, Material::Oxide);
        ++checked;
    }
    EXPECT_GT(checked, 3);
    // No ridge within 120 µm of the centre: the lattice line x = 0 carries only the cross there.
    EXPECT_NE(chip_surface(0.0, 100e-6).m, Material::Oxide);
}

TEST(Chip, ParticlesAreGoldDomes) {
    int checked = 0;
    for (std::int64_t i = 100; i < 200 && checked < 5; ++i) {
        const std::uint32_t h = hash(low32(i), low32(i + 7), 0xa11);
        if (unit(h, 0) > 0.12) continue;
        const double cx = (static_cast<double>(i) + 0.25 + 0.5 * unit(h, 1)) * 3e-6;
        const double cy = (static_cast<double>(i + 7) + 0.25 + 0.5 * unit(h, 2)) * 3e-6;
        const double r = (0.05 + 0.25 * unit(h, 3)) * 1e-6;
        const ChipSurface s = chip_surface(cx, cy);
        EXPECT_EQ(s.m, Material::Gold);
        EXPECT_GE(s.h, r);
        ++checked;
    }
    EXPECT_EQ(checked, 5);
}

// ---- Grids ----

TEST(Grid, BarWidths) {
    const std::pair<std::uint32_t, double> cases[] = {{1, 50e-6},   {100, 50e-6}, {150, 37e-6},
                                                      {200, 37e-6}, {250, 31e-6}, {300, 31e-6},
                                                      {400, 26e-6}, {1000, 26e-6}};
    for (auto [mesh, width] : cases) EXPECT_EQ(bar_width(mesh), width) << mesh;
}

TEST(Grid, EachMeshHasItsBarsAndSquares) {
    for (std::uint32_t mesh : {100u, 200u, 300u, 400u}) {
        const double pitch = 25.4e-3 / mesh;
        const double half_bar = bar_width(mesh) / 2.0;
        const GridConfig bare{mesh, Film::none, Load::empty};
        // Inside a bar.
        const Sdf bar = grid_eval(bare, 3 * pitch, 1.5 * pitch, -9e-6);
        EXPECT_NEAR(bar.d, -9e-6, 1e-15) << mesh;
        EXPECT_EQ(bar.m, Material::Copper);
        // Above the middle of an open square: clip ring and bars only, the bars nearest.
        const Sdf open = grid_eval(bare, 2.5 * pitch, 1.5 * pitch, 10e-9);
        EXPECT_NEAR(open.d, pitch / 2 - half_bar, 1e-12) << mesh;
        EXPECT_EQ(open.m, Material::Copper);
        // The same square with a film: carbon.
        const Sdf film = grid_eval({mesh, Film::continuous, Load::empty}, 2.5 * pitch, 1.5 * pitch, 5e-9);
        EXPECT_NEAR(film.d, -5e-9, 1e-20) << mesh;
        EXPECT_EQ(film.m, Material::Carbon);
    }
}

TEST(Grid, HoleyFilm) {
    const GridConfig holey{200, Film::holey, Load::empty};
    // A hole centred on a lattice point of the 3 µm hole lattice.
    const Sdf hole = grid_eval(holey, 60e-6, 60e-6, 10e-9);
    EXPECT_NEAR(hole.d, 1e-6, 1e-15);
    EXPECT_EQ(hole.m, Material::Carbon);
    // Between holes the film is solid.
    const Sdf film = grid_eval(holey, 61.5e-6, 60e-6, 10e-9);
    EXPECT_NEAR(film.d, -10e-9, 1e-20);
    EXPECT_EQ(film.m, Material::Carbon);
}

TEST(Grid, TiesKeepCopperOverFilmOverIce) {
    // z = 0 on top of a bar: bars and film both at distance 0, copper wins.
    const GridConfig grid{200, Film::continuous, Load::cells};
    const Sdf top_of_bar = grid_eval(grid, 0.0, 50e-6, 0.0);
    EXPECT_EQ(top_of_bar.d, 0.0);
    EXPECT_EQ(top_of_bar.m, Material::Copper);
    // z = 0 in an open square: film and ice both at distance 0, the film wins.
    const Sdf film = grid_eval(grid, 63.5e-6, 63.5e-6, 0.0);
    EXPECT_EQ(film.d, 0.0);
    EXPECT_EQ(film.m, Material::Carbon);
}

// Cells of the lattice near the middle of grid 1 that sit in open squares.
std::optional<Cell> find_cell(std::uint32_t mesh, bool clear_of_bars, bool (*extra)(const Cell&) = nullptr) {
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 30; ++j) {
            const std::optional<Cell> c = cell_at((i + 0.5) * 15e-6, (j + 0.5) * 15e-6);
            if (!c) continue;
            if ((bar_distance(mesh, c->centre.x, c->centre.y) > 5e-6) != clear_of_bars) continue;
            if (extra && !extra(*c)) continue;
            return c;
        }
    }
    return std::nullopt;
}

TEST(Grid, CellsInIce) {
    const GridConfig grid = kDefault.grid1;
    const std::optional<Cell> cell = find_cell(grid.mesh, true);
    ASSERT_TRUE(cell);
    const Vec3 c = cell->centre;
    EXPECT_EQ(c.z, 2e-6);
    EXPECT_EQ(cell->radii.z, 2e-6);
    EXPECT_GE(cell->radii.x, 2.2e-6);
    EXPECT_LT(cell->radii.x, 3.0e-6);

    // The nucleus lies at the middle of the cell.
    const Sdf nucleus = grid_eval(grid, c.x, c.y, c.z);
    EXPECT_EQ(nucleus.m, Material::Nucleus);
    EXPECT_LT(nucleus.d, -1e-6);
    // Low in the cell, away from nucleus and droplets: cytoplasm, with the ice bottom nearest.
    const Sdf low = grid_eval(grid, c.x, c.y, 0.5e-6);
    EXPECT_EQ(low.m, Material::Cytoplasm);
    EXPECT_NEAR(low.d, -0.5e-6, 1e-18);
    // The ice bulges over the cell: 0.3 µm above its dome.
    EXPECT_NEAR(ice_top(grid.mesh, c.x, c.y, bar_distance(grid.mesh, c.x, c.y)), 4.3e-6, 0.05e-6);
    // Just above the dome but under the ice surface: ice.
    EXPECT_EQ(grid_eval(grid, c.x, c.y, 4.1e-6).m, Material::Ice);

    // A lipid droplet, where it lies clear of the nucleus.
    auto lipid_clear = [](const Cell& k) {
        const double rx = k.radii.x, ry = k.radii.y;
        const Vec3 n{0.4 * rx * (unit(k.hash, 1) - 0.5), 0.4 * ry * (unit(k.hash, 2) - 0.5), 0.1e-6};
        const Vec3 l{1.2 * rx * (unit(k.hash, 10) - 0.5), 1.2 * ry * (unit(k.hash, 20) - 0.5), -0.5e-6};
        return length(l - n) > 0.9e-6;
    };
    const std::optional<Cell> with_lipid = find_cell(grid.mesh, true, +lipid_clear);
    ASSERT_TRUE(with_lipid);
    const Cell& k = *with_lipid;
    const Vec3 l{1.2 * k.radii.x * (unit(k.hash, 10) - 0.5), 1.2 * k.radii.y * (unit(k.hash, 20) - 0.5),
                 -0.5e-6};
    EXPECT_EQ(grid_eval(grid, k.centre.x + l.x, k.centre.y + l.y, k.centre.z + l.z).m, Material::Lipid);
}

TEST(Grid, CellsNeverSitOnBars) {
    const GridConfig grid = kDefault.grid1;
    const std::optional<Cell> on_bar = find_cell(grid.mesh, false);
    ASSERT_TRUE(on_bar);
    const Vec3 c = on_bar->centre;
    // At the would-be cell's centre there is copper or plain ice, never cell material.
    const Material m = grid_eval(grid, c.x, c.y, 0.5e-6).m;
    EXPECT_TRUE(m == Material::Ice || m == Material::Copper) << static_cast<int>(m);
    EXPECT_EQ(cell_material(grid.mesh, c.x, c.y, c.z), Material::Void);
}

TEST(Grid, IceMeniscusClimbsAtTheBars) {
    // Where no cell is, the bar term alone sets the difference: up to 4 µm, falling off over 8 µm.
    const double x = 40e-6;
    double y = 0.0;
    for (int k = 0; k < 200; ++k) {
        y = 40e-6 + k * 15e-6;
        if (!cell_at(x, y)) break;
    }
    ASSERT_FALSE(cell_at(x, y));
    const double at_bar = ice_top(200, x, y, 0.0);
    const double far = ice_top(200, x, y, 200e-6);
    EXPECT_NEAR(at_bar - far, 4e-6, 1e-15);
    EXPECT_NEAR(ice_top(200, x, y, 8e-6) - far, 4e-6 * std::exp(-1.0), 1e-15);
    // Negative bar distances count as on the bar.
    EXPECT_EQ(ice_top(200, x, y, -3e-6), at_bar);
    // Plain ice between film and surface.
    EXPECT_EQ(grid_eval(kDefault.grid1, x, y, 60e-9).m, Material::Ice);
}

TEST(Grid, TissueBlock) {
    const GridConfig grid{200, Film::continuous, Load::tissue};
    const Sdf middle = grid_eval(grid, 0.0, 0.0, 60e-6);
    EXPECT_LT(middle.d, -50e-6);
    EXPECT_TRUE(middle.m == Material::Cytoplasm || middle.m == Material::Nucleus ||
                middle.m == Material::Lipid);
    // Far above the block.
    EXPECT_GT(grid_eval(grid, 0.0, 0.0, 200e-6).d, 40e-6);
    // A nucleus centre of the 12 µm interior lattice.
    const std::uint32_t h = hash3(0, 0, 5, 0x7155);
    const Vec3 c{(0.3 + 0.4 * unit(h, 1)) * 12e-6, (0.3 + 0.4 * unit(h, 2)) * 12e-6,
                 (5 + 0.3 + 0.4 * unit(h, 3)) * 12e-6};
    EXPECT_EQ(grid_eval(grid, c.x, c.y, c.z).m, Material::Nucleus);
    EXPECT_EQ(tissue_material(c.x, c.y, c.z + 3e-6), Material::Cytoplasm);
    // Lipid droplets sit 4 µm beside the nucleus in about three squares in ten.
    int lipids = 0;
    for (std::uint32_t k = 0; k < 40; ++k) {
        const std::uint32_t hk = hash3(k, 0, 5, 0x7155);
        const Vec3 ck{(k + 0.3 + 0.4 * unit(hk, 1)) * 12e-6, (0.3 + 0.4 * unit(hk, 2)) * 12e-6,
                      (5 + 0.3 + 0.4 * unit(hk, 3)) * 12e-6};
        const bool lipid = unit(hk, 4) < 0.3;
        lipids += lipid;
        EXPECT_EQ(tissue_material(ck.x + 4e-6, ck.y, ck.z), lipid ? Material::Lipid : Material::Cytoplasm)
            << k;
    }
    EXPECT_GT(lipids, 0);
    // Tissue surface: the ellipsoid with bumps of at most 14.7 µm.
    for (double z : {-5e-6, 130e-6}) {
        const double t = tissue_distance(0.0, 0.0, z);
        EXPECT_LT(std::abs(t), 15e-6) << z;
    }
    // Through the specimen, on grid 2.
    const SpecimenConfig config{kDefault.grid1, grid};
    EXPECT_EQ(at(6e-3 + c.x, c.y, c.z, config).m, Material::Nucleus);
}

TEST(Grid, LoadsCombineWithTheBareGrid) {
    // A loaded grid is the bare grid with the load's distance taken where strictly nearer.
    const GridConfig cells{300, Film::holey, Load::cells};
    const GridConfig tissue{300, Film::holey, Load::tissue};
    const GridConfig bare{300, Film::holey, Load::empty};
    int ice_won = 0;
    int tissue_won = 0;
    for (int i = -12; i <= 12; ++i) {
        for (int k = -6; k <= 30; ++k) {
            const double x = i * 21.7e-6;
            const double y = 0.37 * x + 3.1e-6;
            const double z = k * k * k * 6e-9;
            const Sdf base = grid_eval(bare, x, y, z);

            const double top = ice_top(300, x, y, bar_distance(300, x, y));
            const double gx = (ice_top(300, x + 0.1e-6, y, bar_distance(300, x + 0.1e-6, y)) - top) / 0.1e-6;
            const double gy = (ice_top(300, x, y + 0.1e-6, bar_distance(300, x, y + 0.1e-6)) - top) / 0.1e-6;
            const double r = std::sqrt(x * x + y * y);
            const double ice = std::max({(z - top) / std::sqrt(1.0 + gx * gx + gy * gy), -z, r - CLIP_INNER});
            Sdf expected = base;
            if (ice < base.d) {
                const Material m = cell_material(300, x, y, z);
                expected = {ice, m == Material::Void ? Material::Ice : m};
                ++ice_won;
            }
            EXPECT_EQ(grid_eval(cells, x, y, z), expected) << x << ", " << y << ", " << z;

            const double t = tissue_distance(x, y, z);
            expected = base;
            if (t < base.d) {
                expected = {t, tissue_material(x, y, z)};
                ++tissue_won;
            }
            EXPECT_EQ(grid_eval(tissue, x, y, z), expected) << x << ", " << y << ", " << z;
        }
    }
    EXPECT_GT(ice_won, 50);
    EXPECT_GT(tissue_won, 50);
}

}  // namespace
}  // namespace specimen_specimen_test
}  // namespace korvel
