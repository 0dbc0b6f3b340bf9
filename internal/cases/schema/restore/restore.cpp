/*
 * Restores the korvane metadata of the chosen replication groups from a stored dump. Exec first
 * gathers the cluster data, the groups and the dump and checks that the dump covers every chosen
 * group; only then does it start one task per group. A task feeds psql the deletes followed by
 * that group's dump text, and afterwards restamps the oids over a separate connection. Groups are
 * independent: one that fails does not undo another, which is why the outcome is logged by group.
 */
#include "internal/cases/schema/restore/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>

#include "internal/core/task_group.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::restore {

// Goes in front of the dump text, so old rows neither collide with nor add to the restored ones.
// The text is appended directly, so the last statement needs its semicolon and newline. Rows of
// korvane.users marked system survive.
const char* const kEmptyMetadataTables =
    "DELETE FROM korvane.parts;\n"
    "DELETE FROM korvane.subparts;\n"
    "DELETE FROM korvane.sharded_tables;\n"
    "DELETE FROM korvane.global_tables;\n"
    "DELETE FROM korvane.sequence;\n"
    "DELETE FROM korvane.tablespaces;\n"
    "DELETE FROM korvane.repgroups;\n"
    "DELETE FROM korvane.users WHERE NOT system;\n";

namespace {

// Statements on the restore's connection stay on its group.
constexpr const char* kNoBroadcast = " options='-c korvane.broadcast_ddl=off'";
constexpr const char* kRestampOids = "SELECT korvane.restamp_oids()";

// How long a connection may take to close once its task is over.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

// The last line psql wrote to its standard error: the failing statement's
// error under ON_ERROR_STOP.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The trailing line ends had to go first, or the last line would come out empty. For "a\nb\n"
  // the text is now "a\nb", the break is at 1, and the result starts at 2: "b".
  auto pos = text.rfind('\n');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

}  // namespace

// Starts with a silent logger, so log_ can be used without a null check.
Case::Case(ClusterStorePtr store, exec::CommandFactoryPtr factory, std::string dumpID)
    : cs_(std::move(store)),
      commandFactory_(std::move(factory)),
      log_(logger::silent::New()),
      dumpID_(std::move(dumpID)) {}

// The empty id is refused here and not in the constructor, so cases should be made through this
// function.
core::Result<CasePtr> NewCase(ClusterStorePtr store, exec::CommandFactoryPtr factory, std::string dumpID) {
  if (dumpID.empty()) return core::Fail(ErrInvalidDumpID);
  return std::make_shared<Case>(std::move(store), std::move(factory), std::move(dumpID));
}

// Replaces any earlier list. An empty list selects all groups.
Case& Case::WithShards(std::vector<std::string> shards) {
  shards_ = std::move(shards);
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"id", dumpID_}});
  if (!shards_.empty()) span->AddAttrs({{"shards", fmt::format("{}", fmt::join(shards_, ","))}});
  log_->Infow("start restoring korvane schema from dump", "id", dumpID_);

  auto data = cs_->GetClusterData(ctx);
  if (!data) return span->SetError(core::Errorw(data.error(), "failed to get cluster data: {}", data.error()));
  auto groups = getRepGroups(ctx);
  if (!groups) return span->SetError(groups.error());

  auto dump = cs_->GetKorvaneSchemaDump(ctx, dumpID_);
  if (!dump) {
    return span->SetError(
        core::Errorw(dump.error(), "failed to get korvane schema dump with id {}: {}", dumpID_, dump.error()));
  }
  // Done for all groups before any is touched, so an incomplete dump changes nothing. It also
  // guarantees that the at() below finds its key.
  for (const auto& [id, group] : *groups) {
    if (!dump->Data.contains(group.MarloName)) {
      return span->SetError(
          core::Errorf("dump with id {} doesn't contain data for shard {}", dumpID_, group.MarloName));
    }
  }

  auto connector = cs_->GetConnector();
  std::mutex mu;
  std::set<std::string> restored;
  core::Error err;
  {
    core::TaskGroup tasks(ctx);
    for (const auto& entry : *groups) {
      // Both are references to elements of the maps, and the task's by-reference capture reaches
      // those elements even after this loop round ends. Making either one a plain local value
      // would leave the task with a dangling reference.
      const RepGroup& group = entry.second;
      const std::string& text = dump->Data.at(group.MarloName);
      tasks.Go([&](const core::Context& tparent) -> core::Error {
        auto [tctx, tspan] = tracing::Start(tparent);
        tracing::SpanEnd tend(tspan);
        tspan->AddAttrs({{"shard", group.MarloName}});
        exec::StringReader script(std::string(kEmptyMetadataTables) + text);
        if (auto e = restoreShardSchema(tctx, *data, connector, group, script)) {
          return tspan->SetError(core::Errorw(e, "failed to restore shard schema: {}", e));
        }
        // The tasks share the set, so inserting needs the lock. This point is reached only after
        // psql and the restamp have both succeeded; a group whose script was committed but whose
        // restamp failed is listed as not restored.
        std::lock_guard lock(mu);
        restored.insert(group.MarloName);
        return {};
      });
    }
    // After this no task is running, so the set can be read without the lock.
    err = tasks.Wait();
  }

  std::vector<std::string> done(restored.begin(), restored.end()), left;
  for (const auto& [id, group] : *groups) {
    if (!restored.contains(group.MarloName)) left.push_back(group.MarloName);
  }
  if (err) {
    log_->Errorw("korvane schema restore incomplete", "id", dumpID_, "restored", fmt::format("{}", fmt::join(done, ",")),
                 "not_restored", fmt::format("{}", fmt::join(left, ",")));
    return span->SetError(err);
  }
  log_->Infow("korvane schema restored", "id", dumpID_, "restored", fmt::format("{}", fmt::join(done, ",")));
  return {};
}

core::Result<RepGroups> Case::getRepGroups(const core::Context& ctx) {
  auto all = cs_->GetRepGroups(ctx);
  if (!all) return core::Fail(core::Errorw(all.error(), "failed to get repgroups: {}", all.error()));
  if (shards_.empty()) return *all;
  // An unknown name fails the call instead of being skipped, so a mistyped shard cannot pass for a
  // restored one. A name given twice does no harm, because the selection below walks the groups.
  for (const auto& name : shards_) {
    bool found = false;
    for (const auto& [id, group] : *all) found = found || group.MarloName == name;
    if (!found) return core::Fail(core::Errorf("shard {} not found in cluster", name));
  }
  RepGroups chosen;
  for (const auto& [id, group] : *all) {
    if (std::find(shards_.begin(), shards_.end(), group.MarloName) != shards_.end()) chosen.emplace(id, group);
  }
  return chosen;
}

core::Error Case::restoreShardSchema(const core::Context& parent, const ClusterData& data,
                                     const pg::connect::ConnectorPtr& connector, const RepGroup& group,
                                     exec::Reader& dump) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto log = log_->With("shard", group.MarloName);
  log->Info("restore korvane schema for shard");

  auto params = cs_->GetConnstrMap(ctx, group, data);
  if (!params) {
    return span->SetError(
        core::Errorw(params.error(), "failed to get connstr map for shard {}: {}", group.MarloName, params.error()));
  }
  // Opened before psql starts, so a group that refuses connections fails before its metadata is
  // changed.
  auto conn = connector->Connect(ctx, pg::ConnString(params->first));
  if (!conn) {
    return span->SetError(
        core::Errorw(conn.error(), "failed to connect to shard {}: {}", group.MarloName, conn.error()));
  }
  struct Closer {
    const core::Context& ctx;
    pg::connect::ConnectPtr conn;
    ~Closer() {
      // Uses a detached context so that the connection can still be closed when the task's own
      // context has been cancelled, with the timeout bounding the wait.
      auto [cctx, cancel] = core::Detached(ctx, kCloseTimeout);
      (void)conn->Close(cctx);
      cancel();
    }
  } closer{ctx, *conn};

  // The command line can be visible to other processes, so credentials are left out of it and
  // travel through the environment set below. With --no-password psql fails instead of prompting
  // when they do not suffice.
  const std::string connstr = pg::ConnStringWithoutCredentials(params->first) + kNoBroadcast;
  // One transaction for the whole script, ended by the first failing
  // statement: the group is restored whole or left as it was.
  auto cmd = commandFactory_->NewCommand(ctx, std::string(global::KorvaneBinPath()) + "/psql",
                                         {"-v", "VERBOSITY=VERBOSE", "-v", "ON_ERROR_STOP=1", "--single-transaction",
                                          "--no-password", "--dbname", connstr});
  if (!cmd) return span->SetError(cmd.error());
  exec::BufferWriter errOut;
  (*cmd)->WithEnvs(envs(params->first)).WithStdin(dump).WithStderr(errOut);
  if (auto err = (*cmd)->Run()) {
    // The full error output goes to the log, while the returned error carries only its last line.
    // When psql wrote nothing, the error from Run stands alone.
    const std::string why = LastLine(errOut.String());
    if (!why.empty()) log->Error(errOut.String());
    auto failed = why.empty() ? core::Errorw(err, "failed to restore from dump for shard {}: {}", group.MarloName, err)
                              : core::Errorw(err, "failed to restore from dump for shard {}: {}: {}",
                                             group.MarloName, err, why);
    return span->SetError(failed);
  }
  log->Info("shard restored successfully");

  // Has to follow psql, whose transaction is committed by now, or this connection would not see
  // the restored rows. A failure here is reported, but the restored rows stay.
  if (auto err = (*conn)->Exec(ctx, kRestampOids)) {
    log->Errorw(kRestampOids, "error", err);
    return span->SetError(core::Errorw(err, "SELECT korvane.restamp_oids() error: {}", err));
  }
  log->Info("korvane.restamp_oids() success");
  return {};
}

// Turns the connection parameters into NAME=value strings for psql's environment. The callback
// only appends to the local list, so it has no error to report.
std::vector<std::string> Case::envs(const pg::ConnParams& params) {
  std::vector<std::string> out;
  pg::SetAccessEnvs(params, {[&out](const std::string& name, const std::string& value) -> core::Error {
                      out.push_back(fmt::format("{}={}", name, value));
                      return {};
                    }});
  return out;
}

}  // namespace vvz::cases::schema::restore
