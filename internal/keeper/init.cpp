// Building the instance from nothing: as the leader of a new group, or as
// a follower or referee that joins its group's current primary.

#include "internal/cluster/errors.h"
#include "internal/keeper/keeper.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {

using namespace entities::keeper;  // NOLINT: the state texts

// Falls back to one shared empty spec when the document has no cluster or no spec, so callers test
// single fields instead of pointers. Otherwise the reference points into `data`, which must
// outlive it.
const entities::shard::ShardSpec& SpecOf(const ShardData& data) {
  static const entities::shard::ShardSpec kEmpty;
  return data.Cluster && data.Cluster->Spec ? *data.Cluster->Spec : kEmpty;
}

}  // namespace

// Works in two phases. The first wipes the data directory, creates a new database cluster and
// starts it temporarily, because the extension, the security definer and the roles need a running
// server. The second stops that server, sets the node up through velha_ and starts it for good.
// The first error ends the function and earlier steps are not undone; a repeated call begins again
// with the wipe.
core::Error Keeper::initializeLeader(const core::Context& ctx, const ShardData& data) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  auto pgm = this->pgm();
  const auto& spec = SpecOf(data);
  // Handed in full to each of the three waits below rather than shared between them: with the
  // default of 60 seconds they may add up to 180.
  const auto wait = spec.DBWaitReadyTimeout.value_or(core::Second * 60);
  // Every failure: one error line, and the cause (wrapped where a text
  // comes with it).
  auto fail = [&](const char* message, const core::Error& err, bool wrap) {
    log_->Errorw(message, "error", err);
    return span->SetError(wrap ? core::Errorw(err, "{}: {}", message, err) : err);
  };

  log_->Info("initializing the leader database");
  DBLocalState state;
  state.Initializing = true;
  // Stored before anything is deleted, so an interruption from here on leaves a "dbstate" that
  // tells of an unfinished initialisation. The flag is still set when this function succeeds; it
  // is not cleared here.
  if (auto err = saveDBLocalState(state)) return fail("failed to save db local state", err, true);
  pgm->SetParameters(CreatePGParameters(data));
  pgmanager::InitConfig init;
  // Without NewConfig, `init` keeps its default values. The braces fill it by position, so their
  // order must match the fields of InitConfig.
  if (spec.NewConfig) init = {spec.NewConfig->Locale, spec.NewConfig->Encoding, spec.NewConfig->DataChecksums};
  // The server has to be down before its directory goes, or it would keep working on files that
  // are being deleted.
  if (auto err = pgm->StopIfStarted(sctx, true)) return fail("failed to stop pg instance", err, true);
  if (auto err = pgm->RemoveAll(sctx)) return fail("failed to remove the postgres data dir", err, true);
  if (auto err = pgm->Init(sctx, init)) return fail("failed to initialize postgres database cluster", err, true);
  if (auto err = pgm->StartTmpMerged(sctx)) return fail("failed to start instance", err, true);
  if (auto err = pgm->WaitReady(sctx, wait)) return fail("timeout waiting for instance to be ready", err, true);
  // An unset option counts as false. Saving the same `state` object a second time keeps
  // Initializing set beside the parameters.
  if (spec.MergePgParameters.value_or(false)) {
    auto params = pgm->GetConfigFilePGParameters();
    if (!params) return fail("failed to retrieve postgres parameters", params.error(), true);
    state.InitPGParameters = *params;
    if (auto err = saveDBLocalState(state)) return fail("failed to save db local state", err, true);
  }
  if (auto err = pgm->CreateExtensionKorvane(sctx, GetLocalSUConnParams().ConnString())) {
    return fail("failed create korvane extension", err, true);
  }
  if (auto err = pgm->CreateSecurityDefiner(sctx)) return fail("failed to create security definer", err, true);
  log_->Info("setting roles");
  if (auto err = pgm->SetupRoles(sctx)) return fail("failed to setup roles", err, true);
  if (auto err = pgm->StopIfStarted(sctx, true)) return fail("failed to stop pg instance", err, true);
  adapter::velha::InitArgs args{cfg->NQuorum,     1,
                                std::to_string(cfg->ID), cfg->VelhaPort,
                                cfg->Address,     cfg->PgPort,
                                spec.MinSynchronousStandbys, spec.MaxSynchronousStandbys};
  if (auto err = velha_->InitLeader(sctx, args, cfg->Users)) return fail("init velha leader", err, false);
  // Written while the server is down, so the start below reads these rules at once and no reload
  // is needed.
  if (auto err = pgm->WritePgHba()) return fail("failed write pg_hba.conf", err, false);
  if (auto err = pgm->Start(sctx)) return fail("failed to start postgres", err, false);
  if (auto err = pgm->WaitReady(sctx, wait)) return fail("timeout waiting for instance to be ready", err, false);
  // A server that is ready need not be the leader yet, hence a further wait for this keeper's ID
  // before the callbacks are registered.
  if (auto err = pgm->WaitLeaderReady(sctx, cfg->ID, wait)) return span->SetError(err);
  if (auto err = pgm->RegisterPrePromoteCallbacks(sctx)) {
    return fail("failed to register pre promote callbacks", err, false);
  }
  return {};
}

namespace {

// The steps a follower and a referee share; `what` is "follower" or
// "referee".
struct JoinTexts {
  const char* initializing;
  const char* add;
  // Logged only when the cleanup after a failed join fails as well.
  const char* remove;
};

}  // namespace

// Serves followers and referees alike; the configured InitialRole decides which. The local data is
// wiped before the primary is looked up, so a missing or unready primary ends the call with the
// directory already empty, and a retry repeats every step from the top.
core::Error Keeper::initializeFollower(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  const auto cfg = config();
  auto pgm = this->pgm();
  const bool referee = IsRefereeRole(cfg->InitialRole);
  const JoinTexts texts = referee ? JoinTexts{"initializing the referee database", "add referee", "remove referee"}
                                  : JoinTexts{"initializing the follower database", "add follower", "remove follower"};
  log_->Info(texts.initializing);
  DBLocalState state;
  state.Initializing = true;
  if (auto err = saveDBLocalState(state)) {
    log_->Errorw("failed to save db local state", "error", err);
    return span->SetError(core::Errorw(err, "failed to save db local state: {}", err));
  }
  if (auto err = pgm->StopIfStarted(sctx, true)) {
    log_->Errorw("failed to stop pg instance", "error", err);
    return span->SetError(core::Errorw(err, "failed to stop pg instance: {}", err));
  }
  if (auto err = pgm->RemoveAll(sctx)) {
    log_->Errorw("failed to remove the postgres data dir", "error", err);
    return span->SetError(core::Errorw(err, "failed to remove the postgres data dir: {}", err));
  }
  auto master = store_->GetMaster(sctx, rg_);
  if (!master) {
    // The two cases differ only in their log line. The store's error is returned unwrapped either
    // way, so a caller can still test it for ErrMasterNotFound.
    if (core::Is(master.error(), cluster::ErrMasterNotFound)) {
      log_->Errorw("master unavailable", "shard", rg_.MarloName);
    } else {
      log_->Errorw("get master", "shard", rg_.MarloName);
    }
    return span->SetError(master.error());
  }
  auto leader = store_->GetKeeperInfo(sctx, rg_, master->KeeperID);
  if (!leader) {
    log_->Errorw("get keeper info", "error", leader.error());
    return span->SetError(leader.error());
  }
  // A primary whose keeper has not finished its own initialisation cannot
  // take members yet: the join waits for a later step.
  if (leader->first.State != KeeperStateNormal) {
    log_->Warnw("master not ready", "state", leader->first.State);
    return span->SetError(core::Errorf("master not ready: its keeper is in state {}", core::Quote(
                                                                                      leader->first.State.String())));
  }
  // Two separate flags describe a referee: `referee` covers whatever IsRefereeRole accepts, the
  // comparison after it only RoleRefereeWithWal. The first group of values is this node's own, the
  // Master ones are the primary it joins.
  adapter::velha::AddArgs args{std::to_string(cfg->ID), cfg->VelhaPort,  cfg->Address,
                               cfg->PgPort,             master->Address, master->Port,
                               master->VelhaPort,       referee,         cfg->InitialRole == RoleRefereeWithWal,
                               cfg->VelhaReplicaWithTidekeep};
  if (auto err = velha_->AddFollower(sctx, args, cfg->Users)) {
    log_->Errorw(texts.add, "host", cfg->Address, "master", master->Address, "error", err);
    // A failed join may leave partial data here and an entry for this node on the primary, so both
    // are removed. An error of that cleanup is only logged; the caller gets the cause of the
    // failed join.
    if (auto rerr = removeFollower(sctx, master->Address, master->Port)) {
      log_->Errorw(texts.remove, "master", master->Address, "error", rerr);
    }
    return span->SetError(err);
  }
  // Has to follow the join: RemoveAll above would have deleted a file written earlier.
  if (auto err = pgm->WritePgHba()) {
    log_->Errorw("failed write pg_hba.conf", "error", err);
    return span->SetError(err);
  }
  return {};
}

core::Error Keeper::initializeReferee(const core::Context& ctx) { return initializeFollower(ctx); }

// `host` and `port` are those of the primary, not of this node, which is named by its own ID. The
// local directory goes first; if that fails, the primary is not asked to drop the node.
core::Error Keeper::removeFollower(const core::Context& ctx, const std::string& host, const std::string& port) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"masterHost", host}, {"masterPort", port}});
  auto pgm = this->pgm();
  if (auto err = pgm->RemoveAll(sctx)) {
    log_->Errorw("failed to remove the postgres data dir", "error", err);
    return span->SetError(err);
  }
  if (auto err = pgm->RemoveNode(host, port, config()->ID)) {
    log_->Errorw("failed to remove the follower from master", "error", err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::keeper
