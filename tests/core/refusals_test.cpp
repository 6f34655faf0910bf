#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gateway/gateway.hpp"

namespace korvel {
namespace core_refusals_test {
namespace {

// What a refused operation must leave alone: everything but the passing of time.
struct Settled {
    StagePose stage_target;
    std::tuple<double, double, double, bool, bool, std::optional<IonSpecies>> electron;
    std::tuple<double, double, double, bool, bool, std::optional<IonSpecies>> ion;
    Machine machine;
    SpecimenConfig samples;
    std::size_t edits;
    std::vector<std::tuple<bool, bool, bool, double, double>> ports;
    VacuumState vacuum;
    double n2_flow;
    bool sleeping;

    static Settled of(const StateView& v) {
        auto column = [](const BeamState& b) {
            return std::make_tuple(b.voltage, b.current, b.working_distance, b.on, b.blanked, b.species);
        };
        Settled s{v.stage_target,
                  column(v.electron),
                  column(v.ion),
                  v.machine,
                  v.samples,
                  v.scene->edits.size(),
                  {},
                  v.systems.vacuum,
                  v.systems.n2_flow,
                  v.systems.sleeping};
        for (const GisPortState& p : v.gis)
            s.ports.emplace_back(p.inserted, p.open, p.heat != Heat::cold, p.setpoint, p.flow);
        return s;
    }
    bool operator==(const Settled& o) const {
        return stage_target == o.stage_target && electron == o.electron && ion == o.ion &&
               machine == o.machine && samples == o.samples && edits == o.edits && ports == o.ports &&
               vacuum == o.vacuum && n2_flow == o.n2_flow && sleeping == o.sleeping;
    }
};

Settled settle(const StateView& v, const Gateway&) { return Settled::of(v); }

TEST(GatewayRefusals, RefusedOperationsChangeNothingButTimeAndAreRecorded) {
    Machine bad_angle = default_machine();
    bad_angle.column_angle = 1.7453292519943295;  // 100 degrees
    SpecimenConfig bad_mesh;
    bad_mesh.grid2.mesh = 250;
    ColumnUpdate bad_voltage;
    bad_voltage.voltage = 40000.0;
    ColumnUpdate electron_species;
    electron_species.species = IonSpecies::ar;
    CryoUpdate too_much_flow;
    too_much_flow.n2_flow = 400.0;

    struct Case {
        Operation op;
        std::string text;
    };
    const std::vector<Case> cases = {
        {op::MoveStage{StageMove{0.06, {}, {}, {}, {}, false}},
         "x = 0.06 超出允许范围 [-0.055, 0.055]（SI 单位）"},
        {op::SetMachine{bad_angle},
         "column_angle = 1.7453292519943295 超出允许范围 [0.5235987755982988, 1.5707963267948966]（SI 单位）"},
        {op::SetSamples{bad_mesh, true}, "mesh = 250 超出允许范围 [100, 400]（SI 单位）"},
        {op::SetBeam{Beam::ion, bad_voltage}, "voltage = 40000 超出允许范围 [2000, 30000]（SI 单位）"},
        {op::SetBeam{Beam::electron, electron_species}, "离子种类只有 FIB 能设"},
        {op::SetCryo{too_much_flow}, "n2_flow = 400 超出允许范围 [0, 300]（SI 单位）"},
        {op::SputterCoat{0.5, 10.0}, "seconds = 0.5 超出允许范围 [1, 600]（SI 单位）"},
        {op::SetPretilt{2.0},
         "pretilt = 2 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）"},
    };

    Gateway gw(State::create(monotonic_now()));
    for (const Case& c : cases) {
        const StateView before = gw.operate(op::GetState{}).value().state();
        const std::size_t logged = gw.recording_current().ops.size();
        auto out = gw.operate(c.op);
        ASSERT_FALSE(out.ok()) << operation_name(c.op);
        const StateView after = gw.operate(op::GetState{}).value().state();
        EXPECT_TRUE(settle(before, gw) == settle(after, gw)) << operation_name(c.op);
        const Recording r = gw.recording_current();
        if (c.text.empty()) {
            EXPECT_EQ(r.ops.size(), logged);
            continue;
        }
        EXPECT_EQ(out.error().text(), c.text);
        ASSERT_EQ(r.ops.size(), logged + 1);
        EXPECT_EQ(r.ops.back().op, c.op);
        EXPECT_EQ(r.ops.back().error, c.text);
    }
}

}  // namespace
}  // namespace core_refusals_test
}  // namespace korvel
