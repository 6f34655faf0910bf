/*
 * Writes the state snapshot as compact reply text or as the generic tree.
 */
#include "json/state.hpp"

namespace korvel::json {

std::string serialize_state_view(const StateView& view) { return to_compact(view); }

Value state_view_to_json_value(const StateView& view) { return to_tree(view); }

}  // namespace korvel::json
