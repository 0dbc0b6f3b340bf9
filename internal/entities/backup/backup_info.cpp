#include "internal/entities/backup/backup_info.h"

#include <set>

namespace vvz::entities::backup {

std::string EtcdDumpFilePath(const std::string& store_dump_path, const std::string& backup_id) {
  return fmt::format("{}/{}/etcd_dump", store_dump_path, backup_id);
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
