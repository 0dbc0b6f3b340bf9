/*
 * Saves the data of the korvane schema of every replication group as one dump in the cluster
 * store. Exec first waits until the leaders accept writes and no group is in pre-promote mode,
 * then runs pg_dump for all groups at once, and stores the texts only if every group delivered
 * one. The dump's ID is its time to the second, and string order of the IDs is relied on as time
 * order. A dump equal to the newest stored one replaces it or is skipped, and otherwise the oldest
 * makes room once the store holds its maximum.
 */
#include "internal/cases/schema/dump/dump.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "internal/core/channel.h"
#include "internal/core/task_group.h"
#include "internal/exec/stream.h"
#include "internal/global/global.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::schema::dump {

namespace {

// Statements on the dump's connection stay on its group.
constexpr const char* kNoBroadcast = " options='-c korvane.broadcast_ddl=off'";

// The value comes back as text. promotionTask starts waiting only on "on", and once waiting it
// finishes only on "off".
constexpr const char* kPrePromoteQuery =
    "SELECT setting FROM pg_catalog.pg_settings WHERE name = 'korvane.pre_promote_mode'";

// How long a connection of a finished or cancelled task may take to close.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

// Closes under a context of its own, because ctx may already be cancelled when another group's
// task has failed. A close error is dropped: the value read from the connection is already known.
void CloseConnection(const core::Context& ctx, const pg::connect::ConnectPtr& conn) {
  auto [cctx, cancel] = core::Detached(ctx, kCloseTimeout);
  (void)conn->Close(cctx);
  cancel();
}

// The next line of text from pos (without its line feed); pos moves past it.
std::string_view NextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // After a last line without a line feed, pos ends one past the size: "ab" leaves it at 3.
  // Callers must therefore check pos against the size before each call.
  pos = end + 1;
  return line;
}

// pg_dump guards its script with "\restrict KEY" and "\unrestrict KEY",
// KEY drawn at random on every run; the line's command is kept and its key
// left out of the comparison.
std::string_view WithoutRestrictKey(std::string_view line) {
  for (std::string_view command : {"\\restrict ", "\\unrestrict "}) {
    // Both sides shrink to the bare command, so lines that differ only in the key compare equal,
    // while a restrict line still differs from an unrestrict line.
    if (line.starts_with(command)) return command;
  }
  return line;
}

}  // namespace

// Walks both texts in step, one line at a time, without copying them, and stops at the first
// difference.
bool SameDumpText(std::string_view a, std::string_view b) {
  size_t pa = 0, pb = 0;
  while (pa < a.size() && pb < b.size()) {
    if (WithoutRestrictKey(NextLine(a, pa)) != WithoutRestrictKey(NextLine(b, pb))) return false;
  }
  // Both texts must be used up, or one has extra lines. The final line feed is compared separately
  // because "a" and "a\n" split into the same single line.
  return pa >= a.size() && pb >= b.size() && a.ends_with('\n') == b.ends_with('\n');
}

bool SameDumpData(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // With equal sizes, finding every shard of a in b proves that both have the same shards, so b
  // needs no pass of its own.
  if (a.size() != b.size()) return false;
  for (const auto& [shard, text] : a) {
    auto it = b.find(shard);
    if (it == b.end() || !SameDumpText(text, it->second)) return false;
  }
  return true;
}

// Zero-padded fields from year down to second make string order equal time order: month 9 is
// written 09 and sorts before 10. Fractions of a second are dropped, so two dumps within one
// second get the same ID.
std::string FormatDumpID(const core::Time& t) {
  auto f = t.Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Starts with a silent logger, and WithLogger ignores null, so the methods use log_ without
// checking it.
Case::Case(ClusterStorePtr store, exec::CommandFactoryPtr factory)
    : cs_(std::move(store)), commandFactory_(std::move(factory)), log_(logger::silent::New()) {}

CasePtr New(ClusterStorePtr store, exec::CommandFactoryPtr factory) {
  return std::make_shared<Case>(std::move(store), std::move(factory));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithSilentMode(bool silent) {
  silientMode_ = silent;
  return *this;
}

// The clock is not owned and must outlive the case. Null goes back to the real clock.
Case& Case::WithClock(core::Clock* clock) {
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}

std::string Case::newID() const { return FormatDumpID(clock_->Now()); }

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("failed to get cluster data", "error", data.error());
    return span->SetError(data.error());
  }
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("failed to get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }

  // The wait takes a plain list, so the groups are copied out of the map; the map itself is still
  // needed by the later steps.
  std::vector<RepGroup> list;
  list.reserve(groups->size());
  for (const auto& entry : *groups) list.push_back(entry.second);
  if (auto err = cs_->WaitLeaderRWState(ctx, *data, list)) {
    log_->Errorw("failed to wait leader RW state", "error", err);
    return span->SetError(err);
  }

  if (auto err = waitPromotion(ctx, *data, *groups)) {
    log_->Errorw("failed check pre-promote mode", "error", err);
    return span->SetError(err);
  }

  auto texts = dumpAll(ctx, *data, *groups);
  // One failed group ends the run here, so a dump that lacks a group never reaches the store.
  if (!texts) return span->SetError(texts.error());
  return span->SetError(saveDumpToStore(ctx, *texts));
}

// Checks all groups at the same time, one task each. The tasks refer to the caller's data and
// groups, so this must not return before Wait does.
core::Error Case::waitPromotion(const core::Context& ctx, const ClusterData& data, const RepGroups& groups) {
  core::TaskGroup tasks(ctx);
  for (const auto& entry : groups) {
    const RepGroup& group = entry.second;
    tasks.Go([this, &data, &group](const core::Context& tctx) { return promotionTask(tctx, data, group); });
  }
  return tasks.Wait();
}

core::Error Case::promotionTask(const core::Context& parent, const ClusterData& data, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", group.MarloName}});
  auto log = log_->With("shard", group.MarloName);

  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) {
    log->Errorw("failed to get connection", "error", conn.error());
    return span->SetError(conn.error());
  }
  auto value = checkPrePromoteState(ctx, **conn, log);
  // Closed before the value is examined, so the connection is released on the error path too.
  CloseConnection(ctx, *conn);
  if (!value) {
    log->Errorw("failed to check recovery state", "error", value.error());
    return span->SetError(value.error());
  }
  if (*value != "on") return {};

  log->Debug("database is still in pre-promote mode, waiting for promotion to complete");
  const std::string name = fmt::format("Promotion of {}", group.MarloName);
  // Each round opens a new connection and closes it again, so none is held through the wait. The
  // name is captured by value, the cluster data and group by reference.
  auto task = waiting::NewTask([name] { return name; },
                               [this, &data, &group, log](const core::Context& tctx) -> waiting::TactResult {
                                 auto c = cs_->GetConnection(tctx, group, data, {});
                                 if (!c) return {false, "Failed to get connection", c.error()};
                                 auto v = checkPrePromoteState(tctx, **c, log);
                                 CloseConnection(tctx, *c);
                                 if (!v) return {false, "Error check pre-promote state", v.error()};
                                 if (*v == "off") return {true, "Promotion completed", {}};
                                 return {false, "Still in pre-promote", {}};
                               });
  auto wait = waiting::New()
                  .WithCheckInterval(std::chrono::seconds(1))
                  .WithLogger(log)
                  .WithSilentMode(silientMode_)
                  .WithTask(task);
  // The wait has no limit of its own; a group that stays in pre-promote mode holds the dump until
  // ctx ends, which is why DumpAfterCommand sets a time limit.
  if (auto err = wait.Start(ctx)) {
    log->Errorw("failed to start waiting task", "error", err);
    return span->SetError(err);
  }
  return {};
}

// The connection is only borrowed; the caller closes it, whether or not the query succeeds.
core::Result<std::string> Case::checkPrePromoteState(const core::Context& parent, pg::connect::Connect& conn,
                                                     const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::string setting;
  if (auto err = conn.QueryRow(ctx, kPrePromoteQuery).Scan(setting)) {
    log->Errorw("failed to execute querry", "error", err, "query", kPrePromoteQuery);
    return core::Fail(span->SetError(err));
  }
  return setting;
}

core::Result<std::map<std::string, std::string>> Case::dumpAll(const core::Context& ctx, const ClusterData& data,
                                                               const RepGroups& groups) {
  // One collector owns the map; the tasks hand it their texts over a
  // channel without buffer.
  core::Channel<shardDump> dumps(0);
  // Until the collector is joined, only its thread may touch this map.
  std::map<std::string, std::string> texts;
  std::thread collector([&texts, dumps]() mutable {
    for (;;) {
      // Receives with the background context rather than ctx, so a cancelled run does not stop the
      // collector early. It leaves only when the channel is closed.
      auto d = dumps.Recv(core::Context::Background());
      if (!d) return;
      texts[d->shard] = std::move(d->data);
    }
  });

  core::TaskGroup tasks(ctx);
  for (const auto& entry : groups) {
    const RepGroup& group = entry.second;
    tasks.Go([this, &data, &group, dumps](const core::Context& parent) mutable -> core::Error {
      auto [tctx, span] = tracing::Start(parent);
      tracing::SpanEnd end(span);
      span->AddAttrs({{"repgroup", group.MarloName}});
      auto log = log_->With("shard", group.MarloName);

      auto params = cs_->GetConnstrMap(tctx, group, data);
      if (!params) {
        log->Errorw("failed to get connstrmap", "error", params.error());
        return span->SetError(params.error());
      }
      // This string becomes a pg_dump argument, and arguments can be seen in the process list, so
      // the credentials travel in the environment built by envs. kNoBroadcast begins with a space
      // because it is appended as one more key of the string.
      const std::string connstr = pg::ConnStringWithoutCredentials(params->first) + kNoBroadcast;
      auto out = dumpKorvaneSchema(tctx, connstr, envs(params->first), log);
      if (!out) return span->SetError(out.error());
      // Sending under the task's context lets a cancelled task give up instead of waiting for the
      // collector.
      return span->SetError(dumps.Send(tctx, shardDump{group.MarloName, std::move(*out)}));
    });
  }
  // The order matters: closing before all tasks are done could cut off a send, and joining before
  // the close would wait forever. The error is looked at only after the join, because leaving with
  // the thread still joinable would terminate the process.
  auto err = tasks.Wait();
  dumps.Close();
  collector.join();
  if (err) return core::Fail(err);
  return texts;
}

core::Result<std::string> Case::dumpKorvaneSchema(const core::Context& parent, const std::string& connstr,
                                                  std::vector<std::string> env, const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Takes only the rows of the korvane schema, not its definitions. With --no-password pg_dump
  // fails when the server wants a password it was not given, instead of waiting at a prompt nobody
  // answers.
  auto cmd = commandFactory_->NewCommand(ctx, std::string(global::KorvaneBinPath()) + "/pg_dump",
                                         {"--schema", "korvane", "--no-password", "-d", connstr, "--data-only"});
  if (!cmd) return core::Fail(span->SetError(cmd.error()));

  log->Debug("dumping korvane schema");
  // Separate buffers keep pg_dump's warnings out of the stored text. The whole output is held in
  // memory until the command ends.
  exec::BufferWriter out, errOut;
  (*cmd)->WithEnvs(std::move(env)).WithStdout(out).WithStderr(errOut);
  if (auto err = (*cmd)->Run()) {
    // pg_dump explains its failures on standard error, so that text is logged beside the command's
    // error; after a success it is dropped.
    log->Error(errOut.String());
    log->Errorw("failed to dump korvane schema", "error", err);
    return core::Fail(span->SetError(err));
  }
  return out.String();
}

// Collects the access variables as "NAME=value" strings for the child process. The callback never
// fails, so there is no result to check.
std::vector<std::string> Case::envs(const pg::ConnParams& params) {
  std::vector<std::string> out;
  pg::SetAccessEnvs(params, {[&out](const std::string& name, const std::string& value) -> core::Error {
                      out.push_back(fmt::format("{}={}", name, value));
                      return {};
                    }});
  return out;
}

// Decides between skipping, replacing and adding, then writes the new dump and removes at most one
// old one. The IDs are read once, at the start, and all decisions rest on that list.
core::Error Case::saveDumpToStore(const core::Context& parent, const std::map<std::string, std::string>& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::string id = newID();

  auto ids = cs_->GetKorvaneSchemaDumpsIDs(ctx);
  if (!ids) return span->SetError(ids.error());

  std::optional<std::string> obsolete;
  if (!ids->empty()) {
    // Sorting puts the oldest ID first and the newest last, and the binary searches below depend
    // on it.
    std::sort(ids->begin(), ids->end());
    const std::string& newest = ids->back();
    auto last = cs_->GetKorvaneSchemaDump(ctx, newest);
    if (!last) {
      log_->Errorw("failed to get korvane schema dump", "error", last.error(), "id", newest);
      return span->SetError(last.error());
    }
    const bool repeat = SameDumpData(data, last->Data);
    // Equal data under an ID that is not later, from the same second or a clock that runs behind,
    // adds nothing, so the run succeeds without writing. With a later ID the data is stored again
    // under the new time and the old copy is removed.
    if (repeat && id <= newest) {
      log_->Infow("newer dump with the same data has already been saved", "id", newest);
      return {};
    }
    if (!repeat && std::binary_search(ids->begin(), ids->end(), id)) {
      // Another dump holds this second: the new data takes the next one.
      log_->Debugw("dump id already taken, waiting for the next second", "id", id);
      if (auto err = clock_->Sleep(ctx, core::Second)) return span->SetError(err);
      // The ID is taken from the clock again instead of adding a second to the old one. If that ID
      // is taken too, the run fails rather than overwrite a different dump.
      id = newID();
      if (std::binary_search(ids->begin(), ids->end(), id)) {
        return span->SetError(core::Errorf("dump id {} is already taken by a different dump", id));
      }
    }
    if (repeat) {
      obsolete = newest;
    } else if (ids->size() >= kMaxStoredDumps) {
      // With kMaxStoredDumps already stored, the new dump would be one too many, so the oldest
      // goes. One run removes a single dump, so a longer list does not shrink but stops growing.
      obsolete = ids->front();
    }
  }
  span->AddAttrs({{"id", id}});

  const std::string key = "korvane_schema_dumps/" + id;
  // Compares the encoded data plus the key with the limit before sending, so the error can name
  // both sizes. A request of exactly the limit still passes.
  if (const size_t size = json::Encode(data).size() + key.size(); size > kStoreRequestLimit) {
    auto err = core::Errorw(ErrDumpTooLarge, "{}: the dump is {} bytes, the store's request limit is {} bytes",
                            ErrDumpTooLarge, size, kStoreRequestLimit);
    log_->Errorw("saving korvane dump to store failed", "error", err);
    return span->SetError(err);
  }

  if (auto err = cs_->PutKorvaneSchemaDump(ctx, KorvaneSchemaDump{.ID = id, .Data = data})) {
    // A store set up with a lower limit than the default refuses it itself.
    if (err.Text().find("request is too large") != std::string::npos) {
      err = core::Errorw(err, "{}: the store refused a request of {} bytes: {}", ErrDumpTooLarge,
                         json::Encode(data).size(), err);
    }
    log_->Errorw("saving korvane dump to store failed", "error", err);
    return span->SetError(err);
  }
  log_->Infow("korvane schema successfully dumped", "id", id);

  // The old dump is deleted only after the new one is stored, so a failure in between leaves one
  // dump too many and never one too few.
  if (obsolete) {
    log_->Debugw("deleting korvane schema dump", "id", *obsolete);
    // A failed delete fails the run although the new dump is already saved and stays the newest
    // one.
    if (auto err = cs_->DeleteKorvaneSchemaDump(ctx, *obsolete)) {
      log_->Errorw("failed to delete korvane schema dump", "id", *obsolete, "error", err);
      return span->SetError(err);
    }
  }
  return {};
}

}  // namespace vvz::cases::schema::dump
