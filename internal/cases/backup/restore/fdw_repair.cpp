// The repair of the foreign servers after a restore: each group reaches
// every other group through the server "korvane_rg_<id>"; the definitions
// came back from the backup and are rewritten where they do not name the
// primary that now carries the id.
#include <fmt/format.h>

#include "internal/cases/backup/restore/restore.h"
#include "internal/pg/connstr.h"
#include "internal/status/checks.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::restore {

namespace {

// Without an OF list, FOR UPDATE locks the joined rows of both tables, so a concurrent session
// cannot change these servers or their group rows until the transaction ends.
constexpr std::string_view kLockServers =
    "SELECT pg_foreign_server.* from pg_foreign_server\n"
    "\tJOIN korvane.repgroups rg ON pg_foreign_server.oid = rg.srvid FOR UPDATE";

// Lets the status check run against the restore's Cluster by offering just the two reads it needs.
// It keeps a reference, so it must not outlive the cluster it was built from.
class Checker final : public status::ForeignServerDefinitonChecker {
 public:
  explicit Checker(Cluster& c) : c_(c) {}
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override { return c_.FormRelationsOpt(ctx); }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return c_.GetClusterData(ctx); }

 private:
  Cluster& c_;
};

// Presents the parameter provider in the shape handed to pg::FormForeignServerOpts. It holds only
// a reference and is meant to live as a local around that one call.
struct ProviderRef {
  const entities::cluster::ParamProvider& p;
  void EachFdwOptions(const core::Context& ctx, bool lumo, const entities::cluster::ParamProvider::ParamFunc& fn) const {
    p.EachFdwOptions(ctx, lumo, fn);
  }
};

// Drains the result without looking at the rows, since only their locks matter. The error is read
// after the loop because a failure also ends Next(), just as the end of the data does.
core::Error readAll(pg::connect::Rows& rows) {
  while (rows.Next()) {
  }
  return rows.Err();
}

}  // namespace

// Reads the cluster data once and uses it for every group. The first failing group stops the run;
// groups handled before it keep their committed changes.
core::Error Restore::fixForeignServers(const core::Context& parent, const BackupInfo& info,
                                       const Assignment& assigned) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = cluster_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  for (const auto& [name, backup] : info.ServerInfo) {
    // The at(name) lookups in fixGroupServers throw on a missing key, so a group without an
    // assignment is skipped here.
    if (!assigned.contains(name)) continue;
    if (auto err = fixGroupServers(ctx, info, assigned, *data, name)) return span->SetError(err);
  }
  return {};
}

// Works on one group's primary, in one transaction, over the servers that point to the other
// groups. With groups of ids 1, 2 and 3, the call for group 1 looks at korvane_rg_2 and
// korvane_rg_3 and skips itself.
core::Error Restore::fixGroupServers(const core::Context& ctx, const BackupInfo& info, const Assignment& assigned,
                                     const ClusterData& data, const std::string& name) {
  const std::string& on = assigned.at(name).MarloName;
  auto conn = cluster_->GetConnection(ctx, assigned.at(name), data);
  if (!conn) {
    return core::Errorw(conn.error(),
                        "fix foreign servers definitions for Velha cluster {}: couldn't to connect to korvane: {}", on,
                        conn.error());
  }
  // A transaction left open by a failure ends with its connection.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  auto tx = (*conn)->Begin(ctx);
  if (!tx) {
    return core::Errorw(tx.error(), "fix foreign servers definitions for Velha cluster {}: {}", on, tx.error());
  }
  {
    auto rows = (*tx)->Query(ctx, kLockServers);
    core::Error err = rows ? readAll(**rows) : rows.error();
    // The result is closed before the same transaction runs its next statements; err already holds
    // its own value by then.
    if (rows) (*rows)->Close();
    if (err) {
      return core::Errorw(err, "fix foreign servers definitions for Velha cluster {}: couldn't lock pg_foreign_server: {}",
                          on, err);
    }
  }
  Checker checker(*cluster_);
  for (const auto& [other, backup] : info.ServerInfo) {
    if (other == name || !assigned.contains(other)) continue;
    // The id comes from the backup because the restored databases name their servers by it, and
    // restoreRepGroups stored the groups under the same ids.
    const int id = backup.Id;
    const RepGroup& target = assigned.at(other);
    auto params = cluster_->GetConnstrMap(ctx, target, data);
    if (!params) return core::Errorw(params.error(), "get connstr for rg {}: {}", target.MarloName, params.error());
    auto right = status::CheckForeignServerDefinition(ctx, checker, **tx, params->first, id, *paramProvider_);
    if (!right) return right.error();
    if (*right) {
      log_->Debugf("not necessary to alter foreign server info for rgid {} on cluster {}", id, on);
      continue;
    }
    auto relations = cluster_->FormRelationsOpt(ctx);
    if (!relations) return relations.error();
    ProviderRef provider{*paramProvider_};
    auto clause = pg::FormForeignServerOpts(ctx, params->first, *relations, provider);
    if (!clause) return clause.error();
    log_->Infof("altering foreign server for rg {} on cluster {}", id, on);
    // The old options go first: ALTER SERVER treats an option without an action as ADD, and
    // PostgreSQL refuses to add a name that is already set. Both statements run in this
    // transaction, so no other session sees a server stripped of its options.
    auto drop = data.Spec.WrapQuery(fmt::format("select korvane.drop_server_options('korvane_rg_{}')", id));
    if (!drop) return drop.error();
    if (auto err = (*tx)->Exec(ctx, *drop)) {
      return core::Errorw(err, "drop foreign server opts for rgid {} on cluster {}: {}", id, on, err);
    }
    auto alter = data.Spec.WrapQuery(fmt::format("alter server korvane_rg_{} {}", id, *clause));
    if (!alter) return alter.error();
    if (auto err = (*tx)->Exec(ctx, *alter)) {
      return core::Errorw(err, "set new foreign server opts for rgid {} on cluster {}: {}", id, on, err);
    }
  }
  // One commit covers all servers of this group, so they change together or not at all.
  if (auto err = (*tx)->Commit(ctx)) return core::Errorw(err, "fix foreign servers definitions for cluster {}: {}", on, err);
  return {};
}

}  // namespace vvz::cases::backup::restore
