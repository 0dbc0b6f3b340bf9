// Applying a prepared specification: the groups' shard documents, the
// foreign-server options and passwords under one two-phase transaction,
// the cluster document and the revision.

#include <fmt/format.h>

#include "internal/cases/update/update.h"
#include "internal/core/format.h"
#include "internal/pg/connect/scram.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cases::update {

namespace {

// updateMarlo writes this parameter and waitRepGroups looks for it on the servers. The query below
// spells the name out again, so the two must change together.
constexpr std::string_view kConfigUUIDParam = "korvane.config_uuid";
// The entry the server applies is the last one of its configuration files.
constexpr std::string_view kConfigUUIDQuery =
    "SELECT COALESCE(setting, '')=$1 FROM pg_file_settings WHERE name='korvane.config_uuid' "
    "ORDER BY seqno DESC LIMIT 1";

}  // namespace

// Applies a full specification. The shard documents go first, then the SQL changes on running
// servers, then the cluster document. Until the end data.Spec keeps the old users, because every
// password step finds its work by comparing old with new. newFull_ and both specifications inside
// it must be set before the call.
core::Error Case::updateVrkSpec(const core::Context& parent, TureenData&, ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  fullSpec& next = *newFull_;
  ClusterSpec& nextCluster = *next.ClusterSpec;

  // Cleared in both copies: the new one is sent to the groups and saved at the end, while the old
  // one is passed along as data during the run.
  nextCluster.MarloSpec.AutomaticPgRestart = false;
  data.Spec.MarloSpec.AutomaticPgRestart = false;
  if (auto err = updateMarlo(ctx, nextCluster.MarloSpec, data, *groups)) {
    return span->SetError(core::Errorw(err, "failed to update shard: {}", err));
  }
  // Only this field is taken over early, since twoPhaseStep works from data. Copying the whole
  // specification here would make every password look unchanged.
  data.Spec.FDWOptions = nextCluster.FDWOptions;

  // When the servers are to be left untouched the store isn't asked at all, and the run follows
  // the same path as with stopped instances.
  bool stopped = serversUntouched_;
  if (!stopped) {
    auto any = cs_->HasStoppedInstances(ctx);
    if (!any) return span->SetError(core::Errorw(any.error(), "check stopped cluster error: {}", any.error()));
    stopped = *any;
  }
  if (stopped) {
    log_->Info("work with stopped instances");
    for (const auto& user : nextCluster.Users) {
      auto now = entities::cluster::GetUser(data.Spec.Users, user.Name);
      // A password can't be changed on a server that is down, so a difference is refused. A user
      // absent from the current specification passes this check.
      if (now && now->Password != user.Password) return span->SetError(ErrPasswordWithStopped);
    }
  } else {
    // Ordinary users get their new passwords inside the two-phase transaction. Superusers follow
    // only after it has committed, because the connections until then are opened with data, which
    // still holds the old specification.
    if (auto err = twoPhaseStep(ctx, data, *groups, &nextCluster)) return span->SetError(err);
    for (const auto& user : nextCluster.Users) {
      if (!user.IsSU()) continue;
      auto now = entities::cluster::GetUser(data.Spec.Users, user.Name);
      if (!now) return span->SetError(core::Errorf("user {} not found", core::Quote(user.Name)));
      if (now->Password == user.Password) continue;
      log_->Debugw("update su user password", "user", user.Name);
      if (auto err = updateSu(ctx, data, *groups, user.Name, user.Password)) {
        return span->SetError(core::Errorw(err, "failed to update su password: {}", err));
      }
    }
  }
  // Safe to replace only now that no comparison with the old users remains.
  data.Spec = nextCluster;
  return span->SetError(saveSpec(ctx, data, *next.TureenSpec));
}

// Applies a change of the shard specification alone. It follows the same order as updateVrkSpec
// but passes no next specification to twoPhaseStep, so no password or user mapping is touched.
// toApply_ and candidate_ must be set beforehand.
core::Error Case::updateMarloSpec(const core::Context& parent, TureenData& layout, ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  ShardSpec& toApply = *toApply_;
  ClusterSpec& candidate = *candidate_;
  candidate.MarloSpec.AutomaticPgRestart = false;
  toApply.AutomaticPgRestart = false;
  if (auto err = updateMarlo(ctx, toApply, data, *groups)) {
    return span->SetError(core::Errorw(err, "failed to update shard: {}", err));
  }
  // Copied after updateMarlo, not before, so that the saved document includes the configuration
  // UUID written there. data then takes the new specification ahead of the SQL step, which reads
  // it.
  candidate.MarloSpec = toApply;
  data.Spec = candidate;

  auto stopped = cs_->HasStoppedInstances(ctx);
  if (!stopped) return span->SetError(core::Errorw(stopped.error(), "check stopped cluster error: {}", stopped.error()));
  // With stopped instances the foreign-server step is left out, but the documents are still saved.
  if (*stopped) {
    log_->Info("work with stopped instances");
  } else if (auto err = twoPhaseStep(ctx, data, *groups, nullptr)) {
    return span->SetError(err);
  }
  return span->SetError(saveSpec(ctx, data, layout.Spec));
}

// Stores the cluster document first and the revision second, so a failure of the revision is
// reported with the cluster document already written.
core::Error Case::saveSpec(const core::Context& ctx, ClusterData& data, const TureenSpec& tureen) {
  if (auto& params = data.Spec.MarloSpec.PGParameters) {
    // The names to unset are erased from the document itself; a name that isn't there is simply
    // passed over. The revision is built after this, so both records agree.
    for (const auto& name : unset_) params->erase(name);
  }
  if (auto err = cs_->PutClusterData(ctx, data)) return core::Errorw(err, "failed to put cluster data: {}", err);
  FullSpec revision{tureen, data.Spec};
  if (auto err = versioner_->PutSpecRevision(ctx, "update", revision)) {
    return core::Errorw(err, "save config revision: {}", err);
  }
  return {};
}

// Prepares the changes on every group under one gid and then commits them together. If the second
// of three groups fails, the first is already prepared and has to be rolled back by gid, while the
// third is never contacted. A null next limits the work to foreign-server options.
core::Error Case::twoPhaseStep(const core::Context& ctx, const ClusterData& data, const RepGroups& groups,
                               const ClusterSpec* next) {
  auto coordinator = cs_->GetTwophaseGID(ctx);
  if (!coordinator) return coordinator.error();
  // These names refer into coordinator, which therefore has to live until the commit or rollback
  // is over.
  auto& [tx, gid] = *coordinator;
  fdw::TxCloser closer{ctx, tx};
  fdw::Case fdwCase(cs_, paramProvider_);
  fdwCase.WithLogger(log_);
  for (const auto& [id, group] : groups) {
    if (auto err = groupStep(ctx, group, data, fdwCase, id, groups, next, gid)) {
      log_->Debugw("rollback changes", "gid", gid);
      fdw::RollbackPrepared(ctx, *cs_, data, tx, gid, log_);
      // The error of the failed group is what the caller sees; trouble during the rollback is only
      // logged.
      return err;
    }
  }
  log_->Debugw("commit changes", "gid", gid);
  return fdw::CommitPrepared(ctx, *cs_, data, tx, gid, log_);
}

// Does one group's share and ends by preparing it. An error before that point leaves nothing
// behind, since an unprepared transaction ends with its connection.
core::Error Case::groupStep(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                            fdw::Case& fdwCase, int rgID, const RepGroups& groups, const ClusterSpec* next,
                            std::string_view gid) {
  const std::string& shard = group.MarloName;
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) return core::Errorw(conn.error(), "failed to connect to rg {}: {}", shard, conn.error());
  fdw::ConnCloser closer{ctx, *conn};
  log_->Debugw("begin transaction", "shard", shard);
  auto tx = (*conn)->Begin(ctx);
  if (!tx) return core::Errorw(tx.error(), "failed to begin tx: {}", tx.error());
  log_->Debugw("update fdw options", "shard", shard);
  // Comes first because it also sets the lock timeout with SET LOCAL, which then covers the
  // password and mapping statements of the same transaction.
  if (auto err = fdwCase.PartUpdate(ctx, rgID, groups, data, **tx)) {
    return core::Errorw(err, "failed to update fdw on rg {}: {}", shard, err);
  }
  if (next) {
    for (const auto& user : next->Users) {
      // Left to updateSu, which runs after the commit.
      if (user.IsSU()) continue;
      auto now = entities::cluster::GetUser(data.Spec.Users, user.Name);
      if (!now) return core::Errorf("user {} not found", core::Quote(user.Name));
      if (now->Password == user.Password) continue;
      log_->Debugw("update users password", "shard", shard, "user", user.Name);
      if (auto err = updateUserPassword(ctx, user.Name, user.Password, **tx)) {
        return core::Errorw(err, "failed to update user {} password on rg {}: {}", core::Quote(user.Name), shard, err);
      }
    }
  }
  if (next) {
    if (auto err = updateMappings(ctx, rgID, groups, data, *next, **tx)) {
      return core::Errorw(err, "failed to update user mappings on rg {}: {}", shard, err);
    }
  }
  log_->Debugw("prepare transaction", "gid", gid, "shard", shard);
  // From here on the work outlives this connection, and holds its locks, until the gid is
  // committed or rolled back.
  if (auto err = (*tx)->PrepareTransaction(ctx, gid)) return core::Errorw(err, "failed to prepare tx: {}", err);
  return {};
}

// Takes any DML target, so groupStep can run it inside its transaction and updateSu directly on a
// connection. An empty password becomes the bare keyword NULL, which removes the user's password.
core::Error Case::updateUserPassword(const core::Context& parent, const std::string& user,
                                     const std::string& password, pg::connect::DML& tx) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"username", user}});
  // The server gets a verifier made here, never the password itself, so
  // that no statement log of the server holds it.
  std::string value = "NULL";
  if (!password.empty()) {
    auto verifier = pg::connect::ScramVerifier(password);
    if (!verifier) {
      auto err = core::Errorw(verifier.error(), "failed to alter su password: {}", verifier.error());
      log_->Error(err);
      return span->SetError(err);
    }
    // The verifier is quoted as a literal and the user name as an identifier, because ALTER USER
    // is a utility statement and can't take bound arguments.
    value = pg::QL(*verifier);
  }
  if (auto err = tx.Exec(ctx, fmt::format("alter user {} with password {}", pg::QI(user), value))) {
    auto wrapped = core::Errorw(err, "failed to alter su password: {}", err);
    log_->Error(wrapped);
    return span->SetError(wrapped);
  }
  return {};
}

// Brings this group's user mappings in line with the new passwords of the other groups. It builds
// each peer's connection parameters from the old and from the new specification and compares the
// "password" entries, so only peers with a real difference get a statement.
core::Error Case::updateMappings(const core::Context& ctx, int rgID, const RepGroups& groups, const ClusterData& data,
                                 const ClusterSpec& next, pg::connect::DML& tx) {
  // Pairs the new specification with the present format version, giving GetConnstrMap the same
  // kind of input as data.
  const ClusterData nextData{data.FormatVersion, next};
  for (const auto& [id, other] : groups) {
    if (id == rgID) continue;
    auto now = cs_->GetConnstrMap(ctx, other, data);
    if (!now) return now.error();
    auto then = cs_->GetConnstrMap(ctx, other, nextData);
    if (!then) return then.error();
    auto was = now->find("password");
    auto will = then->find("password");
    // No new password means nothing to write, and an equal one means nothing to change. The order
    // of the tests also keeps will from being dereferenced at end().
    if (will == then->end() || (was != now->end() && was->second == will->second)) continue;
    // The foreign-data wrapper sends the password itself to the other
    // group: the mapping can only hold it as it is.
    auto statement = data.Spec.WrapQuery(fmt::format("alter user mapping for public server {} options ({} password {})",
                                                     fdw::ServerName(id), was == now->end() ? "add" : "set",
                                                     pg::QL(will->second)));
    if (!statement) return statement.error();
    log_->Debugw("update user mapping password", "shard", groups.at(rgID).MarloName, "server", fdw::ServerName(id));
    if (auto err = tx.Exec(ctx, *statement)) return err;
  }
  return {};
}

// Runs outside the two-phase transaction: each group's statement takes effect by itself, and the
// loop stops at the first error. A failure on the third of three groups leaves the first two with
// the new password.
core::Error Case::updateSu(const core::Context& ctx, const ClusterData& data, const RepGroups& groups,
                           const std::string& user, const std::string& password) {
  // Roles are not shared between the groups: every group's server learns
  // the superuser's new password, since the stored one is used for all.
  for (const auto& [id, group] : groups) {
    auto conn = cs_->GetConnection(ctx, group, data);
    if (!conn) {
      auto err = core::Errorw(conn.error(), "failed to get conn: {}", conn.error());
      return core::Errorw(err, "failed to alter su password: {}", err);
    }
    fdw::ConnCloser closer{ctx, *conn};
    if (auto err = updateUserPassword(ctx, user, password, **conn)) {
      return core::Errorw(err, "{}: {}", group.MarloName, err);
    }
  }
  return {};
}

// Stamps the specification with a fresh UUID, sends it to each group and, if asked, waits until
// the servers report that UUID. The UUID stays in spec after the call, so the caller saves the
// same value the servers received.
core::Error Case::updateMarlo(const core::Context& parent, ShardSpec& spec, const ClusterData& data,
                              const RepGroups& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto uuid = util::uuid::NewRandom();
  if (!uuid) return span->SetError(core::Errorw(uuid.error(), "failed to generate config UUID: {}", uuid.error()));
  // The parameter map must exist, as the UUID is stored in it.
  if (!spec.PGParameters) return span->SetError(ErrPgParametersNotFound);
  const std::string configUUID = uuid->String();
  (*spec.PGParameters)[std::string(kConfigUUIDParam)] = configUUID;

  // Kept aside because the loop overwrites the field for each group. Testing spec itself would
  // make group 2 inherit the settings just filled in from group 1.
  const auto pitr = spec.PITRConfig;
  for (const auto& [id, group] : groups) {
    auto current = cs_->GetShardSpec(ctx, group);
    if (!current) return span->SetError(core::Errorw(current.error(), "failed to get shard spec: {}", current.error()));
    // A specification without its own recovery settings keeps each
    // group's own.
    spec.PITRConfig = pitr ? pitr : current->PITRConfig;
    ShardUpdateOpts opts;
    opts.RgID = id;
    opts.RepGroup = group;
    opts.Patch = patch_;
    opts.Spec = spec;
    opts.UnsetPgParams = unset_;
    opts.RepairMode = repairMode_;
    if (auto err = cs_->ShardUpdate(ctx, opts)) {
      spec.PITRConfig = pitr;
      return span->SetError(core::Errorw(err, "failed to update shard spec: {}", err));
    }
  }
  // Put back so that the caller doesn't save the last group's recovery settings as those of the
  // whole cluster.
  spec.PITRConfig = pitr;

  if (repairMode_) return {};
  auto running = cs_->HasNotStoppedInstances(ctx);
  if (!running) {
    return span->SetError(core::Errorw(running.error(), "get cluster stop status error: {}", running.error()));
  }
  // A zero wait means "don't wait", and with every instance stopped there is no server that could
  // report the new UUID.
  if (wait_ == core::Duration() || !*running) return {};
  // This limit covers the settling pause and all groups together.
  auto [wctx, cancel] = core::WithTimeout(ctx, wait_);
  auto err = waitRepGroups(wctx, data, configUUID);
  cancel();
  if (err) return span->SetError(core::Errorw(err, "failed to wait rep groups: {}", err));
  return {};
}

// Asks the groups one after another, so the first that doesn't come online with the expected UUID
// ends the wait.
core::Error Case::waitRepGroups(const core::Context& parent, const ClusterData& data, const std::string& configUUID) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"config_uuid", configUUID}});
  // The identity is bound as a statement argument and must be a UUID in
  // its text form: the stored document it may come from is editable.
  if (configUUID.size() != 36 || !util::uuid::ParseBytes(configUUID)) {
    // The text form has 36 characters: 32 hexadecimal digits and four hyphens.
    return span->SetError(core::Errorf("invalid config uuid {}", core::Quote(configUUID)));
  }
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  if (auto err = ctx.Sleep(waitTimes_.settle)) return span->SetError(err);
  for (const auto& [id, group] : *groups) {
    // Each group has its own limit within the overall one. With 60 s overall and 40 s per group, a
    // first group that takes 35 s leaves the second at most 25 s.
    auto [gctx, cancel] = core::WithTimeout(ctx, waitTimes_.perGroup);
    auto err = cs_->WaitRepGroupGoingOnline(gctx, data, group, kConfigUUIDQuery, {configUUID});
    cancel();
    if (err) return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cases::update
