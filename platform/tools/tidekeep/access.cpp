// Which file systems a run works on.
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/fs_s3.h"
#include "platform/tools/tidekeep/remote.h"

namespace vvz::tidekeep {
namespace {

// Decides which file system holds the catalog and which the data directory. OpenCatalog prefers
// S3, then SSH if the caller passes remote_side and a host is named, else the local disk;
// OpenDataFs chooses between the last two. CmdBackup asks for the remote side only for its data,
// the archive commands for the catalog.
core::Result<FsPtr> Remote(Run& r) {
  const Options& o = r.opt;
  if (!o.remote_proto.empty() && o.remote_proto != "ssh" && o.remote_proto != "none")
    return core::Fail(core::Errorf("invalid remote protocol \"{}\" (want ssh or none)", o.remote_proto));
  RemoteAccess a{o.remote_host, o.remote_port, o.remote_user, o.remote_path, o.ssh_options};
  return RemoteFs(a);
}

// A host is enough to go remote: an empty protocol is treated like ssh.
bool UseRemote(const Options& o) { return !o.remote_host.empty() && o.remote_proto != "none"; }

}  // namespace

core::Result<Catalog> OpenCatalog(Run& r, bool remote_side) {
  const Options& o = r.opt;
  if (o.backup_path.empty())
    return core::Fail(core::New("required parameter not specified: BACKUP_PATH (-B, --backup-path)"));
  // Checked before the choice below, so it holds for S3 too.
  if (o.backup_path.front() != '/') return core::Fail(core::Errorf("backup path {} is not absolute", o.backup_path));
  // An object store is reached from wherever the utility runs.
  if (!o.s3.empty()) {
    auto fs = S3Fs(r.ctx, o.s3, o.s3_config_file);
    if (!fs) return core::Fail(fs.error());
    return Catalog(*fs, o.backup_path);
  }
  if (remote_side && UseRemote(o)) {
    auto fs = Remote(r);
    if (!fs) return core::Fail(fs.error());
    return Catalog(*fs, o.backup_path);
  }
  return Catalog(LocalFs(), o.backup_path);
}

core::Result<FsPtr> OpenDataFs(Run& r, bool remote_side) {
  if (remote_side && UseRemote(r.opt)) return Remote(r);
  return LocalFs();
}

}  // namespace vvz::tidekeep
