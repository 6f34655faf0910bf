/*
 * Keeps the scenario list behind one mutex. set_builtins and set_files each build a new vector of
 * shared const scenarios and swap it in. find, all and errors read under the same lock and hand
 * out shared pointers, so a scenario already handed out stays alive after a later set_files
 * replaces the list.
 */
#include "core/training/catalogue.hpp"

#include <algorithm>
#include <utility>

namespace korvel {

namespace {

// True when any scenario in the list has that id; a linear scan used to turn away duplicate ids.
bool named(const std::vector<std::shared_ptr<const Scenario>>& list, const ScenarioId& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s->info.id == id; });
}

}  // namespace

void ScenarioCatalogue::set_builtins(std::vector<Scenario> scenarios) {
    std::vector<std::shared_ptr<const Scenario>> list;
    // The shared pointers are made before the lock is taken, so readers wait only for the swap.
    for (Scenario& s : scenarios) list.push_back(std::make_shared<const Scenario>(std::move(s)));
    MutexLock lock(mutex_);
    builtins_ = std::move(list);
}

bool ScenarioCatalogue::has_builtins() const {
    MutexLock lock(mutex_);
    return !builtins_.empty();
}

void ScenarioCatalogue::set_files(std::vector<std::pair<std::string, Scenario>> scenarios,
                                  std::vector<ScenarioFileError> errors) {
    MutexLock lock(mutex_);
    std::vector<std::shared_ptr<const Scenario>> list;
    for (auto& [file, scenario] : scenarios) {
        const ScenarioId id = scenario.info.id;
        // Checked against the built-ins and the files already taken in this call, so when two
        // files share an id the first is kept; the message says which kind it clashed with.
        if (named(builtins_, id) || named(list, id)) {
            const char* whose = named(builtins_, id) ? "内置场景" : "另一个场景文件";
            errors.push_back({file, "id `" + id.name() + "` 已被" + whose + "占用", 0, 0});
            continue;
        }
        list.push_back(std::make_shared<const Scenario>(std::move(scenario)));
    }
    files_ = std::move(list);
    errors_ = std::move(errors);
}

std::shared_ptr<const Scenario> ScenarioCatalogue::find(const ScenarioId& id) const {
    MutexLock lock(mutex_);
    for (const auto* list : {&builtins_, &files_}) {
        for (const auto& s : *list) {
            if (s->info.id == id) return s;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<const Scenario>> ScenarioCatalogue::all() const {
    MutexLock lock(mutex_);
    std::vector<std::shared_ptr<const Scenario>> out = builtins_;
    out.insert(out.end(), files_.begin(), files_.end());
    return out;
}

std::vector<ScenarioFileError> ScenarioCatalogue::errors() const {
    MutexLock lock(mutex_);
    return errors_;
}

}  // namespace korvel
