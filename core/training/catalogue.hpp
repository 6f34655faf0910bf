#pragma once
// The scenarios a gateway offers: the built-ins, given once by whoever reads their shipped files
// before handing the catalogue to the gateway, and the scenario files of the data folder,
// replaced whenever that folder is read again. Safe to use from many threads at once; what it
// hands out never changes.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/training/scenario.hpp"

namespace korvel {

// A scenario file that could not be taken, with the reader's reason.
struct ScenarioFileError {
    std::string file;       // its name in the Scenarios folder
    std::string message;    // the reason, without the position
    std::size_t line = 0;   // where reading stopped; 0 when the reason has no position
    std::size_t column = 0;
    friend bool operator==(const ScenarioFileError&, const ScenarioFileError&) = default;
};

class ScenarioCatalogue {
public:
    // The built-in scenarios, in the order they are listed; a second call replaces them.
    void set_builtins(std::vector<Scenario> scenarios) EXCLUDES(mutex_);
    bool has_builtins() const EXCLUDES(mutex_);
    // The scenarios read from files (in the order given) and the files that failed. A file
    // scenario whose id is a built-in's, or an earlier file's, is not taken: it joins the
    // errors, named by its file.
    void set_files(std::vector<std::pair<std::string, Scenario>> scenarios,
                   std::vector<ScenarioFileError> errors) EXCLUDES(mutex_);

    // The scenario with that id, built-ins first; null when there is none.
    std::shared_ptr<const Scenario> find(const ScenarioId& id) const EXCLUDES(mutex_);
    // Built-ins, then file scenarios.
    std::vector<std::shared_ptr<const Scenario>> all() const EXCLUDES(mutex_);
    std::vector<ScenarioFileError> errors() const EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<const Scenario>> builtins_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<const Scenario>> files_ GUARDED_BY(mutex_);
    std::vector<ScenarioFileError> errors_ GUARDED_BY(mutex_);
};

}  // namespace korvel
