/*
 * Converts the state's Celsius and percent members to kelvin and fractions, and lists the
 * leaf-level differences between two JSON states. to_si looks only into the systems object and
 * each gis entry, rewriting matching numbers in place. state_diff recurses through objects and
 * equal-length arrays, building dotted and bracketed member paths as it goes.
 */
#include "app/mcp/state_diff.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::mcp {

namespace {

constexpr double kZeroCelsius = 273.15;

// Members of the systems block and of each gas in degrees Celsius.
constexpr std::array<std::string_view, 2> kSystemsCelsius{"stage_temperature", "shield_temperature"};
constexpr std::array<std::string_view, 4> kGasCelsius{"setpoint", "working_temperature", "temperature",
                                                      "highest_setpoint"};

template <std::size_t N>
bool among(std::string_view key, const std::array<std::string_view, N>& keys) {
    for (std::string_view k : keys) {
        if (k == key) return true;
    }
    return false;
}

// A non-numeric value is left as it is. For example, 20 with scale 1 and offset 273.15 gives
// 293.15, and a flow of 40 with scale 0.01 gives 0.4.
void convert(json::Value& v, double scale, double offset) {
    if (v.is_number()) v = json::Value::floating(v.as_double() * scale + offset);
}

void append_diff(json::Value::Array& out, const std::string& path, const json::Value& before,
                 const json::Value& after) {
    if (before.is_object() && after.is_object()) {
        for (const auto& m : after.as_object()) {
            const json::Value* b = before.find(m.key);
            const std::string member = path.empty() ? m.key : path + "." + m.key;
            // A member absent from before is compared against null, so it is reported with before
            // as null.
            append_diff(out, member, b != nullptr ? *b : json::Value(), m.value);
        }
        for (const auto& m : before.as_object()) {
            if (after.find(m.key) == nullptr)
                append_diff(out, path.empty() ? m.key : path + "." + m.key, m.value, {});
        }
        return;
    }
    // Arrays of different lengths fall through to the comparison below and are reported whole.
    if (before.is_array() && after.is_array() && before.as_array().size() == after.as_array().size()) {
        for (std::size_t i = 0; i < after.as_array().size(); ++i) {
            append_diff(out, path + "[" + std::to_string(i) + "]", before.as_array()[i], after.as_array()[i]);
        }
        return;
    }
    // Leaves, and pairs of different kinds, are compared with ==, and only an unequal pair is
    // recorded.
    if (before == after) return;
    out.push_back(json::Value(
        json::Value::Object{{"member", json::Value(path)}, {"before", before}, {"after", after}}));
}

}  // namespace

json::Value to_si(json::Value state) {
    // A state that is not an object is returned unchanged.
    if (!state.is_object()) return state;
    for (auto& m : state.as_object()) {
        if (m.key == "systems" && m.value.is_object()) {
            for (auto& s : m.value.as_object()) {
                if (among(s.key, kSystemsCelsius)) convert(s.value, 1.0, kZeroCelsius);
            }
        } else if (m.key == "gis" && m.value.is_array()) {
            for (auto& gas : m.value.as_array()) {
                if (!gas.is_object()) continue;
                for (auto& g : gas.as_object()) {
                    if (among(g.key, kGasCelsius)) convert(g.value, 1.0, kZeroCelsius);
                    if (g.key == "flow") convert(g.value, 0.01, 0.0);
                }
            }
        }
    }
    return state;
}

json::Value state_diff(const json::Value& before, const json::Value& after) {
    json::Value::Array out;
    append_diff(out, "", before, after);
    return json::Value(std::move(out));
}

}  // namespace korvel::mcp
