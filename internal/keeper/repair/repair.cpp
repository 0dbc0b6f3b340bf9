/*
 * Restarts an instance with settings made from the shard document it is given, then adds the
 * keeper's id to the repair list in the store. The store is touched only after a successful start,
 * so a failed stop or start leaves the list as it was. Recording is a read, a change and a
 * conditional write, repeated without a pause up to kRecordAttempts times; each attempt reads
 * again, because the write holds only against the pair that came with its document.
 */
#include "internal/keeper/repair/repair.h"

#include "internal/keeper/util/util.h"
#include "internal/logger/silent/silent.h"

namespace vvz::keeper::repair {

core::Result<std::unique_ptr<Case>> Case::NewCase(std::shared_ptr<PGM> pgm, std::shared_ptr<Store> store,
                                                  std::shared_ptr<ParamCreator> creator) {
  if (!store) return core::Fail(ErrNoStore);
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<Case> c(new Case());
  c->pgm_ = std::move(pgm);
  c->store_ = std::move(store);
  c->creator_ = std::move(creator);
  // A silent logger from the start means Exec can log even if WithLogger is never called.
  c->log_ = logger::silent::New();
  return c;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored and the one in place stays, so log_ does not become null here.
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx, const std::string& keeper_id, const ShardData& data,
                       const RepGroup& group) {
  log_->Info("repair mode");
  if (auto err = pgm_->StopIfStarted(ctx, true)) {
    log_->Errorw("stop if started failed", "error", err);
    return core::Errorw(err, "stop if started failed: {}", err);
  }
  // Parameters and HBA rules are handed over while the instance is down, ahead of the start that
  // is to use them.
  pgm_->SetParameters(creator_->CreatePGParameters(data));
  pgm_->SetHBA(creator_->GenerateHBA(data, false));
  if (auto err = pgm_->StartTmpMerged(ctx)) {
    log_->Errorw("start instance failed", "error", err);
    return core::Errorw(err, "start instance failed: {}", err);
  }

  core::Error last;
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    auto read = store_->GetShardData(ctx, group);
    if (!read) {
      last = read.error();
      log_->Errorw("get cluster data error", "error", last);
      continue;
    }
    auto& [doc, pair] = *read;
    const std::string current =
        doc.Cluster && doc.Cluster->Spec ? doc.Cluster->Spec->RepairProcessed : std::string();
    // The request was closed meanwhile: nothing left to record.
    if (current.empty()) return {};
    // A list that cannot be updated uses up an attempt, just like a failed read or a lost write.
    auto updated = util::UpdateRepairMode(ctx, current, keeper_id);
    if (!updated) {
      last = updated.error();
      log_->Errorw("update repair mode error", "error", last);
      continue;
    }
    doc.Cluster->Spec->RepairProcessed = *updated;
    auto put = store_->AtomicPutShardData(ctx, group, doc, pair);
    if (!put) {
      last = put.error();
      log_->Errorw("reset repair mode error", "error", last);
      continue;
    }
    log_->Info("repair mode success");
    return {};
  }
  log_->Error("repair mode failed. retry later");
  return last;
}

}  // namespace vvz::keeper::repair
