// Extreme finite numbers in every number of every operation, through the page's `operate`
// command: whatever the call answers, no number that is not finite reaches the state, the
// reply or the recording, and a refused call leaves the state as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/commands.hpp"
#include "json/operation.hpp"
#include "json/recording.hpp"
#include "json/samples.hpp"
#include "json/state.hpp"
#include "json/value.hpp"
#include "support/finite.hpp"

namespace korvel {
namespace app_extreme_numbers_test {
namespace {

// What the page's JSON can carry: the largest and smallest magnitudes and a negative zero.
const double kExtremes[] = {1e308, -1e308, 5e-324, -5e-324, -0.0};

// The paths of the number leaves of a JSON tree.
void number_paths(const json::Value& v, std::vector<std::vector<std::string>>& out,
                  std::vector<std::string>& at) {
    if (v.is_number()) {
        out.push_back(at);
    } else if (v.is_object()) {
        for (const json::Value::Member& m : v.as_object()) {
            at.push_back(m.key);
            number_paths(m.value, out, at);
            at.pop_back();
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.as_array().size(); ++i) {
            std::string step(1, '[');
            step += std::to_string(i);
            at.push_back(std::move(step));
            number_paths(v.as_array()[i], out, at);
            at.pop_back();
        }
    }
}

json::Value& at_path(json::Value& v, const std::vector<std::string>& path) {
    json::Value* here = &v;
    for (const std::string& step : path) {
        if (step.starts_with("[")) {
            here = &here->as_array()[std::stoul(step.substr(1))];
        } else {
            for (json::Value::Member& m : here->as_object()) {
                if (m.key == step) here = &m.value;
            }
        }
    }
    return *here;
}

std::string joined(const std::vector<std::string>& path) {
    std::string s;
    for (const std::string& step : path) {
        if (step.starts_with("[")) {
            s += step;
            s += ']';
        } else {
            s += '.';
            s += step;
        }
    }
    return s;
}

TEST(ExtremeNumbers, EveryNumberOfEveryOperationThroughThePage) {
    int calls = 0;
    for (const Operation& sample : samples::every_operation()) {
        // Images and auto functions have their own commands and carry no free numbers here.
        if (std::holds_alternative<op::GrabImage>(sample) || std::holds_alternative<op::AutoFunction>(sample))
            continue;
        const json::Value tree = json::to_tree(sample);
        std::vector<std::vector<std::string>> paths;
        std::vector<std::string> at;
        number_paths(tree, paths, at);
        if (paths.empty()) continue;
        const Shared shared{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default())),
                            std::make_shared<StatusText>("")};
        Gateway& gw = *shared.gateway;
        // The ion beam blanked, so that moving the clock on does not wear its field away.
        ColumnUpdate blank;
        blank.blanked = true;
        ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}));
        for (const std::vector<std::string>& path : paths) {
            for (const double x : kExtremes) {
                json::Value changed = tree;
                at_path(changed, path) = json::Value::floating(x);
                const std::string call = json::to_compact(changed);
                SCOPED_TRACE(call);
                // The state a little ahead, where the call lands too: a refused call must
                // leave the view at that instant as it was.
                const Instant ahead = add_seconds(gw.now(), 2.0);
                const std::string before = json::serialize_state_view(gw.snapshot(ahead));
                const Reply reply = call_command(shared, "operate", "{\"op\":" + call + "}");
                ++calls;
                ASSERT_NE(reply.kind, Reply::Kind::bytes);
                const StateView after = gw.snapshot(ahead);
                EXPECT_EQ(::testing::non_finite_in(after), std::vector<std::string>{}) << joined(path);
                if (reply.kind == Reply::Kind::error) {
                    EXPECT_EQ(json::serialize_state_view(after), before)
                        << joined(path) << ": " << reply.body;
                }
                const Recording log = gw.recording_current();
                EXPECT_EQ(::testing::non_finite_in(::testing::accepted_entries(log)),
                          std::vector<std::string>{})
                    << joined(path);
            }
        }
    }
    EXPECT_GT(calls, 200);
}

}  // namespace
}  // namespace app_extreme_numbers_test
}  // namespace korvel
