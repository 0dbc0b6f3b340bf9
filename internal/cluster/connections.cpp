// Connection parameters, connection strings and connections to the
// replication groups' primaries and standbys.

#include <source_location>
#include <string>

#include "internal/cluster/connections.h"
#include "internal/cluster/store.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace users = entities::cluster;
using pg::connect::ConnectPtr;

namespace {

// The map of the group's primary for one user group and database, with the
// foreign-server options; an empty dbname keeps the default, which the
// options may override.
core::Result<std::pair<ConnParams, int>> primaryMap(ClusterStore& cs, const core::Context& ctx,
                                                    const RepGroup& group, const ClusterData& data,
                                                    const users::UserGroup& user, std::string_view dbname) {
  // The primary is looked up on each call, so a map built after a failover names the new one as
  // soon as GetMaster reports it.
  auto master = cs.GetMaster(ctx, group);
  if (!master) return core::Fail(master.error());
  auto params = FillConnectionParameters(data, *master, user);
  if (!params) return core::Fail(params.error());
  AddFDWOptions(*params, data);
  // Written after the options so that an explicit database wins: with a dbname option of "app",
  // asking for velha_db still gives velha_db, while an empty dbname leaves "app".
  if (!dbname.empty()) (*params)["dbname"] = std::string(dbname);
  // The primary's priority travels beside the map, because it is not a connection parameter and
  // must not end up in the string.
  return std::pair{std::move(*params), master->Priority};
}

// Takes the result of a map method as it is, so callers can chain the two; a failure passes
// through unchanged.
core::Result<std::pair<std::string, int>> rendered(core::Result<std::pair<ConnParams, int>> map) {
  if (!map) return core::Fail(map.error());
  return std::pair{pg::ConnString(map->first), map->second};
}

core::Result<std::string> withoutPriority(core::Result<std::pair<std::string, int>> str) {
  if (!str) return core::Fail(str.error());
  // The argument is this function's own copy, so the string can be moved out of it.
  return std::move(str->first);
}

// The flag separates "no password" from "empty password": a certificate or trust user gives {"",
// false}, a password user with an empty password {"", true}. The map already holds the
// foreign-server options, so a password option set there is the one returned.
core::Result<std::pair<std::string, bool>> passwordOf(core::Result<std::pair<ConnParams, int>> map) {
  if (!map) return core::Fail(map.error());
  auto it = map->first.find("password");
  if (it == map->first.end()) return std::pair{std::string(), false};
  return std::pair{it->second, true};
}

// Runs one operation in a span named after the calling operation; a
// failure is recorded on the span.
template <class Op>
auto inSpan(const core::Context& parent, Op&& op, std::source_location loc = std::source_location::current()) {
  // The default argument is evaluated where inSpan is called, which is how the span gets the
  // calling method's name. The operation must use the context handed to it, not the parent, or its
  // nested spans would not hang below this one.
  auto [ctx, span] = tracing::Start(parent, loc);
  tracing::SpanEnd end(span);
  auto result = op(ctx);
  // The recorded error is discarded here because the result, still holding it, is returned whole.
  if (!result) (void)span->SetError(result.error());
  return result;
}

// Accepts the outcome of connectorFor directly, so a store without a connector fails here before
// anything is dialled.
core::Result<ConnectPtr> connectWith(core::Result<pg::connect::ConnectorPtr> connector, const core::Context& ctx,
                                     const std::string& connstr) {
  if (!connector) return core::Fail(connector.error());
  return (*connector)->Connect(ctx, connstr);
}

}  // namespace

// The connector is checked only when a connection is wanted; maps, strings and passwords can be
// built by a store that has none.
core::Result<pg::connect::ConnectorPtr> ClusterStore::connectorFor(bool quiet) const {
  if (!connector_) return core::Fail(core::Errorw(ErrInvalidParam, "no database connector: {}", ErrInvalidParam));
  // The quiet variant is what the methods connecting to a group's primary use; Connect, given an
  // explicit host, keeps the connector with its logger.
  if (quiet) return connector_->NoLogger();
  return connector_;
}

// ---- parameter maps ----

core::Result<std::pair<ConnParams, int>> ClusterStore::GetSuConnstrMap(const core::Context& parent,
                                                                      const RepGroup& group,
                                                                      const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) {
    // The empty database name leaves "postgres" in place unless the foreign-server options replace
    // it.
    return primaryMap(*this, ctx, group, data, users::UserGroupSU, {});
  });
}

core::Result<std::pair<ConnParams, int>> ClusterStore::GetConnstrMap(const core::Context& parent,
                                                                    const RepGroup& group, const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) {
    // Same path as the superuser map, only with the admin user group.
    return primaryMap(*this, ctx, group, data, users::UserGroupAdmin, {});
  });
}

core::Result<std::pair<ConnParams, int>> ClusterStore::GetVelhaConnstrMap(const core::Context& parent,
                                                                         const RepGroup& group,
                                                                         const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) {
    // Uses the replication user, and names the database explicitly so that a dbname option cannot
    // redirect the connection.
    return primaryMap(*this, ctx, group, data, users::UserGroupRepl, kVelhaDatabase);
  });
}

core::Result<std::vector<ConnParams>> ClusterStore::GetSlavesConnStrMaps(const core::Context& parent,
                                                                        const RepGroup& group,
                                                                        const ClusterData& data) {
  // The standbys' maps hold neither a priority nor the foreign-server options, so an option that
  // changes the primary's map has no effect on these.
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto slaves = GetSlaves(ctx, group);
  // SetError hands back the error it records, so recording and returning take one expression.
  if (!slaves) return core::Fail(span->SetError(slaves.error()));
  std::vector<ConnParams> out;
  out.reserve(slaves->size());
  for (const auto& endpoint : *slaves) {
    auto params = FillConnectionParameters(data, endpoint, users::UserGroupSU);
    // One endpoint that cannot be described fails the whole list; a group without standbys gives
    // an empty list if GetSlaves reports none.
    if (!params) return core::Fail(span->SetError(params.error()));
    out.push_back(std::move(*params));
  }
  return out;
}

// ---- connection strings ----

core::Result<std::pair<std::string, int>> ClusterStore::GetSuConnstrWithPriority(const core::Context& parent,
                                                                                const RepGroup& group,
                                                                                const ClusterData& data) {
  // The map method opens its own span, which nests below this one, and a failure is recorded on
  // both.
  return inSpan(parent, [&](const core::Context& ctx) { return rendered(GetSuConnstrMap(ctx, group, data)); });
}

core::Result<std::pair<std::string, int>> ClusterStore::GetConnstrWithPriority(const core::Context& parent,
                                                                              const RepGroup& group,
                                                                              const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) { return rendered(GetConnstrMap(ctx, group, data)); });
}

core::Result<std::pair<std::string, int>> ClusterStore::GetConnstrDBNameWithPriority(const core::Context& parent,
                                                                                    const RepGroup& group,
                                                                                    const ClusterData& data,
                                                                                    std::string_view dbname) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto map = GetConnstrMap(ctx, group, data);
  if (!map) return core::Fail(span->SetError(map.error()));
  // Unlike primaryMap, this replaces the database even with an empty name, so callers pass a real
  // one; GetConnection checks for that before choosing this method.
  map->first["dbname"] = std::string(dbname);
  return std::pair{pg::ConnString(map->first), map->second};
}

core::Result<std::pair<std::string, int>> ClusterStore::GetConnstrVelhaWithPriority(const core::Context& parent,
                                                                                   const RepGroup& group,
                                                                                   const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) { return rendered(GetVelhaConnstrMap(ctx, group, data)); });
}

core::Result<std::string> ClusterStore::GetSuConnstr(const core::Context& parent, const RepGroup& group,
                                                     const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) {
    // Built on the variant with priority, so both give the same string for the same primary.
    return withoutPriority(GetSuConnstrWithPriority(ctx, group, data));
  });
}

core::Result<std::string> ClusterStore::GetConnstr(const core::Context& parent, const RepGroup& group,
                                                   const ClusterData& data) {
  return inSpan(parent, [&](const core::Context& ctx) {
    return withoutPriority(GetConnstrWithPriority(ctx, group, data));
  });
}

core::Result<std::vector<std::string>> ClusterStore::GetSlavesConnstrs(const core::Context& ctx,
                                                                      const RepGroup& group,
                                                                      const ClusterData& data) {
  // The map method opens the span and records its failures, so none is opened here. The strings
  // keep the order of the maps.
  auto maps = GetSlavesConnStrMaps(ctx, group, data);
  if (!maps) return core::Fail(maps.error());
  std::vector<std::string> out;
  out.reserve(maps->size());
  for (const auto& params : *maps) out.push_back(pg::ConnString(params));
  return out;
}

namespace {

using PrimaryConnstr = core::Result<std::string> (ClusterStore::*)(const core::Context&, const RepGroup&,
                                                                   const ClusterData&);

// Builds one string per group with the given method. The cluster data is read once and used for
// all groups, so every string rests on the same users and options.
core::Result<std::map<int, std::string>> everyPrimary(ClusterStore& cs, const core::Context& ctx,
                                                      PrimaryConnstr connstr) {
  auto data = cs.GetClusterData(ctx);
  if (!data) return core::Fail(data.error());
  auto groups = cs.GetRepGroups(ctx);
  if (!groups) return core::Fail(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  std::map<int, std::string> out;
  for (const auto& [id, group] : *groups) {
    // Calls through the member pointer, which is the only difference between the superuser and the
    // admin variant.
    auto str = (cs.*connstr)(ctx, group, *data);
    // The first group without a usable primary ends the loop and the strings built so far are
    // dropped: with groups 1 and 2, a failure on 2 returns the error, not a map holding only 1.
    if (!str) return core::Fail(str.error());
    // Keyed by group id, so callers can match strings to groups; no groups gives an empty map, not
    // an error.
    out.emplace(id, std::move(*str));
  }
  return out;
}

}  // namespace

core::Result<std::map<int, std::string>> ClusterStore::GetSuConnstrs(const core::Context& ctx) {
  return everyPrimary(*this, ctx, &ClusterStore::GetSuConnstr);
}

core::Result<std::map<int, std::string>> ClusterStore::GetConnstrs(const core::Context& ctx) {
  return everyPrimary(*this, ctx, &ClusterStore::GetConnstr);
}

// ---- passwords ----

core::Result<std::pair<std::string, bool>> ClusterStore::GetSuPassword(const core::Context& ctx,
                                                                      const RepGroup& group,
                                                                      const ClusterData& data) {
  // Goes through the full parameter map, so it needs a known primary even though the password
  // comes from the cluster data.
  return passwordOf(GetSuConnstrMap(ctx, group, data));
}

core::Result<std::pair<std::string, bool>> ClusterStore::GetPassword(const core::Context& ctx, const RepGroup& group,
                                                                    const ClusterData& data) {
  return passwordOf(GetConnstrMap(ctx, group, data));
}

// ---- connections ----

core::Result<ConnectPtr> ClusterStore::GetSuConnection(const core::Context& parent, const RepGroup& group,
                                                       const ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The string comes first, so a missing primary is reported before a missing connector.
  auto str = GetSuConnstr(ctx, group, data);
  if (!str) return core::Fail(span->SetError(str.error()));
  auto conn = connectWith(connectorFor(true), ctx, *str);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  return conn;
}

// A superuser connection to a chosen database. The name is written over the finished map, so it
// beats both the default and a dbname option.
core::Result<ConnectPtr> ClusterStore::suConnectionTo(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data, std::string_view database) {
  auto map = GetSuConnstrMap(ctx, group, data);
  if (!map) return core::Fail(map.error());
  map->first["dbname"] = std::string(database);
  return connectWith(connectorFor(true), ctx, pg::ConnString(map->first));
}

core::Result<ConnectPtr> ClusterStore::GetConnection(const core::Context& parent, const RepGroup& group,
                                                     const ClusterData& data, const ConnOptionList& options) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Options are worked out first, so a bad one fails before the primary is looked up.
  auto opts = pg::connect::ProcessOptions(options);
  if (!opts) return core::Fail(span->SetError(opts.error()));
  span->AddAttrs({{"database", opts->DBName}});
  // An empty name must not reach the DBName variant, which would write it over the default. With
  // "app" the string names "app"; with none it keeps "postgres" or the dbname option. Both
  // branches connect as the admin user.
  auto str = opts->DBName.empty() ? GetConnstrWithPriority(ctx, group, data)
                                  : GetConnstrDBNameWithPriority(ctx, group, data, opts->DBName);
  if (!str) return core::Fail(span->SetError(str.error()));
  auto conn = connectWith(connectorFor(true), ctx, str->first);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  return conn;
}

core::Result<ConnectPtr> ClusterStore::GetVelhaConnection(const core::Context& parent, const RepGroup& group,
                                                          const ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The priority that comes with the string is not needed for connecting; only the first half of
  // the pair is used below.
  auto str = GetConnstrVelhaWithPriority(ctx, group, data);
  if (!str) return core::Fail(span->SetError(str.error()));
  auto conn = connectWith(connectorFor(true), ctx, str->first);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  return conn;
}

// Connects to the given host and port without asking the store for a primary, so the instance may
// be in any role.
core::Result<ConnectPtr> ClusterStore::Connect(const core::Context& parent, const ClusterData& data,
                                               std::string_view host, int port, const ConnOptionList& options) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto opts = pg::connect::ProcessOptions(options);
  if (!opts) return core::Fail(span->SetError(opts.error()));
  // An endpoint made up from the arguments lets this path share the parameter builder with the
  // others. The port becomes text, 5432 turning into "5432", and no lumo_port is set.
  Endpoint endpoint;
  endpoint.Address = std::string(host);
  endpoint.Port = std::to_string(port);
  // Without a user group in the options the connection is made as the admin user, as in
  // GetConnection.
  users::UserGroup user = opts->UserGroup.empty() ? users::UserGroupAdmin : users::UserGroup(opts->UserGroup);
  auto params = FillConnectionParameters(data, endpoint, user);
  if (!params) return core::Fail(span->SetError(params.error()));
  AddFDWOptions(*params, data);
  // Follows the foreign-server options for the same reason as in primaryMap: a database asked for
  // by the caller has the last word.
  if (!opts->DBName.empty()) (*params)["dbname"] = opts->DBName;
  auto connector = connectorFor(false);
  if (!connector) return core::Fail(span->SetError(connector.error()));
  auto conn = (*connector)->Connect(ctx, pg::ConnString(*params));
  if (!conn) return core::Fail(span->SetError(conn.error()));
  return conn;
}

// Opens an admin connection to the primary of the first group in the list; other groups are not
// tried when that one fails.
core::Result<ConnectPtr> ClusterStore::GetRandomConnection(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("failed get repgroups", "error", groups.error());
    return core::Fail(span->SetError(groups.error()));
  }
  auto data = GetClusterData(ctx);
  if (!data) {
    log_->Errorw("failed to get cluster data", "error", data.error());
    return core::Fail(span->SetError(data.error()));
  }
  // Checked before begin() is dereferenced. The cluster data has been read by then, so a failure
  // there is reported ahead of an empty list.
  if (groups->empty()) return core::Fail(span->SetError(ErrNoAvailableConnections));
  const RepGroup& group = groups->begin()->second;
  log_->Debugw("get random connection from", "shard", group.MarloName);
  // No options are passed, so the database is the default one unless the foreign-server options
  // name another.
  auto conn = GetConnection(ctx, group, *data);
  if (!conn) {
    // Logged with the group's name, which the returned error need not contain.
    log_->Errorw("failed get connection", "error", conn.error(), "shard", group.MarloName);
    return core::Fail(span->SetError(conn.error()));
  }
  return conn;
}

}  // namespace vvz::cluster
