#pragma once
// The configuration in force, or that of one stored revision, written in
// the form of the specification file.
//
//   auto c = get::NewCase(&std::cout, store);
//   if (!c) return c.error();
//   c->WithLogger(log).WithRevision(id);
//   auto err = c->Exec(ctx);

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::config::get {

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::pair<entities::cluster::TureenData, entities::cluster::ClusterData>>
  GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<entities::cluster::FullSpec> GetSpecRevision(const core::Context& ctx, std::string_view id) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrIncompleteRevision = core::Sentinel("the revision lacks its layout or cluster settings");

class Case {
 public:
  Case(std::ostream* out, ClusterStorePtr store);
  Case& WithLogger(logger::LoggerPtr log);
  // Empty: the configuration in force.
  Case& WithRevision(std::string revision);
  core::Error Exec(const core::Context& ctx) const;

 private:
  logger::LoggerPtr log_;
  std::ostream* out_;
  ClusterStorePtr store_;
  std::string revision_;
};

// "empty output: invalid param", "empty cluster store: invalid param".
core::Result<std::unique_ptr<Case>> NewCase(std::ostream* out, ClusterStorePtr store);

// The store as the case sees it.
ClusterStorePtr ViewOf(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::config::get
