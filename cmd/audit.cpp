#include "cmd/audit.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wctype.h>

#include <locale.h>

#include <cerrno>
#include <cstring>

#include "internal/core/format.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace vvz::cmd {
namespace {

// Decodes one UTF-8 sequence at s[i]; U+FFFD and one byte for an invalid
// one.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto bad = [&] {
    ++i;
    return char32_t{0xFFFD};
  };
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return bad();
  char32_t r = b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad();
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad();
  i += len;
  return r;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return std::isalnum(static_cast<int>(r)) != 0;
  if (r == 0xFFFD) return false;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(r), utf8) != 0;
}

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
    char32_t r = DecodeRune(word, i);
    if (IsLetterOrDigit(r) || r == '-' || r == '_' || r == '.' || r == '!') {
      AppendUTF8(out, r);
      continue;
    }
    quote = true;
    if (r == '"' || r == '\\' || r == '$') out += '\\';
    AppendUTF8(out, r);
  }
  return {out, quote};
}

std::string AuditWord(std::string_view word) {
  auto [escaped, quote] = EscapeParam(word);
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
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return core::Fail(core::Errorf("user: lookup userid {}: {}", uid, std::strerror(rc)));
  if (!result) return core::Fail(core::Errorf("user: unknown userid {}", uid));
  return std::string(result->pw_name);
}

void WriteAuditLine(const logger::LoggerPtr& log, const util::uuid::UUID& mid,
                    const std::vector<std::string>& maskedArgs) {
  if (!JournalAvailable()) {
    log->Warn("systemd journal is not available for logging");
    return;
  }
  std::string user = "unknown";
  if (auto u = CurrentUser()) {
    user = *u;
  } else {
    log->Warnw("get current user info failed", "error", u.error());
  }
  std::string message = AuditMessage(mid, user, maskedArgs);
  int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=6", "SYSLOG_IDENTIFIER=vivevezazo", nullptr);
  if (rc < 0) log->Warnw("Failed to log to journald", "error", core::New(std::strerror(-rc)));
}

}  // namespace vvz::cmd
