/*
 * Renders the state as JSON by the fields DBLocalState lists in JsonFields.
 */
#include "internal/keeper/local_state.h"

namespace vvz::keeper {

std::string EncodeDBLocalState(const DBLocalState& state) { return json::Encode(state); }

}  // namespace vvz::keeper
