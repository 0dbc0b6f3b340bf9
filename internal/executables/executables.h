#pragma once
// The server programs of the installation and the presence check the
// control tool runs before every command.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::executables {

// The path of a server program: the installation's bin directory joined
// with its name.
std::string Path(std::string_view program);

std::string PgBasebackup();
std::string PgTidekeep();
std::string PgDump();
std::string PgDumpall();
std::string PgReceivewal();
std::string Psql();
std::string Postgres();
std::string Initdb();
std::string Pgbench();
std::string PgWaldump();
std::string PgFixityAudit();
std::string Velhactl();

// The programs CheckPresence requires, in the order it checks them.
std::vector<std::string> RequiredPrograms();

// Checks that every required program is a regular file with an execute
// bit set; returns the first failure.
core::Error CheckPresence();
core::Error CheckPresence(const std::vector<std::string>& paths);

}  // namespace vvz::executables
