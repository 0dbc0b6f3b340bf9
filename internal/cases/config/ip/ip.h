#pragma once
// New names for hosts of the layout: the old hosts' instances are
// stopped, their layout entries moved under the new names, the instances
// started there, every group waited for until writable, and the
// foreign-server options set anew (they hold the primaries' addresses).
//
//   auto c = ip::NewCase(store, stopper, starter, updater, {{"10.0.0.4", "10.0.1.4"}});
//   if (!c) return c.error();
//   (*c)->WithLogger(log);
//   auto err = (*c)->Exec(ctx);
//
// A new name that is already a host of the layout, or a name that is both
// an old and a new one, is refused before anything changes.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::ip {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                              const RepGroup& group, std::string_view checkQuery) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual core::Error Exec(const core::Context& ctx) = 0;
};
using ExecutorPtr = std::shared_ptr<Executor>;

// Old name to new name.
using Update = std::map<std::string, std::string>;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

class Case {
 public:
  Case(ClusterStorePtr cs, ExecutorPtr stopper, ExecutorPtr starter, ExecutorPtr updater, Update update);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) const;

 private:
  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  ExecutorPtr stopper_, starter_, updater_;
  Update update_;
};

// Refuses, each over "invalid param": no store, stopper, starter or
// updater, and an empty table.
core::Result<std::unique_ptr<Case>> NewCase(ClusterStorePtr cs, ExecutorPtr stopper, ExecutorPtr starter,
                                            ExecutorPtr updater, Update update);

// The layout's entries moved under the new names; refuses a new name that
// is already a host, one given twice, or a name that is both old and new.
core::Error MoveHosts(TureenData& layout, const Update& update);

}  // namespace vvz::cases::config::ip
