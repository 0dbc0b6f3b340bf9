/*
 * Checks that the replication groups hold the same schemas and that the extension reports no
 * errors in their attributes. Exec reads the cluster data and groups, fetchSchemas gathers a map
 * from schema name to the groups that have it, and checkSchemas judges that map. Presence is
 * decided from the map alone, while attributes are queried over one random connection. Failed
 * reads and queries reach the caller as their own errors, apart from the mismatch error.
 */
#include "internal/cases/schema/verify/registry/checks/schema/schema.h"

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/checks/checkresult/checkresult.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::schema {

namespace {

// Only names starting with pg_ are dropped, so information_schema takes part in the comparison
// like a user schema.
constexpr const char* kSchemasQuery =
    "SELECT n.nspname\n"
    "FROM pg_catalog.pg_namespace n\n"
    "WHERE n.nspname !~ '^pg_'\n"
    "ORDER BY 1;";
constexpr const char* kAttributesQuery = "select korvane.check_schema_attributes_json($1)";

// Runs during static initialization, which makes the check known to the registry before main asks
// for it.
const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  // Passing null keeps the current logger, since log_ is used without a test.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  // Rejects a null store up front, as Exec dereferences cs_ without looking.
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying schemas");
  auto read = ReadClusterAndGroups(ctx, *cs_, log_, ReadFirst::ClusterData);
  if (!read) return span->SetError(read.error());
  auto data = &read->data;
  auto groups = &read->groups;
  auto collection = fetchSchemas(ctx, *groups, *data);
  if (!collection) {
    log_->Errorw("failed to fetch schemas", "error", collection.error());
    return span->SetError(collection.error());
  }
  if (auto err = checkSchemas(ctx, *collection, *groups)) return span->SetError(err);
  return {};
}

core::Result<Check::Collection> Check::fetchSchemas(const core::Context& ctx, const RepGroups& groups,
                                                    const ClusterData& data) {
  Collection collection;
  auto err = Collect<shardSchemas>(
      ctx, groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<shardSchemas>& send) {
        return fetchSchemasOnRepGroup(gctx, group, data, send);
      },
      [&](shardSchemas&& s) {
        // Turns per-group lists into per-schema lists. If s1 sends {app, audit} and s2 sends
        // {app}, the result is app: {s1, s2} and audit: {s1}. A schema that no group has gets no
        // entry and so cannot be reported.
        for (const auto& name : s.schemas) collection[name].push_back(s.shardName);
      });
  if (err) return core::Fail(err);
  return collection;
}

core::Error Check::fetchSchemasOnRepGroup(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                          const std::function<core::Error(shardSchemas)>& send) {
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) {
    log_->Errorw("failed to get connection", "error", conn.error());
    return conn.error();
  }
  CloseOnExit closer(*conn);
  // The group is recorded under MarloName, which must match the names ShardNames yields, or
  // Missing in checkSchemas would compare unlike things.
  shardSchemas s{group.MarloName, {}};
  if (auto err = (*conn)->Select(ctx, s.schemas, kSchemasQuery)) {
    log_->Errorw("failed to execute query", "error", err);
    return err;
  }
  return send(std::move(s));
}

core::Error Check::checkSchemas(const core::Context& ctx, const Collection& collection, const RepGroups& groups) {
  const auto all = ShardNames(groups);
  auto conn = cs_->GetRandomConnection(ctx);
  if (!conn) {
    log_->Errorw("failed to get random connection", "error", conn.error());
    return conn.error();
  }
  CloseOnExit closer(*conn);
  bool missing = false;
  std::vector<checkresult::CheckResult> findings;
  for (const auto& [name, shards] : collection) {
    // Schema names are unique within a database, so a group appears at most once per schema and
    // equal sizes mean it exists everywhere. With three groups, a list of two triggers the error.
    if (shards.size() != all.size()) {
      log_->Errorw("schema not found", "schema", name, "shards", Missing(all, shards));
      missing = true;
    }
    std::string answer;
    // Attributes are queried even for a schema already found incomplete, so one run reports both
    // kinds of problem. A failed query or parse ends the check at once, and findings gathered so
    // far are not logged.
    if (auto err = (*conn)->Get(ctx, answer, kAttributesQuery, {name})) {
      log_->Errorw("failed to execute query", "error", err);
      return err;
    }
    auto results = checkresult::Parse(answer);
    if (!results) {
      log_->Errorw("failed to parse JSON", "error", results.error());
      return results.error();
    }
    findings.insert(findings.end(), results->begin(), results->end());
  }
  findings = checkresult::WithErrors(std::move(findings));
  // Either kind of problem fails the check. When schemas are only absent from groups, findings is
  // empty and the loop below logs nothing, but the mismatch error is still returned.
  if (!missing && findings.empty()) {
    log_->Info("schemas on cluster are OK!");
    return {};
  }
  for (const auto& f : checkresult::ConvertRgidToShardName(findings, groups))
    log_->Errorw("schema check failed", "check_result", logger::Raw{json::Encode(f)});
  return ErrMismatchSchemas;
}

}  // namespace vvz::cases::schema::verify::checks::schema
