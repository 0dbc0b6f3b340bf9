/*
 * Gathers the settings of one invocation as plain values with defaults, and passes them around
 * with a context and a log as one bundle of references. The five shorthand methods of Log all end
 * in Write, which takes the level beside the text, and the log keeps one level for the console and
 * another for the file. Nothing in these types checks a setting.
 */
#pragma once
// The options of every subcommand, and what a run shares: its context, its
// log, the catalog and the data directory's file system.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "platform/tools/tidekeep/catalog.h"

namespace vvz::tidekeep {

struct Options {
  std::string command;
  std::string backup_path, instance, backup_id;
  std::string pgdata, pghost, pgport, pguser, pgdatabase;
  // storage and remote access
  std::string s3, s3_config_file;
  std::string remote_host, remote_port, remote_path, remote_user, remote_proto, ssh_options;
  std::string archive_host, archive_port, archive_user;
  // log
  std::string log_level_console = "info", log_level_file = "off", log_filename, log_directory;
  std::string log_rotation_size, log_rotation_age;
  // backup
  std::string backup_mode;
  int threads = 1;
  bool compress = false;
  std::string compress_algorithm;
  int compress_level = 1;
  int64_t lock_lifetime = 1800;
  int64_t start_time = 0;
  bool no_validate = false, skip_block_validation = false, no_sync = false;
  std::string external_dirs;
  bool stream = false;  // accepted: the WAL a backup needs is always streamed
  int64_t archive_timeout = -1;
  // archive
  std::string wal_file_path, wal_file_name;
  int batch_size = 0;
  bool overwrite = false;
  // restore
  std::string recovery_target_lsn, recovery_target_time, recovery_target_xid, recovery_target_action,
      recovery_target_timeline, recovery_target;
  std::string incremental_mode;
  std::vector<std::string> tablespace_mapping, external_mapping;
  bool skip_external_dirs = false;
  std::string restore_command;
  // show
  std::string format = "plain";
  bool archive = false, no_scale_units = false;
  // delete, retention
  bool delete_expired = false, merge_expired = false, delete_wal = false, dry_run = false;
  // Starting at -1 keeps an explicit 0 distinct from a value that was not given.
  int64_t wal_depth = -1, retention_redundancy = -1, retention_window = -1;
  // checkdb
  bool amcheck = false, heapallindexed = false, checkunique = false;
  // agent
  std::string agent_root;
};

// Values rise with detail, from Off at 0 to Verbose at 5, so a new level must go in at its rank
// for numeric comparisons to hold.
enum class Level { Off = 0, Error, Warning, Info, Log, Verbose };

class Log {
 public:
  core::Error Setup(const Options& o);
  void Write(Level level, const std::string& text);
  void Error(const std::string& t) { Write(Level::Error, t); }
  void Warning(const std::string& t) { Write(Level::Warning, t); }
  void Info(const std::string& t) { Write(Level::Info, t); }
  void Note(const std::string& t) { Write(Level::Log, t); }
  void Verbose(const std::string& t) { Write(Level::Verbose, t); }
  ~Log();

 private:
  // These match the text defaults of log_level_console and log_level_file in Options.
  Level console_ = Level::Info, file_ = Level::Off;
  std::string path_;
  uint64_t rotation_ = 0;
  int fd_ = -1;
  std::mutex mu_;
};

// Owns nothing, so the three objects must outlive it. The options are not const: a change made
// through one Run is seen by every holder of the same Options.
struct Run {
  const core::Context& ctx;
  Options& opt;
  Log& log;
};

core::Result<Level> ParseLevel(const std::string& text);

}  // namespace vvz::tidekeep
