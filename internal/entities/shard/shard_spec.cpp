/*
 * Fills in absent settings and validates the result. Validate runs the checks on a defaulted copy,
 * so an absent field is judged by its default and the caller's specification keeps its absent
 * fields. The first failing check decides the error, which is also set on the tracing span.
 */
#include "internal/entities/shard/shard_spec.h"

#include "internal/core/format.h"
#include "internal/tracing/span.h"

namespace vvz::entities::shard {

ShardSpec ShardSpec::WithDefaults() const {
  ShardSpec s = DeepCopy();
  // The test is for absence, not for zero: an explicit 0 is kept and left to Check.
  if (!s.DBWaitReadyTimeout) s.DBWaitReadyTimeout = DefaultDBWaitReadyTimeout;
  if (!s.SyncTimeout) s.SyncTimeout = DefaultSyncTimeout;
  if (!s.MaxStandbys) s.MaxStandbys = DefaultMaxStandbys;
  if (!s.MinSynchronousStandbys) s.MinSynchronousStandbys = DefaultMinSynchronousStandbys;
  if (!s.MaxSynchronousStandbys) s.MaxSynchronousStandbys = DefaultMaxSynchronousStandbys;
  if (!s.AdditionalWalSenders) s.AdditionalWalSenders = DefaultAdditionalWalSenders;
  if (!s.UsePgrewind) s.UsePgrewind = false;
  if (!s.MergePgParameters) s.MergePgParameters = false;
  if (!s.DefaultSUReplAccessMode) s.DefaultSUReplAccessMode = SUReplAccessModeAll;
  if (!s.StrictUserHBA) s.StrictUserHBA = false;
  if (!s.ForceSuUserLocalPeerAuth) s.ForceSuUserLocalPeerAuth = false;
  return s;
}

namespace {
// Expects the output of WithDefaults, because most optionals below are dereferenced without a
// test. PGParameters and PGHBA have no default, so their presence is tested first.
core::Error Check(const ShardSpec& s) {
  if (!s.PGParameters) return ErrPGParametersNotSet;
  if (!s.PGHBA) return ErrPGHBANotSet;
  if (*s.DBWaitReadyTimeout < Duration()) return ErrDBWaitReadyTimeoutNegative;
  if (*s.SyncTimeout < Duration()) return ErrSyncTimeoutNegative;
  if (*s.MaxStandbys == 0) return ErrMaxStandbysZero;
  if (*s.MaxSynchronousStandbys == 0) return ErrMaxSynchronousStandbysZero;
  // With only the minimum set to 2, the maximum defaults to 1 and 2 > 1 fails.
  if (*s.MinSynchronousStandbys > *s.MaxSynchronousStandbys) return ErrMaxBelowMinSynchronousStandbys;
  for (const auto& line : *s.PGHBA) {
    if (line.find('\n') != std::string::npos) return ErrPGHBANewline;
  }
  const auto& mode = *s.DefaultSUReplAccessMode;
  if (mode != SUReplAccessModeAll && mode != SUReplAccessModeStrict) {
    // Wraps the sentinel, so core::Is still matches while the text adds the quoted mode.
    return core::Errorw(ErrUnknownSUReplAccessMode, "{}: {}", ErrUnknownSUReplAccessMode,
                        core::Quote(mode.String()));
  }
  return {};
}
}  // namespace

core::Error ShardSpec::Validate(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = Check(WithDefaults())) return span->SetError(err);
  return {};
}

}  // namespace vvz::entities::shard
