/*
 * Builds two query replies as compact JSON: the machine presets offered to clients, gathered by
 * enumerator index, and the info record of each scenario in a catalogue.
 */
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

std::string serialize_training_scenarios(const ScenarioCatalogue& scenarios) {
    std::vector<ScenarioInfo> infos;
    for (const auto& scenario : scenarios.all()) infos.push_back(scenario->info);
    return to_compact(infos);
}

}  // namespace korvel::json
