#pragma once
// The parameters the server refused. After a reload or a start the keeper
// asks the server what it does not take of its configuration files; a
// value of the shard's parameters it refuses is kept out of
// postgresql.conf (the value applied before stays, or the parameter is
// left out) for as long as the shard asks for it, and every refusal is
// published among the keeper's errors until it is gone.

#include <mutex>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/time.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/keeper/pgmanager/manager.h"

namespace vvz::keeper {

class RefusedParameters {
 public:
  explicit RefusedParameters(const core::Clock* clock = &core::RealClock()) : clock_(clock) {}

  // The wanted parameters with each refused value replaced by the applied
  // one (left out when that is the refused value or none); refusals of
  // values the shard no longer asks for are forgotten.
  entities::keeper::ParameterMap Filter(entities::keeper::ParameterMap wanted,
                                        const entities::keeper::Parameters& applied);

  // Takes what the server refuses now. Those of the applied parameters
  // whose refused value they hold become refusals kept until the shard
  // asks for another value (their names are returned: the caller writes
  // the files again without them); the others (lines of other files, or
  // of no parameter the keeper wrote) are replaced at every call.
  std::vector<std::string> Record(const std::vector<pgmanager::FileSettingError>& found,
                                  const entities::keeper::Parameters& applied);

  // One keeper error per refusal, stamped with the time it was first seen.
  std::vector<entities::keeper::Error> Errors() const;

 private:
  struct Refusal {
    std::string name;  // lower case
    std::string value;
    std::string text;
    core::Time since;
  };
  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::vector<Refusal> kept_;    // values of the shard's parameters
  std::vector<Refusal> others_;  // everything else the server refuses
};

// The parameter's value in the map, the name compared without case.
const std::string* FindParameter(const entities::keeper::ParameterMap& params, const std::string& name);

}  // namespace vvz::keeper
