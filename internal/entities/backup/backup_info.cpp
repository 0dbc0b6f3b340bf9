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
    // Only a copy's own directory "<id>" goes, and only when the entry names
    // "<id>/etcd_dump": whatever else an entry holds (another directory, an
    // object-store prefix shared with other objects) is never removed.
    const std::string& file = it->second.EtcdDumpFile;
    const std::string own = it->first + "/etcd_dump";
    // The directory goes with its final "/", so an object-store prefix
    // never reaches the dumps of ids that begin with this one.
    if (!it->first.empty() && file.ends_with(own) &&
        (file.size() == own.size() || file[file.size() - own.size() - 1] == '/')) {
      (void)remover.RemoveAll(file.substr(0, file.size() - std::string_view("etcd_dump").size()));
    }
    it = EtcdDumpIds.erase(it);
  }
}

}  // namespace vvz::entities::backup
