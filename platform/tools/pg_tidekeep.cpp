// pg_tidekeep: backup and restore of PostgreSQL instances.
//
//   pg_tidekeep init -B PATH
//   pg_tidekeep add-instance -B PATH --instance NAME -D PGDATA [--remote-*]
//   pg_tidekeep backup -B PATH --instance NAME -b FULL|DELTA|PAGE|BLOCKWATCH [-j N] ...
//   pg_tidekeep restore -B PATH --instance NAME -i ID -D DIR [--recovery-target-*] ...
//   pg_tidekeep archive-push|archive-get, show, validate, delete, merge, checkdb, set-config, show-config
//
// Exit status 0 means the command did all it was asked; anything else is a
// failure, explained by one line on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/compress.h"
#include "platform/tools/tidekeep/remote.h"

namespace vvz::tidekeep {
namespace {

// Turns a command line into a call of one command function. A row of kSubs ties a command's name
// to a set of Group bits and a function; main registers the rows as subcommands, and AddOptions
// gives each the options its bits ask for. All of them write into the one Options object in main,
// so after the parse it holds what was typed for the chosen command and defaults elsewhere. The
// chosen function then gets a Run made of the context, those options and the log. It reports
// failure by returning a core::Error, which main logs and turns into exit status 1.
enum Group : unsigned {
  // Every value is a separate power of two, so that a row of kSubs can join groups with | and
  // AddOptions can test them with &. A further group takes the next bit, 1048576.
  kCatalog = 1, kInstance = 2, kLog = 4, kRemote = 8, kS3 = 16, kConn = 32, kThreads = 64, kLock = 128, kId = 256,
  kPgdata = 512, kBackup = 1024, kCompress = 2048, kRestore = 4096, kWal = 8192, kShow = 16384, kRetention = 32768,
  kCheckdb = 65536, kArchive = 131072, kExpire = 262144, kMergeRun = 524288,
};

// Binds each option to a field of o, which must therefore outlive the parse. Some names occur in
// more than one group, such as --no-validate in kBackup, kRestore and kMergeRun, or --compress in
// kCompress and kWal. No row of kSubs joins two groups that share a name, and a new row must keep
// to that, or one command would register the same option twice.
void AddOptions(cli::Command& c, Options& o, unsigned groups) {
  if (groups & kCatalog) c.add_option("-B,--backup-path", o.backup_path, "backup catalog");
  if (groups & kInstance) c.add_option("--instance", o.instance, "instance name");
  if (groups & kId) c.add_option("-i,--backup-id", o.backup_id, "backup id");
  if (groups & kPgdata) c.add_option("-D,--pgdata", o.pgdata, "data directory");
  if (groups & kThreads) c.add_option("-j,--threads", o.threads, "parallel threads");
  if (groups & kLock) c.add_option("--lock-lifetime", o.lock_lifetime, "seconds after which a lock of another host is stale");
  if (groups & kLog) {
    c.add_option("--log-level-console", o.log_level_console, "console log level");
    c.add_option("--log-level-file", o.log_level_file, "file log level");
    c.add_option("--log-filename", o.log_filename, "log file name");
    c.add_option("--log-directory", o.log_directory, "log directory");
    c.add_option("--log-rotation-size", o.log_rotation_size, "log file size that rotates it");
    c.add_option("--log-rotation-age", o.log_rotation_age, "log file age that rotates it");
  }
  if (groups & kRemote) {
    c.add_option("--remote-host", o.remote_host, "host of the other side");
    c.add_option("--remote-port", o.remote_port, "its SSH port");
    c.add_option("--remote-path", o.remote_path, "directory of pg_tidekeep there");
    c.add_option("--remote-user", o.remote_user, "SSH user");
    c.add_option("--remote-proto", o.remote_proto, "ssh or none");
    c.add_option("--ssh-options", o.ssh_options, "further ssh options");
  }
  if (groups & kS3) {
    c.add_option("--s3", o.s3, "S3 flavour (minio)");
    c.add_option("--s3-config-file", o.s3_config_file, "S3 settings file");
  }
  if (groups & kConn) {
    c.add_option("-p,--pgport", o.pgport, "server port");
    c.add_option("--pghost", o.pghost, "server host");
    c.add_option("-U,--pguser", o.pguser, "server user");
    c.add_option("-d,--pgdatabase", o.pgdatabase, "database");
  }
  if (groups & kCompress) {
    // CmdBackup reads the flag only when no algorithm is named: --compress alone gives zlib, while
    // --compress-algorithm lz4 compresses without the flag.
    c.add_flag("--compress", o.compress, "compress (zlib unless an algorithm is named)");
    c.add_option("--compress-algorithm", o.compress_algorithm, "none, zlib, lz4 or zstd");
    c.add_option("--compress-level", o.compress_level, "compression level");
  }
  if (groups & kBackup) {
    c.add_option("-b,--backup-mode", o.backup_mode, "FULL, DELTA, PAGE or BLOCKWATCH");
    // A positive value fixes the backup's id, and CmdBackup fails if that id exists. Left out, the
    // current second is used, or a later one if it is taken.
    c.add_option("--start-time", o.start_time, "start time (Unix seconds) that names the backup");
    c.add_flag("--no-validate", o.no_validate, "do not validate");
    c.add_flag("--skip-block-validation", o.skip_block_validation, "do not check pages");
    c.add_option("-E,--external-dirs", o.external_dirs, "external directories, separated by ':'");
    c.add_flag("--stream", o.stream, "WAL streaming (always on)");
    c.add_option("--archive-timeout", o.archive_timeout, "archive timeout, seconds");
  }
  if (groups & kRestore) {
    c.add_option("--recovery-target-lsn", o.recovery_target_lsn, "recover up to this LSN");
    c.add_option("--recovery-target-time", o.recovery_target_time, "recover up to this time");
    c.add_option("--recovery-target-xid", o.recovery_target_xid, "recover up to this transaction");
    c.add_option("--recovery-target", o.recovery_target, "immediate");
    c.add_option("--recovery-target-timeline", o.recovery_target_timeline, "timeline to recover");
    c.add_option("--recovery-target-action", o.recovery_target_action, "pause, promote or shutdown");
    c.add_option("-I,--incremental-mode", o.incremental_mode, "none or checksum");
    // TakeAll lets the option be repeated, one OLDDIR=NEWDIR for each directory to move.
    c.add_option("-T,--tablespace-mapping", o.tablespace_mapping, "OLDDIR=NEWDIR")->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
    c.add_option("--external-mapping", o.external_mapping, "OLDDIR=NEWDIR")->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
    c.add_flag("--skip-external-dirs", o.skip_external_dirs, "leave external directories out");
    c.add_flag("--no-validate", o.no_validate, "do not validate first");
    c.add_flag("--skip-block-validation", o.skip_block_validation, "do not check pages");
    c.add_flag("--no-sync", o.no_sync, "do not flush the restored files");
    c.add_option("--restore-command", o.restore_command, "restore_command of the recovery");
    c.add_option("--archive-host", o.archive_host, "host of the WAL archive");
    c.add_option("--archive-port", o.archive_port, "its SSH port");
    c.add_option("--archive-user", o.archive_user, "its SSH user");
  }
  if (groups & kWal) {
    // archive-push accepts a file or the directory that holds it, and falls back to pg_wal/NAME
    // when this is empty. archive-get requires it, as the place to write to.
    c.add_option("--wal-file-path", o.wal_file_path, "path of the WAL file");
    c.add_option("--wal-file-name", o.wal_file_name, "name of the WAL file");
    c.add_option("--batch-size", o.batch_size, "files per call (one is pushed per call)");
    c.add_flag("--overwrite", o.overwrite, "accepted; a different file is never overwritten");
    c.add_flag("--compress", o.compress, "accepted; archived WAL stays uncompressed");
    c.add_option("--compress-algorithm", o.compress_algorithm, "accepted; archived WAL stays uncompressed");
    c.add_option("--compress-level", o.compress_level, "accepted");
  }
  if (groups & kShow) {
    c.add_option("--format", o.format, "plain or json");
    c.add_flag("--no-scale-units", o.no_scale_units, "values without units");
  }
  if (groups & kArchive) c.add_flag("--archive", o.archive, "show the WAL archive");
  if (groups & kRetention) {
    c.add_option("--retention-redundancy", o.retention_redundancy, "FULL backups to keep");
    c.add_option("--retention-window", o.retention_window, "days of restorability to keep");
    c.add_option("--wal-depth", o.wal_depth, "backups that keep their WAL for point-in-time restore");
  }
  if (groups & kExpire) {
    c.add_flag("--delete-expired", o.delete_expired, "delete backups expired according to current retention policy");
    c.add_flag("--merge-expired", o.merge_expired, "merge backups expired according to current retention policy");
    c.add_flag("--delete-wal", o.delete_wal, "remove the WAL files that are no longer required for any of the backups");
  }
  if (groups & kMergeRun) {
    c.add_flag("--no-validate", o.no_validate, "do not validate the merged backup");
    c.add_flag("--no-sync", o.no_sync, "do not flush the merged files");
  }
  if (groups & kCheckdb) {
    c.add_flag("--amcheck", o.amcheck, "check relations with amcheck");
    c.add_flag("--heapallindexed", o.heapallindexed, "check that every heap tuple is indexed");
    c.add_flag("--checkunique", o.checkunique, "check unique indexes");
    c.add_flag("--skip-block-validation", o.skip_block_validation, "do not check pages");
  }
}

// One command. The name is both the word typed by the user and the value main puts into
// Options::command; run returns an empty core::Error on success.
struct Sub {
  const char* name;
  const char* help;
  unsigned groups;
  core::Error (*run)(Run&);
};

// The groups decide which options a command accepts: init has kCatalog | kLog | kS3, that is 1 + 4
// + 16 = 21, so -B is registered for it but --instance is not. Having an option here does not make
// it required; the command functions check that themselves, as OpenCatalog does for the backup
// path. main keeps pointers to these rows, which stay valid because the array is static.
const Sub kSubs[] = {
    {"init", "create a backup catalog", kCatalog | kLog | kS3, CmdInit},
    {"add-instance", "add an instance to the catalog", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kBackup, CmdAddInstance},
    {"del-instance", "remove an instance with its backups and WAL", kCatalog | kInstance | kLog | kS3 | kLock, CmdDelInstance},
    {"set-config", "change an instance's settings", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kRetention | kBackup | kCompress, CmdSetConfig},
    {"show-config", "show an instance's settings", kCatalog | kInstance | kLog | kS3 | kShow, CmdShowConfig},
    {"backup", "take a backup", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kConn | kThreads | kLock | kBackup | kCompress, CmdBackup},
    {"restore", "restore a backup", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kThreads | kId | kRestore, CmdRestore},
    {"archive-push", "archive a WAL file", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kThreads | kWal | kBackup, CmdArchivePush},
    {"archive-get", "fetch an archived WAL file", kCatalog | kInstance | kPgdata | kRemote | kLog | kS3 | kThreads | kWal, CmdArchiveGet},
    {"show", "list backups or the WAL archive", kCatalog | kInstance | kLog | kS3 | kId | kShow | kArchive, CmdShow},
    {"validate", "check backups' files and WAL", kCatalog | kInstance | kLog | kS3 | kId | kThreads | kLock | kRemote | kBackup, CmdValidate},
    {"delete", "delete backups, expired ones or old WAL", kCatalog | kInstance | kLog | kS3 | kId | kThreads | kLock | kRetention | kExpire, CmdDelete},
    {"merge", "merge an incremental backup with its parents", kCatalog | kInstance | kLog | kS3 | kId | kThreads | kLock | kMergeRun, CmdMerge},
    {"checkdb", "check a running instance's data", kPgdata | kLog | kConn | kThreads | kCheckdb | kCatalog | kInstance | kRemote, CmdCheckdb},
    {"agent", "serve the local file system over standard input and output (used through SSH)", 0, CmdAgent},
};

}  // namespace

// Must stand outside the unnamed namespace: kSubs above refers to the function declared in
// vvz::tidekeep, and a definition inside would be another function, leaving that one undefined at
// link time. The Run is not needed, as the agent takes no options.
core::Error CmdAgent(Run&) { return ServeAgent(); }

}  // namespace vvz::tidekeep

int main(int argc, char** argv) {
  using namespace vvz;
  using namespace vvz::tidekeep;
  std::string version = std::string("pg_tidekeep ") + kProgramVersion + " (PostgreSQL 15) (compressions: ";
  // The text so far ends in a space only before the first name, so that one gets no comma. With
  // the names zlib and lz4 the result ends in "(compressions: zlib, lz4)".
  for (const auto& n : CodecNames()) version += (version.back() == ' ' ? "" : ", ") + n;
  version += ")";
  // Answered before the parser runs, because root asks for a subcommand and kSubs has none called
  // version. Only the first argument is looked at, and the argc test keeps argv[1] from being read
  // when there is none.
  if (argc >= 2 && (std::string(argv[1]) == "--version" || std::string(argv[1]) == "-V" || std::string(argv[1]) == "version")) {
    std::printf("%s\n", version.c_str());
    return 0;
  }
  // Declared ahead of root, whose options refer to its fields, and so destroyed after it.
  Options o;
  cli::Command root("pg_tidekeep", "backup and restore of PostgreSQL instances");
  root.require_subcommand(1);
  // Leads from a parsed command back to its row, since the parser knows nothing of Sub.
  std::vector<std::pair<cli::Command*, const Sub*>> subs;
  for (const auto& s : kSubs) {
    auto* c = root.add_subcommand(s.name, s.help);
    AddOptions(*c, o, s.groups);
    // s is a reference into kSubs, so &s is the address of the row itself; a loop over copies
    // would store a pointer that dangles after each round.
    subs.emplace_back(c, &s);
  }
  // The program's own name in argv[0] is left out, as the parser expects arguments only.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = root.parse(args);
  if (!parsed) {
    std::fprintf(stderr, "ERROR: %s (see pg_tidekeep --help)\n", parsed.error().Text().c_str());
    return 1;
  }
  // A request for help or the version is a success: it goes to standard output with status 0, and
  // no command runs. The temporary strings live until printf has returned, so their c_str()
  // pointers hold for the call.
  if (parsed->kind != cli::Parsed::Kind::Run) {
    std::printf("%s", parsed->kind == cli::Parsed::Kind::Version ? (version + "\n").c_str() : root.help().c_str());
    return 0;
  }
  const Sub* chosen = nullptr;
  // Compares addresses, not names: add_subcommand returned the same pointers that get_subcommands
  // lists.
  for (auto& [c, s] : subs)
    for (auto* picked : root.get_subcommands())
      if (picked == c) chosen = s;
  if (!chosen) {
    std::fprintf(stderr, "ERROR: no command given (see pg_tidekeep --help)\n");
    return 1;
  }
  // Set before log.Setup and the command run, since both are handed these options.
  o.command = chosen->name;
  Log log;
  // The log cannot report its own failed setup, so this goes straight to standard error.
  if (auto err = log.Setup(o)) {
    std::fprintf(stderr, "ERROR: %s\n", err.Text().c_str());
    return 1;
  }
  // The root of the run's context: every blocking call takes it from here.
  const core::Context ctx = core::Context::Background();
  // Commands may change the options through the Run: CmdBackup fills an empty data directory from
  // the instance's stored settings.
  Run run{ctx, o, log};
  // Commands hand their final error back instead of printing it, so it is reported once, here.
  if (auto err = chosen->run(run)) {
    log.Error(err.Text());
    return 1;
  }
  return 0;
}
