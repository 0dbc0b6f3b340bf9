/*
 * Walks a colon-separated list from left to right and runs one "ls -ld" for each entry through the
 * command maker the caller supplies, ending at the first entry that fails.
 */
#include "internal/cases/backup/remote/dirs.h"

#include <fmt/format.h>

#include "internal/exec/quote.h"

namespace vvz::cases::backup::remote {

core::Error ValidateDirs(const std::string& dirs, const logger::LoggerPtr& log, const RemoteCommandFunc& make) {
  std::string_view rest = dirs;
  for (;;) {
    auto colon = rest.find(':');
    // Without a further colon, find returns npos and substr takes all that is left, so the last
    // entry needs no special case.
    std::string dir(rest.substr(0, colon));
    if (dir.empty() || dir[0] != '/') return core::Errorw(ErrExternalDirNotPath, "{}: {}", ErrExternalDirNotPath, dir);
    const std::string quoted = exec::ShellQuote(dir);
    const std::string line = "ls -ld " + quoted;
    log->Debugw("check ext dir", "dir", dir, "replacedDir", quoted, "cmd", line);
    auto cmd = make(line);
    if (!cmd) {
      log->Errorw("failed create remote command", "error", cmd.error(), "command", line);
      return cmd.error();
    }
    exec::DiscardWriter discard;
    (*cmd)->WithStdout(discard).WithStderr(discard);
    if (auto err = (*cmd)->Run()) {
      log->Errorw("failed execute remote command", "error", err, "command", line);
      return core::WrapText(fmt::format("{}: {}", ErrExternalDirMissing, err), ErrExternalDirMissing, err);
    }
    if (colon == std::string_view::npos) return {};
    // After a trailing colon the rest is empty, so "/a:" checks /a and is then refused.
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace vvz::cases::backup::remote
