/*
 * Compares database roles across the replication groups of a cluster and fails when they differ.
 * Exec reads the cluster data and groups, has Collect run fetchRoles on them, and folds the
 * answers into two maps from role name to the groups that reported it: one for roles the extension
 * lists, one for the rest. checkSpecLocalRoles and checkGlobalRoles then look for groups absent
 * from those lists. The second also asks the extension, over one random connection, about each
 * global role's attributes. Details go to the log, while the caller gets a single mismatch error.
 */
#include "internal/cases/schema/verify/registry/checks/roles/roles.h"

#include <set>

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/checks/checkresult/checkresult.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::roles {

namespace {

// A name in korvane.users without a matching server role is left out here, and kLocalRolesQuery
// does not pick it up either, so its group counts as lacking the role.
constexpr const char* kGlobalRolesQuery =
    "SELECT u.usename FROM korvane.users u WHERE u.usename IN (SELECT r.rolname FROM pg_catalog.pg_roles r)";
// Leaving out the names in korvane.users means that on one group a role is either global or local,
// not both. The regular expression drops PostgreSQL's own pg_ roles.
constexpr const char* kLocalRolesQuery =
    "SELECT r.rolname FROM pg_catalog.pg_roles r WHERE r.rolname !~ '^pg_'"
    " AND r.rolname NOT IN (SELECT u.usename FROM korvane.users u) ORDER BY r.rolname";
constexpr const char* kAttributesQuery = "select korvane.check_user_attributes_json($1)";
constexpr const char* kPostgres = "postgres";

// Registration happens as a side effect of static initialization; the comma expression only gives
// the constant its value.
const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

// A role nobody reported yields an empty list, so the caller sees every group as lacking it.
std::vector<std::string> ShardsOf(const std::map<std::string, std::vector<std::string>>& m, const std::string& role) {
  auto it = m.find(role);
  return it == m.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

bool Registered() { return kRegistered; }

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, because the methods use log_ without testing it.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  // The methods dereference cs_ unchecked, so a null store has to be stopped here; the constructor
  // does not test for it.
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying global roles");
  auto read = ReadClusterAndGroups(ctx, *cs_, log_, ReadFirst::Groups);
  if (!read) return span->SetError(read.error());
  auto data = &read->data;
  auto groups = &read->groups;
  const auto shards = ShardNames(*groups);
  RoleShards global, local;
  auto err = Collect<roles>(
      ctx, *groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<roles>& send) {
        return fetchRoles(gctx, group, *data, send);
      },
      [&](roles&& r) {
        // These maps are filled without a lock, which relies on Collect not running this callback
        // concurrently.
        for (const auto& name : r.global) global[name].push_back(r.shardName);
        for (const auto& name : r.local) local[name].push_back(r.shardName);
      });
  if (err) return span->SetError(err);
  // Both checks run before their results are combined, so a failure in the first does not hide the
  // findings of the second.
  const bool specOK = checkSpecLocalRoles(ctx, global, local, *data, shards);
  const bool globalOK = checkGlobalRoles(ctx, global, local, shards, *groups);
  if (specOK && globalOK) {
    log_->Info("global roles on cluster are OK!");
    return {};
  }
  return span->SetError(ErrMismatchGlobalRoles);
}

// Sends one group's answer only after both queries succeeded, so a half-read group does not reach
// the maps. Each fetchData call obtains its own connection.
core::Error Check::fetchRoles(const core::Context& parent, const RepGroup& group, const ClusterData& data,
                              const std::function<core::Error(roles)>& send) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  roles r{group.MarloName, {}, {}};
  if (auto err = fetchData(ctx, group, data, kGlobalRolesQuery, r.global)) return span->SetError(err);
  if (auto err = fetchData(ctx, group, data, kLocalRolesQuery, r.local)) return span->SetError(err);
  if (auto err = send(std::move(r))) return span->SetError(err);
  return {};
}

core::Error Check::fetchData(const core::Context& parent, const RepGroup& group, const ClusterData& data,
                             const char* query, std::vector<std::string>& out) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) {
    log_->Errorw("failed to get connection", "error", conn.error());
    return span->SetError(conn.error());
  }
  CloseOnExit closer(*conn);
  if (auto err = (*conn)->Select(ctx, out, query)) {
    log_->Errorw("failed to execute query", "error", err);
    return span->SetError(err);
  }
  return {};
}

bool Check::checkSpecLocalRoles(const core::Context& parent, const RoleShards& global, const RoleShards& local,
                                const ClusterData& data, const std::vector<std::string>& shards) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::set<std::string> specUsers;
  for (const auto& u : data.Spec.Users) specUsers.insert(u.Name);
  for (const auto& [role, where] : local) {
    // Unexpected local roles only cause a warning and leave the result alone.
    if (!specUsers.contains(role) && !role.starts_with("velha_"))
      log_->Warnw("local role found", "role", role, "shards", where);
  }
  bool ok = true;
  for (const auto& user : specUsers) {
    auto it = local.find(user);
    // Comparing counts is enough because role names are unique within a server, so a group adds
    // itself once per role. With three groups, a user local on two is an error and a user local on
    // three passes.
    if (it == local.end() || it->second.size() >= shards.size()) continue;
    log_->Errorw("config role not found", "role", user, "shards", Missing(shards, it->second));
    ok = false;
  }
  // Only the global map is consulted, so a group where postgres is merely a local role counts as
  // lacking it.
  const auto lacking = Missing(shards, ShardsOf(global, kPostgres));
  if (!lacking.empty()) {
    log_->Errorw("config postgres role not found", "shards", lacking);
    ok = false;
  }
  return ok;
}

bool Check::checkGlobalRoles(const core::Context& parent, const RoleShards& global, const RoleShards& local,
                             const std::vector<std::string>& shards, const RepGroups& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  bool ok = true;
  for (const auto& [role, where] : global) {
    // With groups a, b and c, a role that is global on a and b leaves c missing. If c has a local
    // role of that name, alsoLocal becomes {c} and the warning shows that the name exists there
    // outside korvane.users.
    const auto missing = Missing(shards, where);
    if (missing.empty()) continue;
    log_->Errorw("global role not found", "role", role, "shards", missing);
    ok = false;
    auto it = local.find(role);
    if (it == local.end()) continue;
    std::vector<std::string> alsoLocal;
    for (const auto& s : missing) {
      if (std::find(it->second.begin(), it->second.end(), s) != it->second.end()) alsoLocal.push_back(s);
    }
    if (!alsoLocal.empty()) log_->Warnw("local role matches missing global role", "role", role, "shards", alsoLocal);
  }

  // From here on, a failure to connect, query or parse returns false just like a mismatch, so Exec
  // reports ErrMismatchGlobalRoles for it too and only the log tells them apart.
  auto conn = cs_->GetRandomConnection(ctx);
  if (!conn) {
    log_->Errorw("failed to get random connection", "error", conn.error());
    return false;
  }
  CloseOnExit closer(*conn);
  std::vector<checkresult::CheckResult> results;
  for (const auto& [role, where] : global) {
    std::string answer;
    if (auto err = (*conn)->Get(ctx, answer, kAttributesQuery, {role})) {
      log_->Errorw("failed execute query", "error", err, "query", kAttributesQuery);
      return false;
    }
    auto parsed = checkresult::Parse(answer);
    if (!parsed) {
      log_->Errorw("failed to parse JSON", "error", parsed.error());
      return false;
    }
    results.insert(results.end(), parsed->begin(), parsed->end());
  }
  results = checkresult::WithErrors(std::move(results));
  // Clean attributes do not clear an earlier finding: ok is already false if a role was absent
  // from some group.
  if (results.empty()) return ok;
  for (const auto& r : checkresult::ConvertRgidToShardName(results, groups))
    log_->Errorw("roles check failed", "check_result", logger::Raw{json::Encode(r)});
  return false;
}

}  // namespace vvz::cases::schema::verify::checks::roles
