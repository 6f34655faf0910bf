#pragma once
// A trainee at a gateway of its own, for the tests that play scenarios: operations as they
// come back ("ok" or the refusal's text), the view now, settling what is busy, and the
// running scenario's evaluation.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/instrument/stage.hpp"
#include "core/training/training.hpp"
#include "tests/support/driving.hpp"
#include "tests/support/scenarios.hpp"

namespace korvel::testing {

class GatewayTrainee : public TraineeHands<GatewayTrainee> {
public:
    explicit GatewayTrainee(std::shared_ptr<ScenarioCatalogue> scenarios = shipped_scenarios())
        : gw_(State::create(monotonic_now()), std::move(scenarios)) {}

    Gateway& gateway() { return gw_; }

    // Starts a scenario; fails the test when the start is refused.
    void start(const std::string& id, std::optional<std::uint64_t> seed = std::nullopt,
               std::uint32_t difficulty = 0, bool exam = false) {
        const Result<StateView> v = gw_.training_start(TrainingStart{ScenarioId(id), seed, difficulty, exam});
        ASSERT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    }
    std::string run(const Operation& op) {
        Result<Outcome> r = gw_.operate(op);
        if (!r) return r.error().text();
        return "ok";
    }
    StateView view() { return gw_.snapshot(gw_.now()); }
    void settle(std::vector<Pending> which = {}) { ASSERT_EQ(run(op::FastForward{std::move(which)}), "ok"); }
    Evaluation evaluation() {
        const auto status = gw_.training_status();
        EXPECT_TRUE(status);
        return status ? status->evaluation : Evaluation{};
    }
    // The labels and details of the checks that do not pass, for failure messages.
    std::string failing() {
        std::string out;
        for (const Check& c : evaluation().checks) {
            if (!c.ok) out += c.label + " " + c.detail + "; ";
        }
        return out;
    }
    // Moves the stage by (dx, dy) in the holder's own x and y (stage rotation 0).
    void shift_stage(double dx, double dy) {
        StageMove move;
        move.x = dx;
        move.y = dy;
        move.relative = true;
        ASSERT_EQ(run(op::MoveStage{move}), "ok");
        settle({Pending::stage});
    }
    // Puts the specimen at the eucentric point by its true height (as the tilt-and-correct loop
    // ends up doing).
    void to_eucentric() {
        StageMove up;
        up.z = view().specimen.z;
        up.relative = true;
        ASSERT_EQ(run(op::MoveStage{up}), "ok");
        settle({Pending::stage});
    }
    void tilt_to(double tilt) {
        StageMove move;
        move.tilt = tilt;
        ASSERT_EQ(run(op::MoveStage{move}), "ok");
        settle({Pending::stage});
    }

private:
    Gateway gw_;
};

// The specimen's surface height (holder) under (x, y).
inline double surface_top(const Scene& scene, double x, double y) {
    double z = 1.6e-4;
    while (scene.apply({x, y, z}).d > 0.0 && z > -1e-4) z -= 1e-8;
    return z;
}

// Where a beam's image centre ray meets holder height z.
inline Vec3 centre_ray_at(const StateView& v, Beam beam, double z) {
    const BeamFrame f = scan_frame(v, beam);
    return f.origin + ((z - f.origin.z) / f.dir.z) * f.dir;
}

// The lowest point inside body `index` of `scene` (`body` as it stands), on a 21 x 21 x 21
// lattice over its region: the foot a carried piece lands on.
inline Vec3 foot_of(const Scene& scene, std::size_t index, const Body& body) {
    Vec3 foot{0.0, 0.0, 1.0};
    const Edit& r = body.region;
    for (int i = 0; i <= 20; ++i) {
        for (int j = 0; j <= 20; ++j) {
            for (int k = 0; k <= 20; ++k) {
                const Vec3 q = r.centre + ((i / 10.0 - 1.0) * r.half.x) * r.axes[0] +
                               ((j / 10.0 - 1.0) * r.half.y) * r.axes[1] +
                               ((k / 10.0 - 1.0) * r.half.z) * r.axes[2];
                const Vec3 p = q.x * body.rotation[0] + q.y * body.rotation[1] + q.z * body.rotation[2] +
                               body.translation;
                if (scene.eval_body(index, body, p).d < 0.0 && p.z < foot.z) foot = p;
            }
        }
    }
    return foot;
}

}  // namespace korvel::testing
