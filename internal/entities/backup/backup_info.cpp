#include "internal/entities/backup/backup_info.h"

#include <set>

namespace vvz::entities::backup {

std::string EtcdDumpFilePath(const std::string& store_dump_path, const std::string& backup_id) {
  return fmt::format("{}/{}/etcd_dump", store_dump_path, backup_id);
}

std::string BackupIDOf(const core::Time& start) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto v = static_cast<uint64_t>(start.UnixSeconds());
  if (v == 0) return "0";
  std::string id;
  for (; v > 0; v /= 36) id.insert(id.begin(), kDigits[v % 36]);
  return id;
}

void BackupInfo::AddRun(const std::map<std::string, RepGroupInfo>& run, const std::string& backup_id,
                        const std::string& backup_mode, const core::Time& start, const backup::ClusterSpec& spec,
                        const std::string& store_dump_path) {
  RecoveryTime = start;
  for (const auto& [name, record] : run) {
    auto [entry, added] = ServerInfo.try_emplace(name, record);
    if (added) entry->second.BackupIDs.clear();
    entry->second.BackupIDs[backup_id] = Info{.ID = backup_id,
                                              .BackupMode = backup_mode,
                                              .SyncPointLSN = record.SyncPointLSN,
                                              .SyncPointCSN = record.SyncPointCSN,
                                              .SyncPointTL = record.SyncPointTL,
                                              .RecoveryTime = start};
  }
  FormatVersion = 1;
  ClusterSpec = spec;
  EtcdDumpIds[backup_id] = EtcdDumpInfo{EtcdDumpFilePath(store_dump_path, backup_id)};
}

core::Error BackupInfo::ValidateInfo() {
  if (FormatVersion == 0) FormatVersion = 1;
  if (FormatVersion != 1) {
    return core::Errorw(ErrUnknownFormatVersion, "version {}: {}", FormatVersion, ErrUnknownFormatVersion);
  }
  return {};
}

void BackupInfo::NormalizeStoreDumps(BackupInfoNormalizeRemove& remover) {
  std::set<std::string> listed;
  for (const auto& [name, group] : ServerInfo) {
    for (const auto& [id, info] : group.BackupIDs) listed.insert(id);
  }
  for (auto it = EtcdDumpIds.begin(); it != EtcdDumpIds.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string& file = it->second.EtcdDumpFile;
    // Only a copy's own directory goes: an entry without a path below some
    // directory never makes the remover touch "." or "/".
    auto slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) (void)remover.RemoveAll(file.substr(0, slash));
    it = EtcdDumpIds.erase(it);
  }
}

}  // namespace vvz::entities::backup
