#pragma once
// Topology report: for every replication group the PostgreSQL instances
// the layout places on the hosts, with port, keeper name, status and
// priority. Built as printable items for the command line and as the
// records the node daemon returns on its topology route.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cluster::topology {

using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

// The store operations the collector reads (the cluster store's).
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                                 const RepGroup& group) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<bool> IsClusterStopped(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The cluster store behind the collector's view.
ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs);

inline constexpr std::string_view kStatusStopped = "STOPPED";
inline constexpr std::string_view kStatusUnknown = "UNKNOWN";
inline constexpr std::string_view kPriorityNotSet = "NOT SET";

// The working row of one instance.
struct Keeper {
  std::string Host;
  std::string Port;
  std::string Status;
  std::string KeeperId;  // keeper_N
  std::string Priority;  // decimal, or "NOT SET"
  std::string InitialRole;
  bool operator==(const Keeper&) const = default;
};

// A column of the printed report: its title and the key it sorts by
// (empty: not sortable).
struct Column {
  std::string_view title;
  std::string_view sort;
};

// One printable row.
struct Message {
  std::string Host;
  std::string Port;
  std::string Keeper;
  std::string Status;
  std::string Priority;

  static constexpr std::array<Column, 5> Columns() {
    return {{{"HOST", "host"}, {"PORT", "port"}, {"KEEPER", "keeper"}, {"STATUS", "status"}, {"PRIORITY", ""}}};
  }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Host", &Message::Host, json::OmitEmpty),
                           json::Field("Port", &Message::Port, json::OmitEmpty),
                           json::Field("Keeper", &Message::Keeper, json::OmitEmpty),
                           json::Field("Status", &Message::Status, json::OmitEmpty),
                           json::Field("Priority", &Message::Priority, json::OmitEmpty));
  }
  bool operator==(const Message&) const = default;
};

// One titled block of the printed report: a replication group's rows,
// absent when it has none.
struct Item {
  std::string Title;
  std::optional<std::vector<Message>> Messages;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Title", &Item::Title), json::Field("Messages", &Item::Messages));
  }
  bool operator==(const Item&) const = default;
};

// Store failures and bad row values never stop a collection: each adds
// an error and the rest of the report is still built. Callers treat a
// non-empty error list as a failure.
class Collector {
 public:
  Collector(ClusterStorePtr cs, logger::LoggerPtr log, RepGroups repgroups);

  // The clock keeper-status freshness is judged by (tests).
  Collector& WithClock(const core::Clock* clock);

  std::pair<std::vector<Item>, std::vector<core::Error>> GetTopologyData(const core::Context& ctx);
  std::pair<std::vector<dto::rezaradi::ClusterTopology>, std::vector<core::Error>> CollectTopologyData(
      const core::Context& ctx);

  // The group's rows from the layout: "STOPPED" or "UNKNOWN".
  core::Result<std::vector<Keeper>> RowsFromLayout(const core::Context& ctx, const RepGroup& group);
  // Sets the status of the rows from the group's keeper status documents.
  core::Error ApplyKeeperStatus(const core::Context& ctx, const RepGroup& group, std::vector<Keeper>& rows);

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  RepGroups repgroups_;
  const core::Clock* clock_ = &core::RealClock();
};

// Reads the replication groups once; "couldn't get repgroups info: %w"
// when they cannot be read.
core::Result<Collector> NewCollector(const core::Context& ctx, logger::LoggerPtr log, ClusterStorePtr cs);

// The status a keeper status document gives a row that is not stopped.
std::string StatusOf(const entities::keeper::KeeperInfo& info, const Keeper& row, const core::Clock& clock);

}  // namespace vvz::cluster::topology
