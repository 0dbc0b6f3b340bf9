#include "internal/cases/getconnstr/getconnstr.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "internal/entities/cluster/records.h"
#include "internal/tracing/span.h"

namespace vvz::cases::getconnstr {

namespace {

std::string Joined(const std::vector<HostPort>& endpoints, bool hosts) {
  std::string out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i) out += ',';
    out += hosts ? endpoints[i].first : endpoints[i].second;
  }
  return out;
}

std::string Value(const pg::ConnParams& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

void RandomShuffle(std::vector<HostPort>& endpoints) {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard lock(mu);
  std::shuffle(endpoints.begin(), endpoints.end(), gen);
}

Case::Case(ClusterStorePtr store) : store_(std::move(store)), shuffle_(RandomShuffle) {}

Case& Case::WithAll(bool all) {
  all_ = all;
  return *this;
}

Case& Case::WithURI(bool uri) {
  uri_ = uri;
  return *this;
}

Case& Case::WithShuffler(Shuffler shuffle) {
  if (shuffle) shuffle_ = std::move(shuffle);
  return *this;
}

core::Result<std::string> Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);

  auto data = store_->GetClusterData(sctx);
  if (!data) {
    if (core::Is(data.error(), entities::cluster::ErrNoData)) {
      return core::Fail(span->SetError(core::New("The database cluster is not initialized")));
    }
    return core::Fail(span->SetError(core::Errorw(data.error(), "failed to get cluster data: {}", data.error())));
  }
  auto groups = store_->GetRepGroups(sctx);
  if (!groups) {
    return core::Fail(span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error())));
  }
  if (groups->empty()) return core::Fail(span->SetError(core::New("please add at least one repgroup")));

  std::optional<pg::ConnParams> tmpl;
  std::vector<HostPort> endpoints;
  for (const auto& [id, group] : *groups) {
    auto primary = store_->GetConnstrMap(sctx, group, *data);
    if (!primary) {
      return core::Fail(span->SetError(
          core::Errorw(primary.error(), "failed to get connstrmap of rgid {}: {}", id, primary.error())));
    }
    endpoints.emplace_back(Value(*primary, "host"), Value(*primary, "port"));
    if (!tmpl) tmpl = *primary;
    if (!all_) continue;
    auto standbys = store_->GetSlavesConnStrMaps(sctx, group, *data);
    if (!standbys) return core::Fail(span->SetError(standbys.error()));
    for (const auto& s : *standbys) endpoints.emplace_back(Value(s, "host"), Value(s, "port"));
  }

  tmpl->erase("application_name");
  shuffle_(endpoints);
  (*tmpl)["host"] = Joined(endpoints, true);
  (*tmpl)["port"] = Joined(endpoints, false);
  return uri_ ? pg::ConnURL(*tmpl) : pg::ConnString(*tmpl);
}

core::Result<CasePtr> NewCase(ClusterStorePtr store) {
  if (!store) return core::Fail(core::New("cluster store is not set"));
  return std::make_shared<Case>(std::move(store));
}

}  // namespace vvz::cases::getconnstr
