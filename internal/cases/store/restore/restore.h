#pragma once
// The store restore: writes the entries of a store dump file back into
// the store after checking that they belong to this cluster and hold its
// main documents. The keeper status documents and the layout document take
// over the UUID of the cluster now in the store; the cluster document,
// every velha cluster document and every keeper status document receive
// one new configuration UUID. Lock entries and the metadata-lock record of
// the dump are never written back: they belonged to sessions that have
// ended. Nothing is deleted, so a failed run leaves every key readable,
// with its earlier or its restored value, and can simply be run again.
//
//   auto c = restore::NewCase(restore::ClusterOf(cs), bytes);
//   if (auto err = (*c)->WithLogger(log).WithConfirmation(yes).Exec(ctx)) ...

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::store::restore {

class Cluster {
 public:
  virtual ~Cluster() = default;
  // "<prefix>/data/<name>".
  virtual std::string DataKey(const std::string& name) const = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::pair<cluster::TureenData, cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) = 0;
  virtual core::Result<cluster::RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

ClusterPtr ClusterOf(const cluster::ClusterStorePtr& cs);

// Asks the question; true to go on.
using Confirm = std::function<core::Result<bool>(std::string_view question)>;

class Case {
 public:
  Case& WithLogger(logger::LoggerPtr log);
  // Skip the confirmation.
  Case& WithConfirmation(bool yes);
  // The prompt (the terminal's yes/no question by default).
  Case& WithPrompt(Confirm confirm);
  core::Error Exec(const core::Context& ctx);

  const std::string& ConfigUUID() const { return configUUID_; }

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(ClusterPtr cs, std::string_view data);
  Case() = default;
  core::Result<bool> verifyDump(const core::Context& ctx);
  core::Error preprocessDump();
  core::Result<std::string> processKeeperInfo(const std::string& key, const std::string& text) const;
  core::Result<std::string> processVelhaCluster(const std::string& key, const std::string& text) const;
  core::Result<std::string> processTureenData(const std::string& key, const std::string& text) const;
  core::Result<std::string> processClusterData(const std::string& key, const std::string& text) const;
  bool isLockEntry(const std::string& key, const std::string& text) const;

  ClusterPtr cs_;
  std::map<std::string, std::string> dump_;  // key to the member's JSON text
  logger::LoggerPtr log_;
  std::string clusterUUID_;
  std::string configUUID_;
  bool autoConfirm_ = false;
  Confirm confirm_;
};

// "invalid value of cluster store", "invalid value of dump data" (fewer
// than 2 bytes), "dump file error: %w" (no JSON object).
core::Result<std::unique_ptr<Case>> NewCase(ClusterPtr cs, std::string_view data);

}  // namespace vvz::cases::store::restore
