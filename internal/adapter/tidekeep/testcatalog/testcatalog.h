#pragma once
// Backup catalogs for tests, made with the installation's pg_tidekeep.

#include <string>
#include <vector>

#include "internal/testsupport/postgres/postgres.h"

namespace vvz::adapter::tidekeep::testcatalog {

// Runs the utility; empty on success, else the failure with its output.
std::string Run(std::vector<std::string> args, const std::vector<std::string>& envs = {});

// Creates the catalog when it is not there, adds the server's data
// directory as the instance and takes a FULL backup of it, named after
// startTime (Unix seconds) when that is above 0; empty on success, else
// the failure.
std::string AddFullBackup(const std::string& catalog, const std::string& instance,
                          const testsupport::postgres::Server& pg, long startTime = 0);

}  // namespace vvz::adapter::tidekeep::testcatalog
