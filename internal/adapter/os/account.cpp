#include "internal/adapter/os/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/adapter/os/errors.h"

namespace vvz::adapter::os {

core::Result<Account> CurrentAccount() {
  const uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return core::Fail(core::Errorw(ErrnoError(rc), "user: lookup userid {}: {}", uid, ErrnoError(rc)));
    if (!found) return core::Fail(core::Errorf("user: unknown userid {}", uid));
    return Account{.Name = pw.pw_name ? pw.pw_name : "",
                   .Uid = pw.pw_uid,
                   .Gid = pw.pw_gid,
                   .HomeDir = pw.pw_dir ? pw.pw_dir : ""};
  }
}

}  // namespace vvz::adapter::os
