#pragma once
// ParamProvider: where the cluster specification gets its option rules
// (the option template store implements it).

#include <functional>
#include <vector>

#include "internal/core/context.h"
#include "internal/entities/cluster/records.h"

namespace vvz::entities::cluster {

class ParamProvider {
 public:
  using ParamFunc = std::function<void(const core::Context&, const Param&)>;

  virtual ~ParamProvider() = default;
  // Calls fn for every foreign-server option rule of the list the lumo
  // flag selects, in list order.
  virtual void EachFdwOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const = 0;
  // The same for the server-parameter rules.
  virtual void EachPgOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const = 0;
  // A copy of the foreign-server option rules that apply with (true) or
  // without (false) the lumo transport.
  virtual std::vector<Param> GetFdwOptions(const core::Context& ctx, bool lumo) const = 0;
  // The same for the server-parameter rules.
  virtual std::vector<Param> GetPgOptions(const core::Context& ctx, bool lumo) const = 0;
};

}  // namespace vvz::entities::cluster
