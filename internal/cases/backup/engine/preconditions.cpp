// What must hold before a backup writes anything, the cluster locks held
// while it runs, and the run's group records.
#include <set>

#include "internal/cases/backup/engine/engine.h"
#include "internal/cases/backup/tidekeep/archcmd/archcmd.h"
#include "internal/core/strings.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::backup::engine {

using tidekeep::archcmd::kArchiveCommandQuery;
using tidekeep::archcmd::kArchiveModeQuery;

// Reads the configured parameters from the cluster data and opens no connection;
// checkBlockwatchExtension asks the running servers. Missing parameters, a missing key and a list
// without the name all give the same error.
core::Error Backup::checkPreloadBlockwatch(const ClusterData& data) const {
  const auto& params = data.Spec.MarloSpec.PGParameters;
  if (params) {
    if (auto it = params->find("shared_preload_libraries"); it != params->end()) {
      std::string_view rest = it->second;
      for (;;) {
        auto comma = rest.find(',');
        // Whole entries are compared after trimming, so a library whose name merely contains
        // blockwatch does not count. For "pg_stat_statements, blockwatch" the first piece differs,
        // the remainder is " blockwatch", and its trimmed form matches. On the last piece comma is
        // npos, and substr then takes the whole remainder.
        if (core::TrimSpace(rest.substr(0, comma)) == "blockwatch") return {};
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return core::New("blockwatch extension not loaded");
}

// Every group has to pass, and the first failure ends the loop with that group's error, so later
// groups are not contacted. An empty group list passes.
core::Error Backup::checkBlockwatchExtension(const core::Context& ctx, const RepGroups& groups,
                                             const ClusterData& data) {
  for (const auto& [gid, g] : groups) {
    auto conn = cluster_->GetConnection(ctx, g, data);
    if (!conn) {
      log_->Errorw("connect master failed", "shard", g.MarloName, "error", conn.error());
      return conn.error();
    }
    // The queries sit in a lambda so that its several returns all lead to the single Close below;
    // a return placed directly in the loop would skip it.
    auto check = [&]() -> core::Error {
      int64_t count = 0;
      // COUNT(*) yields a row even when nothing matches, so a missing extension shows up as 0 and
      // gets its own message instead of a scan error.
      if (auto err = (*conn)->QueryRow(ctx, "SELECT COUNT(*) FROM pg_extension WHERE extname = 'blockwatch'").Scan(count)) {
        log_->Errorw("check blockwatch extension error", "shard", g.MarloName, "error", err);
        return err;
      }
      if (count == 0) {
        log_->Errorw("blockwatch not found", "shard", g.MarloName);
        return core::New("blockwatch extension not found");
      }
      std::string size;
      if (auto err = (*conn)->QueryRow(ctx, "SHOW blockwatch.map_size").Scan(size)) {
        log_->Errorw("SHOW blockwatch.map_size error", "shard", g.MarloName, "error", err);
        return err;
      }
      // SHOW returns text, hence the comparison with "0". A map size of zero means that block
      // tracking is switched off, even though the extension is installed.
      if (size == "0") {
        log_->Errorw("invalid value of blockwatch.map_size", "shard", g.MarloName);
        return core::New("invalid value of blockwatch.map_size");
      }
      log_->Infow("blockwatch extension found", "shard", g.MarloName);
      return {};
    };
    auto err = check();
    (void)(*conn)->Close(ctx);
    if (err) return err;
  }
  return {};
}

// Both locks are of the kind that lasts until the end of a transaction, so this method neither
// commits nor rolls back: the caller owns tx and has to keep it open for as long as the locks are
// needed.
core::Error Backup::getLocks(const core::Context& ctx, pg::connect::Tx& tx) {
  log_->Debug("Waiting for extension lock...");
  if (auto err = tx.Exec(ctx,
                         "select korvane.broadcast_all_sql($$select "
                         "pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)$$,false,true)")) {
    log_->Errorf("get extension lock: {}", err);
    return err;
  }
  // FOR SHARE lets other sessions read the rows, and even share the lock, but blocks updates and
  // deletes of the foreign servers that belong to replication groups.
  auto rows = tx.Query(ctx,
                       "select korvane.broadcast_all_sql($$SELECT 1 from pg_foreign_server JOIN korvane.repgroups rg "
                       "ON pg_foreign_server.oid = rg.srvid FOR SHARE$$,true,false)");
  if (!rows) {
    log_->Errorf("lock pg_foreign_server: {}", rows.error());
    return rows.error();
  }
  // The row contents are not needed, but the result is read to its end because an error that
  // arises while rows arrive is reported by Err() afterwards and not by Query.
  while ((*rows)->Next()) {
  }
  auto err = (*rows)->Err();
  (*rows)->Close();
  if (err) {
    log_->Errorf("lock pg_foreign_server: {}", err);
    return err;
  }
  return {};
}

// Builds the records that the later steps fill in: getPgdataPath adds HostName and PgData,
// createSyncPoint the LSN and CSN, getTimeLine the timeline. A failure for one group discards the
// whole set.
core::Result<GroupRecords> Backup::getRGInfos(const core::Context& ctx, const RepGroups& groups,
                                              const ClusterData& data) {
  GroupRecords records;
  for (const auto& [gid, g] : groups) {
    auto connstr = cluster_->GetConnstr(ctx, g, data);
    if (!connstr) {
      log_->Errorf("get connstr for rg {}: {}", g.MarloName, connstr.error());
      return core::Fail(connstr.error());
    }
    auto master = cluster_->GetMaster(ctx, g);
    if (!master) {
      log_->Errorw("failed get repgroup data", "shard", g.MarloName, "error", master.error());
      return core::Fail(master.error());
    }
    // Records are keyed by MarloName, so names have to be unique among the groups. The numeric id
    // is kept in r.Id because createSyncPoint looks up each group's LSN by it.
    auto& r = records[g.MarloName];
    r.Id = gid;
    r.MasterKeeperID = master->KeeperID;
    r.MarloName = g.MarloName;
    r.ConnStr = *connstr;
    r.Status = g.Status;
  }
  return records;
}

// No error means the group is ready. Failures are logged at debug level only, since
// waitForClusterReady calls this repeatedly and treats an error as not ready yet.
core::Error Backup::checkArchiveCommand(const core::Context& ctx, const RepGroupInfo& group) {
  auto conn = cluster_->GetConnector()->Connect(ctx, group.ConnStr);
  if (!conn) {
    log_->Debugf("connect to {}: {}", pg::SanitizeConnstr(group.ConnStr), conn.error());
    return conn.error();
  }
  auto check = [&]() -> core::Error {
    bool on = false;
    std::string mode, command;
    // The query returns a verdict and the raw setting together: on decides, while mode only serves
    // the messages. The archive_command query below has the same shape.
    if (auto err = (*conn)->QueryRow(ctx, kArchiveModeQuery).Scan(on, mode)) {
      log_->Debugf("execute query: {}", err);
      return err;
    }
    if (!on) return core::Errorf("archive_mode is set to {}", mode);
    log_->Debugw("archive_mode is on", "shard", group.MarloName);
    bool push = false;
    if (auto err = (*conn)->QueryRow(ctx, kArchiveCommandQuery).Scan(push, command)) {
      log_->Debugf("execute query: {}", err);
      return err;
    }
    if (command.empty() || !push) return core::Errorf("archive_command is set to {}", command);
    log_->Debugf("archive_mode is {:?}, archive_command is {:?} at replication group {}, proceeding with backup", mode,
                 command, group.MarloName);
    return {};
  };
  auto err = check();
  (void)(*conn)->Close(ctx);
  return err;
}

// Polls until each group has passed once. There is no limit on attempts, so ctx is the only way
// out for a group that never becomes ready.
core::Error Backup::waitForClusterReady(const core::Context& ctx, const GroupRecords& records) {
  std::set<std::string> ready;
  for (;;) {
    // The wait comes before the first check, so even a cluster that is ready at once takes one
    // archiveTick_. An ended context surfaces here.
    if (ctx.Sleep(archiveTick_)) return ctx.Err();
    for (const auto& [name, r] : records) {
      // A group that has passed is not asked again. With three groups and two ready the log shows
      // 2/3, and the next tick connects to the third alone.
      if (ready.contains(name)) continue;
      if (checkArchiveCommand(ctx, r)) continue;
      log_->Infof("cluster {} ready", name);
      ready.insert(name);
    }
    log_->Infof("waiting for all shards to be ready for backup... ({}/{})", ready.size(), records.size());
    if (ready.size() == records.size()) {
      log_->Info("korvane cluster is ready for backup");
      return {};
    }
  }
}

// Has to run before the steps that use HostName or PgData, such as performTidekeep and
// ArchivePushArgs.
core::Error Backup::getPgdataPath(const core::Context& ctx, GroupRecords& records) {
  log_->Debug("check pgdata path");
  for (auto& [name, r] : records) {
    auto conn = cluster_->GetConnector()->Connect(ctx, r.ConnStr);
    if (!conn) {
      log_->Errorf("connect to korvane: {}", conn.error());
      return conn.error();
    }
    auto err = (*conn)->QueryRow(ctx, "select setting from pg_settings where name='data_directory'").Scan(r.PgData);
    // The host is taken from the configuration of the open connection, so it is the one actually
    // connected to; it is read before Close.
    r.HostName = (*conn)->Config().Host;
    (void)(*conn)->Close(ctx);
    if (err) {
      log_->Errorf("execute query: {}", err);
      return err;
    }
    log_->Debugf("pgdata path for repgroup {}: {}", name, r.PgData);
  }
  return {};
}

// Checks the groups one by one and stops at the first that fails, because a consistent point
// across the cluster needs CSN snapshots on all of them.
core::Error Backup::checkCsnEnabled(const core::Context& ctx, const GroupRecords& records) {
  log_->Debug("check if csn snapshots are enabled");
  for (const auto& [name, r] : records) {
    log_->Debugw("connecting to shard", "shard", name);
    auto conn = cluster_->GetConnector()->Connect(ctx, r.ConnStr);
    if (!conn) {
      log_->Errorf("check CSN option, failed to connect to korvane: {}", conn.error());
      return conn.error();
    }
    auto check = [&]() -> core::Error {
      bool snapshot = false, wal = false;
      if (auto err = (*conn)
                         ->QueryRow(ctx, "SELECT setting::bool FROM pg_settings WHERE name ='enable_csn_snapshot'")
                         .Scan(snapshot)) {
        log_->Errorf("get enable_csn_snapshot setting: {}", err);
        return err;
      }
      log_->Debugf("enable_csn_snapshot is {}", snapshot);
      if (auto err =
              (*conn)->QueryRow(ctx, "SELECT setting::bool FROM pg_settings WHERE name ='enable_csn_wal'").Scan(wal)) {
        log_->Errorf("get enable_csn_wal value: {}", err);
        return err;
      }
      log_->Debugf("enable_csn_wal is {}", wal);
      // Both settings are required: a group with enable_csn_snapshot on and enable_csn_wal off is
      // rejected just like one with both off.
      if (snapshot && wal) {
        log_->Infow("CSN snapshots are enabled", "shard", name);
        return {};
      }
      log_->Errorw("CSN snapshots on are not enabled, CSN based backup impossible", "shard", name);
      return core::Errorf("CSN snapshots on shard {} are not enabled, consistent backup is impossible", name);
    };
    auto err = check();
    (void)(*conn)->Close(ctx);
    if (err) return err;
  }
  return {};
}

}  // namespace vvz::cases::backup::engine
