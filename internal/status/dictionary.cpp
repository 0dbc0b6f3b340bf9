// Dictionary check: every group's copy of the extension's catalogue
// against the metadata store, then the extension's own cross-group check.

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/status/checks.h"
#include "internal/tracing/span.h"

namespace vvz::status {
namespace {

// What the first phase asks for every pair of groups, read once per check:
// the relations text (the whole catalogue of one group) and each group's
// connection parameters. Only successes are kept, so a read cut short by
// one task's time limit is made again by the next.
class OnceReads final : public ForeignServerDefinitonChecker {
 public:
  explicit OnceReads(ClusterStore& cs) : cs_(cs) {}

  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override {
    // Held across the store read on purpose: tasks that arrive together wait for one read of the
    // whole catalogue instead of each making their own. A failed read leaves relations_ empty, and
    // the next caller tries again.
    std::lock_guard lock(relations_mu_);
    if (relations_) return *relations_;
    auto r = cs_.FormRelationsOpt(ctx);
    if (r) relations_ = *r;
    return r;
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_.GetClusterData(ctx); }

  core::Result<pg::ConnParams> ConnParams(const core::Context& ctx, int id, const RepGroup& group,
                                          const ClusterData& cldata) {
    {
      // The lock covers only the lookup, not the store read below, so reads for different groups
      // do not queue behind one another. Two tasks may both miss the same id and both read it; the
      // later one overwrites the entry.
      std::lock_guard lock(params_mu_);
      if (auto it = params_.find(id); it != params_.end()) return it->second;
    }
    auto r = cs_.GetConnstrMap(ctx, group, cldata);
    if (!r) return core::Fail(r.error());
    std::lock_guard lock(params_mu_);
    params_[id] = r->first;
    return r->first;
  }

 private:
  ClusterStore& cs_;
  std::mutex relations_mu_;
  std::optional<std::string> relations_;
  std::mutex params_mu_;
  std::map<int, pg::ConnParams> params_;
};

// Works in two phases, each with one parallel task per group. The first compares each group's
// dictionary with the metadata store; the second, run only when every group passed the first, asks
// the extension to compare the groups with each other. passed_ and all_passed_ carry the verdicts
// from the tasks to the closing summary in Run.
class DictionaryCheck {
 public:
  // Findings are sent under ctx, the check's own context: a group's time
  // limit ending its task loses none of the findings made so far.
  DictionaryCheck(const core::Context& ctx, ClusterStore& cs, const ClusterData& cldata, const ParamProvider* provider,
                  MessageQueue queue, logger::LoggerPtr log, RepGroups groups)
      : ctx_(ctx), cs_(cs), cldata_(cldata), provider_(provider), queue_(std::move(queue)), log_(std::move(log)),
        groups_(std::move(groups)) {}

  core::Error Run(const core::Context& ctx) {
    if (auto err = phase(ctx, [this](const core::Context& c, int id, const RepGroup& g) { return first(c, id, g); }))
      return err;
    // No task is running between the phases, so the flag can be rebuilt here from the verdicts of
    // the first. With groups 1 and 2 and a mismatch in 2, passed_ holds only 1, the flag ends
    // false and the second phase is skipped.
    all_passed_ = true;
    for (const auto& [id, group] : groups_) all_passed_ = all_passed_ && passed(id);
    if (all_passed_) {
      if (auto err = phase(ctx, [this](const core::Context& c, int id, const RepGroup& g) { return second(c, id, g); }))
        return err;
    }
    // Only groups that still pass get a summary row; the others already have findings of their
    // own. all_passed_ is read again because the second phase may have cleared it: if it faults
    // only group 2, group 1 is reported as unknown, not OK.
    for (const auto& [id, group] : groups_) {
      if (!passed(id)) continue;
      if (all_passed_) {
        send(ctx, kOK, fmt::format("Replication group {} dictionary is OK", group.MarloName), id);
      } else {
        send(ctx, kUnknown,
             fmt::format("Not all checks performed for replication group {} dictionary due to issues with other "
                         "repgroups",
                         group.MarloName),
             id);
      }
    }
    return {};
  }

 private:
  using Task = std::function<core::Error(const core::Context&, int, const RepGroup&)>;

  // Runs task for all groups at once, each under its own time limit, and waits for them, which
  // keeps the captured references valid. A task returns an error only to fail the whole check: Run
  // then stops without summary rows. A finding that should not stop the other groups is sent, and
  // the task returns no error.
  core::Error phase(const core::Context& ctx, const Task& task) {
    core::TaskGroup tg(ctx);
    for (const auto& [id, group] : groups_) {
      tg.Go([&, id = id, &group = group](const core::Context& tctx) {
        auto [gctx, cancel] = core::WithTimeout(tctx, GroupCheckTimeout());
        auto err = task(gctx, id, group);
        cancel();
        return err;
      });
    }
    if (auto err = tg.Wait()) {
      if (log_) log_->Errorw("get dictionary status error", "error", err);
      return err;
    }
    return {};
  }

  void send(const core::Context&, std::string_view status, std::string text, int id) {
    std::optional<RepGroupInfo> info;
    // Id 0 stands for no group. An id that is not in groups_, which the extension's check could
    // name, still gets its row, with an empty group name.
    if (id != 0) {
      auto it = groups_.find(id);
      info = RepGroupInfo{id, it != groups_.end() ? it->second.MarloName : std::string()};
    }
    queue_.Send(ctx_, std::make_shared<Message>(MakeMessage(status, std::move(text), std::move(info))));
  }
  // Sends a "Fatal" finding about group id and gives an InternalError of
  // priority 1 with the same text.
  core::Error fail(const core::Context& ctx, std::string_view status, std::string text, int id) {
    send(ctx, status, text, id);
    return NewInternalErrorText(std::move(text), 1);
  }

  bool passed(int id) {
    // A group without an entry counts as failed, so a task that returns early need not record
    // anything.
    std::lock_guard lock(mu_);
    auto it = passed_.find(id);
    return it != passed_.end() && it->second;
  }
  void setPassed(int id, bool value) {
    std::lock_guard lock(mu_);
    passed_[id] = value;
  }

  // Checks the dictionary of group a in both directions: every group of the metadata store must be
  // defined in it, and it may define no others. Inconsistencies are sent and the loop goes on, so
  // one run lists them all; an error is returned only when the check itself cannot be carried out.
  core::Error first(const core::Context& ctx, int a, const RepGroup& group) {
    const std::string& name = group.MarloName;
    auto conn = cs_.GetConnection(ctx, group, cldata_, {});
    if (!conn) {
      // Group a stays without a verdict, which is enough to skip the second phase, while the other
      // groups finish the first.
      send(ctx, kFatal, fmt::format("failed to connect to replication group {}", name), a);
      return {};
    }
    // Closes the connection on every way out, under a background context because ctx may already
    // have run out of time.
    struct Closer {
      pg::connect::ConnectPtr c;
      ~Closer() { c->Close(core::Context::Background()); }
    } closer{*conn};
    auto& c = **conn;
    bool inconsistent = false;
    for (const auto& [b, other] : groups_) {
      auto err = CheckRepGroupDefinition(ctx, c, b, b == a);
      // Priority 1 means that the definition could not be checked at all and ends the whole check.
      // Any other error is an inconsistency of this dictionary. Only the outermost error is looked
      // at, so a wrapped priority 1 counts as an inconsistency too.
      if (const auto* ie = AsOwnInternalError(err); ie && ie->Priority == 1) {
        return fail(ctx, kFatal, fmt::format("failed to check repgroup {} status: {}", name, err), a);
      }
      if (err) {
        send(ctx, kFatal, fmt::format("Dictionary at replication group {} is inconsistent: {}", name, err), a);
        inconsistent = true;
        continue;
      }
      // Foreign servers are compared only for the other groups: with groups 1, 2 and 3 and a = 1,
      // those of 2 and 3.
      if (b == a) continue;
      auto params = reads_.ConnParams(ctx, b, other, cldata_);
      if (!params) {
        send(ctx, kFatal,
             fmt::format("failed to get connstr for replication group {}: {}", other.MarloName, params.error()), a);
        inconsistent = true;
        continue;
      }
      // Tested only at this point, so a cluster with a single group is checked without a provider.
      if (!provider_) {
        return fail(ctx, kFatal,
                    fmt::format("failed to check replication group {} status: no parameter provider", name), a);
      }
      auto match = CheckStatusForeignServerDefinition(ctx, reads_, c, *params, b, *provider_);
      if (!match) {
        return fail(ctx, kFatal, fmt::format("failed to check replication group {} status: {}", name, match.error()),
                    a);
      }
      if (!*match) {
        send(ctx, kFatal,
             fmt::format("foreign server definition for replication group {} in replication group {} dictionary "
                         "doesn't match metadata",
                         b, name),
             a);
        inconsistent = true;
      }
    }
    std::vector<int64_t> ids;
    if (auto err = c.Select(ctx, ids, "select id from korvane.repgroups")) {
      return fail(ctx, kFatal, fmt::format("Error while getting repgroups from rg {} dictionary: {}", name, err), a);
    }
    // The loop above finds groups the dictionary lacks; this one finds those it has too many. With
    // groups 1 and 2 in the metadata store and 1, 2, 3 in the table, 3 is reported.
    for (int64_t id : ids) {
      if (groups_.count(static_cast<int>(id))) continue;
      send(ctx, kFatal,
           fmt::format("Replication group {} is defined in replication group {} dictionary, but is not known to the "
                       "metadata store",
                       id, name),
           a);
      inconsistent = true;
    }
    // The one place where a group gains its pass; each earlier return leaves it failed.
    if (!inconsistent) setPassed(a, true);
    return {};
  }

  // Runs the extension's own check on group a. Its rows name the groups they concern, so this task
  // can take away the pass of a group whose own task found nothing. Unlike in the first phase, a
  // failed connection is returned as an error and ends the check.
  core::Error second(const core::Context& ctx, int a, const RepGroup& group) {
    const std::string& name = group.MarloName;
    auto conn = cs_.GetConnection(ctx, group, cldata_, {});
    if (!conn) {
      send(ctx, kFatal, fmt::format("failed to connect to replication group {}", name), a);
      all_passed_ = false;
      setPassed(a, false);
      if (log_) log_->Errorw("get connection error", "error", conn.error());
      return conn.error();
    }
    struct Closer {
      pg::connect::ConnectPtr c;
      ~Closer() { c->Close(core::Context::Background()); }
    } closer{*conn};
    auto& c = **conn;
    auto rows = c.Query(ctx, "select relname,message,repgroups from korvane.dictionary_check()");
    if (!rows) {
      const std::string code = c.GetPgErrorCode(rows.error());
      if (code == "08001" || code == "08006") {
        // The group cannot reach another one: its dictionary cannot be
        // compared, which the report says.
        all_passed_ = false;
        setPassed(a, false);
        send(ctx, kError, fmt::format("Connectivity issue between repgroup {} and other, error code: {}", name, code),
             a);
        // No error is returned, so the results of the other groups are still reported; with
        // all_passed_ cleared, they come out as unknown at best.
        return {};
      }
      auto err = fail(ctx, kFatal, fmt::format("SELECT from korvane.dictionary_check() failed: {}", rows.error()), a);
      if (log_) log_->Errorw("query korvane.dictionary_check() error", "error", rows.error());
      return err;
    }
    auto& r = **rows;
    while (r.Next()) {
      std::string relname, message;
      std::vector<int32_t> ids;
      if (auto err = r.Scan(relname, message, ids)) {
        r.Close();
        if (log_) log_->Errorw("scan error", "error", err);
        return fail(ctx, kFatal, fmt::format("Error while getting status from rg {} dictionary: {}", name, err), a);
      }
      // One finding for each group named: a row with groups 2 and 3 sends the message twice and
      // fails both.
      for (int32_t id : ids) {
        send(ctx, kFatal, message, id);
        all_passed_ = false;
        setPassed(id, false);
      }
    }
    // The loop also ends when reading breaks off, so the error must be asked for before the rows
    // can count as complete.
    auto err = r.Err();
    r.Close();
    if (err) {
      if (log_) log_->Errorw("get dictionary status error", "error", err);
      return fail(ctx, kError, fmt::format("Error while getting status from rg {} dictionary: {}", name, err), a);
    }
    return {};
  }

  core::Context ctx_;
  ClusterStore& cs_;
  const ClusterData& cldata_;
  const ParamProvider* provider_;
  MessageQueue queue_;
  logger::LoggerPtr log_;
  RepGroups groups_;
  // Built from cs_, so it must stay declared after it. It lives as long as the check, which lets
  // all tasks of the first phase share its reads.
  OnceReads reads_{cs_};
  std::mutex mu_;
  // Verdict by group id, guarded by mu_.
  std::map<int, bool> passed_;
  // Atomic because tasks of the second phase clear it without holding mu_. They only ever clear
  // it; Run alone sets it.
  std::atomic<bool> all_passed_{false};
};

}  // namespace

core::Error GetDictionaryStatus(const core::Context& parent, ClusterStore& cs, const ClusterData* cldata,
                                const TureenData* tdata, const ParamProvider* provider, MessageQueue queue,
                                const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Closes the queue on every return, so that a reader draining it comes to an end. Run has waited
  // for its tasks by then, so none of them sends to a closed queue.
  struct CloseQueue {
    MessageQueue q;
    ~CloseQueue() { q.Close(); }
  } closer{queue};

  auto presence = CheckTureenClusterData(cldata, tdata, cs.GetClusterName());
  for (auto& m : presence.Messages) queue.Send(ctx, std::make_shared<Message>(std::move(m)));
  // The return here must come before cldata is dereferenced for the check below.
  if (presence.Err) {
    return span->SetError(core::Errorw(presence.Err, "couldn't check dictionary status: {}", presence.Err));
  }
  auto groups = cs.GetRepGroups(ctx);
  if (!groups) {
    std::string text = fmt::format("failed to get repgroups info: {}", groups.error());
    queue.Send(ctx, std::make_shared<Message>(MakeMessage(kFatal, text)));
    return span->SetError(NewInternalErrorText(std::move(text), 1));
  }
  DictionaryCheck check(ctx, cs, *cldata, provider, queue, log, std::move(*groups));
  return span->SetError(check.Run(ctx));
}

}  // namespace vvz::status
