#pragma once
// The PostgreSQL password file of the account the daemon runs as: the
// keeper keeps one line per user it needs there, valid for every host,
// port and database ("*:*:*:name:password").

#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::keeper {

struct PgpassEntry {
  std::string User;
  std::string Password;
};

// "*:*:*:name:password", colons and backslashes of both escaped.
std::string PgpassLine(const PgpassEntry& entry);

// Makes the file hold the line of each entry: a user's existing
// "*:*:*:name:..." line is replaced in place (libpq takes the first line
// that matches, so an old password must not stay before a new one), later
// lines of that form for the same user are dropped, a user without one gets
// the line appended; other lines are kept as they are. The file is replaced
// atomically, mode 0600, only when its content changes; its mode is set to
// 0600 in every case. A file that exists but cannot be read is left alone
// and the failure returned. Writers of this process are serialised.
core::Error EnsurePgpassFile(adapter::os::Manager& osm, const std::string& path,
                             const std::vector<PgpassEntry>& wanted, logger::Logger& log);

}  // namespace vvz::keeper
