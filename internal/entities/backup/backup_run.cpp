/*
 * Forms the id of a backup run and enters the run into the description. The id links each group's
 * entry with the store copy, so both maps must get the same one.
 */
#include "internal/entities/backup/backup_run.h"

namespace vvz::entities::backup {

std::string BackupIDOf(const core::Time& start) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto v = static_cast<uint64_t>(start.UnixSeconds());
  // The loop below would give an empty id for zero.
  if (v == 0) return "0";
  std::string id;
  // Digits come out lowest first, so each goes to the front: 71 gives "Z" (35), then 1, hence
  // "1Z".
  for (; v > 0; v /= 36) id.insert(id.begin(), kDigits[v % 36]);
  return id;
}

void AddRun(BackupInfo& info, const std::map<std::string, RepGroupInfo>& run, const std::string& backup_id,
            const std::string& backup_mode, const core::Time& start, const ClusterSpec& spec,
            const std::string& store_dump_path) {
  info.RecoveryTime = start;
  for (const auto& [name, record] : run) {
    auto [entry, added] = info.ServerInfo.try_emplace(name, record);
    // The record may bring backup ids of its own; a new group starts with this run's alone.
    if (added) entry->second.BackupIDs.clear();
    entry->second.BackupIDs[backup_id] = Info{.ID = backup_id,
                                              .BackupMode = backup_mode,
                                              .SyncPointLSN = record.SyncPointLSN,
                                              .SyncPointCSN = record.SyncPointCSN,
                                              .SyncPointTL = record.SyncPointTL,
                                              .RecoveryTime = start};
  }
  info.FormatVersion = 1;
  info.ClusterSpec = spec;
  info.EtcdDumpIds[backup_id] = EtcdDumpInfo{EtcdDumpFilePath(store_dump_path, backup_id)};
}

}  // namespace vvz::entities::backup
