#pragma once
// The keeper's local state and the file "dbstate" that records it.

#include <tuple>

#include "internal/entities/keeper/parameters.h"
#include "internal/json/json.h"

namespace vvz::keeper {

struct DBLocalState {
  // An initialisation or restore of the data directory has begun and is
  // not confirmed yet.
  bool Initializing = false;
  // The settings of a freshly initialised leader's configuration file.
  entities::keeper::Parameters InitPGParameters;

  // Shares nothing with this state.
  DBLocalState DeepCopy() const { return *this; }
  bool operator==(const DBLocalState&) const = default;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Initializing", &DBLocalState::Initializing),
                           json::Field("InitPGParameters", &DBLocalState::InitPGParameters));
  }
};

// The file's content: one compact object, {"Initializing":false,
// "InitPGParameters":null} for an empty state.
std::string EncodeDBLocalState(const DBLocalState& state);

}  // namespace vvz::keeper
