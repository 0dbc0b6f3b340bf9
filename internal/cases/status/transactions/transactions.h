#pragma once
// The report of unresolved distributed transactions: the prepared
// transactions of the extension's two-phase commits that have outlived
// three times the extension's monitor time-out and whose coordinator does
// not tell how they ended.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::status::transactions {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;
ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs);

struct distributedTransaction {
  std::string TxID;
  int64_t CoordinatorID = 0;
  std::string CreationTime;
  std::string Description;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tx_id", &distributedTransaction::TxID),
                           json::Field("coordinator_id", &distributedTransaction::CoordinatorID),
                           json::Field("creation_time", &distributedTransaction::CreationTime),
                           json::Field("description", &distributedTransaction::Description));
  }
  bool operator==(const distributedTransaction&) const = default;
};
// Group name to its unresolved transactions; none found is null.
using Result = std::map<std::string, std::optional<std::vector<distributedTransaction>>>;

// The coordinator states that tell how a transaction ended or that it
// still runs.
const std::set<std::string, std::less<>>& ResolvableStates();

// The monitor time-out used when the setting is null.
inline constexpr core::Duration kDefaultMonitorTimeout = core::Second * 5;
// The bound of one coordinator look-up.
inline constexpr core::Duration kCoordinatorTimeout = core::Second * 5;

// The fields of a global identifier the report reads.
struct ParsedGID {
  int64_t created = 0;      // Unix seconds
  int64_t coordinator = 0;  // replication-group id
  int64_t xid = 0;          // transaction id on the coordinator
};
// False when the identifier is not of the extension's form; an error
// (after the true) when a read field is not a number.
enum class GIDForm { Other, Parsed, BadTime, BadCoordinator, BadXid };
std::pair<GIDForm, ParsedGID> ParseGID(std::string_view gid, core::Error* cause = nullptr);

// An interval as PostgreSQL writes it (IntervalStyle postgres): a day is
// 86,400 seconds, a month 30 days.
core::Result<core::Duration> ParseInterval(std::string_view text);
// The age in whole seconds from which a prepared transaction counts: three
// times the monitor's time-out, its fraction of a second dropped first.
int64_t AgeThreshold(core::Duration monitorTimeout);
// "2006-01-02 15:04:05 -0700 MST" in the local zone.
std::string FormatCreationTime(int64_t unix_seconds);

class Case {
 public:
  Case(logger::LoggerPtr log, ClusterStorePtr store, std::string repgroup);

  // Writes the report as indented JSON and a line feed.
  core::Error Exec(const core::Context& ctx, const std::function<core::Error(std::string_view)>& out);
  // The report itself.
  core::Result<Result> Collect(const core::Context& ctx);

  core::Result<std::vector<distributedTransaction>> collectTransactions(const core::Context& ctx,
                                                                        const RepGroup& group);
  core::Result<std::vector<distributedTransaction>> getUnresolvedDistributedTransactions(const core::Context& ctx,
                                                                                         pg::connect::Connect& conn,
                                                                                         int64_t threshold);
  // True and a description when the transaction counts as unresolved.
  std::pair<bool, std::string> isTxUnresolvable(const core::Context& ctx, int64_t coordinator, int64_t xid);

 private:
  std::optional<std::pair<int, RepGroup>> findTargetRg() const;

  logger::LoggerPtr log_;
  ClusterStorePtr store_;
  std::string repgroup_;
  ClusterData cldata_;
  RepGroups groups_;
};

}  // namespace vvz::cases::status::transactions
