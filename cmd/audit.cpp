/*
 * Builds and sends the journal line that records a run. WriteAuditLine first probes the journal
 * socket and stops there when nothing answers; otherwise it looks up the login name, and
 * AuditMessage joins the argument words, each passed through EscapeParam and, where that asks for
 * it, core::Quote. The words must arrive already masked, since nothing here hides a secret. Apart
 * from a missing journal, failures end as warnings in the log.
 */
#include "cmd/audit.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wctype.h>

#include <locale.h>

#include <cerrno>
#include <cstring>

#include "internal/core/errno_text.h"
#include "internal/core/format.h"
#include "internal/core/utf8.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace vvz::cmd {
namespace {

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return std::isalnum(static_cast<int>(r)) != 0;
  if (r == 0xFFFD) return false;
  // Built once and kept for the process; if the locale is missing, every non-ASCII character asks
  // for quotes.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(r), utf8) != 0;
}

// Connecting a datagram socket sends nothing, so the probe leaves no entry in the journal.
bool JournalAvailable() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kJournalSocket, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::pair<std::string, bool> EscapeParam(std::string_view word) {
  std::string out;
  bool quote = false;
  size_t i = 0;
  while (i < word.size()) {
    char32_t r = core::NextRune(word, i);
    if (IsLetterOrDigit(r) || r == '-' || r == '_' || r == '.' || r == '!') {
      core::AppendRune(out, r);
      continue;
    }
    quote = true;
    if (r == '"' || r == '\\' || r == '$') out += '\\';
    core::AppendRune(out, r);
  }
  return {out, quote};
}

std::string AuditWord(std::string_view word) {
  auto [escaped, quote] = EscapeParam(word);
  // Quoting works on the escaped text, so the backslash added before '$' is itself doubled: x$y
  // becomes "x\\$y".
  return quote ? core::Quote(escaped) : escaped;
}

std::string AuditMessage(const util::uuid::UUID& mid, std::string_view user, const std::vector<std::string>& args) {
  std::string command;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) command += ' ';
    command += AuditWord(args[i]);
  }
  return fmt::format("mid: {} user: {} command: {}", mid.String(), user, command);
}

core::Result<std::string> CurrentUser() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report. The entry's strings live in buf, hence the
  // copy on return.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  // getpwuid_r returns the error number itself; zero with a null result means no such user.
  if (rc != 0) return core::Fail(core::Errorf("user: lookup userid {}: {}", uid, core::ErrnoText(rc)));
  if (!result) return core::Fail(core::Errorf("user: unknown userid {}", uid));
  return std::string(result->pw_name);
}

core::Error WriteAuditLine(const logger::LoggerPtr& log, const util::uuid::UUID& mid,
                           const std::vector<std::string>& maskedArgs) {
  if (!JournalAvailable()) return ErrJournalUnavailable;
  std::string user = "unknown";
  if (auto u = CurrentUser()) {
    user = *u;
  } else {
    log->Warnw("get current user info failed", "error", u.error());
  }
  std::string message = AuditMessage(mid, user, maskedArgs);
  // The message goes in as an argument of %s, so percent signs in it are not read as a format.
  int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=6", "SYSLOG_IDENTIFIER=vivevezazo", nullptr);
  if (rc < 0) log->Warnw("Failed to log to journald", "error", core::New(core::ErrnoText(-rc)));
  return {};
}

}  // namespace vvz::cmd
