// The auto functions on the real renderer, through the gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/autofunction.hpp"
#include "core/gateway.hpp"
#include "core/time.hpp"

namespace korvel {
namespace {

TEST(AutoFunctionRender, Probe) {
    Gateway gw(State::create(monotonic_now()));
    const StateView v = gw.snapshot(gw.now());
    for (const BeamState* b : {&v.electron, &v.ion}) {
        std::printf("beam %d active %d wd %g sd %g depth %g\n", static_cast<int>(b->beam), b->active,
                    b->working_distance, b->sample_distance, depth_step(b->beam, b->settings()));
    }
}

}  // namespace
}  // namespace korvel
