#pragma once
// The instance manager: drives one PostgreSQL instance of this host through
// the server tools (pg_ctl, initdb, postgres) and short SQL connections. It
// owns the instance's configuration files and knows the settings it wants
// (access rules, parameters, recovery options) beside the copies that were
// last applied by a start or a reload.
//
// Whether the instance runs is asked of pg_ctl each time; the manager
// keeps no other state. The keeper's jobs may call it at once: the wanted
// and applied settings sit under a lock, and file writes together with the
// applied-state update are serialised.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/user.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/exec/command.h"
#include "internal/keeper/pgmanager/conn_params.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connect/pool.h"

namespace vvz::keeper::pgmanager {

using entities::cluster::User;
using entities::keeper::InstantStatus;
using entities::keeper::StatusConfig;
using entities::keeper::Membership;
using entities::keeper::ParameterMap;
using entities::keeper::Parameters;

inline const core::Error ErrInvalidDataDir = core::Sentinel("invalid value of datadir");
inline const core::Error ErrInvalidConnectInfo = core::Sentinel("invalid value of connect info");
inline const core::Error ErrInvalidConnector = core::Sentinel("invalid connector");
inline const core::Error ErrInvalidOSManager = core::Sentinel("invalid value of os manager");
inline const core::Error ErrInvalidExecFactory = core::Sentinel("invalid exec factory");
inline const core::Error ErrUnknownPostgresState = core::Sentinel("unknown postgres state");
inline const core::Error ErrFailedToStop = core::Sentinel("failed to stop");
inline const core::Error ErrTimeoutWaitingForDBReady = core::Sentinel("timeout waiting for db ready");
inline const core::Error ErrTimeoutWaitingForRecovery = core::Sentinel("timeout waiting for db recovery");
inline const core::Error ErrServerGone = core::Sentinel("the server that was started is gone");
inline const core::Error ErrHeldByVelha = core::Sentinel("the data directory is held by velha's rewind");
inline const core::Error ErrInstanceActive =
    core::Sentinel("cannot remove postregsql database. Instance is active");

// The socket directory option every pg_ctl call passes to the server.
inline constexpr const char* kSocketDirOption = "-c unix_socket_directories=/tmp";

// Where the manager gets its connection parameters from; each call returns
// a new map. The keeper implements it.
class ConnectInfo {
 public:
  virtual ~ConnectInfo() = default;
  // The high-availability extension's database "velha_db" of another node,
  // as the replication user.
  virtual ConnParams GetVelhaConnParams(const std::string& host, const std::string& port) const = 0;
  // "velha_db" of the local instance as the replication user.
  virtual ConnParams GetLocalVelhaConnParams() const = 0;
  // "velha_db" of the local instance as the superuser.
  virtual ConnParams GetLocalVelhaSuConnParams() const = 0;
  // "postgres" of the local instance as the administrator.
  virtual ConnParams GetLocalConnParams() const = 0;
  // "postgres" of the local instance as the superuser.
  virtual ConnParams GetLocalSUConnParams() const = 0;
};
using ConnectInfoPtr = std::shared_ptr<const ConnectInfo>;

enum RecoveryMode : int {
  // Normal operation: no recovery parameters, no signal file.
  RecoveryModeNone = 0,
  // Targeted recovery from archived WAL: the recovery parameters are added
  // to postgresql.conf, velha is left out of shared_preload_libraries and
  // recovery.signal is written.
  RecoveryModeRecovery = 1,
};

struct RecoveryOptions {
  pgmanager::RecoveryMode RecoveryMode = RecoveryModeNone;
  Parameters RecoveryParameters = ParameterMap{};

  RecoveryOptions DeepCopy() const { return *this; }
  bool operator==(const RecoveryOptions&) const = default;
};

// Mode None with an empty parameter map.
RecoveryOptions NewRecoveryOptions();

// One foreign server of the local catalogue: its name and its options.
struct FdwServerRecord {
  std::string Srvname;
  std::map<std::string, std::string> Srvopts;
  bool operator==(const FdwServerRecord&) const = default;
};

// Where a group's primary is.
struct KorvaneMasters {
  std::string Host;
  std::string Port;
  bool operator==(const KorvaneMasters&) const = default;
};

// An entry of the configuration files that the running server does not
// take: a value it refuses, an unknown parameter, a line it cannot read.
struct FileSettingError {
  std::string Name;  // empty for a line without a parameter
  std::string Setting;
  std::string File;
  int64_t Line = 0;
  std::string Reason;  // the server's
  bool operator==(const FileSettingError&) const = default;
};

// Options of a new data directory; empty texts take initdb's defaults.
// What a failed restore does with the data directory: removed, so that the
// next attempt starts from nothing, or kept when it held data that the
// restore was told to keep.
enum class RestoreFailure { RemoveDataDir, KeepDataDir };

struct InitConfig {
  std::string Locale;
  std::string Encoding;
  bool DataChecksums = false;
};

class Manager {
 public:
  // Checks, in this order: an empty data directory, no connection
  // information, no connector, no file-system adapter, no command factory.
  // The data directory is made absolute and "postgres" appended to it.
  static core::Result<std::shared_ptr<Manager>> New(const std::string& data_dir, ConnectInfoPtr connect_info,
                                                    adapter::os::ManagerPtr osm,
                                                    exec::CommandFactoryPtr exec_factory,
                                                    pg::connect::ConnectorPtr connector, std::vector<User> users);

  // Replaces the logger when one is given.
  Manager& WithLogger(logger::LoggerPtr log);
  // With the flag set an existing pg_hba.conf is left as it is when the
  // configuration files are written.
  Manager& WithDisablePgHBAWrite(bool disable);
  // The clock of the readiness waits' polling (tests).
  Manager& WithClock(core::Clock* clock);

  const std::string& DataDir() const { return dataDir_; }

  // ---- process control and readiness ----

  // Whether the instance runs: pg_ctl status ending 0 (running) or 3 (not
  // running); 4 (no accessible data directory) fails with
  // ErrUnknownPostgresState. A directory held by velha's rewind (below)
  // runs no server.
  core::Result<bool> IsStarted(const core::Context& ctx);
  // Whether velha's rewind holds the data directory (its lock is in the
  // server's pid file while it rewinds or copies the node anew): what it
  // last said, or nothing when it does not hold it. While it does, the
  // directory is velha's alone: nothing starts, stops or removes it.
  std::optional<std::string> VelhaHold() const;
  // Whether the running server is shutting down (its pid file says so).
  bool ShutdownPending() const;
  // Stops the instance, with a checkpoint first on a primary that is not in
  // pre-promote mode. The stop itself is not cancelled with ctx.
  core::Error Stop(const core::Context& ctx, bool fast);
  // Stops the instance only when it runs, and checks that it stopped.
  core::Error StopIfStarted(const core::Context& ctx, bool fast);
  // Writes the configuration files and starts the instance.
  core::Error StartTmpMerged(const core::Context& ctx);
  // Block until the instance is usable: as the superuser (a time-out of 0
  // or less waits as long as ctx does), as a writable leader of the
  // high-availability group, or as a referee (those two fail at once with
  // a time-out of 0 or less). Each fails with ErrTimeoutWaitingForDBReady,
  // and at once, without waiting out the time, with ErrServerGone when the
  // server that ran as the wait began is gone, or with ErrHeldByVelha when
  // velha's rewind took its directory.
  core::Error WaitReady(const core::Context& ctx, core::Duration timeout);
  core::Error WaitLeaderReady(const core::Context& ctx, int64_t node_id, core::Duration timeout);
  core::Error WaitRefereeReady(const core::Context& ctx, core::Duration timeout);
  // Connects with the parameters, runs "select 1" and disconnects, under
  // its own deadline of the request time-out.
  core::Error Ping(const ConnParams& params);

  // ---- the high-availability extension ----

  // The status row of the node in velha's status view of the local
  // instance; no row is a failure.
  core::Result<InstantStatus> GetVelhaStatus(const core::Context& ctx, int64_t node_id);
  // Why velha reports the node in NODE_ERROR ("" when it says nothing).
  core::Result<std::string> GetVelhaNodeError(const core::Context& ctx, int64_t node_id);
  // The rows of every node but the leader, in the local instance's view.
  core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context& ctx);
  // The group settings as the node at host and port sees them.
  core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context& ctx, const std::string& host,
                                                  const std::string& port);
  // Whether the node at host and port leads its group, and whether node_id
  // is one of that group's members, as that node sees it.
  core::Result<Membership> GetVelhaMembership(const core::Context& ctx, const std::string& host,
                                              const std::string& port, int64_t node_id);
  // Each fails when the extension answers false.
  core::Error SetNQuorumAndMinNodes(const core::Context& ctx, int64_t nquorum, int64_t minnodes);
  core::Error SetVelhaSyncStandbysMin(const core::Context& ctx, int64_t min);
  // Removes the node from the group, asked of the node at host and port
  // (the leader), under a deadline of its own.
  core::Error RemoveNode(const std::string& host, const std::string& port, int64_t node_id);
  // Whether the extension is preloaded and installed in the local instance.
  bool CheckKorvane(const std::string& name);
  // Whether the local instance runs in the sharding extension's
  // pre-promote mode, under a deadline of its own.
  core::Result<bool> GetPrePromoteMode();

  // ---- one-time set-up of a new leader ----

  // "create extension korvane cascade" over the connection string.
  core::Error CreateExtensionKorvane(const core::Context& ctx, const std::string& connstr);
  // The function security_exec(text) that runs a statement with the rights
  // of its owner, the superuser.
  core::Error CreateSecurityDefiner(const core::Context& ctx);
  // Every cluster user as a role of the local instance; the administrators
  // also get their grants and their row in korvane.users.
  core::Error SetupRoles(const core::Context& ctx);
  // Has velha run the pre-promote callback on the way to leadership.
  core::Error RegisterPrePromoteCallbacks(const core::Context& ctx);

  // ---- promotion ----

  // Repoints, on every other group's primary, the foreign server of the
  // local group at this instance, then leaves pre-promote mode.
  core::Error KorvanePromote(const core::Context& ctx, const std::string& lumo_port, const std::string& address,
                             const std::map<int64_t, KorvaneMasters>& masters);
  // Turns the pre-promote line of postgresql.auto.conf off and reloads.
  core::Error DisablePrePromoteMode(const core::Context& ctx);
  // The local foreign servers, by the id of the group each one reaches.
  core::Result<std::map<int64_t, FdwServerRecord>> GetFdwServersList();
  // The id of the local group: the repgroups row without a server.
  core::Result<int64_t> GetLocalReplGroupId();
  bool HasSSLEnabled();
  // Has the remote primary point its server of the local group at this
  // instance, unless it already does.
  core::Error UpdateRemoteForeignServer(const std::string& connstr, int64_t local_group, const std::string& address,
                                        int64_t port, int64_t lumo_port, const std::string& server);
  core::Error setPrePromoteFlagPostgresqlAutoConf(bool on);
  // How to reach the primary the server record describes, as the superuser.
  core::Result<std::string> getFdwConnString(const FdwServerRecord& record);

  // ---- data directory and versions ----

  // Creates the data directory with initdb. A failed initdb leaves no
  // data directory behind, unless the directory held something before.
  core::Error Init(const core::Context& ctx, const InitConfig& config);
  // Whether every entry of a complete data directory exists.
  core::Result<bool> IsInitialized(const core::Context& ctx);
  // Deletes the data directory unless the instance runs.
  core::Error RemoveAll(const core::Context& ctx);
  // Major and minor of the data directory's PG_VERSION.
  core::Result<std::pair<int, int>> PGDataVersion();
  // The system identifier of global/pg_control, in decimal.
  core::Result<std::string> GetSystemdID();

  // ---- restore from a backup ----

  // Runs the data-restore command through /bin/sh in a data directory it
  // creates first (0700); "%d" in the command is the data directory, quoted
  // for the shell, "%%" a percent sign. Output goes to the daemon's streams
  // and into the error. Cancelling ctx kills the shell.
  core::Error Restore(const core::Context& ctx, const std::string& command,
                      RestoreFailure on_failure = RestoreFailure::RemoveDataDir);
  // Runs a tablespace-restore command; "%n" and "%t" are the given values,
  // quoted for the shell. A failure removes the data directory.
  core::Error RestoreTablespace(const std::string& command, const std::string& name, const std::string& target);
  // The shell line Restore runs for the command.
  std::string RestoreCommandLine(std::string_view command) const;
  // Polls once a second until recovery.signal is gone and the server has
  // left recovery; fails after the time-out (zero: none) and when ctx ends.
  core::Error WaitRecoveryDone(const core::Context& ctx, core::Duration timeout);
  // Whether the local server is in recovery; true when it cannot be asked.
  bool GetIsInRecovery();

  // ---- configuration files ----

  void SetHBA(std::optional<std::vector<std::string>> hba);
  std::optional<std::vector<std::string>> CurHBA() const;
  void UpdateCurHba();
  void SetParameters(Parameters parameters);
  Parameters CurParameters() const;
  void UpdateCurParameters();

  // pg_hba.conf from the wanted access rules, followed by the lines of
  // pg_hba.velha.conf when that file exists.
  core::Error WritePgHba();
  // postgresql.conf from the wanted parameters, the recovery parameters
  // and the include line of postgresql.velha.conf.
  core::Error writeConf(const core::Context& ctx);
  // Updates the values (never the keys) of postgresql.velha.conf.
  core::Error WriteVelhaConf(const core::Context& ctx);
  // The settings of postgresql.velha.conf; a non-existence error when the
  // file is absent.
  core::Result<ParameterMap> VelhaConfig();
  // The settings of velha's node file pg_velha/velha.conf.
  core::Result<ParameterMap> CurrentVelhaConfig(const core::Context& ctx);
  // The settings the running server reads from its configuration files.
  core::Result<ParameterMap> GetConfigFilePGParameters();
  // What the running server refuses of its configuration files as they
  // are now; a parameter whose new value only waits for a restart is not
  // refused. A referee is asked in velha_db.
  core::Result<std::vector<FileSettingError>> FileSettingErrors(const core::Context& ctx, bool referee);
  // The parameters postgresql.conf holds now, values unquoted; the
  // non-existence error when it is absent.
  core::Result<ParameterMap> ConfiguredParameters();

  // ---- start, reload, restart, recovery ----

  // Cleans postgresql.auto.conf and runs pg_ctl start -w; the extra options
  // follow the socket directory in the one -o value. Does not write the
  // configuration files.
  core::Error Start(const core::Context& ctx, const std::vector<std::string>& options = {});
  // Stops the instance if it runs, then starts it.
  core::Error Restart(const core::Context& ctx, bool fast);
  // Writes the configuration files and has the server read them again.
  core::Error Reload(const core::Context& ctx);
  // Whether a setting of the running server waits for a restart. The names
  // of changed parameters are not consulted.
  core::Result<bool> IsRestartRequired(const core::Context& ctx, const std::vector<std::string>& changed,
                                       bool referee);
  // Stores the wanted recovery options; none means mode None.
  void SetRecoveryOptions(std::optional<RecoveryOptions> options);
  void UpdateCurRecoveryOptions();
  std::optional<RecoveryOptions> CurRecoveryOptions() const;
  // The major and minor version of the installed server program.
  core::Result<std::pair<int, int>> BinaryVersion(const core::Context& ctx);

  // The steps of a start or reload, exposed for the callers that run them
  // on their own (leader initialisation) and for tests.
  core::Error writeConfs(const core::Context& ctx);
  core::Error writeRecoverySignal();
  core::Error cleanupPostgresqlAutoConf();

 private:
  Manager() = default;

  struct Wanted {
    std::optional<std::vector<std::string>> hba;
    Parameters parameters;
    RecoveryOptions recovery;
    bool disablePgHBAWrite = false;
  };
  Wanted wanted() const;
  void recordApplied(const Wanted& applied);
  core::Error writeConfsLocked(const core::Context& ctx, const Wanted& wanted);
  core::Error writeConf(const core::Context& ctx, const Wanted& wanted);
  core::Error writePgHba(const Wanted& wanted);
  core::Error writeVelhaConf(const Wanted& wanted);
  core::Error writeRecoverySignal(const Wanted& wanted);
  core::Error makeCheckpointIfPrimary(const core::Context& ctx);
  // Who holds the data directory by its pid file: a server (its
  // postmaster's pid), velha's rewind, or nobody.
  struct Holder {
    enum Kind { None, Server, Velha } kind = None;
    long pid = 0;
  };
  Holder holder() const;
  // Why a wait that began with the server of pid must end now, if it must.
  core::Error serverLeft(long pid) const;
  core::Result<pg::connect::ConnectPtr> connect(const core::Context& ctx, const ConnParams& params);
  // Runs fn on the kept session with the local server's HA database, made
  // when there is none. A session that fn failed on is closed; when it was
  // a kept one (it may have ended with a restart of the server), fn runs
  // once more on a new session. A session fn succeeded on is kept.
  core::Error onLocalVelha(const core::Context& ctx, const std::function<core::Error(pg::connect::Connect&)>& fn);
  core::Error disableCSNVisibility(const core::Context& ctx, pg::connect::Connect& conn);
  core::Result<bool> pendingRestart(const core::Context& ctx, pg::connect::Connect& conn);
  core::Result<ParameterMap> readSettingsFile(const std::string& path);
  std::string explainStartFailure() const;
  // The password file the server's own connections use (PGPASSFILE), in
  // the keeper directory beside the data directory.
  std::string serverPassfile() const;
  core::Error writeServerPassfiles(const User& su, const User& velha);
  std::vector<std::string> serverEnvironment() const;
  core::Error removeAfterFailedRestore(core::Error first);
  std::string path(const std::string& name) const { return dataDir_ + "/" + name; }
  std::string binaryIdentity(const std::string& program) const;
  core::Result<std::pair<int, int>> readBinaryVersion(const core::Context& ctx, const std::string& program);

  std::string dataDir_;
  adapter::os::ManagerPtr osm_;
  logger::LoggerPtr log_;
  pg::connect::ConnectorPtr connector_;
  ConnectInfoPtr connectInfo_;
  core::Duration requestTimeout_ = core::Second * 15;
  std::vector<User> users_;
  exec::CommandFactoryPtr execFactory_;
  core::Clock* clock_ = &core::RealClock();

  // Guards the wanted and applied settings and the flag below.
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> hba_ = std::vector<std::string>{};
  std::optional<std::vector<std::string>> curHBA_;
  Parameters parameters_;
  Parameters curParameters_;
  std::optional<RecoveryOptions> curRecoveryOptions_;
  RecoveryOptions recoveryOptions_ = NewRecoveryOptions();
  bool disablePgHBAWrite_ = false;

  // Serialises the writes of the configuration files with the update of
  // the applied settings that follows them (main step and pre-promote
  // check may reload at once).
  std::mutex writeMu_;

  // The keeper asks the HA database of its server several times a step,
  // and a login (a whole SCRAM exchange and a new backend) costs far more
  // than the query: its sessions are kept. Silent: a kept session that
  // ended with its server fails once before it is made anew, which is no
  // error of the keeper's; the callers log what fails for good.
  std::shared_ptr<pg::connect::Pool> velhaSessions_;

  // The server program's version, read once per program file.
  std::mutex versionMu_;
  std::string versionIdentity_;
  std::pair<int, int> version_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The error of a statement: "query: %q error: %w", unless the error's text
// already holds "query:", which then passes unchanged.
core::Error makeQueryError(std::string_view query, const core::Error& err);

}  // namespace vvz::keeper::pgmanager
