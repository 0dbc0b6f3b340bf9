/*
 * Looks up a user's entry in the password database, by effective user id or by name, through one
 * shared retry loop that takes the actual call as a lambda and turns its outcome into an Account
 * or an error.
 */
#include "internal/adapter/os/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/adapter/os/errors.h"

namespace vvz::adapter::os {

namespace {

// Runs one reentrant look-up (getpwuid_r or getpwnam_r) with a buffer
// that grows until the entry fits.
template <typename Lookup>
core::Result<Account> Find(Lookup lookup, const std::string& what, const std::string& unknown) {
  // sysconf gives -1 when the system names no size; the search then starts with 4096 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    // Doubling from 4096 reaches the 1 MiB bound after eight rounds; ERANGE at that size falls
    // through to the error return below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return core::Fail(core::Errorw(ErrnoError(rc), "user: lookup {}: {}", what, ErrnoError(rc)));
    if (!found) return core::Fail(core::New("user: " + unknown));
    // The entry's strings point into buf, so they are copied before buf goes away.
    return Account{.Name = pw.pw_name ? pw.pw_name : "",
                   .Uid = pw.pw_uid,
                   .Gid = pw.pw_gid,
                   .HomeDir = pw.pw_dir ? pw.pw_dir : ""};
  }
}

}  // namespace

core::Result<Account> CurrentAccount() {
  const uid_t uid = ::geteuid();
  return Find([uid](passwd* pw, char* buf, size_t n, passwd** found) { return ::getpwuid_r(uid, pw, buf, n, found); },
              "userid " + std::to_string(uid), "unknown userid " + std::to_string(uid));
}

core::Result<Account> LookupAccount(const std::string& name) {
  return Find(
      [&name](passwd* pw, char* buf, size_t n, passwd** found) { return ::getpwnam_r(name.c_str(), pw, buf, n, found); },
      "username " + name, "unknown user " + name);
}

}  // namespace vvz::adapter::os
