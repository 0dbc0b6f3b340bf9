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

}  // namespace vvz::adapter::os
