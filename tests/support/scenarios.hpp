#pragma once
// The scenarios the program ships, read from the files it holds once per test program, as the
// program reads them at start, for the gateways of the tests that start them.

#include <memory>

#include "core/training/catalogue.hpp"
#include "json/scenario.hpp"

namespace korvel::testing {

// One catalogue of the built-in scenarios shared by every test of the program that takes it; a
// test that adds scenario files makes a catalogue of its own (json::builtin_catalogue).
inline const std::shared_ptr<ScenarioCatalogue>& shipped_scenarios() {
    static const std::shared_ptr<ScenarioCatalogue> catalogue = json::builtin_catalogue();
    return catalogue;
}

}  // namespace korvel::testing
