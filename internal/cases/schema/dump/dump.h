#pragma once
// The schema dump: the rows of the extension's metadata schema of every
// replication group, saved as one dump in the store.
//
// A run waits until every group has a writable leader and no primary is
// still being promoted, runs pg_dump --data-only over the schema on every
// group's primary at once, and stores the texts under one id (the local
// time to the second). At most ten dumps are kept, and data that repeats
// the newest dump is never stored twice: the repeat only moves it to the
// new id. A failure anywhere stores nothing.
//
// pg_dump is given a connection string without credentials; the password
// (or the client certificate settings) reach it only as its environment.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cluster/schema_dump.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::schema::dump {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using KorvaneSchemaDump = cluster::KorvaneSchemaDump;

// Most dumps kept in the store.
inline constexpr size_t kMaxStoredDumps = 10;

// The largest request the store takes (etcd's default request limit); a
// dump is one value and must fit in one request.
inline constexpr size_t kStoreRequestLimit = 1572864;

// A dump whose value does not fit in one request of the store.
inline const core::Error ErrDumpTooLarge = core::Sentinel("korvane schema dump too large for the store");

// What the dump needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Error DeleteKorvaneSchemaDump(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's current primary; the caller closes it.
  // The dump gives no options.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data,
                                                              const std::vector<pg::connect::Option>& options) = 0;
  // The parameters of the group's current primary and its priority.
  virtual core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx,
                                                                     const RepGroup& group,
                                                                     const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // The error "no data" when there is no dump of that id.
  virtual core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx, const std::string& id) = 0;
  // The ids of every stored dump, in key order.
  virtual core::Result<std::vector<std::string>> GetKorvaneSchemaDumpsIDs(const core::Context& ctx) = 0;
  // Writes the dump's data under its id, replacing a dump of that id.
  virtual core::Error PutKorvaneSchemaDump(const core::Context& ctx, const KorvaneSchemaDump& dump) = 0;
  // Until the high-availability leader of every group is online and
  // read-write; no time limit of its own.
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// What one group's dump task hands to the collector.
struct shardDump {
  std::string shard;
  std::string data;
};

class Case {
 public:
  Case(ClusterStorePtr store, exec::CommandFactoryPtr factory);

  Case& WithLogger(logger::LoggerPtr log);
  // Silent mode of the promotion wait's progress display.
  Case& WithSilentMode(bool silent);
  // The clock the dump id is taken from and waited on (tests).
  Case& WithClock(core::Clock* clock);

  // No error when the dump was saved or found to repeat the newest one.
  core::Error Exec(const core::Context& ctx);

  // ---- the steps of Exec ----

  // The value of the setting korvane.pre_promote_mode; a missing setting
  // is a failure.
  core::Result<std::string> checkPrePromoteState(const core::Context& ctx, pg::connect::Connect& conn,
                                                 const logger::LoggerPtr& log);
  // pg_dump's standard output for the rows of the extension's schema.
  core::Result<std::string> dumpKorvaneSchema(const core::Context& ctx, const std::string& connstr,
                                              std::vector<std::string> envs, const logger::LoggerPtr& log);
  // The credential entries of pg_dump's environment: PGPASSWORD, or the
  // four PGSSL* entries when the parameters name a client certificate.
  static std::vector<std::string> envs(const pg::ConnParams& params);
  // Saves the texts (shard name to dump) as a new dump, keeping the
  // history's limit; writes nothing when they repeat the newest dump
  // within the same second. Different data never replaces a stored dump:
  // when its id is taken, the save waits for the next second.
  core::Error saveDumpToStore(const core::Context& ctx, const std::map<std::string, std::string>& data);

 private:
  core::Error waitPromotion(const core::Context& ctx, const ClusterData& data, const RepGroups& groups);
  core::Error promotionTask(const core::Context& ctx, const ClusterData& data, const RepGroup& group);
  core::Result<std::map<std::string, std::string>> dumpAll(const core::Context& ctx, const ClusterData& data,
                                                           const RepGroups& groups);
  std::string newID() const;

  ClusterStorePtr cs_;
  exec::CommandFactoryPtr commandFactory_;
  logger::LoggerPtr log_;
  bool silientMode_ = false;
  core::Clock* clock_ = &core::RealClock();
};
using CasePtr = std::shared_ptr<Case>;

// A Case with a silent logger and silent mode off; the arguments are not
// checked.
CasePtr New(ClusterStorePtr store, exec::CommandFactoryPtr factory);

// Whether two dump texts are the same but for the random keys of pg_dump's
// "\restrict KEY" and "\unrestrict KEY" lines.
bool SameDumpText(std::string_view a, std::string_view b);
// The same shards, each with the same text in that sense.
bool SameDumpData(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// The dump id of a local time: 2025-01-31T17:04:09.
std::string FormatDumpID(const core::Time& t);

}  // namespace vvz::cases::schema::dump
