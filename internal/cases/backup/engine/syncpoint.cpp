// The consistency point of a backup: one cluster-wide syncpoint, every
// group's timeline, and the WAL segment holding each group's syncpoint
// position pushed into its archive.
#include <thread>

#include "internal/adapter/resolver/resolver.h"
#include "internal/cases/backup/engine/engine.h"
#include "internal/core/strings.h"
#include "internal/global/global.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::backup::engine {

// Turns the text form of an array of (id,LSN) rows into a map from group id to LSN. For
// {"(1,0/3000028)","(2,0/4000060)"} the first piece trims to 1,0/3000028 and the second to
// 2,0/4000060, giving 1 and 2 as keys. A piece without a comma, which includes empty text, fails
// the whole parse.
core::Result<std::map<int, std::string>> ParseSyncpointLSNs(const std::string& text, const logger::LoggerPtr& log) {
  std::map<int, std::string> out;
  std::string_view rest = text;
  for (;;) {
    auto sep = rest.find("\",\"");
    auto piece = core::Trim(rest.substr(0, sep), "{}()[]\"");
    auto comma = piece.find(',');
    if (comma == std::string_view::npos) return core::Fail(core::Errorf("invalid syncpoint lsn list {:?}", text));
    std::string idText(piece.substr(0, comma));
    int id = 0;
    try {
      size_t used = 0;
      id = std::stoi(idText, &used);
      // std::stoi stops at the first character that is not a digit and would accept "12x" as 12;
      // comparing the consumed length rejects such text.
      if (used != idText.size()) throw std::invalid_argument(idText);
    } catch (const std::exception&) {
      log->Errorf("failed to convert LSN string to int: {}", core::Errorf("invalid syntax {:?}", idText));
      id = 0;
    }
    out[id] = std::string(piece.substr(comma + 1));
    if (sep == std::string_view::npos) return out;
    rest.remove_prefix(sep + 3);
  }
}

// The first value tells the caller whether to try again and is true exactly when there is an
// error. An attempt starts from a new connection and a new syncpoint, and overwrites what a failed
// one left in records.
std::pair<bool, core::Error> Backup::createSyncPoint(const core::Context& ctx, GroupRecords& records,
                                                     const std::string& via) {
  log_->Debugw("connecting to shard", "shard", via);
  auto conn = cluster_->GetConnector()->Connect(ctx, records.at(via).ConnStr);
  if (!conn) {
    log_->Errorf("create syncpoint, failed to connect to korvane: {}", conn.error());
    return {true, conn.error()};
  }
  // One deadline covers all the statements of the attempt together; connecting above is bound by
  // ctx alone.
  auto [tctx, cancel] = core::WithTimeout(ctx, args_.Timeout);
  auto attempt = [&, &tctx = tctx]() -> core::Error {
    int64_t csn = 0;
    std::string lsns;
    if (auto err = (*conn)->QueryRow(tctx, "CALL korvane.create_syncpoint(NULL, NULL)").Scan(csn, lsns)) {
      log_->Errorf("get syncpoint: {}", err);
      return core::Errorw(err, "get syncpoint: {}", err);
    }
    if (csn == 0 || lsns.empty()) {
      log_->Error("got null syncpoint lsn or csn, retrying");
      return core::New("got null syncpoint lsn or csn, retrying");
    }
    // The switch has to follow the syncpoint: it closes the WAL segment being written on each
    // group, so the segment holding the syncpoint position is complete and can be archived without
    // waiting for it to fill.
    if (auto err = (*conn)->Exec(tctx, "select korvane.broadcast_all_sql($$select pg_switch_wal()$$, false, false)")) {
      log_->Errorf("execute pg_switch_wal: {}", err);
      return err;
    }
    log_->Debug("pg_switch_wal completed");
    auto parsed = ParseSyncpointLSNs(lsns, log_);
    if (!parsed) return parsed.error();
    for (auto& [name, r] : records) {
      // Lookup is by numeric id, as the syncpoint's list does not carry names. All groups get the
      // same CSN but each its own LSN; a group absent from the list fails the attempt.
      auto it = parsed->find(r.Id);
      if (it == parsed->end()) return core::Errorf("lsn for replication group {} not found", name);
      r.SyncPointLSN = it->second;
      r.SyncPointCSN = csn;
      log_->Debugw("syncpoint", "shard", name, "csn", csn, "lsn", it->second);
    }
    return {};
  };
  auto err = attempt();
  cancel();
  (void)(*conn)->Close(ctx);
  return {bool(err), err};
}

core::Error Backup::createSyncPointWithRetries(const core::Context& ctx, GroupRecords& records,
                                               const std::string& via) {
  const std::string name = "createSyncPoint";
  for (;;) {
    auto [again, err] = createSyncPoint(ctx, records, via);
    if (!again) {
      log_->Debug("function " + name + " done");
      return err;
    }
    // Retry counts the repeats after the first attempt: with 2 there are at most three attempts,
    // the counter going 2, 1, 0. It is decremented in args_ itself, so what is used up here stays
    // used for this Backup. An ended context also stops the loop.
    if (!err || args_.Retry <= 0 || ctx.Err()) return err;
    log_->Debugf("function {} returned error {}", name, err);
    --args_.Retry;
    log_->Debugf("retrying attempt {}", args_.Retry);
    log_->Debugf("sleeping {}", args_.RetryTimeout.String());
    std::this_thread::sleep_for(args_.RetryTimeout.chrono());
  }
}

core::Error Backup::getTimeLine(const core::Context& ctx, GroupRecords& records) {
  for (auto& [name, r] : records) {
    auto conn = cluster_->GetConnector()->Connect(ctx, r.ConnStr);
    if (!conn) {
      log_->Debugf("connect to {}: {}", pg::SanitizeConnstr(r.ConnStr), conn.error());
      return conn.error();
    }
    int64_t tl = 0;
    // The timeline is the one stored in the control file with the latest checkpoint.
    auto err = (*conn)->QueryRow(ctx, "SELECT timeline_id FROM pg_control_checkpoint()").Scan(tl);
    (void)(*conn)->Close(ctx);
    if (err) {
      log_->Debugf("get timeline: {}", err);
      return err;
    }
    r.SyncPointTL = static_cast<int>(tl);
    log_->Debugf("got current timeline {}", tl);
  }
  return {};
}

// This command runs on the group's host, so address names the backup node to which the WAL goes.
// group.PgData must already be filled in, as the WAL path is built from it.
std::vector<std::string> Backup::ArchivePushArgs(const RepGroupInfo& group, const std::string& address,
                                                 const std::string& wal_file) const {
  std::vector<std::string> args{"archive-push", "-B", args_.BackupPath, "--instance", group.MarloName,
                                "-j", std::to_string(args_.BcpOpts.Jobs)};
  // A batch size of zero or less leaves the option out, and the utility then applies its own
  // default.
  if (args_.BatchSize > 0) args.insert(args.end(), {"--batch-size", std::to_string(args_.BatchSize)});
  for (auto& a : args_.BcpOpts.CompressOptions()) args.push_back(std::move(a));
  if (args_.StorageType == "remote") {
    args.insert(args.end(), {"--remote-host", address, "--remote-port", args_.RemotePort, "--remote-path",
                             std::string(global::KorvaneBinPath()), kUtilitySshOptions});
  }
  if (args_.StorageType == "S3") {
    for (auto& a : entities::backup::BackupS3Flags(args_.S3ConfigPath)) args.push_back(std::move(a));
  }
  args.insert(args.end(), {"--wal-file-path", group.PgData + "/pg_wal", "--wal-file-name", wal_file,
                           "--log-level-console=log"});
  return args;
}

// Pushes the single segment that holds the group's syncpoint, so createSyncPoint must have set
// SyncPointLSN and getPgdataPath HostName and PgData before.
core::Error Backup::pushWalFile(const core::Context& ctx, const TureenData& layout, const RepGroupInfo& group) {
  auto params = connParams(ctx, group);
  if (!params) return params.error();
  std::string address;
  if (resolver_) {
    auto a = resolver_->CurrentAddress(layout);
    if (a) {
      // Only a missing node address falls back to this machine's hostname, the same value used
      // when there is no resolver; other resolver errors end the push.
      address = *a;
    } else if (core::Is(a.error(), adapter::resolver::ErrNodeIPNotFound)) {
      auto h = osManager_->Hostname();
      if (!h) return h.error();
      address = *h;
    } else {
      return core::Errorw(a.error(), "get backup node address: {}", a.error());
    }
  } else {
    auto h = osManager_->Hostname();
    if (!h) return h.error();
    address = *h;
  }
  std::string wal;
  auto conn = cluster_->GetConnector()->Connect(ctx, group.ConnStr);
  if (!conn) {
    log_->Debugf("connect to {}: {}", pg::SanitizeConnstr(group.ConnStr), conn.error());
    return core::Errorw(conn.error(), "get wal filename: {}", conn.error());
  }
  // The server does the mapping because it knows its timeline and segment size: with timeline 1
  // and 16 MB segments, 0/3000028 lies in 000000010000000000000003. PostgreSQL refuses this
  // function during recovery, so the connection has to reach a primary.
  auto err = (*conn)->QueryRow(ctx, "select pg_walfile_name($1)", {group.SyncPointLSN}).Scan(wal);
  (void)(*conn)->Close(ctx);
  if (err) {
    log_->Debugf("execute query: {}", err);
    return core::Errorw(err, "get wal filename: {}", err);
  }
  return remoteExecFunc_(ctx, args_.RemoteUser, group.HostName, args_.RemotePort, args_.Timeout,
                         remote::ShellLine(TidekeepPath(), ArchivePushArgs(group, address, wal)),
                         args_.PrivateSSHKeyPath, *params, log_);
}

core::Error Backup::handlePushWalError(const GroupRecords& records) {
  // The --yes that allows restarts does not clear the archive: that takes
  // its own flag, or a yes to the question.
  bool clear = args_.ClearWalOnPushFailure;
  // The question is asked only when neither flag is set. With Yes alone, clear stays false and the
  // archive is kept without asking.
  if (!clear && !args_.Yes) {
    auto answer = prompt_(fmt::format(
        "The arhive-push command process terminated with an error. In case the WAL archive is damaged, restoring to "
        "any of the backups present in the {} may lead to unexpected consequences. Would you like to clear the WAL "
        "archive directory?",
        args_.BackupPath));
    if (!answer) return answer.error();
    clear = *answer;
  }
  if (!clear) return {};
  // One directory per group, named by the record's key, is handed over, so the rest of the backup
  // path is not touched.
  for (const auto& [name, r] : records) pushClearDir(args_.BackupPath + "/wal/" + name);
  return {};
}

}  // namespace vvz::cases::backup::engine
