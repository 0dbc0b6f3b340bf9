/*
 * Builds the engine with working defaults, runs one backup from its checks to its description, and
 * keeps the undo actions that Rollback plays back. Exec is a fixed sequence: group records are
 * collected once the locks are held and passed by reference to the later steps, which add to them
 * or read them. Work on all groups goes through parallel, which bounds how many run at once. Exec
 * doesn't call Rollback, so the caller does that after a failure. Undo actions capture the engine
 * itself, so it must still exist when they run.
 */
#include "internal/cases/backup/engine/engine.h"

#include <fcntl.h>

#include "internal/cases/backup/info/info.h"
#include "internal/entities/backup/backup_run.h"
#include "internal/core/task_group.h"
#include "internal/exec/remote.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connstr.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::engine {

std::string TidekeepPath() { return std::string(global::KorvaneBinPath()) + "/pg_tidekeep"; }

core::Result<std::unique_ptr<Backup>> NewBackup(std::shared_ptr<Cluster> cluster, std::shared_ptr<ETCDDumper> etcd,
                                                std::shared_ptr<SchemaDumper> schema,
                                                std::shared_ptr<Resolver> resolver, adapter::os::ManagerPtr fs,
                                                std::shared_ptr<InstanceReader> reader) {
  // Wraps the sentinel so that core::Is can find it, and also prints it after the colon, as in "os
  // manager not set: invalid param".
  auto invalid = [](const char* what) {
    return core::Fail(core::Errorw(ErrInvalidParam, "{} not set: {}", what, ErrInvalidParam));
  };
  if (!cluster) return invalid("cluster storage");
  if (!etcd) return invalid("etcd dumper");
  if (!schema) return invalid("schema dumper");
  if (!fs) return invalid("os manager");
  if (!reader) return invalid("tidekeep adapter");
  // Uses new directly because the constructor is private. This function is a friend of the class,
  // while std::make_unique is not.
  std::unique_ptr<Backup> b(new Backup());
  b->cluster_ = std::move(cluster);
  b->etcdDumper_ = std::move(etcd);
  b->dumper_ = std::move(schema);
  b->resolver_ = std::move(resolver);
  b->osManager_ = std::move(fs);
  b->adapter_ = std::move(reader);
  b->log_ = logger::silent::New();
  b->actionStack_ = std::make_shared<adapter::rollback::Stack>();
  b->cmdFactory_ = exec::NewFactory();
  b->remoteExecFunc_ = remote::NewSshExec();
  // Does nothing and reports success, so the config step of Exec passes when the caller sets no
  // updater.
  b->configUpdater_ = [](const core::Context&, const std::string&, const std::string&) { return core::Error(); };
  b->prompt_ = [](const std::string& question) { return terminal::PromtYesNo(question); };
  return b;
}

// A null client is ignored. Once a client is set it also acts as a switch: undo actions remove
// objects instead of local files, and Exec makes no local directory for the store dump.
Backup& Backup::WithS3Client(std::shared_ptr<adapter::s3::ObjectStore> client) {
  if (client) s3Client_ = std::move(client);
  return *this;
}
// The undo stack gets the same logger, so messages from a rollback land in the same log as those
// of the run.
Backup& Backup::WithLogger(logger::LoggerPtr log) {
  if (log) {
    log_ = log;
    actionStack_->WithLogger(log);
  }
  return *this;
}
Backup& Backup::WithArgs(const TidekeepArgs& args) {
  args_ = args;
  return *this;
}
Backup& Backup::WithConfigUpdater(ConfigUpdater updater) {
  if (updater) configUpdater_ = std::move(updater);
  return *this;
}
Backup& Backup::WithRemoteExec(remote::RemoteExecFunc run) {
  if (run) remoteExecFunc_ = std::move(run);
  return *this;
}
Backup& Backup::WithCommandFactory(exec::CommandFactoryPtr factory) {
  if (factory) cmdFactory_ = std::move(factory);
  return *this;
}
Backup& Backup::WithPrompt(Prompt prompt) {
  if (prompt) prompt_ = std::move(prompt);
  return *this;
}
// A zero or negative pause is ignored and the earlier value stays.
Backup& Backup::WithArchiveWaitTick(core::Duration tick) {
  if (tick > core::Duration()) archiveTick_ = tick;
  return *this;
}

// Both durations must be positive. If one isn't, the whole setting is ignored and not just that
// half.
Backup& Backup::WithGroupWatch(GroupWatch watch) {
  if (watch.tick > core::Duration() && watch.silence > core::Duration()) watch_ = watch;
  return *this;
}

// The undo actions added in this file log a failed removal and return success, so such a failure
// shows in the log and not in the error returned here.
core::Error Backup::Rollback(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  return span->SetError(actionStack_->Rollback(sctx));
}

// Runs the task once for each record and returns after all have been waited for. With five groups,
// MaxTasks 2 allows two at a time, while 0 or 8 allows all five.
core::Error Backup::parallel(const core::Context& ctx, const GroupRecords& records, const Task& task) {
  size_t limit = records.size();
  // The sign is tested before the cast, since a negative number would turn into a huge size_t.
  if (args_.MaxTasks > 0 && static_cast<size_t>(args_.MaxTasks) <= records.size()) limit = args_.MaxTasks;
  core::TaskGroup tasks(ctx, limit);
  for (const auto& [name, record] : records) {
    // Name and record are copied into the closure, but the caller's task is held by reference.
    // That is valid because Wait below finishes before this function returns.
    tasks.Go([this, &task, name = name, record = record](const core::Context& tctx) {
      log_->Debugw("starting task", "shard", name);
      // The group answers when a connection to its primary opens.
      auto probe = [this, &record](const core::Context& pctx) -> core::Error {
        // Every probe opens its own connection and closes it at once. The result of closing is
        // dropped, as only the opening counts as an answer.
        auto conn = cluster_->GetConnector()->Connect(pctx, record.ConnStr);
        if (!conn) return conn.error();
        (void)(*conn)->Close(pctx);
        return {};
      };
      // The task gets the watch's context, wctx, and not tctx, so that a cancellation by the watch
      // can reach the work. A task must pass this context on to its own calls.
      auto err = RunWatched(tctx, name, record.HostName, watch_, probe,
                            [&](const core::Context& wctx) { return task(wctx, record); });
      // Logged here because Wait hands back a single error, which need not tell which group it
      // came from.
      if (err) log_->Errorw("parallel task failed", "shard", name, "node", record.HostName, "error", err);
      return err;
    });
  }
  log_->Debug("waiting tasks to finish");
  return tasks.Wait();
}

// Opens a connection only to learn the parameters the connector worked out from the connection
// string. They are copied before the connection is closed.
core::Result<pg::connect::Config> Backup::connParams(const core::Context& ctx, const RepGroupInfo& group) {
  auto conn = cluster_->GetConnector()->Connect(ctx, group.ConnStr);
  if (!conn) return core::Fail(conn.error());
  auto params = (*conn)->Config();
  (void)(*conn)->Close(ctx);
  return params;
}

// ---- undo actions ----

void Backup::pushRemoveAll(const std::string& path, const char* message) {
  // The path is captured by value, but message is a bare pointer and must outlive the stack, which
  // string literals do. Whether S3 or the local disk is used is decided when the action runs, not
  // when it is added.
  actionStack_->Append([this, path, message](const core::Context& ctx) {
    log_->Debug(message);
    core::Error err = s3Client_ ? s3Client_->RemoveAll(ctx, path) : osManager_->RemoveAll(path);
    if (err) log_->Errorw("remove failed", "path", path, "error", err);
    return core::Error();
  });
}

void Backup::pushRemoveFile(const std::string& path, const char* message) {
  actionStack_->Append([this, path, message](const core::Context& ctx) {
    log_->Debug(message);
    core::Error err = s3Client_ ? s3Client_->RemoveObject(ctx, path) : osManager_->Remove(path);
    // The action is added before the file is written, so after an early failure there may be no
    // file. A missing local file is therefore not logged, while any S3 error is.
    if (err && !(s3Client_ == nullptr && osManager_->IsNotExist(err))) {
      log_->Errorw("remove failed", "path", path, "error", err);
    }
    return core::Error();
  });
}

// On local storage the directory itself stays and only its entries are removed. If it can't be
// listed, the action ends quietly and the closing log line isn't written.
void Backup::pushClearDir(const std::string& path) {
  actionStack_->Append([this, path](const core::Context& ctx) {
    if (s3Client_) {
      if (auto err = s3Client_->RemoveAll(ctx, path)) log_->Errorw("remove failed", "path", path, "error", err);
    } else {
      auto entries = osManager_->ReadDir(path);
      if (!entries) return core::Error();
      for (const auto& e : *entries) {
        const std::string p = path + "/" + e.Name();
        // A failed entry is logged and the loop goes on, so one stubborn file doesn't keep the
        // others in place.
        if (auto err = osManager_->RemoveAll(p)) log_->Errorw("failed to remove all", "path", p, "error", err);
      }
    }
    log_->Infow("removed WAL archive", "path", path);
    return core::Error();
  });
}

// ---- the run ----

core::Error Backup::Exec(const core::Context& ctx, const std::string& command) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const core::Context& c = sctx;
  // Failures leave Exec through this helper, so the tracing span records the same error that the
  // caller receives.
  auto fail = [&](core::Error err) { return span->SetError(std::move(err)); };

  // 1. The start instant names the backup.
  const core::Time start = core::Time::Now();
  const std::string id = entities::backup::BackupIDOf(start);
  // Stored before the first step that can fail, so BackupID() names the run even when it ends in
  // an error.
  backupID_ = id;
  log_->Debugf("backup id: {}", id);

  // 2. The utility runs here and reaches the groups with this key.
  if (args_.StorageType == "remote") {
    // The loaded key isn't used here. Loading it shows early that it can be read, before the
    // cluster is touched.
    if (auto key = exec::LoadPrivateKey(args_.PrivateSSHKeyPath); !key) {
      log_->Error("no private ssh key found");
      return fail(key.error());
    }
  }
  // 3.
  auto docs = cluster_->GetTureenAndClusterData(c);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return fail(docs.error());
  }
  // Both names refer into docs, which must stay alive while the group tasks below use layout.
  const auto& [layout, data] = *docs;
  const bool blockwatch = args_.BcpOpts.Backupmode == "BLOCKWATCH";
  // 4.
  if (blockwatch) {
    // Needs only the cluster document, so it can refuse before the groups are read. The extension
    // check further down also takes the groups.
    if (auto err = checkPreloadBlockwatch(data)) return fail(err);
  }
  // 5.
  auto groups = cluster_->GetRepGroups(c);
  if (!groups) return fail(groups.error());
  // An empty list has to stop here, because the first group is taken from begin() below.
  if (groups->empty()) return fail(core::New("failed to find replication groups"));
  // 6.
  auto instances = adapter_->GetInstanceInfo(c, args_.BackupPath);
  if (!instances) return fail(instances.error());
  // Only the counts are compared, not the names: two groups against one instance is refused. The
  // numbers go to the log, and the caller gets the bare sentinel.
  if (instances->size() != groups->size()) {
    log_->Errorf(
        "cluster is incompatible with backup: number of replication groups in cluster is {}, number of "
        "replication groups in backup is {}",
        groups->size(), instances->size());
    return fail(ErrIncompatible);
  }
  // 7.
  log_->Debug("repgroups:");
  for (const auto& [gid, g] : *groups) log_->Debugf("{} {}", gid, g.MarloName);
  if (blockwatch) {
    if (auto err = checkBlockwatchExtension(c, *groups, data)) return fail(err);
  }
  // 8. The locks are held through one group's primary.
  const auto& work = groups->begin()->second;
  log_->Debugf("work repgroup: {}", work.MarloName);
  auto conn = cluster_->GetConnection(c, work, data);
  if (!conn) {
    log_->Errorf("connect to korvane: {}", conn.error());
    return fail(conn.error());
  }
  // Declared before the transaction guard. Destructors run in reverse order, so the transaction
  // ends first and the connection closes after it.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& conn;
    ~Closer() { (void)conn.Close(ctx); }
  } closer{c, **conn};
  // 9.
  auto tx = (*conn)->Begin(c);
  if (!tx) {
    log_->Errorf("start transaction: {}", tx.error());
    return fail(tx.error());
  }
  // The transaction exists to hold the locks, so it is rolled back after a successful run too. The
  // guard lives until Exec returns, which keeps the locks through the writing of the description.
  struct TxEnd {
    const core::Context& ctx;
    pg::connect::Tx& tx;
    logger::LoggerPtr log;
    ~TxEnd() {
      // The locks go with the transaction; a cancelled run still ends it.
      auto [rctx, cancel] = core::Detached(ctx, core::Second * 10);
      if (auto err = tx.Rollback(rctx)) log->Errorw("failed to rollback transaction", "error", err);
      cancel();
    }
  } txEnd{c, **tx, log_};
  // 10.
  if (auto err = getLocks(c, **tx)) return fail(err);
  // 11.
  auto records = getRGInfos(c, *groups, data);
  if (!records) return fail(records.error());
  // 12.
  log_->Info("waiting for applying archive command");
  if (auto err = waitForClusterReady(c, *records)) return fail(err);
  // 13.
  const std::string via = records->begin()->first;
  // 14.
  if (auto err = getPgdataPath(c, *records)) {
    log_->Errorf("get pgdata paths: {}", err);
    return fail(err);
  }
  // 15.
  log_->Debug("repgroups info:");
  for (const auto& [name, r] : *records) {
    // The connection string is cleaned in a copy, because the record itself is still needed to
    // connect.
    auto shown = r;
    shown.ConnStr = pg::SanitizeConnstr(r.ConnStr);
    log_->Debugf("{} {}", name, json::Encode(shown));
  }
  // 16.
  if (auto err = checkCsnEnabled(c, *records)) return fail(err);
  // 17.
  for (const auto& [name, r] : *records) {
    if (auto err = configUpdater_(c, r.MarloName, r.PgData)) {
      log_->Errorw("config update", "shard", r.MarloName, "error", err);
      return fail(err);
    }
  }
  // 18.
  for (const auto& [name, r] : *records) {
    // All prefixes must be registered before CreateEtcdDump is called: two for each group here,
    // then three for the cluster as a whole.
    etcdDumper_->AddPrefix({cluster_->CalcMarloKey(name, "clusterdata")});
    etcdDumper_->AddPrefix({cluster_->CalcMarloKey(name, "keepers/info/")});
  }
  etcdDumper_->AddPrefix(
      {cluster_->CalcKeyName("cluster"), cluster_->CalcKeyName("tureen"), cluster_->CalcKeyName("repgroups")});
  // 19-21. The store dump.
  const std::string dumpDir = args_.EtcdDumpPath + "/" + id;
  pushRemoveAll(dumpDir, "remove etcd dump");
  if (!s3Client_) {
    if (auto err = osManager_->MkdirAll(dumpDir, 0700)) return fail(core::Errorw(err, "create dir error: {}", err));
  }
  if (auto err = etcdDumper_->CreateEtcdDump(c, dumpDir + "/etcd_dump")) return fail(err);
  // 22. The schema dumps.
  dumper_->WithBackupID(id);
  if (auto err = parallel(c, *records, [&](const core::Context& tctx, const RepGroupInfo& r) {
        // This path must match the name the dumper gives its file, for example
        // /backup/schema_dumps/shard-3/S9X2AB.sql. If the dumper's naming changes, the undo has to
        // follow or it will miss the file.
        pushRemoveFile(args_.BackupPath + "/schema_dumps/" + r.MarloName + "/" + id + ".sql", "remove schema dump");
        auto e = dumper_->CreateDump(tctx, {r.ConnStr, r.MarloName});
        if (e) log_->Errorf("create schema dump: {}", e);
        return e;
      })) {
    return fail(err);
  }
  // 23. The groups' backups.
  if (auto err = parallel(c, *records, [&](const core::Context& tctx, const RepGroupInfo& r) {
        return performTidekeep(tctx, layout, command, id, r, start);
      })) {
    return fail(err);
  }
  // 24-25. The consistency point.
  if (auto err = createSyncPointWithRetries(c, *records, via)) return fail(err);
  // A WAL segment's name begins with the timeline, as in 000000010000000000000003 for timeline 1,
  // so the timelines are collected before the push.
  if (auto err = getTimeLine(c, *records)) return fail(err);
  // 26. A description that cannot be trusted is never written over: the
  // backups it lists would be lost.
  auto stored = info::Read(c, *osManager_, s3Client_.get(), args_.BackupPath);
  // Reading has three outcomes: an error ends the run, an empty result means no description exists
  // yet and a new one is begun, and a value is extended.
  if (!stored) {
    log_->Errorf("failed to read the backup description: {}", stored.error());
    return fail(stored.error());
  }
  entities::backup::BackupInfo description;
  if (stored->has_value()) {
    description = std::move(**stored);
  } else {
    log_->Infof("failed to {}. creating new one", "find " + info::Path(args_.BackupPath));
  }
  // 27.
  entities::backup::AddRun(description, *records, id, args_.BcpOpts.Backupmode, start, data.Spec, args_.EtcdDumpPath);
  // 28. The WAL that reaches the syncpoint.
  if (auto err = parallel(c, *records, [&](const core::Context& tctx, const RepGroupInfo& r) {
        return pushWalFile(tctx, layout, r);
      })) {
    log_->Errorf("push wal: {}", err);
    // An error from this clean-up is only logged, so the caller still receives the push error that
    // caused it.
    if (auto herr = handlePushWalError(*records)) log_->Errorf("handle push wal error: {}", herr);
    return fail(err);
  }
  // 29.
  if (auto err = info::Write(c, *osManager_, s3Client_.get(), args_.BackupPath, description, log_)) return fail(err);
  // 30.
  log_->Infof("backup id: {}", id);
  return {};
}

}  // namespace vvz::cases::backup::engine
