#pragma once
// Runs a program to completion with its output captured; the harness's one
// way of calling initdb, pg_ctl and psql.

#include <map>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vvz::testsupport::postgres {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string dir;                           // working directory ("" keeps ours)
  std::map<std::string, std::string> env;    // added to (or replacing in) our environment
  std::string input;                         // written to standard input
  bool as_postgres = false;                  // drop to the unprivileged account when root
};

// Runs argv[0] (looked up in PATH unless it holds a slash). Fails only when
// the program cannot be started; a non-zero exit is in the result.
core::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Like Run, but a non-zero exit is an error carrying the program's stderr.
core::Result<std::string> RunChecked(const std::vector<std::string>& argv, const RunOptions& opts = {});

// True when this process runs as root, so servers must run as "postgres".
bool RunningAsRoot();

// The contents of a file under /proc, or "" once the process it describes is
// gone (a stream read would throw when the process ends mid-read).
std::string ReadProcFile(const std::string& path);

// True while pid names a live process; a zombie awaiting its reaper counts as gone.
bool ProcessAlive(long pid);

}  // namespace vvz::testsupport::postgres
