#pragma once
// The operating-system account this process runs as.

#include <sys/types.h>

#include <string>

#include "internal/core/error.h"

namespace vvz::adapter::os {

struct Account {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string HomeDir;
};

// The account of the effective user id, looked up in the user database
// (safe on any thread).
core::Result<Account> CurrentAccount();

// The account of that name (safe on any thread); "user: unknown user %s"
// when there is none.
core::Result<Account> LookupAccount(const std::string& name);

}  // namespace vvz::adapter::os
