/*
 * Finds the replication group a row belongs to from the hash of its key fields, so that rows can
 * be sorted by group on the client. OptimizerBuilder::New reads the cluster data and the groups
 * once, and Build then asks each group for the partition bounds it holds. The Optimizer turns
 * these bounds into a table indexed by remainder. After that, CalcRepGroupID needs no server: it
 * hashes the fields, reduces the hash by the modulus and looks up the group.
 */
#include "internal/loader/optimizer/optimizer.h"

#include <charconv>

namespace vvz::loader::optimizer {

namespace {

// The relkind test keeps ordinary tables only. A partition attached as a foreign table is left
// out, so a bound counts for the group that stores its rows.
constexpr const char* kBoundsQuery =
    "SELECT pg_catalog.pg_get_expr(c.relpartbound, c.oid)\n"
    "FROM pg_catalog.pg_class c, pg_catalog.pg_inherits i\n"
    "WHERE c.oid = i.inhrelid AND i.inhparent = $1::regclass AND c.relkind = 'r'\n"
    "ORDER BY pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT', c.oid::pg_catalog.regclass::pg_catalog.text";

// Gives 0 when there are no digits or the number overflows int; ParseHashBound refuses 0 as a
// modulus.
int ParseNumber(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

}  // namespace

// "FOR VALUES WITH (modulus 4, remainder 1)" gives {4, 1}. DEFAULT has no parenthesis, and range
// or list bounds yield no modulus, so these give nullopt.
std::optional<std::pair<int, int>> ParseHashBound(std::string_view bound) {
  auto open = bound.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto rest = bound.substr(open + 1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  int modulus = 0, remainder = 0;
  while (!rest.empty()) {
    auto comma = rest.find(", ");
    auto piece = rest.substr(0, comma);
    if (piece.starts_with("modulus ")) modulus = ParseNumber(piece.substr(8));
    else if (piece.starts_with("remainder ")) remainder = ParseNumber(piece.substr(10));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  if (modulus <= 0) return std::nullopt;
  return std::make_pair(modulus, remainder);
}

Optimizer::Optimizer(std::vector<KeyField> keys, std::vector<BoundInfo> bounds)
    : keys_(std::move(keys)), bounds_(std::move(bounds)) {
  if (!bounds_.empty()) modulus_ = bounds_.front().Modulus;
  for (const auto& k : keys_) needed_ = std::max(needed_, static_cast<size_t>(k.Position) + 1);
  if (modulus_ > 0) {
    mod_ = hash::Modulo(static_cast<uint32_t>(modulus_));
    // -1 stays for a remainder that no bound claims.
    byRemainder_.assign(static_cast<size_t>(modulus_), -1);
    // The first bound of a remainder wins, as a search of the list would.
    for (auto it = bounds_.rbegin(); it != bounds_.rend(); ++it) {
      // The range check keeps a bound whose remainder does not fit the modulus from writing
      // outside the table.
      if (it->Remainder >= 0 && it->Remainder < modulus_) byRemainder_[static_cast<size_t>(it->Remainder)] = it->RepGroupID;
    }
  }
}

int Optimizer::CalcRepGroupID(const decoder::generic::Fields& fields) const {
  if (modulus_ == 0) return -1;
  uint64_t h = 0;
  for (const auto& k : keys_) {
    auto pos = static_cast<size_t>(k.Position);
    // A null or missing key field leaves the hash as it is, as PostgreSQL does for hash
    // partitions; a row with no key values keeps hash 0.
    if (pos < fields.size() && fields[pos]) h = hash::Combine(h, k.Func(*fields[pos]));
  }
  return byRemainder_[mod_.Of(h)];
}

core::Result<std::unique_ptr<OptimizerBuilder>> OptimizerBuilder::New(const core::Context& ctx,
                                                                      pg::connect::ConnectorPtr connector,
                                                                      ClusterStorePtr cluster,
                                                                      logger::LoggerPtr log) {
  std::unique_ptr<OptimizerBuilder> b(new OptimizerBuilder());
  auto data = cluster->GetClusterData(ctx);
  if (!data) return core::Fail(core::Errorw(data.error(), "get cluster data error: {}", data.error()));
  auto rgs = cluster->GetRepGroups(ctx);
  if (!rgs) return core::Fail(core::Errorw(rgs.error(), "get repgroups error: {}", rgs.error()));
  // Moved only here because both reads above still need the pointer.
  b->cluster_ = std::move(cluster);
  b->cldata_ = std::move(*data);
  b->rgs_ = std::move(*rgs);
  b->connector_ = std::move(connector);
  b->log_ = std::move(log);
  return b;
}

// One group that fails ends the whole search, since a partial list would leave that group's
// remainders without an owner.
core::Result<std::vector<BoundInfo>> OptimizerBuilder::getBoundInfos(const core::Context& ctx,
                                                                     const std::string& table) {
  std::vector<BoundInfo> out;
  for (const auto& [id, rg] : rgs_) {
    auto connstr = cluster_->GetConnstr(ctx, rg, cldata_);
    if (!connstr) {
      log_->Errorw("unable to get connect string", "shard", rg.MarloName, "error", connstr.error());
      return core::Fail(connstr.error());
    }
    auto conn = connector_->Connect(ctx, *connstr);
    if (!conn) {
      log_->Errorf("unable to connect to database: {}", conn.error());
      return core::Fail(conn.error());
    }
    std::vector<std::string> bounds;
    auto err = (*conn)->Select(ctx, bounds, kBoundsQuery, {table});
    (*conn)->Close(ctx);
    // Checked after the close, so a failed query does not leave the connection open.
    if (err) return core::Fail(err);
    for (const auto& text : bounds) {
      // The parsed pair has the modulus first, BoundInfo the remainder: {4, 1} from group 7 is
      // stored as {1, 4, 7}.
      if (auto mr = ParseHashBound(text)) out.push_back({mr->second, mr->first, id});
    }
  }
  return out;
}

core::Result<std::shared_ptr<Optimizer>> OptimizerBuilder::Build(const core::Context& ctx, const std::string& table,
                                                                 std::vector<KeyField> keys) {
  auto bounds = getBoundInfos(ctx, table);
  if (!bounds) {
    log_->Errorf("get bound info for {} error: {}", table, bounds.error());
    return core::Fail(bounds.error());
  }
  return std::make_shared<Optimizer>(std::move(keys), std::move(*bounds));
}

}  // namespace vvz::loader::optimizer
