// The scenarios some tests start come from the files the program ships, read once before any
// test, as the program reads them at start.

#include <gtest/gtest.h>

#include "json/scenario.hpp"

namespace korvel {
namespace {

class ShippedScenarios : public ::testing::Environment {
public:
    void SetUp() override { json::install_builtin_scenarios(); }
};

const ::testing::Environment* const kShipped = ::testing::AddGlobalTestEnvironment(new ShippedScenarios);

}  // namespace
}  // namespace korvel
