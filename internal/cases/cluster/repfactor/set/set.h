#pragma once
// The replication-factor change: the layout settings' Repfactor takes the
// new value and the change is recorded as a configuration revision
// "repfactor-set". No instance is moved, added or removed.

#include <memory>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::repfactorset {

using entities::cluster::ClusterData;
using entities::cluster::FullSpec;
using entities::cluster::TureenData;

inline const core::Error ErrInvalidRepfactor = core::Sentinel("invalid repfactor value");
inline constexpr std::string_view kOperation = "repfactor-set";

// The cluster store as the change uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// Records a configuration revision.
class Versioner {
 public:
  virtual ~Versioner() = default;
  virtual core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation, const FullSpec& spec) = 0;
};
using VersionerPtr = std::shared_ptr<Versioner>;

class Case {
 public:
  Case(ClusterStorePtr cl, int newRepfactor);
  Case& WithVersioner(VersionerPtr versioner);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  int newRepfactor_;
  ClusterStorePtr cl_;
  VersionerPtr versioner_;
};
using CasePtr = std::shared_ptr<Case>;

// ErrInvalidRepfactor for a negative value.
core::Result<CasePtr> NewCase(ClusterStorePtr cl, int newRepfactor);

// The cluster store as the change's view; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::repfactorset
