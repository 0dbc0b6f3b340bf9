// archive-push and archive-get: WAL files into and out of the archive.
//
// A file that is archived again with the same content is accepted (the
// server retries after a crash); a different file under an archived name
// is refused, since it would hide the WAL that backups rely on.
#include "internal/core/task_group.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/store.h"

namespace vvz::tidekeep {

core::Error CmdArchivePush(Run& r) {
  Options& o = r.opt;
  if (o.wal_file_name.empty()) return core::New("required parameter not specified: --wal-file-name");
  if (o.wal_file_name.find('/') != std::string::npos)
    return core::Errorf("invalid WAL file name \"{}\"", o.wal_file_name);
  auto cat = OpenCatalog(r, true);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  // The path is the file itself (the server's %p) or the directory holding it.
  std::string src = o.wal_file_path.empty() ? "pg_wal/" + o.wal_file_name : o.wal_file_path;
  Fs& local = *LocalFs();
  if (auto st = local.Stat(src); st && st->kind == Entry::Kind::Dir) src += "/" + o.wal_file_name;
  auto content = ReadAll(local, src);
  if (!content) return content.error();
  const std::string dir = cat->WalDir(o.instance);
  const std::string dest = dir + "/" + o.wal_file_name;
  auto existing = ReadAll(cat->fs(), dest);
  if (existing) {
    if (*existing == *content) {
      r.log.Info(fmt::format("WAL file {} is already archived with the same content", o.wal_file_name));
      return {};
    }
    return core::Errorf("WAL file {} is already archived with a different content; refusing to overwrite it",
                        o.wal_file_name);
  }
  if (!Missing(existing.error())) return existing.error();
  if (auto err = cat->fs().MkdirAll(dir, 0700)) return err;
  if (auto err = WriteAll(cat->fs(), dest, *content)) return err;
  r.log.Note(fmt::format("WAL file {} archived", o.wal_file_name));
  return {};
}

core::Error CmdArchiveGet(Run& r) {
  Options& o = r.opt;
  if (o.wal_file_name.empty() || o.wal_file_path.empty())
    return core::New("required parameters not specified: --wal-file-path and --wal-file-name");
  auto cat = OpenCatalog(r, true);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto content = ReadAll(cat->fs(), cat->WalDir(o.instance) + "/" + o.wal_file_name);
  if (!content) {
    if (Missing(content.error())) return core::Errorf("WAL file {} is not in the archive", o.wal_file_name);
    return content.error();
  }
  if (auto err = WriteAll(*LocalFs(), o.wal_file_path, *content)) return err;
  r.log.Note(fmt::format("WAL file {} restored", o.wal_file_name));
  return {};
}

}  // namespace vvz::tidekeep
