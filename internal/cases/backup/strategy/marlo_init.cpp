// The data restore of the replication groups: one new shard document per
// group whose restore settings the group's keeper carries out (the data
// directory rebuilt by the backup utility, WAL replayed from the
// repository up to the group's position of the chosen point). Every
// document is made before the first is written, so that a bad mapping, a
// missing backup or a group without a position leaves the store as it was.
//
// The keeper empties the group's current tablespace directories itself,
// at the start of its restore of a full backup: paths read from the
// repository are never removed.

#include "internal/cases/backup/strategy/strategy.h"
#include "internal/core/secret.h"
#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/json/json.h"
#include "internal/pg/connstr.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::strategy {

namespace {

constexpr const char* kRestoreMode = "pg_tidekeep";

// Backup modes restored over the existing data directory: groupSpec sets DoNotRemovePgdata for
// them. The match is exact and case-sensitive, and any other mode gives false.
bool InPlace(const std::string& mode) { return mode == "DELTA" || mode == "PAGE" || mode == "BLOCKWATCH"; }

// Formats a set for an error text, in name order: two shards give "map[shard-1:true
// shard-2:true]", an empty set gives "map[]".
std::string Shown(const std::map<std::string, bool>& set) {
  std::vector<std::string> items;
  for (const auto& [name, on] : set) items.push_back(fmt::format("{}:{}", name, on));
  return fmt::format("map[{}]", fmt::join(items, " "));
}

// Works on a copy of the servers, so the connection strings are sanitized for the log only and
// info keeps the originals.
std::string ServerInfoText(const BackupInfo& info) {
  auto servers = info.ServerInfo;
  for (auto& [key, group] : servers) group.ConnStr = pg::SanitizeConnstr(group.ConnStr);
  return json::EncodeIndent(servers, " ");
}

}  // namespace

// Builds the shard document of one group without writing to the store, though it may read the
// repository and run a check on a host. The backup's data comes from group, while target is the
// group that receives it; key is the shard's name in ServerInfo and supplies the number for
// "{rgid}".
core::Result<entities::shard::ShardSpec> TidekeepStrategy::groupSpec(const core::Context& ctx,
                                                                     const std::string& address,
                                                                     const BackupInfo& info, const std::string& key,
                                                                     const entities::backup::RepGroupInfo& group,
                                                                     const entities::backup::RepGroup& target) {
  auto found = group.BackupIDs.find(args_.BackupID);
  if (found == group.BackupIDs.end()) {
    return core::Fail(core::Errorf("backup {} not found for shard {}", args_.BackupID, key));
  }
  const entities::backup::Info& backup = found->second;
  log_->Debugf("shard: {}, SyncPointCSN: {}, SyncPointLSN: {}", key, backup.SyncPointCSN, backup.SyncPointLSN);

  const bool remote = args_.StorageType == "remote";
  const bool s3 = args_.StorageType == "S3";
  // With remote storage the utility runs behind ssh, so its words pass the keeper's shell and then
  // the remote one. Words quoted for a single shell would be split or expanded on the far side.
  const ShellLayers layers = remote ? ShellLayers::Two : ShellLayers::One;
  auto w = [&](std::string_view word) { return LayeredWord(word, layers); };
  const std::string program = executables::PgTidekeep();

  std::vector<std::string> restore;
  // The arguments of ssh itself are read by the first shell only, hence Word here and not the
  // layered form.
  if (remote) restore = {"/usr/bin/ssh", Word(address), "-p", Word(args_.RemotePort)};
  for (const auto& word : {w(program), std::string("restore"), std::string("-B"), w(args_.BackupPath),
                           std::string("--instance"), w(group.MarloName)}) {
    restore.push_back(word);
  }
  // "{{address}}" is a plain string and not a format string, so both pairs of braces stay in the
  // finished command.
  if (remote) restore.insert(restore.end(), {"--remote-host", "{{address}}", "--remote-port", w(args_.RemotePort)});
  if (s3) {
    restore.insert(restore.end(), {"--s3", "minio", "--s3-config-file", w(args_.S3ConfigPath)});
  } else {
    restore.insert(restore.end(), {"--archive-host", w(address), "--archive-port", w(args_.RemotePort)});
  }
  // The option and its value are quoted together as one word. This is the backup's own position;
  // the position WAL is replayed to is chosen separately below as target_lsn.
  restore.insert(restore.end(), {"-i", w(backup.ID), w("--recovery-target-lsn=" + backup.SyncPointLSN),
                                 "--recovery-target-action=promote", "--log-level-console=log"});
  for (const auto& word : args_.ValidateOptions()) restore.push_back(word);
  // One element carries a flag and its value, which the shell splits; the leading space only adds
  // a second blank to the joined line. Every mode other than "none" selects checksum.
  restore.push_back(args_.RecoveryMode == "none" ? " -I none" : " -I checksum");
  restore.push_back(fmt::format("--threads={}", args_.BcpOpts.Jobs));

  std::vector<entities::shard::Tablespace> tablespaces;
  if (!args_.TablespaceMapping.empty()) {
    // The file is read only to prove that the backup has a tablespace map; its text is not used.
    // Without it the group's document is refused before any mapping is examined.
    const std::string map_file =
        walsearch::JoinPath({args_.BackupPath, "backups", group.MarloName, args_.BackupID, "database", "tablespace_map"});
    if (auto text = readRepository(ctx, map_file, true); !text) {
      log_->Errorw("tablespace map file not found in backup directory", "file", map_file, "error", text.error(),
                   "backupID", args_.BackupID);
      return core::Fail(text.error());
    }
    // "{rgid}" is filled from the number in key, but the mappings are then selected by group.Id.
    // For shard-2 with id 2, "/ts/{rgid}=/new/{rgid}" becomes "/ts/2=/new/2" and is taken.
    auto texts = preprocessTM(ctx, prep_, key, args_.TablespaceMapping, log_);
    if (!texts) return core::Fail(texts.error());
    auto words = addTablespaceMappings(group.Id, *texts, layers, log_);
    if (!words) return core::Fail(words.error());
    // newDirs covers the mappings of every group, so the id filter is needed again: for group 2,
    // "/new/2" is kept and "/new/1" dropped.
    for (const auto& dir : words->newDirs) {
      if (auto id = extractRgID(dir); id && *id == group.Id) tablespaces.push_back({0, dir, dir});
    }
    restore.insert(restore.end(), words->words.begin(), words->words.end());
    log_->Debug("tablespace mappings added");
  }
  // The keeper of the receiving group creates them: the documents are
  // keyed by the group that reads them.
  std::map<std::string, std::vector<entities::shard::Tablespace>> rg_tablespaces;
  if (!tablespaces.empty()) rg_tablespaces[target.MarloName] = tablespaces;
  log_->Debugw("pitr tablespaces", "tablespaces", json::Encode(rg_tablespaces));

  // Skipping external directories wins over the mappings: they are then neither checked nor added,
  // and only the flag below goes into the command.
  if (!args_.ExternalMapping.empty() && !args_.SkipExternalDirs) {
    // The factory is optional when the strategy is set up, so its absence becomes an error only
    // when a host has to be asked.
    if (!factory_) return core::Fail(core::New("no command factory for the check of external directories"));
    // The directories must exist where the data is restored: on the
    // receiving group's primary.
    const std::string host = target.Host.empty() ? group.HostName : target.Host;
    auto words = addExternalMappings(ctx, *factory_, host, args_.ExternalMapping, layers, log_);
    if (!words) return core::Fail(words.error());
    restore.insert(restore.end(), words->begin(), words->end());
    log_->Debug("external mappings added");
  }
  if (args_.SkipExternalDirs) restore.push_back("--skip-external-dirs");

  // This line has no ssh in front, even for remote storage, where the utility gets the host as an
  // option. One shell reads it, so its words use Word.
  std::vector<std::string> archive = {Word(program), "archive-get", "-B", Word(args_.BackupPath), "--instance",
                                      Word(group.MarloName)};
  if (remote) {
    archive.insert(archive.end(), {"--remote-host", Word(address), "--remote-port", Word(args_.RemotePort),
                                   "--remote-path", Word(std::string(global::KorvaneBinPath()))});
  }
  if (s3) archive.insert(archive.end(), {"--s3", "minio", "--s3-config-file", Word(args_.S3ConfigPath)});
  // These words must not go through Word: it would double the "%", and PostgreSQL would then no
  // longer replace %p with the target path and %f with the WAL file name.
  archive.insert(archive.end(), {"--wal-file-path=%p", "--wal-file-name=%f", "--log-level-console=verbose"});

  // Every group stops at its own position of one syncpoint: a group the
  // syncpoint does not name cannot be brought to it.
  std::string target_lsn = backup.SyncPointLSN;
  if (!syncPoint_.LSNs.empty()) {
    auto lsn = syncPoint_.LSNs.find(group.Id);
    if (lsn == syncPoint_.LSNs.end() || lsn->second.empty()) {
      return core::Fail(core::Errorf("syncpoint {} has no position for shard {} (id {})", syncPoint_.CSN, key, group.Id));
    }
    target_lsn = lsn->second;
  }

  entities::shard::PITRConfig pitr;
  pitr.RestoreMode = kRestoreMode;
  pitr.DataRestoreCommand = fmt::format("{}", fmt::join(restore, " "));
  pitr.ArchiveRecoverySettings = entities::shard::ArchiveRecoverySettings{fmt::format("{}", fmt::join(archive, " "))};
  pitr.RecoveryTargetSettings = entities::shard::RecoveryTargetSettings{.RecoveryTargetLsn = target_lsn};
  pitr.MasterKeeperId = group.MasterKeeperID;
  // The mode of the chosen backup decides whether the keeper retains the data directory.
  pitr.DoNotRemovePgdata = InPlace(backup.BackupMode);
  pitr.RgTablespaces = std::move(rg_tablespaces);
  log_->Debugf("data restore command: {}", core::MaskSecrets(pitr.DataRestoreCommand));
  log_->Debugf("archive command: {}", core::MaskSecrets(pitr.ArchiveRecoverySettings->RestoreCommand));
  log_->Debugf("target lsn: {}", target_lsn);

  // The cluster's spec is shared by all groups, so each document changes its own deep copy.
  entities::shard::ShardSpec spec = info.ClusterSpec.MarloSpec.DeepCopy();
  spec.PITRConfig = std::move(pitr);
  return spec;
}

// Checks the shard name, builds the documents of the selected groups through groupSpec, then hands
// them to the cluster. An empty ShardName selects every group in ServerInfo.
core::Error TidekeepStrategy::RunMarloInit(const core::Context& ctx, const std::string& address,
                                           const BackupInfo& info, const restore::TargetGroups& groups,
                                           const std::set<std::string>& shard_names) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!args_.ShardName.empty() && !shard_names.contains(args_.ShardName)) {
    std::map<std::string, bool> shown;
    for (const auto& name : shard_names) shown[name] = true;
    return span->SetError(core::Errorw(ErrShardNotFound, "wrong shard name specified {}: available shard names {} : {}",
                                       args_.ShardName, Shown(shown), ErrShardNotFound));
  }
  log_->Debugf("Server info: {}", ServerInfoText(info));

  struct Document {
    std::string key;
    entities::cluster::RepGroup group;
    entities::shard::ShardSpec spec;
  };
  std::vector<Document> documents;
  // ServerInfo and the target groups share the same keys, but the ShardName filter compares with
  // MarloName.
  for (const auto& [key, group] : info.ServerInfo) {
    if (!args_.ShardName.empty() && args_.ShardName != group.MarloName) continue;
    auto target = groups.find(key);
    // A selected group without a receiver stops the whole restore, whereas CheckRestoreCommand
    // passes over such a group.
    if (target == groups.end()) {
      return span->SetError(core::Errorf("no replication group of the cluster receives shard {}", key));
    }
    auto spec = groupSpec(sctx, address, info, key, group, target->second);
    if (!spec) return span->SetError(spec.error());
    // The document is addressed to the receiving group, so the name and store prefix come from
    // target and not from the backup's group.
    entities::cluster::RepGroup rg;
    rg.MarloName = target->second.MarloName;
    rg.StorePrefix = target->second.StorePrefix;
    documents.push_back({key, std::move(rg), std::move(*spec)});
  }

  // Groups are written one after another up to the first error; documents written before it remain
  // in the store.
  for (const auto& doc : documents) {
    // The encoded text is only logged, with secrets masked, but a spec that cannot be encoded
    // stops here before its ShardInit.
    auto text = json::TryEncode(doc.spec);
    if (!text) {
      log_->Errorw("marshal shard spec error", "error", text.error());
      return span->SetError(text.error());
    }
    log_->Debugf("spec: {}", core::MaskSecrets(*text));
    if (auto err = cluster_->ShardInit(sctx, doc.group, doc.spec)) {
      log_->Errorf("run init for shard cluster {}: {}", doc.key, err);
      return span->SetError(core::Errorw(err, "run init for shard cluster {}: {}", doc.key, err));
    }
  }
  log_->Debug("started cluster PITR up to syncpoints");
  return {};
}

}  // namespace vvz::cases::backup::strategy
