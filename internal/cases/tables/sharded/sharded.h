/*
 * Declares one namespace per operation, each with a Case, a NewCase factory and an abstract
 * ClusterStore holding just the calls that operation may make. A caller builds a Case with
 * NewCase, may chain WithLogger, and runs Exec, which does all the store reads. list and
 * norebalance write to a stream, info returns a value, and partmove and rebalance change the
 * stored set of moved tables and hand the data movement to a Rebalancer. The sentinel errors are
 * shared by the operations.
 */
#pragma once
// The sharded-table operations behind "tables sharded": info, list,
// norebalance, partmove and rebalance. Each has its Case and the store view
// it needs; the cluster store implements all of them (StoreViews). Tables
// are named by their qualified name, schema and name each quoted as an
// identifier where needed ("public.orders", "public.\"Orders\"").
//
//   auto c = info::NewCase(views, "public.orders");
//   auto table = (*c)->Exec(ctx);

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::tables::sharded {

using entities::cluster::ClusterData;
using entities::cluster::ExtensionDictionary;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::ShardedTable;
using PartMoveSet = std::map<std::string, bool>;

inline const core::Error ErrInvalidClusterStore = core::Sentinel("invalid cluster store");
// For an empty name only; a name that isn't in the catalogue gives ErrTableNotFound from info and
// partmove.
inline const core::Error ErrInvalidTableName = core::Sentinel("invalid table name");
// For a negative number, and for one the table has no partition for.
inline const core::Error ErrInvalidPartition = core::Sentinel("invalid partition numbder");
// For an empty destination, and for one that matches no group by id, name or host:port.
inline const core::Error ErrInvalidDestination = core::Sentinel("invalid destination");
inline const core::Error ErrTableNotFound = core::Sentinel("table not found");
// The catalogue places a partition on a group id that the store's groups don't contain.
inline const core::Error ErrRepGroupNotFound = core::Sentinel("repgroup not found");
inline const core::Error ErrColocatedMove = core::Sentinel("operation forbidden. move partition from collocated with table");

// The qualified name of a catalogue entry.
std::string QualifiedName(const ShardedTable& t);

namespace info {
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                     const ClusterData& data) = 0;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};

struct Partition {
  // The partition's number, which is its index in the catalogue's partition map.
  int ID = 0;
  // The id of the group that holds the partition; partmove uses it as the source of a move.
  int RgID = 0;
  std::string RepGroup;
  std::string Master;  // host:port of the group's primary
  bool operator==(const Partition&) const = default;
};

struct TableInfo {
  std::string Name;
  std::string Schema;
  std::string Relname;
  // The qualified name of the table this one is colocated with, empty if there is none.
  std::string ColocatedWith;
  // In order of partition number, without gaps, starting at 0.
  std::vector<Partition> Partitions;
};

class Case {
 public:
  Case(std::shared_ptr<ClusterStore> store, std::string table);
  Case& WithLogger(logger::LoggerPtr log);
  core::Result<TableInfo> Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  std::shared_ptr<ClusterStore> store_;
  // Must be in the quoted form QualifiedName gives, since it is compared as text.
  std::string table_;
};
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::string table);
}  // namespace info

namespace list {
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
};
class Case {
 public:
  Case(std::shared_ptr<ClusterStore> store, std::ostream& out);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  std::shared_ptr<ClusterStore> store_;
  // Not owned: the stream must outlive the Case.
  std::ostream* out_;
};
std::unique_ptr<Case> NewCase(std::shared_ptr<ClusterStore> store, std::ostream& out);
}  // namespace list

namespace norebalance {
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  // Keyed by qualified name; a table counts as moved only if its value is true.
  virtual core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) = 0;
};
class Case {
 public:
  Case(std::shared_ptr<ClusterStore> store, std::ostream& out);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  std::shared_ptr<ClusterStore> store_;
  std::ostream* out_;
};
std::unique_ptr<Case> NewCase(std::shared_ptr<ClusterStore> store, std::ostream& out);
}  // namespace norebalance

namespace partmove {
// Extends info's view, so partmove can pass its own store to info::NewCase. The inheritance is
// virtual so that a class that reaches info's view by several paths holds it once.
class ClusterStore : public virtual info::ClusterStore {
 public:
  virtual core::Result<std::map<int, std::string>> GetConnstrs(const core::Context& ctx) = 0;
  virtual core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) = 0;
  virtual core::Error PutPartMoveTables(const core::Context& ctx, const PartMoveSet& tables) = 0;
};
class Rebalancer {
 public:
  virtual ~Rebalancer() = default;
  // src and dst are group ids. partmove calls this only when they differ and pnum is one of the
  // table's partitions.
  virtual core::Error MovePartition(const core::Context& ctx, const std::string& schema, const std::string& table,
                                    int pnum, int src, int dst) = 0;
};
class Case {
 public:
  Case(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc, std::string table, int pnum,
       std::string destination);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Result<int> calcDestID(const core::Context& ctx, const RepGroups& groups);
  core::Result<std::map<std::string, int>> makeMasterMap(const core::Context& ctx, const RepGroups& groups);
  core::Error saveMovedTables(const core::Context& ctx, const std::string& name);

  logger::LoggerPtr log_;
  std::shared_ptr<ClusterStore> store_;
  std::shared_ptr<Rebalancer> svc_;
  std::string table_;
  int pnum_;
  // A group id, a group's name or a primary's host:port, kept as given until calcDestID resolves
  // it.
  std::string destination_;
};
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc,
                                            std::string table, int pnum, std::string destination);
}  // namespace partmove

namespace rebalance {
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  virtual core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) = 0;
  virtual core::Error PutPartMoveTables(const core::Context& ctx, const PartMoveSet& tables) = 0;
};
class Rebalancer {
 public:
  virtual ~Rebalancer() = default;
  // Takes no table, so the choice of what to move lies with the implementation; rebalance passes
  // true for lock.
  virtual core::Error EvenRebalance(const core::Context& ctx, bool lock) = 0;
};
class Case {
 public:
  Case(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc, std::string table);
  Case& WithLogger(logger::LoggerPtr log);
  // With true, Exec still clears the table's mark but doesn't call the Rebalancer.
  Case& WithSkipRebalance(bool skip);
  core::Error Exec(const core::Context& ctx);

 private:
  // Runs before anything is changed, so an unknown or colocated table leaves the stored set alone.
  core::Error checkTable(const core::Context& ctx);

  logger::LoggerPtr log_;
  std::shared_ptr<ClusterStore> store_;
  std::shared_ptr<Rebalancer> svc_;
  bool skip_ = false;
  std::string table_;
};
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc,
                                            std::string table);
}  // namespace rebalance

// Every view over the cluster store.
class StoreViews final : public partmove::ClusterStore,
                         public list::ClusterStore,
                         public norebalance::ClusterStore,
                         public rebalance::ClusterStore {
 public:
  // Shares ownership of the store, so one StoreViews can serve several Cases and keeps the store
  // alive for them.
  explicit StoreViews(cluster::ClusterStorePtr store) : store_(std::move(store)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override;
  core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                             const ClusterData& data) override;
  // This one override satisfies the method of the same signature in all the views, as do the
  // others that several views declare.
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override;
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override;
  core::Result<std::map<int, std::string>> GetConnstrs(const core::Context& ctx) override;
  core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) override;
  core::Error PutPartMoveTables(const core::Context& ctx, const PartMoveSet& tables) override;

 private:
  cluster::ClusterStorePtr store_;
};

}  // namespace vvz::cases::tables::sharded
