// Writes the default images of both beams (grid 1: bars, holey film, cells under ice) and of
// both beams over the test chip as PNG files, each also with a long dwell, so anyone can look at them, and checks that they
// show something. The files go to tests/output/ in the source tree (never committed), or to
// the folder named by KORVEL_TEST_OUTPUT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/gateway/gateway.hpp"
#include "png.hpp"

namespace korvel {
namespace imaging_pictures_test {
namespace {

std::filesystem::path output_folder() {
    if (const char* dir = std::getenv("KORVEL_TEST_OUTPUT")) return dir;
    // This file lives in tests/imaging/.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "output";
}

// Grabs one preview image, writes it and checks it is neither blank nor uniform.
void grab_and_write(Gateway& gw, const ImageRequest& request, const std::string& name) {
    auto image = gw.grab_image(request);
    ASSERT_TRUE(image.ok()) << image.error().text();
    const GrabbedImage& g = image.value();

    std::filesystem::create_directories(output_folder());
    const std::filesystem::path path = output_folder() / (name + ".png");
    ASSERT_TRUE(test_png::write_png_gray(path.string(), g.width, g.height, g.pixels)) << path;

    // Not blank, not saturated, and with structure well beyond the shot noise: the spread of
    // the row means (noise averages away along a row) must be clear.
    double sum = 0.0;
    double sum2 = 0.0;
    std::size_t extreme = 0;
    for (std::uint8_t p : g.pixels) {
        sum += p;
        sum2 += static_cast<double>(p) * p;
        extreme += (p == 0 || p == 255);
    }
    const double n = static_cast<double>(g.pixels.size());
    const double m = sum / n;
    const double sd = std::sqrt(std::max(sum2 / n - m * m, 0.0));
    EXPECT_GT(m, 10.0) << name;
    EXPECT_LT(m, 245.0) << name;
    EXPECT_GT(sd, 8.0) << name;
    EXPECT_LT(static_cast<double>(extreme), 0.5 * n) << name;

    // Column means, so that a pattern across the image shows up whatever its orientation.
    std::vector<double> columns(g.width, 0.0);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) columns[x] += g.pixels[y * g.width + x];
    }
    const auto [lo, hi] = std::minmax_element(columns.begin(), columns.end());
    EXPECT_GT((*hi - *lo) / g.height, 10.0) << name;
}

// The column's own dwell (a fast, noisy scan), then the same view at 3 µs over 16 frames,
// where the specimen is easier to see.
void grab_and_write(Gateway& gw, Beam beam, const std::string& name) {
    grab_and_write(gw, ImageRequest{beam, 192, 128, std::nullopt, std::nullopt}, name);
    grab_and_write(gw, ImageRequest{beam, 192, 128, 3e-6, 16u}, name + "_slow");
}

TEST(Pictures, DefaultGridAndTestChipWithBothBeams) {
    Gateway gw(State::create(monotonic_now()));
    grab_and_write(gw, Beam::electron, "electron_grid1");
    grab_and_write(gw, Beam::ion, "ion_grid1");

    StageMove move;
    move.x = 0.006;
    ASSERT_TRUE(gw.operate(op::MoveStage{move}).ok());
    ASSERT_TRUE(gw.operate(op::FastForward{{Pending::stage}}).ok());
    ASSERT_EQ(gw.snapshot(gw.now()).stage.x, 0.006);
    grab_and_write(gw, Beam::electron, "electron_chip");
    grab_and_write(gw, Beam::ion, "ion_chip");
}

}  // namespace
}  // namespace imaging_pictures_test
}  // namespace korvel
