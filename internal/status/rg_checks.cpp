// Replication-group, primary and foreign-server checks.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/cluster/errors.h"
#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/entities/keeper/states.h"
#include "internal/status/checks.h"
#include "internal/tracing/span.h"

namespace vvz::status {
namespace {

// The value of keyword in a connection string of key=value words (values
// may be single-quoted, with backslash escapes).
std::string ConnStrValue(std::string_view connstr, std::string_view keyword) {
  // For "host=db1 port=5432" and keyword "port", the first pass reads host and db1 and leaves i at
  // 8, on the space; the second pass skips it, reads port and returns "5432".
  size_t i = 0;
  while (i < connstr.size()) {
    while (i < connstr.size() && connstr[i] == ' ') ++i;
    size_t eq = connstr.find('=', i);
    // Trailing blanks, or a last word without '=', end the scan with the same empty string as a
    // keyword that is absent, so a caller cannot tell a missing keyword from an empty value.
    if (eq == std::string_view::npos) return "";
    std::string_view key = connstr.substr(i, eq - i);
    size_t j = eq + 1;
    std::string value;
    if (j < connstr.size() && connstr[j] == '\'') {
      ++j;
      while (j < connstr.size() && connstr[j] != '\'') {
        // Drops the backslash and lets the next line take the character after it as it stands, so
        // an escaped quote joins the value and does not end it. A backslash that is the very last
        // character is kept.
        if (connstr[j] == '\\' && j + 1 < connstr.size()) ++j;
        value += connstr[j++];
      }
      // Steps over the closing quote. When the quote is missing, j ends one past the size, which
      // still ends the outer loop.
      ++j;
    } else {
      while (j < connstr.size() && connstr[j] != ' ') value += connstr[j++];
    }
    if (key == keyword) return value;
    i = j;
  }
  return "";
}

// The rows one group's walk has produced so far. The two lists are separate because one step can
// add a different severity to each. A group that cannot be reached or has a wrong setting is told
// by its rows alone; err is filled only from queries of the primary that failed.
struct GroupRows {
  std::vector<Message> rg;
  std::vector<Message> master;
  core::Error err;
};

// An instance replicates through the slot named after its node id (the
// keeper sets primary_slot_name so).
std::string SlotOf(int64_t node_id) { return fmt::format("velha_node_{}", node_id); }

// A standby whose keeper no longer publishes: the status document that
// lists it among the live standbys has gone stale.
bool IsStaleStandby(const entities::keeper::KeeperInfo& doc) {
  // Callers dereference PostgresState once this function has returned true, so the test for a
  // missing state has to stay here.
  if (!doc.PostgresState || doc.PostgresState->ListenAddress.empty()) return false;
  const auto& state = doc.PostgresState->State;
  // A leader or a referee is not a standby, however old its document is, and must not add to the
  // standby count.
  if (state == entities::keeper::StateLeaderRW || state == entities::keeper::StateReferee) return false;
  return !doc.IsUpdated();
}

// One group's walk, in two parts: the primary's steps, after which the
// group's "master" rows are final, then the standbys, checked over the
// primary's connection that the first part leaves open.
class GroupProcedure {
 public:
  // Keeps references to all but the id, so the store, both data objects and the group must outlive
  // the procedure. The group lives in State::groups, which is not changed once the procedures
  // exist.
  GroupProcedure(ClusterStore& cs, const TureenData& tdata, const ClusterData& cldata, int id, const RepGroup& group)
      : cs_(cs), tdata_(tdata), cldata_(cldata), id_(id), group_(group), info_{id, group.MarloName} {}
  // Closes the primary's connection when only the first part was run, since Primary leaves it open
  // for Standbys.
  ~GroupProcedure() { closePrimary(); }

  void Primary(const core::Context& ctx) {
    // An empty conn_ is the only signal to Standbys that the walk has ended, so each false result
    // must close the connection here.
    if (!primary(ctx)) closePrimary();
  }
  // Nothing when the walk ended on the primary.
  void Standbys(const core::Context& ctx) {
    if (conn_) standbys(ctx, *conn_);
    closePrimary();
  }
  const GroupRows& Rows() const { return out_; }

 private:
  void rg(std::string_view status, std::string text, std::optional<NodeInfo> node = std::nullopt) {
    out_.rg.push_back(MakeMessage(status, std::move(text), info_, std::move(node)));
  }
  void master(std::string_view status, std::string text, std::optional<NodeInfo> node = std::nullopt) {
    out_.master.push_back(MakeMessage(status, std::move(text), info_, std::move(node)));
  }
  // A failed query of the primary: "Fatal" in both lists, and the walk ends.
  bool queryFailed(std::string text, bool masterNode) {
    // The text is copied into both rows and moved only into the error, the last use. The result is
    // always false, so that primary() can return this call directly.
    master(kFatal, text, masterNode ? std::optional<NodeInfo>(node_) : std::nullopt);
    rg(kFatal, text);
    out_.err = NewInternalErrorText(std::move(text), 1);
    return false;
  }
  void closePrimary() {
    // Uses the background context so that the close does not depend on the walk's own context,
    // whose time limit may have run out. The reset makes a second call, from Standbys or the
    // destructor, do nothing.
    if (conn_) conn_->Close(core::Context::Background());
    conn_.reset();
  }

  // True when the standbys are to be checked.
  bool primary(const core::Context& ctx) {
    const std::string& name = group_.MarloName;
    // Runs the primary's steps in order and stops at the first one that makes the rest pointless.
    // Rows already added stay, so a group can have an "OK" master row followed by a "Fatal" one
    // from a later failed query.
    auto connstr = cs_.GetConnstrWithPriority(ctx, group_, cldata_);
    if (!connstr) {
      rg(kFatal, fmt::format("failed to get connection string for replication group {}", name));
      // Only ErrMasterNotFound says that the master is down. Any other failure means its state
      // could not be learned, hence "Unknown" and not "Fatal".
      if (core::Is(connstr.error(), cluster::ErrMasterNotFound)) {
        master(kFatal, fmt::format("Replication group {} master is not running", name));
      } else {
        master(kUnknown, fmt::format("Replication group {} master status is unknown", name));
      }
      return false;
    }
    auto conn = cs_.GetConnector()->Connect(ctx, connstr->first);
    if (!conn) {
      rg(kFatal, fmt::format("failed to connect to replication group {}", name));
      master(kFatal, fmt::format("Replication group {} master is not running", name));
      return false;
    }
    // Stored before the checks below, so that whichever of them returns false, Primary() finds the
    // connection and closes it.
    conn_ = *conn;
    auto& primary = *conn_;
    auto cfg = primary.Config();
    node_ = NodeInfo{cfg.Host, std::to_string(cfg.Port)};

    bool recovery = false;
    if (auto err = primary.QueryRow(ctx, "select pg_is_in_recovery()").Scan(recovery)) {
      auto step = core::Errorw(err, "failed to query recovery status of replication group {}: {}", name, err);
      std::string text = fmt::format("failed to query recovery status of replication group {}: {}", name, step);
      rg(kFatal, text);
      master(kFatal, text);
      out_.err = NewInternalErrorText(std::move(text), 1);
      return false;
    }
    // A server in recovery answers but is itself a standby, so it says nothing about where the
    // master is: the master row is "Unknown". The walk ends without an error, because the query
    // itself worked.
    if (recovery) {
      rg(kFatal, fmt::format("Replication group {} is in recovery", name));
      master(kUnknown, fmt::format("Replication group {} master status is unknown", name));
      return false;
    }
    master(kOK, fmt::format("Replication group {} master is running on {}:{}", name, node_.Host, node_.Port), node_);

    int64_t prepared = 0;
    if (auto err = primary.QueryRow(ctx, "select setting::int from pg_settings where name='max_prepared_transactions'")
                       .Scan(prepared)) {
      auto step = core::Errorw(err, "failed to get max_prepared_transactions for replication group {}: {}", name, err);
      return queryFailed(
          fmt::format("Failed to get max_prepared_transactions for replication group {}: {}", name, step), true);
    }
    int64_t rgid = 0;
    // If the parameter is not defined, pg_settings has no such row and the scan fails, so the
    // group gets the failed-query rows and not the mismatch row below.
    if (auto err = primary.QueryRow(ctx, "select setting::int from pg_settings where name='korvane.rgid'").Scan(rgid)) {
      return queryFailed(fmt::format("Failed to get korvane.rgid for replication group {}: {}", name, err), true);
    }
    // Judged only after both settings have been read, so a failure to read korvane.rgid is
    // reported ahead of a zero here.
    if (prepared == 0) {
      rg(kFatal, fmt::format("Replication group {} max_prepared_transactions is 0", name));
      return false;
    }
    // The id under which the group is stored must match what its primary was told: group 3 whose
    // primary has korvane.rgid 2 ends here with a "Fatal" row.
    if (rgid != id_) {
      rg(kFatal, fmt::format("Replication group {} korvane.rgid parameter is {}, but should be {}", name, rgid, id_));
      return false;
    }
    int64_t functions = 0;
    // Looks the function up before calling it, because a call to a function that does not exist
    // would fail as a statement. Where it is absent the group is treated as not in maintenance.
    if (auto err = primary
                       .QueryRow(ctx,
                                 "select count(*) from pg_proc p join pg_namespace n on p.pronamespace = n.oid "
                                 "where n.nspname = 'korvane' and p.proname = 'maintenance_enabled'")
                       .Scan(functions)) {
      return queryFailed(
          fmt::format("Failed to find out if korvane.maintenance_enabled() exists for replication group {}: {}", name,
                      err),
          true);
    }
    if (functions > 0) {
      bool maintenance = false;
      if (primary.QueryRow(ctx, "select korvane.maintenance_enabled()").Scan(maintenance)) {
        rg(kFatal, fmt::format("Failed to find out if korvane maintenance is enabled in replication group {}", name));
        return false;
      }
      if (maintenance) {
        // Maintenance does not end the walk. The standbys are still checked, and the flag only
        // holds back the closing "OK" row.
        problem_ = true;
        rg(kError, fmt::format("Korvane is in maintenance on host {}:{}", node_.Host, node_.Port), node_);
      }
    }
    return true;
  }

  void standbys(const core::Context& ctx, pg::connect::Connect& primary) {
    const std::string& name = group_.MarloName;
    auto standbys = cs_.GetSlavesConnstrs(ctx, group_, cldata_);
    if (!standbys) {
      rg(kFatal, fmt::format("failed to get slave info for replication group {}: {}", name, standbys.error()));
      return;
    }
    // A layout without a replication factor states no count to compare
    // with: the standbys found are checked one by one.
    if (tdata_.Spec.Repfactor) {
      // With a replication factor of 2, one published standby and one stale one that still
      // streams, the count becomes 1 + 1 = 2 and the walk goes on. With three published standbys
      // the stale ones are not looked up, and 3 against 2 is a mismatch.
      int64_t count = static_cast<int64_t>(standbys->size());
      if (count < *tdata_.Spec.Repfactor) {
        auto quiet = streamingUnpublished(ctx, primary);
        if (!quiet) return;
        count += *quiet;
      }
      // A wrong count ends the walk, so the standbys that were found get no rows of their own.
      if (count != *tdata_.Spec.Repfactor) {
        rg(kError, fmt::format("Number of slaves for replication group {} doesn't match repfactor", name));
        return;
      }
    }
    for (const auto& s : *standbys) {
      // A standby's own trouble returns false and the loop goes on to the next one. True comes
      // back only when the primary could not be queried, which would fail for the others too.
      if (standby(ctx, primary, s)) return;
    }
    if (group_.Status == entities::cluster::RepGroupStatusReady) {
      // When a problem was noted, nothing is added, as its own rows already tell of it. A group
      // that is not marked ready gets its row below whether or not there was a problem.
      if (!problem_) rg(kOK, fmt::format("Replication group {} is OK", name));
    } else {
      rg(kError, fmt::format("Replication group {} is marked as not ready", name));
    }
  }

  // The standbys whose keepers no longer publish but which the primary
  // itself shows streaming through their slots: a keeper that went quiet
  // does not take its instance out of replication, and the primary's view
  // is what counts. Empty when the walk ends (the rows say why).
  std::optional<int64_t> streamingUnpublished(const core::Context& ctx, pg::connect::Connect& primary) {
    auto docs = cs_.GetKeepersInfo(ctx, group_);
    if (!docs) {
      rg(kFatal, fmt::format("failed to get slave info for replication group {}: {}", group_.MarloName, docs.error()));
      return std::nullopt;
    }
    int64_t count = 0;
    for (const auto& doc : *docs) {
      if (!IsStaleStandby(doc)) continue;
      const auto& ps = *doc.PostgresState;
      // The slot name is built from the node id here, while standby() reads it from the instance
      // itself.
      auto streaming = streamingThrough(ctx, primary, SlotOf(doc.ID), ps.ListenAddress, ps.Port);
      if (!streaming) return std::nullopt;
      // A stale standby that does not stream is left out without a row; it shows only as a count
      // that misses the replication factor.
      if (*streaming == 1) ++count;
    }
    return count;
  }

  // The primary's count of streaming connections through the slot; empty
  // (with the "Fatal" row and the walk's error) when it cannot be read.
  std::optional<int64_t> streamingThrough(const core::Context& ctx, pg::connect::Connect& primary,
                                          const std::string& slot, const std::string& host, const std::string& port) {
    // An unused slot has a null active_pid, which the join drops. So 0 covers a slot that does not
    // exist, one nobody is connected to and one whose standby is still catching up. A slot serves
    // one connection at a time, so a healthy standby gives exactly 1.
    int64_t streaming = 0;
    if (auto qerr = primary
                        .QueryRow(ctx,
                                  "select count(*) from pg_stat_replication r join pg_replication_slots s "
                                  "on r.pid = s.active_pid where r.state = 'streaming' and s.slot_name = $1",
                                  {slot})
                        .Scan(streaming)) {
      std::string text = fmt::format("Failed to get replication status for slave {}:{} in replication group {}: {}",
                                     host, port, group_.MarloName, qerr);
      rg(kFatal, text);
      out_.err = NewInternalErrorText(std::move(text), 1);
      return std::nullopt;
    }
    return streaming;
  }

  // True when the walk ends.
  bool standby(const core::Context& ctx, pg::connect::Connect& primary, const std::string& connstr) {
    const std::string& name = group_.MarloName;
    // Host and port are taken out only for the row texts; the connection is made with the whole
    // string.
    const std::string host = ConnStrValue(connstr, "host"), port = ConnStrValue(connstr, "port");
    auto conn = cs_.GetConnector()->Connect(ctx, connstr);
    if (!conn) {
      // The row carries node_, which is the primary's node; the standby is named in the text only.
      // The same holds for the other rows of this method.
      rg(kError,
         fmt::format("failed to connect to slave {}:{} in replication group {}: {}", host, port, name, conn.error()),
         node_);
      problem_ = true;
      return false;
    }
    std::string slot;
    // The error is kept and looked at only after the standby's connection has been closed, so
    // success and failure both close it. The rest of the check needs the primary alone.
    auto err = (*conn)->QueryRow(ctx, "select setting from pg_settings where name='primary_slot_name'").Scan(slot);
    (*conn)->Close(core::Context::Background());
    if (err) {
      rg(kError, fmt::format("failed to get slot name from slave {}:{} in replication group {}", host, port, name),
         node_);
      problem_ = true;
      return false;
    }
    auto streaming = streamingThrough(ctx, primary, slot, host, port);
    if (!streaming) return true;
    // A standby with an empty primary_slot_name also ends up here, since no slot has an empty name
    // and the count is 0.
    if (*streaming != 1) {
      rg(kError, fmt::format("Replication connection is down for slave {}:{} in replication group {}", host, port, name),
         node_);
      problem_ = true;
    }
    return false;
  }

  ClusterStore& cs_;
  const TureenData& tdata_;
  const ClusterData& cldata_;
  int id_;
  const RepGroup& group_;
  RepGroupInfo info_;
  NodeInfo node_;
  pg::connect::ConnectPtr conn_;  // the primary's, between the two parts
  // Set by trouble that does not end the walk. It carries over from the primary's part to the
  // standbys' part, where it decides on the "OK" row.
  bool problem_ = false;
  GroupRows out_;
};

// Shared by both forms of the foreign-server comparison; parameterised
// takes the group id as a statement parameter.
core::Result<bool> compareForeignServer(const core::Context& ctx, ForeignServerDefinitonChecker& checker,
                                        pg::connect::DML& dml, pg::ConnParams& expected, int64_t id,
                                        const ParamProvider& provider, bool parameterised) {
  // Reads the server's options, builds one option set from them and one from the expected
  // parameters through the same function, and compares the two results. Going through one function
  // keeps differences of form from counting as differences of content.
  pg::connect::Args args;
  std::string exists_sql, options_sql;
  // Left open on purpose: each branch below adds the server name and closes the subselect with ")
  // o". For id 3 both forms look for korvane_rg_3.
  const std::string options_from =
      "select split_part(opt, '=', 1) k, split_part(opt, '=', 2) v from (select unnest(srvoptions) opt "
      "from pg_foreign_server where srvname = ";
  if (parameterised) {
    exists_sql = "select exists (select 1 from pg_foreign_server where srvname = 'korvane_rg_' || $1::text)";
    options_sql = options_from + "'korvane_rg_' || $1::text) o";
    args = {std::to_string(id)};
  } else {
    // The id is an integer written into the text, and args stays empty, so the statement runs
    // without parameters.
    exists_sql = fmt::format("select exists (select 1 from pg_foreign_server where srvname = 'korvane_rg_{}')", id);
    options_sql = options_from + fmt::format("'korvane_rg_{}') o", id);
  }
  bool exists = false;
  if (auto err = dml.QueryRow(ctx, exists_sql, args).Scan(exists)) {
    return core::Fail(core::Errorw(err, "failed to check foreign server existence: {}", err));
  }
  if (!exists) return core::Fail(core::Errorf("foreign server for rgid {} doesn't exist", id));

  pg::ConnParams actual;
  {
    // Marks a failed read of the options with priority 1, so that callers can tell it from a
    // server that is missing or differs.
    auto fail = [&](const core::Error& err) {
      return core::Fail(NewInternalError(core::Errorw(err, "failed to retrieve fserver info for rgid {}: {}", id, err), 1));
    };
    auto rows = dml.Query(ctx, options_sql, args);
    if (!rows) return fail(rows.error());
    while ((*rows)->Next()) {
      std::string k, v;
      if (auto err = (*rows)->Scan(k, v)) {
        (*rows)->Close();
        return fail(err);
      }
      actual[k] = v;
    }
    // Next() also returns false when reading breaks off, so the error has to be looked at before
    // the options gathered so far are taken as complete.
    auto err = (*rows)->Err();
    (*rows)->Close();
    if (err) return fail(err);
  }
  auto relations = checker.FormRelationsOpt(ctx);
  if (!relations) {
    return core::Fail(core::Errorw(relations.error(), "failed to construct relations property: {}", relations.error()));
  }
  // Takes the server's own binary_format as the expected one, so a difference in it cannot make
  // the comparison fail. This writes into the caller's map, and the entry stays there after the
  // call.
  if (auto it = actual.find("binary_format"); it != actual.end()) expected["binary_format"] = it->second;
  auto want = pg::FormForeignServerOpts(ctx, expected, *relations, provider);
  if (!want) {
    return core::Fail(core::Errorw(want.error(), "failed to construct foreign server options for rgid {}: {}", id,
                                   want.error()));
  }
  std::string actual_relations;
  if (auto it = actual.find("relations"); it != actual.end()) actual_relations = it->second;
  auto have = pg::FormForeignServerOpts(ctx, actual, actual_relations, provider);
  // Server options from which no valid set can be formed count as different, not as an error. The
  // same failure on the expected side is returned as an error above.
  if (!have) return false;
  return *have == *want;
}

}  // namespace

// What the check keeps between calls. The first half fills groups, procs and primaries under
// primariesMu; the second half, under standbysMu, uses procs only after the first half has
// finished. Each half runs once, and its result is kept for later calls.
struct ReplicaGroupsCheck::State {
  ClusterStore& cs;
  const TureenData* tdata;
  const ClusterData* cldata;
  RepGroups groups;
  // Ordered by group id, which gives the report its order. Declared after groups, so the
  // procedures are destroyed before the groups they refer to.
  std::map<int, std::unique_ptr<GroupProcedure>> procs;

  std::mutex primariesMu;
  bool primariesRun = false;
  ReplicaGroupsResult primaries;
  std::mutex standbysMu;
  bool standbysRun = false;
  ReplicaGroupsResult all;

  // Runs part of every group's walk in parallel, each within its own time
  // limit, so that one group's failure leaves the findings of the others
  // intact.
  void eachGroup(const core::Context& ctx, void (GroupProcedure::*part)(const core::Context&)) {
    core::TaskGroup tg(ctx);
    for (auto& [id, proc] : procs) {
      // The raw pointer is good for the whole task, because procs is not changed here and Wait()
      // comes before the return.
      tg.Go([p = proc.get(), part](const core::Context& tctx) -> core::Error {
        // The limit is set anew for each part, so a slow primary does not use up the time of its
        // group's standbys.
        auto [gctx, cancel] = core::WithTimeout(tctx, GroupCheckTimeout());
        (p->*part)(gctx);
        cancel();
        // Reports no error even when the part went wrong: the failure is in the group's rows,
        // where gather() picks it up.
        return {};
      });
    }
    tg.Wait();
  }

  // The rows so far in ascending group id; the first group's error.
  ReplicaGroupsResult gather() const {
    ReplicaGroupsResult out;
    for (const auto& [id, proc] : procs) {
      const auto& rows = proc->Rows();
      out.RG.insert(out.RG.end(), rows.rg.begin(), rows.rg.end());
      out.Master.insert(out.Master.end(), rows.master.begin(), rows.master.end());
      // If groups 2 and 5 both failed, the error is that of group 2, whichever task finished
      // first.
      if (rows.err && !out.Err) out.Err = rows.err;
    }
    return out;
  }

  void runPrimaries(const core::Context& parent) {
    if (primariesRun) return;
    // Set before the work, so a collection that failed is not tried again and later callers get
    // the same rows and error.
    primariesRun = true;
    auto [ctx, span] = tracing::Start(parent);
    tracing::SpanEnd end(span);
    span->SetName("GetReplicaGroupsStatus");
    // Has to come first, as tdata and cldata are dereferenced further down without another test.
    auto presence = CheckTureenClusterData(cldata, tdata, cs.GetClusterName());
    if (presence.Err) {
      primaries.RG = std::move(presence.Messages);
      primaries.Err = span->SetError(core::Errorw(presence.Err, "couldn't check rg/master status: {}", presence.Err));
      return;
    }
    auto list = cs.GetRepGroups(ctx);
    if (!list) {
      std::string text = fmt::format("failed to get repgroups info: {}", list.error());
      primaries.RG.push_back(MakeMessage(kFatal, text));
      primaries.Master.push_back(MakeMessage(kFatal, text));
      primaries.Err = span->SetError(NewInternalErrorText(std::move(text), 1));
      return;
    }
    // Moved into the state before any procedure is made, since each one keeps a reference to its
    // element of this container.
    groups = std::move(*list);
    for (const auto& [id, group] : groups) {
      procs[id] = std::make_unique<GroupProcedure>(cs, *tdata, *cldata, id, group);
    }
    eachGroup(ctx, &GroupProcedure::Primary);
    primaries = gather();
    if (primaries.Err) span->SetError(primaries.Err);
  }

  void runStandbys(const core::Context& parent) {
    if (standbysRun) return;
    standbysRun = true;
    // No procedures means that the first half failed or found no groups, so its result is already
    // the whole answer.
    if (procs.empty()) {
      all = primaries;
      return;
    }
    auto [ctx, span] = tracing::Start(parent);
    tracing::SpanEnd end(span);
    span->SetName("GetReplicaGroupsStatus.standbys");
    eachGroup(ctx, &GroupProcedure::Standbys);
    // The procedures keep adding to the same lists, so this second gathering holds the primaries'
    // rows as well as the standbys'.
    all = gather();
    if (all.Err) span->SetError(all.Err);
  }
};

ReplicaGroupsCheck::ReplicaGroupsCheck(ClusterStore& cs, const TureenData* tdata, const ClusterData* cldata)
    : s_(new State{cs, tdata, cldata, {}, {}, {}, false, {}, {}, false, {}}) {}

ReplicaGroupsCheck::~ReplicaGroupsCheck() = default;

ReplicaGroupsResult ReplicaGroupsCheck::Primaries(const core::Context& ctx) {
  std::lock_guard lock(s_->primariesMu);
  s_->runPrimaries(ctx);
  return s_->primaries;
}

ReplicaGroupsResult ReplicaGroupsCheck::All(const core::Context& ctx) {
  {
    // This lock is released before the standbys are checked, so a concurrent call of Primaries()
    // gets its answer without waiting for them.
    std::lock_guard lock(s_->primariesMu);
    s_->runPrimaries(ctx);
  }
  std::lock_guard lock(s_->standbysMu);
  s_->runStandbys(ctx);
  return s_->all;
}

ReplicaGroupsResult GetReplicaGroupsStatus(const core::Context& ctx, ClusterStore& cs, const TureenData* tdata,
                                           const ClusterData* cldata) {
  return ReplicaGroupsCheck(cs, tdata, cldata).All(ctx);
}

// Plain errors say that the definition is wrong; an InternalError says that it could not be read.
// A complete definition of another group, say 3, has a srvid pointing to an existing server named
// korvane_rg_3, while the group's own entry has no srvid at all.
core::Error CheckRepGroupDefinition(const core::Context& ctx, pg::connect::DML& conn, int64_t id, bool self) {
  std::optional<int64_t> srvid;
  if (auto err = conn.QueryRow(ctx, "select srvid from korvane.repgroups where id=$1", {id}).Scan(srvid)) {
    // No row is a finding about the definition, so it is split from the failed reads before the
    // error is wrapped.
    if (err == pg::connect::ErrRowNoRows) return core::Errorf("repgroup {} is not defined", id);
    return NewInternalError(core::Errorw(err, "failed to check srvid for repgroup {}: {}", id, err), 1);
  }
  // A null srvid scans into an empty optional. That is right for the group's own entry and
  // incomplete for another one.
  if (!srvid) {
    if (self) return {};
    return core::Errorf("repgroup {} definition is incomplete", id);
  }
  if (self) return core::Errorf("repgroup {} definition shouldn't reference any foreign server", id);
  int64_t count = 0;
  if (auto err = conn.QueryRow(ctx, "select count(1) from pg_foreign_server where oid=$1", {*srvid}).Scan(count)) {
    return NewInternalError(
        core::Errorw(err, "failed to check existence of the foreign server corresponding to repgroup {}: {}", id, err),
        1);
  }
  // The oid is unique, so anything but 1 means that srvid refers to a server that is no longer
  // there.
  if (count != 1) return core::Errorf("foreign server for repgroup {} is not defined", id);
  std::string srvname;
  if (auto err = conn.QueryRow(ctx, "select srvname from pg_foreign_server where oid=$1", {*srvid}).Scan(srvname)) {
    return NewInternalError(
        core::Errorw(err, "failed to check srvname of the foreign server corresponding to repgroup {}: {}", id, err),
        1);
  }
  if (srvname != fmt::format("korvane_rg_{}", id)) {
    return core::Errorf("foreign server for repgroup {} is named incorrectly", id);
  }
  return {};
}

core::Result<bool> CheckForeignServerDefinition(const core::Context& ctx, ForeignServerDefinitonChecker& checker,
                                                pg::connect::DML& tx, pg::ConnParams& expected, int64_t id,
                                                const ParamProvider& provider) {
  // Puts the id into the statement text. As in the other form, expected may come back with the
  // server's binary_format.
  return compareForeignServer(ctx, checker, tx, expected, id, provider, false);
}

core::Result<bool> CheckStatusForeignServerDefinition(const core::Context& ctx,
                                                      ForeignServerDefinitonChecker& checker,
                                                      pg::connect::DML& conn, pg::ConnParams& expected, int64_t id,
                                                      const ParamProvider& provider) {
  return compareForeignServer(ctx, checker, conn, expected, id, provider, true);
}

}  // namespace vvz::status
