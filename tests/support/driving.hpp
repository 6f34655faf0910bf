#pragma once
// What a trainee's hands do in the gateway-level story tests: pattern placement in the ion image
// plane, a mill run to its end, and needle moves to holder points. `Driver` supplies `run`,
// `view` and `settle` in its own way (some tests advance the state on every look, some only
// take a snapshot).

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/instrument/stage.hpp"
#include "core/model/operation.hpp"

namespace korvel::testing {

template <class Driver>
class TraineeHands {
public:
    // Pattern coordinates (ion image plane) of a holder point, in the present view.
    Vec2 image_of(Vec3 h) {
        const StateView v = self().view();
        const ScanSetup setup = scan_setup(v, ImageRequest{Beam::ion, 1, 1, std::nullopt, std::nullopt});
        const Vec3 d = h - setup.origin;
        return {dot(d, setup.u) / length(setup.u), dot(d, setup.v) / length(setup.v)};
    }
    Pattern rectangle(Vec3 h, double sx, double sy, double depth) {
        Pattern p;
        p.shape = PatternShape::rectangle;
        p.centre = image_of(h);
        p.size = {sx, sy};
        p.depth = depth;
        p.application = AppFile::ice;
        return p;
    }
    std::string mill(std::vector<Pattern> patterns) {
        const std::string r = self().run(op::StartPatterning{std::move(patterns), 100.0});
        if (r == "ok") self().settle({Pending::patterning});
        return r;
    }
    // Moves the needle tip to a holder point.
    std::string needle_to(Vec3 h) {
        const Vec3 c = holder_to_chamber(self().view().specimen, h);
        const std::string r = self().run(op::NeedleMove{c.x, c.y, c.z, false});
        self().settle({Pending::needle});
        return r;
    }
    // Moves the stage until the electron column's centre cross falls on holder point (x, y): "ok",
    // or the first refusal's text.
    std::string centre_on(double x, double y) {
        for (int i = 0; i < 4; ++i) {
            const StateView v = self().view();
            const double th = v.electron.scan_rotation;
            const double ox = v.electron.image_offset[0];
            const double oy = v.electron.image_offset[1];
            const Vec3 p = chamber_to_holder(v.specimen, {ox * std::cos(th) - oy * std::sin(th),
                                                          ox * std::sin(th) + oy * std::cos(th), 0.0});
            StageMove move;
            move.x = p.x - x;
            move.y = p.y - y;
            move.relative = true;
            const std::string r = self().run(op::MoveStage{move});
            if (r != "ok") return r;
            self().settle({Pending::stage});
        }
        return "ok";
    }
    Vec3 tip_h() {
        const StateView v = self().view();
        return chamber_to_holder(v.specimen, v.manipulator.tip);
    }

private:
    Driver& self() { return static_cast<Driver&>(*this); }
};

}  // namespace korvel::testing
