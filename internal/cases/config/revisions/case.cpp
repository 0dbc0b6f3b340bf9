/*
 * Keeps a bounded history of full specifications: one list of revision entries, and one stored
 * document per revision id. PutSpecRevision reads the list, builds an entry with an id not yet
 * listed, and either starts the history afresh or appends to it, depending on the operation.
 * Appending and UpdateHistoryLimit both end in updateConfigHistory, which cuts the oldest entries,
 * stores the list and then deletes documents no longer named. Store failures are logged here and
 * returned to the caller.
 */
#include "internal/cases/config/revisions/case.h"

#include <fmt/format.h>

#include <set>

#include "internal/adapter/etcd/command_line.h"
#include "internal/cluster/errors.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::revisions {

using entities::cluster::ConfigRevision;
using entities::cluster::ErrNoData;

// The time is converted to the local zone first, so one instant gives different ids on hosts in
// different zones. Zero padding keeps the width fixed, as in 2020-01-01T00:05:00.
std::string RevisionID(const core::Time& t) {
  auto f = t.Local().Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

namespace {

std::string processCommand() {
  auto args = adapter::etcd::RecordedCommandLine();
  return fmt::format("{}", fmt::join(args, " "));
}

// The id made unique among the listed ones: a second revision within the
// same second gets ".1", a third ".2", and so on.
std::string uniqueID(std::string id, const std::vector<ConfigRevision>& listed) {
  std::set<std::string> used;
  for (const auto& r : listed) used.insert(r.ID);
  if (!used.contains(id)) return id;
  // Ends because the list is finite. The lowest free suffix is taken, so with "X" and "X.2" listed
  // the result is "X.1".
  for (int n = 1;; ++n) {
    auto candidate = fmt::format("{}.{}", id, n);
    if (!used.contains(candidate)) return candidate;
  }
}

}  // namespace

Case::Case(logger::LoggerPtr log, ClusterStorePtr store) : log_(std::move(log)), store_(std::move(store)) {}

core::Result<std::shared_ptr<Case>> NewCase(ClusterStorePtr store) {
  if (!store) return core::Fail(core::New("no cluster store provided"));
  // A silent logger stands in until WithLogger is called, so log_ can be used without a null
  // check.
  auto log = logger::silent::New();
  log->SetLevel("debug");
  return std::make_shared<Case>(std::move(log), std::move(store));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithHostname(std::string host) {
  hostname_ = std::move(host);
  return *this;
}
Case& Case::WithUser(std::string user) {
  user_ = std::move(user);
  return *this;
}
Case& Case::WithHistoryLimit(int limit) {
  historyLimit_ = limit < kMinHistoryLimit ? kMinHistoryLimit : limit;
  return *this;
}
// Null brings back the real clock. The pointer is not owned, so a clock passed in must outlive the
// case.
Case& Case::WithClock(const core::Clock* clock) {
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}
Case& Case::WithCommand(std::string command) {
  command_ = std::move(command);
  return *this;
}

// A limit other than the default 20 wins over the stored one. A value of 20 counts as "not
// chosen": a stored limit of at least 5 is then adopted, so 8 stays 8, while a stored 2 gives 20.
int Case::calculateHistoryLimit(int stored) const {
  if (historyLimit_ != kDefaultHistoryLimit) return historyLimit_;
  return stored >= kMinHistoryLimit ? stored : kDefaultHistoryLimit;
}

core::Result<ConfigHistory> Case::readHistory(const core::Context& ctx) {
  auto history = store_->GetConfigHistory(ctx);
  if (history) return *history;
  // A cluster without a history yet is treated as one with an empty list, so the first revision
  // needs no special path.
  if (core::Is(history.error(), ErrNoData)) return ConfigHistory{};
  log_->Errorw("get config history", "error", history.error());
  return core::Fail(history.error());
}

core::Error Case::PutSpecRevision(const core::Context& parent, std::string_view operation, const FullSpec& spec) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto history = readHistory(ctx);
  if (!history) return span->SetError(history.error());
  ConfigRevision rev{.ID = uniqueID(RevisionID(clock_->Now()), history->Revisions),
                     .Operation = std::string(operation),
                     .Command = command_.empty() ? processCommand() : command_,
                     .Host = hostname_,
                     .User = user_};
  // Taken before the update branch moves the revisions out of the history.
  const int limit = calculateHistoryLimit(history->Limit);

  // These operations begin a new history: the documents of all listed revisions are deleted, the
  // list is replaced by the single new entry, and its document is written last. The limit is
  // carried over.
  if (operation == OperationInit || operation == OperationRestore) {
    if (auto err = deleteClusterDataRevisions(ctx, history->Revisions)) return span->SetError(err);
    if (auto err = store_->PutConfigHistory(ctx, ConfigHistory{.Limit = limit, .Revisions = {rev}})) {
      log_->Errorw("put config history", "error", err);
      return span->SetError(err);
    }
    if (auto err = store_->PutSpecRevision(ctx, rev.ID, spec)) {
      log_->Errorw("put revision", "revision", rev.ID, "error", err);
      return span->SetError(err);
    }
    return {};
  }
  if (operation == OperationUpdate || operation == OperationRepfactorSet) {
    auto list = std::move(history->Revisions);
    list.push_back(rev);
    // The document is written before the list that names it, so a failure here leaves the stored
    // list as it was.
    if (auto err = store_->PutSpecRevision(ctx, rev.ID, spec)) {
      log_->Errorw("put revision", "revision", rev.ID, "error", err);
      return span->SetError(err);
    }
    return span->SetError(updateConfigHistory(ctx, limit, std::move(list)));
  }
  return {};
}

core::Error Case::UpdateHistoryLimit(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto history = readHistory(ctx);
  if (!history) return span->SetError(history.error());
  // Passes the case's own limit, not the calculated one, so a case left at the default 20 replaces
  // a stored limit of 8.
  return span->SetError(updateConfigHistory(ctx, historyLimit_, std::move(history->Revisions)));
}

core::Error Case::updateConfigHistory(const core::Context& ctx, int limit, std::vector<ConfigRevision> list) {
  std::vector<ConfigRevision> dropped;
  // New entries are appended, so the oldest are at the front and are cut first. With 6 entries and
  // a limit of 5, split is begin + 1 and one entry is dropped. Checking the size first also keeps
  // the unsigned subtraction from wrapping.
  if (limit >= 0 && list.size() > static_cast<size_t>(limit)) {
    auto split = list.begin() + static_cast<std::ptrdiff_t>(list.size() - static_cast<size_t>(limit));
    dropped.assign(list.begin(), split);
    list.erase(list.begin(), split);
  }
  // Stored before any document is deleted: if a deletion then fails, a document is left that no
  // entry names, rather than an entry without its document.
  if (auto err = store_->PutConfigHistory(ctx, ConfigHistory{.Limit = limit, .Revisions = list})) {
    log_->Errorw("put config history", "error", err);
    return err;
  }
  // A dropped entry may share its id with one that stays (histories
  // written before ids were made unique); its document is still needed.
  std::set<std::string> kept;
  for (const auto& r : list) kept.insert(r.ID);
  std::erase_if(dropped, [&](const ConfigRevision& r) { return kept.contains(r.ID); });
  return deleteClusterDataRevisions(ctx, dropped);
}

core::Error Case::deleteClusterDataRevisions(const core::Context& ctx, const std::vector<ConfigRevision>& list) {
  for (const auto& r : list) {
    // Stops at the first failure, leaving the documents of the remaining entries in place.
    if (auto err = store_->DeleteSpecRevision(ctx, r.ID)) {
      log_->Errorw("delete revision", "revision", r.ID, "error", err);
      return err;
    }
  }
  return {};
}

}  // namespace vvz::cases::config::revisions
