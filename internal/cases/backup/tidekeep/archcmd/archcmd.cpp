/*
 * Switches WAL archiving through pg_tidekeep on and off for the replication groups of a cluster
 * and checks that it is in force. Add and Remove take the same path: pick the groups, patch the
 * PostgreSQL parameters in each shard spec, poll the live servers until they show the change, then
 * wait for the leaders. The spec in the store is the wanted state and the server's answer the
 * actual one, which is why Check looks at both. ArchiveMode changes nothing; it finds out whether
 * a restart lies ahead and asks for consent. A failing step ends the run, and specs already
 * patched stay patched.
 */
#include "internal/cases/backup/tidekeep/archcmd/archcmd.h"

#include <atomic>

#include "internal/core/task_group.h"
#include "internal/exec/quote.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::backup::tidekeep::archcmd {

namespace {

// A word of the archive command: quoted for /bin/sh when it needs it, with
// "%" doubled since PostgreSQL reads "%p" and "%f" in the line.
std::string Word(std::string_view w) {
  // Quoting leaves "%" alone, so it is doubled afterwards: "/a%d" becomes "/a%%d", and PostgreSQL
  // turns it back before the shell sees it. The real placeholders %p and %f must not pass through
  // here, or they would reach the utility as plain text.
  std::string quoted = exec::ShellQuote(w);
  std::string out;
  for (char ch : quoted) {
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

// The archive states of the live server: (mode on, mode, has push, command).
core::Error LiveSettings(const core::Context& ctx, Store& store, const RepGroup& group, const ClusterData& data,
                         bool& on, std::string& mode, bool& push, std::string& command, bool need_command) {
  auto conn = store.GetConnection(ctx, group, data);
  if (!conn) return core::Errorw(conn.error(), "failed to connect to {}: {}", group.MarloName, conn.error());
  // The queries sit in a lambda so that the connection is closed in one place whichever of them
  // fails.
  auto run = [&]() -> core::Error {
    if (auto err = (*conn)->QueryRow(ctx, kArchiveModeQuery).Scan(on, mode)) {
      return core::Errorw(err, "failed to check archive mode: {}", err);
    }
    // With archiving off, a caller that does not need the command is spared the second query. Then
    // push and command keep the values the caller set, so they must be initialised.
    if (!need_command && !on) return {};
    if (auto err = (*conn)->QueryRow(ctx, kArchiveCommandQuery).Scan(push, command)) {
      return core::Errorw(err, "failed to check archive command: {}", err);
    }
    return {};
  };
  auto err = run();
  (void)(*conn)->Close(ctx);
  return err;
}

// Goes through the groups one after another and stops at the first error. Groups before it keep
// the new spec; running the same change again is harmless, as it sets fixed values.
core::Error UpdateSpecs(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, const RepGroups& groups,
                        const std::function<void(ShardSpec&)>& change, const char* done) {
  for (const auto& [gid, g] : groups) {
    auto spec = store.GetShardSpec(ctx, g);
    if (!spec) {
      log->Errorw("get shard spec error", "shard", g.MarloName, "error", spec.error());
      return spec.error();
    }
    ShardSpec copy = spec->DeepCopy();
    // The callbacks write through PGParameters without a check, so a spec that has none gets an
    // empty map first.
    if (!copy.PGParameters) copy.PGParameters.emplace();
    change(copy);
    // PostgreSQL reads archive_mode only at server start, so without leave to restart a changed
    // mode would never take effect and the later wait could not succeed.
    copy.AutomaticPgRestart = true;
    entities::shard::ShardUpdateOpts opts;
    opts.RgID = gid;
    opts.RepGroup = g;
    opts.Patch = true;
    opts.Spec = copy;
    if (auto err = store.ShardUpdate(ctx, opts)) {
      log->Errorw("update shard spec error", "shard", g.MarloName, "error", err);
      return core::Errorw(err, "shard update failed {}", err);
    }
    log->Infow(done, "shard", g.MarloName);
  }
  return {};
}

// Reads the cluster data anew instead of reusing an earlier copy, since the restart set off by the
// new spec may have changed it in the meantime.
core::Error WaitLeaders(const core::Context& ctx, Store& store, const RepGroups& groups) {
  auto data = store.GetClusterData(ctx);
  if (!data) return data.error();
  std::vector<RepGroup> list;
  for (const auto& [gid, g] : groups) list.push_back(g);
  return store.WaitLeaderRWState(ctx, *data, list);
}

}  // namespace

// Splits a line into words by the shell's quoting rules but expands nothing: "$HOME" stays as
// written. It undoes the quoting of Word, though not the doubled percent signs, which the caller
// has to handle. For example 'it'\''s' gives the one word it's, from three pieces joined without a
// space.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty, because a quoted empty string is a word too: "a '' b" gives
  // three words.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == '\'') {
      in_word = true;
      auto end = line.find('\'', i + 1);
      // Nothing is special inside single quotes, so the text is copied whole up to the closing
      // one. Without a closing quote the rest of the line belongs to the word, which is pushed
      // after the loop.
      cur.append(line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      if (end == std::string_view::npos) break;
      i = end;
    } else if (ch == '"') {
      in_word = true;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) ++i;
        cur += line[i];
      }
    } else if (ch == '\\' && i + 1 < line.size()) {
      in_word = true;
      // Outside quotes the next character is taken as it is, a space included. A backslash at the
      // very end has nothing to escape and falls through to the last branch as an ordinary
      // character.
      cur += line[++i];
    } else if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      in_word = true;
      cur += ch;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// "{{shard}}" is left in the text for a later step to fill in, so one command serves every group.
// Paths, address and port go through Word, while %p and %f are written directly because PostgreSQL
// has to replace them.
std::string MakeArchiveCommand(const entities::backup::TidekeepArgs& args, const std::string& address) {
  const std::string bin(global::KorvaneBinPath());
  std::vector<std::string> words{Word(bin + "/pg_tidekeep"), "archive-push", "-B", Word(args.BackupPath),
                                 "--instance", "{{shard}}", "--wal-file-path=%p", "--wal-file-name=%f",
                                 "--log-level-console=log", "-j", std::to_string(args.BcpOpts.Jobs)};
  // A batch size of zero or less leaves the flag out, and the utility uses its own default.
  if (args.BatchSize > 0) words.insert(words.end(), {"--batch-size", std::to_string(args.BatchSize)});
  for (const auto& w : args.BcpOpts.CompressOptions()) words.push_back(Word(w));
  // The storage type adds either the remote host flags or the S3 flags. Any other value, such as
  // "mount", adds neither, and the backup path is then used as a local directory.
  if (args.StorageType == "remote") {
    words.insert(words.end(), {"--remote-host", Word(address), "--remote-port", Word(args.RemotePort),
                               "--remote-path", Word(bin)});
  }
  if (args.StorageType == "S3") {
    for (const auto& w : entities::backup::BackupS3Flags(args.S3ConfigPath)) words.push_back(Word(w));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// Compares the path behind the first "-B" only; later ones are not looked at. The comparison is by
// text, so "/backup" and "/backup/" count as different paths.
core::Error CheckCommandBackupPath(const std::string& command, const std::string& backup_path) {
  auto words = ShellWords(command);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "-B") continue;
    if (i + 1 == words.size()) return core::Errorf("invalid archive cmd: {}", command);
    // The line's "%%" is a "%" of the path.
    std::string path;
    // Reads pairs from left to right, as PostgreSQL does: "/a%%d" gives "/a%d", and a single "%"
    // is kept. This has to follow the splitting into words, since Word doubles the signs after
    // quoting.
    for (size_t k = 0; k < words[i + 1].size(); ++k) {
      path += words[i + 1][k];
      if (words[i + 1][k] == '%' && k + 1 < words[i + 1].size() && words[i + 1][k + 1] == '%') ++k;
    }
    if (path == backup_path) return {};
    return core::Errorf("invalid backup path: {}", path);
  }
  return core::Errorf("backup path not found: {}", command);
}

core::Error CheckArchiveCommand(const core::Context& ctx, Store& store, const RepGroup& group,
                                const ClusterData& data) {
  bool on = false, push = false;
  std::string mode, command;
  // The checks below run from the most basic cause to the most specific, so the error names what
  // has to change first: the mode, then a missing command, then a command that is not a push.
  if (auto err = LiveSettings(ctx, store, group, data, on, mode, push, command, true)) return err;
  if (!on) return core::Errorf("archive_mode is set to {}", mode);
  if (command.empty()) return core::New("got empty archive_command");
  if (!push) return core::Errorf("archive_command is set to {}", command);
  return {};
}

core::Error CheckNoArchiveCommand(const core::Context& ctx, Store& store, const RepGroup& group,
                                  const ClusterData& data) {
  bool on = false, push = false;
  std::string mode, command;
  if (auto err = LiveSettings(ctx, store, group, data, on, mode, push, command, false)) return err;
  // Archiving switched off altogether is as good as no command, so the command is not even asked
  // for.
  if (!on) return {};
  // Remove puts a harmless command in place and not an empty one. With the mode on and no command
  // PostgreSQL keeps every segment until one is set, so WAL would fill the disk.
  if (command.empty()) return core::New("got empty archive_command");
  if (push) return core::New("archive command is set");
  return {};
}

core::Error WaitArchiveCommandChanged(const core::Context& ctx, Store& store, const logger::LoggerPtr& log,
                                      const RepGroups& groups, const Checker& checker) {
  // All polls work with this one snapshot of the cluster data, copied into each task.
  auto data = store.GetClusterData(ctx);
  if (!data) return data.error();
  waiting::Waiting w;
  // A null log is allowed here and replaced by a silent one.
  w.WithCheckInterval(std::chrono::seconds(2)).WithLogger(log ? log : logger::silent::New());
  for (const auto& [gid, g] : groups) {
    // The group and the data are copied into the task, but store and checker are held by
    // reference. Start must therefore not return while a task can still run.
    w.WithTask(waiting::NewTask([name = g.MarloName] { return fmt::format("waiting shard {} to be ready", name); },
                                [&store, &checker, g = g, d = *data](const core::Context& c) {
                                  // A failed check is reported as not done yet, with its error as
                                  // the reason, because a server may still be restarting or
                                  // reloading.
                                  if (auto err = checker(c, store, g, d)) return waiting::TactResult{false, "in process", err};
                                  return waiting::TactResult{true, "ready", {}};
                                }));
  }
  return w.Start(ctx);
}

core::Result<RepGroups> FilterRepGroups(const RepGroups& groups, const std::string& shard,
                                        const logger::LoggerPtr& log) {
  // An empty name means every group. A match comes back as a map of one under its original id,
  // which UpdateSpecs passes on to the store.
  if (shard.empty()) return groups;
  for (const auto& [gid, g] : groups) {
    if (g.MarloName == shard) return RepGroups{{gid, g}};
  }
  log->Errorw("shard not found", "shard", shard);
  return core::Fail(ErrShardNotFound);
}

core::Error ArchiveMode(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, bool approve,
                        const Prompt& prompt) {
  auto data = store.GetClusterData(ctx);
  if (!data) {
    log->Errorw("get cluster data", "error", data.error());
    return core::Errorw(data.error(), "get cluster data error: {}", data.error());
  }
  auto groups = store.GetRepGroups(ctx);
  if (!groups) {
    log->Errorw("get replication groups", "error", groups.error());
    return core::Errorw(groups.error(), "get replication groups error: {}", groups.error());
  }
  // The groups are asked concurrently, so the counter is atomic. It is read only after Wait, when
  // the tasks are done.
  std::atomic<int> off{0};
  core::TaskGroup tasks(ctx);
  for (const auto& [gid, g] : *groups) {
    // The group is copied because the loop variable is gone before the task need finish. What is
    // taken by reference lives until Wait returns.
    tasks.Go([&, g = g](const core::Context& c) -> core::Error {
      auto [sctx, span] = tracing::Start(c);
      tracing::SpanEnd end(span);
      span->AddAttrs({{"shard", g.MarloName}});
      auto conn = store.GetConnection(sctx, g, *data);
      if (!conn) {
        log->Errorw("connect to shard", "error", conn.error(), "shard", g.MarloName);
        return core::Errorw(conn.error(), "connect to shard error: {}", conn.error());
      }
      std::string mode;
      auto err = (*conn)->QueryRow(sctx, "SHOW archive_mode").Scan(mode);
      (void)(*conn)->Close(sctx);
      if (err) {
        span->AddAttrs({{"query", "SHOW archive_mode"}});
        log->Errorw("connection error", "error", err, "shard", g.MarloName, "query", "SHOW archive_mode");
        return core::Errorw(err, "connection error: {}", err);
      }
      log->Debugf("shard = {} archive_mode = {:?}", g.MarloName, mode);
      // Counts anything but "on", so "always" is included: Add writes "on", and that change needs
      // a restart as well.
      if (mode != "on") ++off;
      return {};
    });
  }
  // One unreachable group fails the whole call, since the count would be incomplete and the
  // question below might wrongly be left out.
  if (auto err = tasks.Wait()) {
    log->Errorw("not all command success", "error", err);
    return err;
  }
  if (off == 0) return {};
  // Consent given beforehand skips the question but still leaves a note of the restart in the log.
  if (approve) {
    log->Info("restart required to change archive_mode");
    return {};
  }
  auto ask = prompt ? prompt : [](const std::string& q) { return terminal::PromtYesNo(q); };
  auto yes = ask("Restart is required to change archive_mode. Continue execution?");
  // Only a clear yes goes on. An answer that could not be read counts as a refusal.
  if (yes && *yes) return {};
  log->Info("operation cancelled");
  return ErrOperationCanceled;
}

// Looks at the specs of all groups first, which needs no database connection, and then at the live
// servers. The first group that does not fit ends the call with its name or the faulty command in
// the error.
core::Error Check(const core::Context& ctx, Store& store, const logger::LoggerPtr& log,
                  const std::string& backup_path) {
  auto groups = store.GetRepGroups(ctx);
  if (!groups) return groups.error();
  for (const auto& [gid, g] : *groups) {
    auto spec = store.GetShardSpec(ctx, g);
    if (!spec) return spec.error();
    if (!spec->PGParameters) return core::Errorf("empty PgParameters, rg: {}", g.MarloName);
    const auto& p = *spec->PGParameters;
    if (auto it = p.find("archive_mode"); it == p.end() || it->second != "on") {
      return core::Errorf("archive mode not on, rg: {}", g.MarloName);
    }
    auto it = p.find("archive_command");
    if (it == p.end()) return core::Errorf("no archive command, rg: {}", g.MarloName);
    if (auto err = CheckCommandBackupPath(it->second, backup_path)) return err;
  }
  // Polls instead of looking once, so a group that has the right spec but is still applying it
  // gets time to finish.
  return WaitArchiveCommandChanged(ctx, store, log, *groups, CheckArchiveCommand);
}

core::Error Add(const core::Context& ctx, Store& store, const logger::LoggerPtr& log,
                const entities::backup::TidekeepArgs& args, const AddressFunc& address, const std::string& shard) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto all = store.GetRepGroups(sctx);
  if (!all) return span->SetError(all.error());
  // An unknown group name ends the call here, before any spec is changed.
  auto groups = FilterRepGroups(*all, shard, log);
  if (!groups) return span->SetError(groups.error());
  auto layout = store.GetTureenData(sctx);
  if (!layout) {
    log->Errorw("get tureen data error", "error", layout.error());
    return span->SetError(core::Errorw(layout.error(), "get tureen data: {}", layout.error()));
  }
  // The address is worked out for every storage type, although only the remote one puts it in the
  // command, so a failure here also stops a run on mounted storage.
  auto host = address(*layout);
  if (!host) return span->SetError(core::Errorw(host.error(), "failed to get backup node address {}", host.error()));
  const std::string command = MakeArchiveCommand(args, *host);
  span->AddAttrs({{"command", command}});
  // Written with its unit, as PostgreSQL accepts it: 60 becomes "60s".
  const std::string timeout = std::to_string(args.ArchiveCommandTimeout) + "s";
  // All three parameters go into one update per group, so the mode and the command arrive together
  // and one restart can cover them.
  if (auto err = UpdateSpecs(sctx, store, log, *groups,
                             [&](ShardSpec& s) {
                               (*s.PGParameters)["archive_mode"] = "on";
                               (*s.PGParameters)["archive_timeout"] = timeout;
                               (*s.PGParameters)["archive_command"] = command;
                             },
                             "archive command was successfully added")) {
    return span->SetError(err);
  }
  log->Info("waiting for applying archive command");
  // The store taking the spec says nothing about the servers. This wait ends when each chosen
  // group itself reports the mode and a push command; the leaders are looked at after that.
  if (auto err = WaitArchiveCommandChanged(sctx, store, log, *groups, CheckArchiveCommand)) return span->SetError(err);
  return span->SetError(WaitLeaders(sctx, store, *groups));
}

core::Error Remove(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, const std::string& shard) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto all = store.GetRepGroups(sctx);
  if (!all) return span->SetError(all.error());
  auto groups = FilterRepGroups(*all, shard, log);
  if (!groups) return span->SetError(groups.error());
  // The mode stays on and the command becomes one that succeeds at once, so PostgreSQL regards
  // each segment as archived and can recycle it. A changed command needs only a reload, whereas
  // switching the mode off would need a restart.
  if (auto err = UpdateSpecs(sctx, store, log, *groups,
                             [](ShardSpec& s) { (*s.PGParameters)["archive_command"] = "/bin/true"; },
                             "archive command removed")) {
    return span->SetError(err);
  }
  log->Info("waiting for removing archive command");
  // Here the opposite check is used: a group is ready once its mode is off or its command is
  // neither empty nor a push.
  if (auto err = WaitArchiveCommandChanged(sctx, store, log, *groups, CheckNoArchiveCommand)) {
    return span->SetError(err);
  }
  return span->SetError(WaitLeaders(sctx, store, *groups));
}

}  // namespace vvz::cases::backup::tidekeep::archcmd
