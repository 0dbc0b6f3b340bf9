// Where every replication group's primary keeps its data and how to reach
// it, gathered live for a backup's description.

#include <libpq-fe.h>

#include <string>

#include "internal/cluster/recovery_info.h"
#include "internal/cluster/store.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace {

// PostgreSQL hides this setting from ordinary roles, so the connection needs a role allowed to
// read it.
constexpr const char* kDataDirectoryQuery = "SELECT setting FROM pg_settings WHERE name='data_directory'";

}  // namespace

core::Result<std::string> FirstConnstrHost(const std::string& connstr) {
  char* perr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connstr.c_str(), &perr);
  if (!opts) {
    // libpq allocates the message, which the caller must free, and leaves it null when memory ran
    // out.
    std::string text = perr ? perr : "out of memory";
    if (perr) PQfreemem(perr);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return core::Fail(core::Errorf("cannot parse connection string: {}", text));
  }
  std::string host;
  // The array ends with an entry whose keyword is null; options without a value have a null val.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "host" && o->val) host = o->val;
  }
  PQconninfoFree(opts);
  // "a,b" gives "a". Without a comma, find returns npos and the whole host is kept; without a host
  // the result is empty.
  return host.substr(0, host.find(','));
}

// Visits the groups one after another and is all or nothing: the first group that cannot be
// reached or read fails the whole call, and no partial map is returned.
core::Result<std::map<std::string, RepGroupRecoveryInfo>> ClusterStore::GetRepGroupsRecoveryInfo(
    const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = GetClusterData(ctx);
  if (!data) return core::Fail(span->SetError(data.error()));
  auto groups = GetRepGroups(ctx);
  if (!groups) return core::Fail(span->SetError(groups.error()));
  auto connector = connectorFor(false);
  if (!connector) return core::Fail(span->SetError(connector.error()));

  std::map<std::string, RepGroupRecoveryInfo> out;
  for (const auto& [id, group] : *groups) {
    RepGroupRecoveryInfo info;
    info.Id = id;
    info.MarloName = group.MarloName;
    auto connstr = GetSuConnstr(ctx, group, *data);
    if (!connstr) return core::Fail(span->SetError(connstr.error()));
    info.ConnStr = *connstr;

    auto conn = (*connector)->Connect(ctx, info.ConnStr);
    if (!conn) {
      // Sanitized because the connection string may carry a password that must not reach errors or
      // traces.
      return core::Fail(span->SetError(core::Errorw(conn.error(), "failed to connect to {}: {}",
                                                    pg::SanitizeConnstr(info.ConnStr), conn.error())));
    }
    auto err = (*conn)->QueryRow(ctx, kDataDirectoryQuery).Scan(info.PgData);
    (void)(*conn)->Close(ctx);
    if (err) return core::Fail(span->SetError(core::Errorw(err, "failed to get pgdata path {}", err)));

    auto host = FirstConnstrHost(info.ConnStr);
    if (!host) return core::Fail(span->SetError(host.error()));
    info.Host = *host;
    // Keyed by MarloName, not by id; a repeated name would replace the earlier entry.
    out[group.MarloName] = std::move(info);
  }
  return out;
}

}  // namespace vvz::cluster
