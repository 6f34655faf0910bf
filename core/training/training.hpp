#pragma once
// Training: the three scored scenarios (eucentric height, lamella thinning, tissue lift-out) with
// their texts, start operations, checks and scores, and the thinnest-lamella measurement under
// the electron column's centre cross.

#include <optional>
#include <string>
#include <vector>

#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

struct ScenarioInfo {
    ScenarioId id = ScenarioId::eucentric;
    std::string title;
    std::string goal;
    std::vector<std::string> hints;  // in teaching order
    double par_seconds = 0.0;        // s
    friend bool operator==(const ScenarioInfo&, const ScenarioInfo&) = default;
};

// One pass/fail goal.
struct Check {
    std::string label;
    bool ok = false;
    std::string detail;  // may be empty
    friend bool operator==(const Check&, const Check&) = default;
};

// One scored aspect.
struct ScoreItem {
    std::string label;
    double points = 0.0;
    double max = 0.0;
    std::string detail;
    friend bool operator==(const ScoreItem&, const ScoreItem&) = default;
};

struct Evaluation {
    bool done = false;  // every check is ok
    std::vector<Check> checks;
    std::vector<ScoreItem> score;
    double total = 0.0;  // sum of the points
    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

struct TrainingStatus {
    ScenarioInfo info;
    Evaluation evaluation;
    friend bool operator==(const TrainingStatus&, const TrainingStatus&) = default;
};

// The thinnest-lamella measurement at a point inside the specimen.
struct Thinnest {
    Material material = Material::Void;  // what lies at the measured point
    double thickness = 0.0;              // m, shortest chord through the material there, <= 2e-5
    double tilt_from_normal = 0.0;       // rad, between that chord and the holder's z axis
    friend bool operator==(const Thinnest&, const Thinnest&) = default;
};

ScenarioInfo scenario_info(ScenarioId id);
// What prepares the instrument for a scenario, in the order it is applied.
std::vector<Operation> scenario_start_ops(ScenarioId id);
// Checks and score of a scenario from the present view and the recorded operations since its start.
Evaluation evaluate_scenario(ScenarioId id, const StateView& view, const std::vector<Recorded>& ops);

// The measurement where the electron column's axis through the centre cross enters the
// specimen; none when it meets nothing or does not get inside within 20 um.
std::optional<Thinnest> thinnest_under_cross(const StateView& view);
// The measurement at holder point p; none when p is not inside material.
std::optional<Thinnest> thinnest_at(const Scene& scene, Vec3 p);

// Total time (s) a gas valve stood open over the accepted set_gas entries of a log; one open
// flag serves every port, and a valve still open at the end counts up to the last entry.
double valve_open_seconds(const std::vector<Recorded>& ops);

// The variant name of a material as trainee texts show it ("Silicon" ... "PtPrecursor").
const char* material_variant_name(Material m);

}  // namespace korvel
