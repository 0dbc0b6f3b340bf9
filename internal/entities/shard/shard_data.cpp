/*
 * Creates and updates the cluster record of a shard document and checks update options. A new spec
 * must pass ShardSpec::Validate before it replaces the old one, so a failed update changes
 * nothing.
 */
#include "internal/entities/shard/shard_data.h"

#include <utility>

#include "internal/tracing/span.h"

namespace vvz::entities::shard {

ShardSpec Cluster::DefSpec() const { return Spec ? Spec->WithDefaults() : ShardSpec().WithDefaults(); }

core::Error Cluster::UpdateSpec(const core::Context& ctx, ShardSpec spec) {
  if (auto err = spec.Validate(ctx)) return core::Errorw(err, "invalid cluster spec: {}", err);
  // Stored as given, without defaults; DefSpec fills them in on each read.
  Spec = std::move(spec);
  return {};
}

Cluster NewCluster(std::string uid, ShardSpec spec) {
  return Cluster{.UID = std::move(uid), .Generation = 1, .Spec = std::move(spec)};
}

ShardData NewShardData(Cluster cluster) { return ShardData{.FormatVersion = 1, .Cluster = std::move(cluster)}; }

core::Error ShardUpdateOpts::Check(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (RgID < 1) return span->SetError(ErrInvalidRgID);
  if (!RepGroup) return span->SetError(ErrInvalidRepGroup);
  // Tests presence only; the contents of Spec are not validated here.
  if (!Spec) return span->SetError(ErrInvalidSpec);
  return {};
}

}  // namespace vvz::entities::shard
