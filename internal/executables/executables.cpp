/*
 * Builds the paths of the external programs from the configured binary directory and checks that
 * the required ones are usable. The check stops at the first problem, so its error names a single
 * file.
 */
#include "internal/executables/executables.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/core/errno_text.h"
#include "internal/global/global.h"

namespace vvz::executables {

std::string Path(std::string_view program) {
  std::string dir(global::KorvaneBinPath());
  // With an empty directory the bare program name is returned, without a leading slash that would
  // point to the root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(program);
}

std::string PgBasebackup() { return Path("pg_basebackup"); }
std::string PgTidekeep() { return Path("pg_tidekeep"); }
std::string PgDump() { return Path("pg_dump"); }
std::string PgDumpall() { return Path("pg_dumpall"); }
std::string PgReceivewal() { return Path("pg_receivewal"); }
std::string Psql() { return Path("psql"); }
std::string Postgres() { return Path("postgres"); }
std::string Initdb() { return Path("initdb"); }
std::string Pgbench() { return Path("pgbench"); }
std::string PgWaldump() { return Path("pg_waldump"); }
std::string PgFixityAudit() { return Path("pg_fixity_audit"); }
std::string Velhactl() { return Path("velhactl"); }

// pg_tidekeep and pg_fixity_audit have path functions above but are not part of this list.
std::vector<std::string> RequiredPrograms() {
  return {PgBasebackup(), PgDump(), PgDumpall(), PgReceivewal(), Psql(), Postgres(),
          Initdb(),       Pgbench(), PgWaldump(), Velhactl(),    "/bin/sh"};
}

core::Error CheckPresence() { return CheckPresence(RequiredPrograms()); }

core::Error CheckPresence(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat st {};
    // stat follows symbolic links, so a link to a suitable program passes.
    if (stat(path.c_str(), &st) != 0) {
      auto cause = core::New(fmt::format("stat {}: {}", path, core::ErrnoText(errno)));
      return core::Errorw(cause, "failed to find file {}: {}", path, cause);
    }
    if (!S_ISREG(st.st_mode)) return core::Errorf("file {} is not a regular file", path);
    // One execute bit for owner, group or others is enough; whether the current user may run the
    // file is not tested.
    if ((st.st_mode & 0111) == 0) return core::Errorf("file {} is not executable", path);
  }
  return {};
}

}  // namespace vvz::executables
