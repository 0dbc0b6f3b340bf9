/*
 * Builds the keys of one cluster under "korvane/<cluster name>" and moves its cluster-wide
 * documents between typed structures and JSON text in the store. A getter forms a key, fetches the
 * pair, treats a missing or empty value as absent and decodes the rest; a setter encodes first and
 * writes only when that succeeded. Absence is mostly reported as ErrNoData, which the
 * stopped-keeper checks turn into a plain false. NewClusterStore checks the logger, store and name
 * before an object exists, and the methods then rely on those checks. No document is kept between
 * calls, so a read followed by a write is two separate store operations.
 */
#include "internal/cluster/store.h"

#include <algorithm>
#include <cctype>

#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

const std::set<entities::keeper::InstantState>& FollowerStates() {
  // Built once on the first call, with thread-safe initialisation by the language, so callers may
  // keep the returned reference.
  static const std::set<entities::keeper::InstantState> states{entities::keeper::StateFollower,
                                                               entities::keeper::StateReferee};
  return states;
}

core::Error ValidateClusterName(std::string_view name) {
  // The name becomes one segment of the key path, so "/" must not get through, and the loop below
  // refuses it along with other characters. "a.b" passes, while "", "." and "a..b" fail here.
  bool ok = !name.empty() && name != "." && name.find("..") == std::string_view::npos;
  for (char c : name) {
    // The cast matters: isalnum has undefined behaviour for a negative char, which bytes above 127
    // can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) ok = false;
  }
  if (ok) return {};
  return core::Errorw(ErrInvalidParam, "invalid cluster name {}: {}", core::Quote(name), ErrInvalidParam);
}

// A null connInfo becomes an empty object, so StoreConnInfo() can always dereference it, and a
// null log becomes a silent logger. The store and connector are kept as given; NewClusterStore is
// where a null store is refused.
ClusterStore::ClusterStore(StorePtr store, std::string clusterName,
                           std::shared_ptr<const entities::store::StoreConnInfo> connInfo, logger::LoggerPtr log,
                           pg::connect::ConnectorPtr connector)
    : store_(std::move(store)),
      clusterName_(std::move(clusterName)),
      storeConnInfo_(connInfo ? std::move(connInfo) : std::make_shared<entities::store::StoreConnInfo>()),
      log_(log ? std::move(log) : logger::silent::New()),
      connector_(std::move(connector)) {}

core::Result<ClusterStorePtr> NewClusterStore(const entities::store::ClusterStoreConnInfo& info,
                                              logger::LoggerPtr log, StorePtr store) {
  if (!log) return core::Fail(core::Errorw(ErrInvalidParam, "empty logger: {}", ErrInvalidParam));
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam));
  if (auto err = ValidateClusterName(info.ClusterName)) return core::Fail(err);
  // Copies the connection info, so the caller's info need not outlive the new object.
  auto connInfo = std::make_shared<const entities::store::StoreConnInfo>(info.StoreConnInfo);
  auto connector = pg::connect::NewConnector(log);
  return std::make_shared<ClusterStore>(std::move(store), info.ClusterName, std::move(connInfo), log,
                                        std::move(connector));
}

// Closes the store object itself, the same one GetStore hands out, so other holders of that
// pointer are affected too.
core::Error ClusterStore::Close() { return store_->Close(); }

// Puts one "/" before each part: base "korvane/c1/data" with "params" and "x" gives
// "korvane/c1/data/params/x". Without parts the base comes back unchanged, and an empty part
// leaves a trailing "/".
std::string ClusterStore::join(std::string base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    base += '/';
    base += p;
  }
  return base;
}

std::string ClusterStore::CalcClusterPrefix() const { return "korvane/" + clusterName_; }
std::string ClusterStore::ClusterDataStorePath() const { return CalcKeyName("cluster"); }
std::string ClusterStore::TureenDataStorePath() const { return CalcKeyName("tureen"); }
std::string ClusterStore::RepGroupsDataStorePath() const { return CalcKeyName("repgroups"); }
std::string ClusterStore::CalcTablePartMovePath() const { return CalcKeyName("partmove"); }
std::string ClusterStore::CalcSpecParamsPath(std::string_view name) const {
  // The global set has a key of its own beside the named ones, so a set named "global"
  // ("params/global") does not collide with "params_global".
  if (name.empty()) return CalcKeyName("params_global");
  return CalcKeyName("params", name);
}
std::string ClusterStore::CalcRemoteLogsKey() const { return CalcClusterPrefix() + "/velha/remoteLogs"; }
std::string ClusterStore::CommandHistoryPath() const { return CalcClusterPrefix() + "/history"; }
// Revisions nest below the cluster document's own key, as in
// "korvane/c1/data/cluster/revisions/<id>".
std::string ClusterStore::ConfigHistoryPath() const { return ClusterDataStorePath() + "/revisions"; }
std::string ClusterStore::SpecRevisionPath(std::string_view id) const {
  return ConfigHistoryPath() + "/" + std::string(id);
}

// An absent key is not an error here: the result then holds an empty optional, and only a failed
// store call gives an error, with the store's error wrapped inside.
core::Result<std::optional<KVPair>> ClusterStore::GetKeyFromStore(const core::Context& ctx, std::string_view key) {
  auto pair = store_->Get(ctx, key);
  if (!pair) {
    return core::Fail(core::Errorw(pair.error(), "error getting key {} from store: {}", key, pair.error()));
  }
  return *pair;
}

namespace {

// Get and decode one document; absent gives `absent`.
template <class T>
core::Error readAbsent(const core::Context& ctx, Store& store, std::string_view key, T& out,
                         const core::Error& absent, bool* found = nullptr) {
  auto pair = store.Get(ctx, key);
  if (!pair) return pair.error();
  if (!*pair || (*pair)->Value.empty()) {
    if (found) *found = false;
    return absent;
  }
  // Set before decoding, so a document that exists but does not decode still counts as found.
  if (found) *found = true;
  return json::Decode((*pair)->Value, out);
}

}  // namespace

core::Result<ClusterData> ClusterStore::GetClusterData(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  ClusterData data;
  auto absent = core::Errorw(ErrNoData, "get cluster data: {}", ErrNoData);
  if (auto err = readAbsent(ctx, *store_, ClusterDataStorePath(), data, absent)) {
    return core::Fail(span->SetError(err));
  }
  // Defaults are filled only in the returned copy and the stored document stays as it was. A
  // caller that passes this value on to PutClusterData writes the defaults out with it.
  data.Spec.FillUsersIfNotExists(entities::cluster::AuthMethodTrust);
  data.Spec.FillPortsHTTP();
  return data;
}

core::Error ClusterStore::PutClusterData(const core::Context& parent, const ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Encoding comes before the store call, so a failure here leaves the stored document untouched.
  auto text = json::TryEncode(data);
  if (!text) {
    log_->Errorw("failed to marshal cluster data", "error", text.error());
    return span->SetError(text.error());
  }
  if (auto err = store_->Put(ctx, ClusterDataStorePath(), *text)) {
    log_->Errorw("failed to put cluster data in store", "error", err);
    return span->SetError(err);
  }
  return {};
}

core::Result<TureenData> ClusterStore::GetTureenData(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  TureenData data;
  auto absent = core::Errorw(ErrNoData, "get tureen data: {}", ErrNoData);
  if (auto err = readAbsent(ctx, *store_, TureenDataStorePath(), data, absent)) {
    return core::Fail(span->SetError(err));
  }
  return data;
}

core::Error ClusterStore::PutTureenData(const core::Context& parent, const TureenData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto text = json::TryEncode(data);
  if (!text) return span->SetError(text.error());
  return span->SetError(store_->Put(ctx, TureenDataStorePath(), *text));
}

// Two separate reads, not one snapshot: a write between them can pair documents of different
// moments. The cluster data is read first, so its error wins when both are absent, although it
// comes second in the pair.
core::Result<std::pair<TureenData, ClusterData>> ClusterStore::GetTureenAndClusterData(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto cluster = GetClusterData(ctx);
  if (!cluster) return core::Fail(span->SetError(cluster.error()));
  auto tureen = GetTureenData(ctx);
  if (!tureen) return core::Fail(span->SetError(tureen.error()));
  return std::make_pair(std::move(*tureen), std::move(*cluster));
}

core::Result<RepGroups> ClusterStore::GetRepGroups(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  RepGroups groups;
  auto absent = core::Errorw(ErrNoData, "get repgroups: {}", ErrNoData);
  if (auto err = readAbsent(ctx, *store_, RepGroupsDataStorePath(), groups, absent)) {
    return core::Fail(span->SetError(err));
  }
  return groups;
}

core::Result<RepGroup> ClusterStore::GetRepGroup(const core::Context& parent, std::string_view name) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = GetRepGroups(ctx);
  if (!groups) return core::Fail(span->SetError(groups.error()));
  if (auto group = entities::cluster::RepGroupByName(*groups, name)) return *group;
  // An unknown name gives ErrNoData just as a missing document does; only the message, which
  // carries the name, tells them apart.
  return core::Fail(span->SetError(core::Errorw(ErrNoData, "{}: shard {}", ErrNoData, name)));
}

// Replaces the whole document without comparing it to an earlier version, so of two concurrent
// writers the later one wins.
core::Error ClusterStore::PutRepGroups(const core::Context& ctx, const RepGroups& groups) {
  auto text = json::TryEncode(groups);
  if (!text) return text.error();
  return store_->Put(ctx, RepGroupsDataStorePath(), *text);
}

core::Result<std::map<std::string, bool>> ClusterStore::GetPartMoveTables(const core::Context& ctx) {
  auto pair = store_->Get(ctx, CalcTablePartMovePath());
  if (!pair) return core::Fail(core::Errorw(pair.error(), "GetPartMoveTables error: {}", pair.error()));
  std::map<std::string, bool> tables;
  // No document means no tables, so this returns an empty map where GetSpecParams would return
  // ErrNoData.
  if (!*pair || (*pair)->Value.empty()) return tables;
  std::vector<std::string> names;
  if (auto err = json::Decode((*pair)->Value, names)) {
    return core::Fail(core::Errorw(err, "GetPartMoveTables unmarshal error: {}", err));
  }
  // The stored form is a plain list of names, so the map holds only true values and a repeated
  // name collapses into one entry.
  for (auto& n : names) tables[std::move(n)] = true;
  return tables;
}

core::Error ClusterStore::PutPartMoveTables(const core::Context& ctx, const std::map<std::string, bool>& tables) {
  std::vector<std::string> names;  // the map keeps them in ascending byte order
  for (const auto& [name, on] : tables) {
    // Entries set to false are dropped: {a: true, b: false} is stored as a list with only "a", and
    // reading it back gives no entry for b.
    if (on) names.push_back(name);
  }
  auto text = json::TryEncode(names);
  if (!text) {
    log_->Errorf("marshal to json error: {}", text.error());
    return text.error();
  }
  return store_->Put(ctx, CalcTablePartMovePath(), *text);
}

core::Result<std::map<std::string, std::string>> ClusterStore::GetSpecParams(const core::Context& ctx,
                                                                             std::string_view name) {
  auto pair = store_->Get(ctx, CalcSpecParamsPath(name));
  if (!pair) return core::Fail(core::Errorw(pair.error(), "GetSpecParams error: {}", pair.error()));
  if (!*pair || (*pair)->Value.empty()) return core::Fail(ErrNoData);
  std::map<std::string, std::string> params;
  if (auto err = json::Decode((*pair)->Value, params)) {
    return core::Fail(core::Errorw(err, "GetSpecParams unmarshal error: {}", err));
  }
  return params;
}

core::Error ClusterStore::PutSpecParams(const core::Context& ctx, const std::map<std::string, std::string>& params,
                                        std::string_view name) {
  auto text = json::TryEncode(params);
  if (!text) return core::Errorw(text.error(), "PutSpecParams params unmarshal error: {}", text.error());
  return store_->Put(ctx, CalcSpecParamsPath(name), *text);
}

namespace {

struct StoppedCount {
  size_t total = 0, stopped = 0;
};

// Counts keepers across the hosts of the layout, and the three checks below derive their answers
// from these two numbers. With 3 keepers of which 2 are stopped, IsClusterStopped is false while
// both HasStoppedInstances and HasNotStoppedInstances are true.
StoppedCount countStopped(const TureenData& data) {
  StoppedCount c;
  for (const auto& [host, node] : data.Layout) {
    for (const auto& k : node.Keepers) {
      ++c.total;
      if (k.Stopped) ++c.stopped;
    }
  }
  return c;
}

}  // namespace

core::Result<bool> ClusterStore::IsClusterStopped(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = GetTureenData(ctx);
  if (!data) {
    if (core::Is(data.error(), ErrNoData)) return false;
    return core::Fail(span->SetError(data.error()));
  }
  auto c = countStopped(*data);
  // Without the total > 0 test a layout with no keepers would count as stopped, since 0 == 0.
  return c.total > 0 && c.stopped == c.total;
}

core::Result<bool> ClusterStore::HasStoppedInstances(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = GetTureenData(ctx);
  if (!data) {
    if (core::Is(data.error(), ErrNoData)) return false;
    return core::Fail(span->SetError(data.error()));
  }
  return countStopped(*data).stopped > 0;
}

// Not the negation of IsClusterStopped: with no keepers, or no tureen data, both return false.
core::Result<bool> ClusterStore::HasNotStoppedInstances(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = GetTureenData(ctx);
  if (!data) {
    if (core::Is(data.error(), ErrNoData)) {
      log_->Errorw("get tureen data", "error", data.error());
      return false;
    }
    log_->Errorw("failed to get tureen data", "error", data.error());
    return core::Fail(span->SetError(data.error()));
  }
  auto c = countStopped(*data);
  return c.stopped < c.total;
}

core::Error ClusterStore::CleanupMarloData(const core::Context& ctx) {
  // The remote logs also lie below this prefix, so they are removed together with the keys
  // CalcMarloKey builds.
  auto prefix = CalcClusterPrefix() + "/velha";
  if (auto err = store_->Delete(ctx, prefix, true)) {
    log_->Errorw("remove etcd keys", "prefix", prefix, "error", err);
    return err;
  }
  return {};
}

core::Error ClusterStore::DeleteNodeLogs(const core::Context& ctx, std::string_view node) {
  // Only the node's own key and the keys below it: a plain prefix would
  // also reach every node whose name begins with this one's.
  if (node.empty() || node.find('/') != std::string_view::npos) {
    return core::Errorf("invalid node name {}", core::Quote(node));
  }
  auto key = CalcRemoteLogsKey() + "/" + std::string(node);
  // For node "kp1" this removes ".../remoteLogs/kp1" alone, and the next delete takes what starts
  // with ".../remoteLogs/kp1/", so "kp10" stays. The two deletes are separate: if the first fails
  // the second is not tried, and if the second fails the node's own key is already gone.
  if (auto err = store_->Delete(ctx, key, false)) return err;
  return store_->Delete(ctx, key + "/", true);
}

}  // namespace vvz::cluster
