/*
 * Turns an operation's number into its names. Each of two fixed tables holds one entry per
 * `Operation` alternative in variant order, and both lookups range-check the index, returning an
 * empty view when it is too large.
 */
#include "core/model/operation.hpp"

#include <array>

namespace korvel {

namespace {

// Position is the lookup key, so entries must follow the variant's order. With too few
// initialisers the code still compiles, and the trailing operations get empty names.
constexpr std::array<std::string_view, kOperationCount> kWireNames = {
    "get_state",
    "move_stage",
    "stop_stage",
    "link_z",
    "set_pretilt",
    "set_beam",
    "set_focus",
    "set_field_width",
    "start_patterning",
    "stop_patterning",
    "needle_insert",
    "needle_retract",
    "needle_stop",
    "needle_move",
    "needle_rotate",
    "needle_adaptor",
    "lift_out",
    "place_down",
    "set_gas",
    "sputter_coat",
    "set_machine",
    "pump",
    "vent",
    "set_cryo",
    "sleep",
    "wake_up",
    "home_stage",
    "fast_forward",
    "set_samples",
    "auto_function",
    "grab_image",
    "take_over",
};

// Holds the same operations in the same order as the wire names, in CamelCase.
constexpr std::array<std::string_view, kOperationCount> kTypeNames = {
    "GetState",   "MoveStage",     "StopStage",       "LinkZ",          "SetPretilt",   "SetBeam",
    "SetFocus",   "SetFieldWidth", "StartPatterning", "StopPatterning", "NeedleInsert", "NeedleRetract",
    "NeedleStop", "NeedleMove",    "NeedleRotate",    "NeedleAdaptor",  "LiftOut",      "PlaceDown",
    "SetGas",     "SputterCoat",   "SetMachine",      "Pump",           "Vent",         "SetCryo",
    "Sleep",      "WakeUp",        "HomeStage",       "FastForward",    "SetSamples",   "AutoFunction",
    "GrabImage",  "TakeOver",
};

}  // namespace

std::string_view operation_name(std::size_t index) {
    // An index of kOperationCount (32) or more returns an empty view instead of reading past the
    // table.
    return index < kWireNames.size() ? kWireNames[index] : std::string_view();
}

// The variant index picks the name. For example, op::Vent is alternative 22, so it gives "vent".
std::string_view operation_name(const Operation& operation) { return operation_name(operation.index()); }

std::string_view operation_type_name(std::size_t index) {
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
}

}  // namespace korvel
