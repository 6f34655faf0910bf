#include "json/queries.hpp"

namespace korvel::json {

std::string serialize_machine_presets() {
    std::vector<MachinePresetEntry> entries;
    entries.reserve(kClientMachinePresetCount);
    for (int i = 0; i < kClientMachinePresetCount; ++i) {
        entries.push_back(machine_preset(static_cast<MachinePreset>(i)));
    }
    return to_compact(entries);
}

std::string serialize_training_scenarios() {
    const std::vector<ScenarioInfo> scenarios{scenario_info(ScenarioId::eucentric),
                                              scenario_info(ScenarioId::lamella),
                                              scenario_info(ScenarioId::lift_out)};
    return to_compact(scenarios);
}

}  // namespace korvel::json
