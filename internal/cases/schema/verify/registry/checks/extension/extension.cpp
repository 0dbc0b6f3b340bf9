/*
 * Compares the extensions installed on the replication groups. Exec reads the groups and the
 * cluster document, then Collect runs fetchExtensions for the groups in parallel, and the merge
 * step files each shard name under its extension's name and version. Once collection has
 * succeeded, checksExtensions compares the number of shards under each pair with the number of
 * groups.
 */
#include "internal/cases/schema/verify/registry/checks/extension/extension.h"

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::extension {

namespace {

constexpr const char* kExtensionsQuery = "SELECT extname,extversion FROM pg_extension";

// The comma expression calls Register for its side effect while this file's statics are
// initialized; the stored true only lets the call stand at namespace scope.
const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying extensions");
  // The store reads run under the context the collection's tasks derive from.
  auto [ctx, cancel] = core::WithCancel(sctx);
  // Cancels the derived context on each way out of Exec, early returns included.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  auto read = ReadClusterAndGroups(ctx, *cs_, log_, ReadFirst::Groups);
  if (!read) return span->SetError(read.error());
  auto data = &read->data;
  auto groups = &read->groups;
  Collection collection;
  auto err = Collect<shardExtensions>(
      ctx, *groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<shardExtensions>& send) -> core::Error {
        if (auto e = fetchExtensions(gctx, group, *data, send))
          return core::Errorw(e, "failed to fetch extensions for repgroup {}: {}", group.MarloName, e);
        return {};
      },
      [&](shardExtensions&& e) { collection[e.Info].push_back(e.ShardName); });
  if (!err) err = checksExtensions(collection, groups->size());
  if (err) span->SetError(err);
  return err;
}

core::Error Check::fetchExtensions(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                   const std::function<core::Error(shardExtensions)>& send) {
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) return conn.error();
  CloseOnExit closer(*conn);
  auto rows = (*conn)->Query(ctx, kExtensionsQuery);
  if (!rows) return rows.error();
  // Declared after closer and so destroyed first: the rows are closed before their connection, on
  // early returns too.
  struct CloseRows {
    pg::connect::Rows& r;
    ~CloseRows() { r.Close(); }
  } closeRows{**rows};
  while ((*rows)->Next()) {
    shardExtensions e{group.MarloName, {}};
    if (auto err = (*rows)->Scan(e.Info.Name, e.Info.Version)) return err;
    if (auto err = send(std::move(e))) return err;
  }
  // The loop also ends when reading fails, so the error must be asked for before the rows count as
  // complete.
  if (auto err = (*rows)->Err()) {
    log_->Errorw("failed to process query result", "error", err);
    return err;
  }
  return {};
}

core::Error Check::checksExtensions(const Collection& collection, size_t groups) {
  bool mismatch = false;
  for (const auto& [info, shards] : collection) {
    // With 3 groups, two at version 1.1 and one at 1.2, the pairs hold 2 and 1 shards; both fall
    // short of 3 and both are logged.
    if (shards.size() >= groups) continue;
    std::string joined;
    for (const auto& s : shards) {
      if (!joined.empty()) joined += " ";
      joined += s;
    }
    log_->Errorw("mismatch extensions", "extension", info.Name, "version", info.Version, "shards", joined);
    mismatch = true;
  }
  if (mismatch) return ErrMismatchExtensions;
  log_->Info("extensions on cluster are OK!");
  return {};
}

}  // namespace vvz::cases::schema::verify::checks::extension
