#include "internal/adapter/reseterrors/reset_errors.h"

#include <vector>

#include "internal/core/sync.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::reseterrors {
namespace {

// Resets of one keeper name never overlap within the process. Keeper names
// repeat across groups (keeper_1 in every group), so those share a lock.
core::KeyedMutex<std::string>& KeeperLocks() {
  static core::KeyedMutex<std::string> locks;
  return locks;
}

}  // namespace

size_t KeepersInReset() { return KeeperLocks().Size(); }

ResetErrorsAdapter::ResetErrorsAdapter(ClusterPtr cs, RezaradiClientPtr client)
    : cs_(std::move(cs)), client_(std::move(client)) {
  auto log = logger::silent::New();
  log->SetLevel("debug");
  log_ = std::move(log);
}

ResetErrorsAdapter& ResetErrorsAdapter::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error ResetErrorsAdapter::ResetKeeperErrors(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data failed", "error", layout.error());
    return span->SetError(layout.error());
  }
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get rep groups failed", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  }

  std::vector<std::string> nodes;
  for (const auto& [node, entries] : layout->Layout) nodes.push_back(node);
  log_->Infow("resetting keeper errors", "nodes", nodes);
  for (const auto& node : nodes) {
    if (auto err = client_->ResetErrors(ctx, node)) {
      log_->Errorw("reset keeper errors", "node", node, "error", err);
      return span->SetError(err);
    }
    log_->Debugw("errors reset in keeper successfully", "node", node);
  }

  std::vector<core::Error> failures;
  for (const auto& [id, group] : *groups) {
    for (const auto& [node, entries] : layout->Layout) {
      for (const auto& entry : entries.Keepers) {
        if (entry.Id.RepGroup != group.MarloName) continue;
        if (auto err = ctx.Err()) return span->SetError(core::Join({core::Join(failures), err}));
        const std::string keeper = entry.UID();
        if (auto err = resetKeeper(ctx, group, keeper)) {
          log_->Errorw("reset errors in keeperInfo", "keeperUID", keeper, "shard", group.MarloName, "error", err);
          failures.push_back(core::Errorw(err, "{} of {}: {}", keeper, group.MarloName, err));
        }
      }
    }
  }
  if (!failures.empty()) return span->SetError(core::Join(failures));
  log_->Debug("keeper errors reset successfully");
  return {};
}

// Clears one keeper status document: each attempt reads it and, while its
// Errors list is not empty, writes a cleared copy over exactly what it
// read. Only reading the list back empty counts as done; a concurrent
// writer makes the write fail and the next attempt starts from its
// version, so its changes are kept.
core::Error ResetErrorsAdapter::resetKeeper(const core::Context& ctx, const RepGroup& group,
                                            const std::string& keeper) {
  log_->Debugw("processing keeper", "keeper", keeper, "repGroup", group.MarloName);
  core::Error last_write;
  core::Error failure;
  for (int attempt = 0; attempt < kResetAttempts && !failure; ++attempt) {
    if ((failure = ctx.Err())) break;
    auto guard = KeeperLocks().Lock(keeper);
    if ((failure = ctx.Err())) break;
    auto read = cs_->GetKeeperInfo(ctx, group, keeper);
    if (!read) {
      log_->Errorw("get keeper info failed", "keeper", keeper, "error", read.error());
      log_->Errorw("retries put keeper info error", "keeperUID", keeper, "shard", group.MarloName, "error",
                   read.error());
      failure = read.error();
      break;
    }
    auto& [info, pair] = *read;
    if (info.Errors.empty()) return {};
    KeeperInfo cleared = info;
    cleared.Errors.clear();
    auto written = cs_->AtomicPutKeeperInfo(ctx, group, keeper, cleared, pair);
    if (!written) {
      log_->Warnw("put keeper info error, retrying...", "keeper", keeper, "error", written.error());
      last_write = written.error();
      continue;
    }
    log_->Debugw("put keeper info success", "keeperUID", keeper);
  }
  if (last_write)
    return core::Errorw(last_write, "after {} attempts,  last error: {}", kResetAttempts, last_write);
  if (failure) return failure;
  // Every write went through but a writer put errors back each time.
  return core::ErrCanceled;
}

}  // namespace vvz::adapter::reseterrors
