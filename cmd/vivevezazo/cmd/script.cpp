/*
 * Runs SQL from the command line or from a file on chosen replication groups. The constructor
 * binds the flags to public fields; exec splits the raw list flags into sqls_ and shards_ and
 * passes clusterWork to ClusterWork, which supplies the store. clusterWork turns shard names into
 * groups, checks the SQL source, opens a broadcaster over those groups and lets the script case
 * execute. It reads the two split lists, so exec has to fill them first.
 */
#include "cmd/vivevezazo/cmd/script.h"

#include "cmd/cluster_work.h"
#include "internal/cases/forall/broadcast.h"
#include "internal/cases/script/csv.h"
#include "internal/cases/script/script.h"
#include "internal/core/format.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace {

// The occurrences of a list flag read as CSV records, added up.
core::Result<std::vector<std::string>> SplitList(const std::vector<std::string>& args, const std::string& flag) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // A comma inside a statement needs CSV quotes: "SELECT 1, 2" with the double quotes in the
    // argument stays one field, without them it becomes two. One malformed argument fails the
    // whole list.
    auto fields = cases::script::ParseCSVRecord(arg);
    if (!fields) {
      return core::Fail(core::Errorw(fields.error(), "invalid argument {} for {} flag: {}", core::Quote(arg),
                                     core::Quote(flag), fields.error()));
    }
    out.insert(out.end(), fields->begin(), fields->end());
  }
  return out;
}

}  // namespace

CommandScript::CommandScript(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("script", "Execute SQL queries on the specified shards")) {
  srcCommand_->add_option("-f,--file", file, "file containing sql statements");
  // One value per occurrence keeps the vector option from swallowing the words after it, and
  // TakeAll keeps each repeated --sql rather than just one.
  srcCommand_->add_option("--sql", sqlArgs, "SQL queries to execute")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  srcCommand_
      ->add_option("-s,--shard", shardArgs,
                   "comma-separated list of shards to execute. If parameter is empty, executes scripts on the every "
                   "shard")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  // The handler captures this and the options write into members, so the object must stay alive
  // and in place until the command has run.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandScript::exec(const core::Context& ctx) {
  // Both lists are parsed before ClusterWork, so a malformed flag fails before any cluster work
  // starts.
  auto sqls = SplitList(sqlArgs, "--sql");
  if (!sqls) return sqls.error();
  auto shards = SplitList(shardArgs, "--shard");
  if (!shards) return shards.error();
  sqls_ = std::move(*sqls);
  shards_ = std::move(*shards);
  return ::vvz::cmd::ClusterWork(
      ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s); });
}

core::Error CommandScript::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto groups = store->GetRepGroups(sctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  if (groups->empty()) return span->SetError(core::New("no repgroups"));

  // Keyed by group id, so a name given twice selects its group once. With groups 1 (shard-1) and 2
  // (shard-2), "-s shard-2,shard-2" leaves just entry 2. Names must match exactly, and one unknown
  // name ends the command before any SQL runs.
  cluster::RepGroups selected;
  for (const auto& name : shards_) {
    bool found = false;
    for (const auto& [id, group] : *groups) {
      if (group.MarloName != name) continue;
      selected[id] = group;
      found = true;
    }
    if (!found) return span->SetError(core::Errorf("shard {} not exists", name));
  }
  // Unknown names have returned by now, so an empty list here means that --shard named nothing and
  // all groups are meant.
  if (shards_.empty()) selected = *groups;

  // The sources are checked before any group is connected to.
  if (file.empty() && sqls_.empty()) return span->SetError(core::New("must set either file or query"));
  if (!file.empty() && !sqls_.empty()) return span->SetError(core::New("must set either file or sql"));

  std::vector<pg::broadcast::Option> options{pg::broadcast::WithRepGroups(selected)};
  if (log_) options.push_back(pg::broadcast::WithLogger(log_));
  auto bc = pg::broadcast::NewBroadcaster(sctx, pg::broadcast::NewClusterStoreAdapter(store), options);
  if (!bc) return span->SetError(bc.error());
  auto broadcaster = cases::forall::FromBroadcaster(*bc);
  // Closes the broadcaster on every return below, also when the case cannot be built. Being
  // declared before the case, it is destroyed after it.
  cases::forall::CloseOnExit closer(broadcaster);

  auto c = cases::script::NewCase(broadcaster);
  if (!c) return span->SetError(c.error());
  (*c)->WithLogger(log_);
  if (!file.empty()) (*c)->WithFile(file);
  else (*c)->WithQueries(sqls_);
  return span->SetError((*c)->Exec(sctx));
}

std::shared_ptr<CommandScript> NewCommandScript(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandScript>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
