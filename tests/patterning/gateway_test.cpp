// A patterning job through the gateway: its progress in the state and its milling in the
// very next images of both beams.

#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gateway/gateway.hpp"
#include "patterning/support.hpp"

namespace korvel {
namespace patterning_gateway_test {
namespace {

using namespace testing;

std::vector<float> signal_after_grab(Gateway& gw, Beam beam, std::optional<PatterningProgress>* progress) {
    ImageRequest r;
    r.beam = beam;
    r.width = 96;
    r.height = 64;
    Result<GrabbedImage> image = gw.grab_image(r);
    EXPECT_TRUE(image) << image.error().text();
    if (image && progress != nullptr) *progress = image.value().state.patterning;
    return *gw.cpu_renderer().cached_signal(beam);
}

// The list's estimate at the milling current: what a job would take after switching the column
// to that current, not what it would take at the imaging current; the column keeps its current.
TEST(PatterningThroughTheGateway, EstimateAtTheMillingCurrent) {
    State fresh = State::create(monotonic_now());
    fresh.ion.blanked = true;
    fresh.scene_mut().edits.push_back(slab(Material::Silicon, kEucentricHeight, 5e-5));
    Gateway gw(std::move(fresh));
    const std::vector<Pattern> list{pattern(PatternShape::rectangle, 1e-5, 1e-5, 2e-6, AppFile::si),
                                    pattern(PatternShape::cleaning_cross_section, 1e-5, 2e-6, 1e-6)};
    const double imaging = gw.snapshot(gw.now()).ion.current;
    const double milling = 3e-11;
    ASSERT_NE(imaging, milling);

    const Result<std::vector<PatternEstimate>> at_imaging = gw.estimate_patterns(list);
    const Result<std::vector<PatternEstimate>> at_milling = gw.estimate_patterns(list, milling);
    ASSERT_TRUE(at_imaging && at_milling);
    EXPECT_EQ(gw.snapshot(gw.now()).ion.current, imaging);
    EXPECT_NE(at_milling.value()[0].seconds, at_imaging.value()[0].seconds);

    ColumnUpdate u;
    u.current = milling;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, u}));
    const Result<std::vector<PatternEstimate>> switched = gw.estimate_patterns(list);
    ASSERT_TRUE(switched);
    EXPECT_EQ(at_milling.value(), switched.value());

    // A current the column cannot give is refused as a set_beam would refuse it.
    for (const double wrong : {-1e-9, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        const Result<std::vector<PatternEstimate>> refused = gw.estimate_patterns(list, wrong);
        EXPECT_FALSE(refused) << wrong;
    }
}

TEST(PatterningThroughTheGateway, ARunningJobShowsInProgressAndInTheNextImages) {
    State fresh = State::create(monotonic_now());
    fresh.ion.blanked = true;  // no imaging erosion: only the job changes the specimen
    // A silicon block up to the eucentric point, where both beams meet it.
    fresh.scene_mut().edits.push_back(slab(Material::Silicon, kEucentricHeight, 5e-5));
    Gateway gw(std::move(fresh));
    const std::vector<float> ion_before = signal_after_grab(gw, Beam::ion, nullptr);
    const std::vector<float> electron_before = signal_after_grab(gw, Beam::electron, nullptr);

    // A deep 20 x 20 um box at the image centres, minutes long even at speed 10000.
    const Pattern box = pattern(PatternShape::rectangle, 2e-5, 2e-5, 2e-4, AppFile::si);
    const Result<std::vector<PatternEstimate>> estimate = gw.estimate_patterns({box});
    ASSERT_TRUE(estimate) << estimate.error().text();
    ASSERT_GT(estimate.value()[0].seconds / 10000.0, 2.0);
    Result<Outcome> started = gw.operate(op::StartPatterning{{box}, 10000.0});
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started.value().state().patterning);
    EXPECT_EQ(started.value().state().pending, (std::vector<Pending>{Pending::patterning}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::optional<PatterningProgress> progress;
    EXPECT_NE(signal_after_grab(gw, Beam::ion, &progress), ion_before);
    ASSERT_TRUE(progress);
    EXPECT_GT(progress->progress, 0.0);
    EXPECT_LT(progress->progress, 1.0);
    EXPECT_NE(signal_after_grab(gw, Beam::electron, nullptr), electron_before);

    // Stopping keeps what was milled: the images stay as they were at the stop.
    Result<Outcome> stopped = gw.operate(op::StopPatterning{});
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_FALSE(stopped.value().state().patterning);
    const std::vector<float> ion_stopped = signal_after_grab(gw, Beam::ion, &progress);
    EXPECT_FALSE(progress);
    EXPECT_NE(ion_stopped, ion_before);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(signal_after_grab(gw, Beam::ion, nullptr), ion_stopped);

    const Recording log = gw.recording_current();
    ASSERT_EQ(log.ops.size(), 2u);  // start and stop; the estimate is not recorded
    EXPECT_FALSE(log.ops[0].error);
}

}  // namespace
}  // namespace patterning_gateway_test
}  // namespace korvel
