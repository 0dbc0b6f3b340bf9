/*
 * Runs the SQL statements given on the command line against the replication groups of a cluster.
 * The constructor binds the options to public members and registers exec, which checks the
 * statements and then passes clusterWork to ClusterWork as the work to do. clusterWork reads the
 * groups from the store it receives, fills a broadcast builder and lets the forall case execute
 * the statements. Errors come back as return values through both functions, and each records them
 * on its own span.
 */
#include "cmd/vivevezazo/cmd/forall.h"

#include "cmd/cluster_work.h"
#include "internal/cases/forall/broadcast.h"
#include "internal/cases/forall/forall.h"
#include "internal/docgen/docgen.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace {

constexpr const char* kExample = R"md(Run a query on every replication group and see what each one returns:

```
$ vivevezazo forall --sql "select version()"
SQL: select version()
Node 1 says:
[PostgreSQL 17.5 on x86_64-pc-linux-gnu, compiled by gcc, 64-bit]
Node 2 says:
[PostgreSQL 17.5 on x86_64-pc-linux-gnu, compiled by gcc, 64-bit]
```
)md";

// The empty string counts as blank too, because the search finds nothing in it: "" and " \n" are
// blank, " ;" is not.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

}  // namespace

// Parsing writes into the members and the callback holds a bare this, so the object must outlive
// both the parse and the run of srcCommand_, which Command() shares with callers. With --sql "a,
// b" --sql "c" the vector sql ends up with two entries, "a, b" and "c".
CommandForAll::CommandForAll(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("forall", "Execute SQL query on all replication groups")) {
  // Every occurrence is one whole statement: commas do not separate.
  srcCommand_->add_option("--sql", sql, "SQL query to execute.")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  srcCommand_->add_flag("--twophase", twophase, "Use 2PC; gid is 'korvane' everywhere");
  srcCommand_->add_option("-d,--dbname", dbname, "name of the database to connect to")->capture_default_str();
  docgen::SetFlagValueName(srcCommand_.get(), "sql", "query");
  docgen::AddCommandExample(srcCommand_.get(), "Executing a Query on All Replication Groups", kExample);
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

// The statements are checked ahead of ClusterWork, so a missing or blank one is reported before
// any work on the cluster begins.
core::Error CommandForAll::exec(const core::Context& ctx) {
  if (sql.empty()) log_->Fatal("query string is required");
  for (const auto& s : sql) {
    if (IsBlank(s)) log_->Fatal("empty query string is not allowed'");
  }
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"database", dbname}});
  auto err = ::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s); });
  return span->SetError(err);
}

core::Error CommandForAll::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto groups = store->GetRepGroups(sctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  // Having no groups is an error, since the command would otherwise report success without running
  // anything.
  if (groups->empty()) return span->SetError(core::New("no repgroups"));

  // The store adapter, the groups and the database name must be set before FromBuilder takes the
  // builder.
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store);
  builder->RepGroups = *groups;
  builder->WithLogger(log_).WithDbName(dbname);
  if (!dbname.empty()) span->AddAttrs({{"database", dbname}});

  auto c = cases::forall::NewCase(cases::forall::FromBuilder(builder));
  if (!c) return span->SetError(c.error());
  (*c)->WithLogger(log_);
  return span->SetError((*c)->Exec(sctx, sql, twophase));
}

std::shared_ptr<CommandForAll> NewCommandForAll(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandForAll>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
