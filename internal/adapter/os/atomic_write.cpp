#include "internal/adapter/os/atomic_write.h"

namespace vvz::adapter::os {
namespace {

// The directory part of a path, up to and including its last "/"; empty
// for a bare name (the working directory).
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Best effort: some file systems refuse to flush a directory, and the
// replacement has already happened when this runs.
void SyncDir(Manager& osm, const std::string& dir) {
  auto d = osm.Open(dir.empty() ? "." : dir);
  if (!d) return;
  (void)(*d)->Sync();
  (void)(*d)->Close();
}

}  // namespace

core::Error WriteFileAtomicFunc(Manager& osm, const std::string& path, FileMode mode, const FileWriter& writer) {
  const std::string dir = DirOf(path);
  // An empty directory would put the file into the system's temporary
  // directory; the rename must stay within the target's file system.
  auto tmp = osm.CreateTemp(dir.empty() ? "." : dir, FileNameOf(path));
  if (!tmp) return tmp.error();
  File& file = **tmp;
  const std::string tmp_name = file.Name();

  core::Error err = writer(file);
  if (!err) err = file.Sync();
  if (auto close_err = file.Close(); !err) err = close_err;
  if (auto chmod_err = osm.Chmod(tmp_name, mode); !err) err = chmod_err;
  if (!err) err = osm.Rename(tmp_name, path);
  if (err) {
    (void)osm.Remove(tmp_name);
    return err;
  }
  SyncDir(osm, dir);
  return {};
}

core::Error WriteFileAtomic(Manager& osm, const std::string& path, FileMode mode, std::string_view data) {
  return WriteFileAtomicFunc(osm, path, mode, [data](File& f) {
    auto [n, err] = f.Write(data);
    (void)n;
    return err;
  });
}

}  // namespace vvz::adapter::os
