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
    std::vector<ScenarioInfo> scenarios;
    for (const auto& scenario : ScenarioCatalogue::shared().all()) scenarios.push_back(scenario->info);
    return to_compact(scenarios);
}

}  // namespace korvel::json
