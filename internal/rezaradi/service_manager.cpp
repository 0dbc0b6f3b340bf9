/*
 * Runs keepers as named units, each in its own task, and follows them until their directories are
 * free again. StartNewKeeper turns a layout entry into a configuration, probes the directory's
 * lock file, builds the keeper through the factory and leaves it to runUnit. KillService only
 * cancels; runUnit takes the entry out of the table and reports the end. The table is guarded by
 * mtx_, and the id given at each start tells a unit from a later one of the same name. A factory
 * must be set before the first start.
 */
#include "internal/rezaradi/service_manager.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>

#include "internal/core/duration.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"

namespace vvz::rezaradi {
namespace {

// How often a finished unit looks whether its keeper's lock file is free,
// and after how long it stops waiting (and says so).
constexpr core::Duration kLockPoll = core::Millisecond * 100;
// With one look every 100 ms this allows roughly 1500 looks.
constexpr core::Duration kLockWaitLimit = core::Second * 150;

// Puts a backslash before each character that has a meaning in a regular expression, so "db.1"
// becomes "db\.1" and does not match a unit of cluster "dbx1".
std::string RegexLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// "/data" and "/data/" both give "/data/lock" for the name "lock"; an empty directory gives the
// bare name, a relative path.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// Received values are thrown away; only a closed queue or an ended context leaves the loop. The
// caller is not told which, so it must check its context before it relies on the unit being gone.
void WaitEnd(const core::Context& ctx, EndChan end) {
  while (end.Recv(ctx)) {
  }
}

// The static is initialised once even when several threads arrive together, and every later call
// returns the same table.
std::shared_ptr<keeper::KeeperStates> ProcessKeeperStates() {
  static const auto states = std::make_shared<keeper::KeeperStates>();
  return states;
}

// Cluster "c1", shard "s1" and uid 2 give "keeper@c1_s1_keeper_2". GetServices takes the name
// apart again with keeperUnitRegexp_, so the two must change together.
std::string KeeperUnitName(const std::string& cluster, const std::string& shard, int uid) {
  return fmt::format("keeper@{}_{}_keeper_{}", cluster, shard, uid);
}
std::string KeeperDirName(const std::string& cluster, const std::string& shard, int uid) {
  return fmt::format("keeper-{}-{}-{}", cluster, shard, uid);
}
// Must stay below the StorePrefix set in MakeNewKeeperConfig, "korvane/<cluster>/velha/cluster".
std::string KeeperStoreKey(const std::string& cluster, const std::string& shard, int uid) {
  return fmt::format("korvane/{}/velha/cluster/{}/keepers/info/keeper_{}", cluster, shard, uid);
}

// Opens without O_CREAT, so the probe never leaves a lock file behind. Failing to open an existing
// file is an error, while any failure to lock it counts as held. The answer describes only the
// moment of the probe, because the lock is given back before returning.
core::Result<bool> KeeperLockFree(adapter::os::Manager& osm, const std::string& dir) {
  auto file = osm.OpenFile(JoinPath(dir, "lock"), O_RDWR, 0);
  if (!file) {
    if (osm.IsNotExist(file.error())) return true;
    return core::Fail(file.error());
  }
  // The lock belongs to this open file and goes with its close.
  auto err = (*file)->Lock();
  (void)(*file)->Close();
  return !err;
}

// The pattern reads cfg_, not the moved-from parameter, which works because cfg_ is declared
// first. Its shard group is greedy, so the last "_keeper_" splits the name:
// "keeper@c1_a_keeper_b_keeper_3" is shard "a_keeper_b" with uid 3.
Manager::Manager(entities::store::ClusterStoreConnInfo cfg)
    : cfg_(std::move(cfg)),
      keeperUnitRegexp_("^keeper@" + RegexLiteral(cfg_.ClusterName) + "_(.*)_keeper_(\\d+)$"),
      osm_(adapter::os::NewManager()),
      states_(ProcessKeeperStates()),
      log_(logger::silent::New()),
      ctx_(core::Context::Background()) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The group's tasks use members of this object, so they must be joined before it goes; the
  // destructor does this through Close.
  units_ = std::make_unique<core::TaskGroup>(ctx_);
}

Manager::~Manager() { Close(); }

Manager& Manager::WithLogger(logger::LoggerPtr log) {
  if (!log) return *this;
  std::unique_lock lock(mtx_);
  log_ = std::move(log);
  return *this;
}
// Unlike the logger, an empty factory is accepted here; StartNewKeeper then refuses with an error.
Manager& Manager::WithKeeperFactory(KeeperFactory factory) {
  std::unique_lock lock(mtx_);
  factory_ = std::move(factory);
  return *this;
}
Manager& Manager::WithResolver(adapter::resolver::Resolver resolver) {
  std::unique_lock lock(mtx_);
  resolver_ = std::move(resolver);
  return *this;
}
// Set this before the first unit starts: waitLockFree reads osm_ without the lock.
Manager& Manager::WithOS(adapter::os::ManagerPtr osm) {
  if (!osm) return *this;
  std::unique_lock lock(mtx_);
  osm_ = std::move(osm);
  return *this;
}
// With a null pointer, restarting and stopping the monitors do nothing and report no error.
Manager& Manager::WithMonitors(MonitorsPtr monitors) {
  std::unique_lock lock(mtx_);
  monitors_ = std::move(monitors);
  return *this;
}
// Set this before the first unit starts, since runUnit passes states_ to the keeper without taking
// the lock.
Manager& Manager::WithKeeperStates(std::shared_ptr<keeper::KeeperStates> states) {
  if (!states) return *this;
  std::unique_lock lock(mtx_);
  states_ = std::move(states);
  return *this;
}

std::string Manager::DataDir() { return global::RezaradIataDir(); }

std::optional<keeper::Config> Manager::ServiceConfig(const std::string& name) const {
  std::shared_lock lock(mtx_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second.Config;
}

std::vector<ServiceInfo> Manager::GetServices() const {
  std::shared_lock lock(mtx_);
  std::vector<ServiceInfo> out;
  out.reserve(services_.size());
  const std::string dataDir = DataDir();
  for (const auto& [name, svc] : services_) {
    ServiceInfo info;
    info.Name = name;
    info.ClusterUUID = svc.ClusterUUID;
    info.IsKeeper = name.starts_with("keeper");
    std::smatch m;
    if (info.IsKeeper && std::regex_match(name, m, keeperUnitRegexp_)) {
      int uid = 0;
      // The pattern allows any number of digits, so a uid such as 99999999999 does not fit an int
      // and stoi throws. The unit is then still listed, without directory and store key.
      try {
        uid = std::stoi(m[2].str());
      } catch (const std::exception&) {
        out.push_back(std::move(info));
        continue;
      }
      info.DataDir = JoinPath(dataDir, KeeperDirName(cfg_.ClusterName, m[1].str(), uid));
      info.StoreKey = KeeperStoreKey(cfg_.ClusterName, m[1].str(), uid);
    }
    out.push_back(std::move(info));
  }
  return out;  // the map keeps names in byte order
}

size_t Manager::GetServicesTotal() const {
  std::shared_lock lock(mtx_);
  return services_.size();
}

keeper::Config Manager::MakeNewKeeperConfig(const TureenData& tureen, const ClusterData& cd, const std::string& name,
                                            const std::string& address, const LayoutEntry& entry) const {
  // The users are completed on a copy: the caller's document stays as it
  // was, and is read under the rule it was written with.
  entities::cluster::ClusterSpec spec = cd.Spec;
  spec.FillUsersIfNotExists(entities::cluster::AuthMethodTrust);

  keeper::Config c;
  c.Name = name;
  c.ID = entry.Id.Uid;
  c.UID = entry.UID();
  c.KorvaneClusterUUID = tureen.ClusterUUID;
  c.DataDir = JoinPath(DataDir(), KeeperDirName(cfg_.ClusterName, entry.Id.RepGroup, entry.Id.Uid));
  // PostgreSQL listens on all interfaces, while the other members are told the one resolved
  // address.
  c.PgListenAddress = "*";
  c.PgAdvertiseAddress = address;
  c.Address = address;
  c.PgPort = std::to_string(entry.PgPort);
  c.LumoPort = std::to_string(entry.LumoPort);
  c.VelhaPort = std::to_string(entry.VelhaPort);
  c.InitialRole = entry.InitialRole;
  // Worked out from the layout of the whole replication group, so an edit to another host's entry
  // can change this keeper's configuration too.
  auto [nquorum, minNodes] = tureen.CalculateNQuorumMinNodes(entry.Id.RepGroup);
  c.NQuorum = nquorum;
  c.MinNodes = minNodes;
  c.ClusterName = cfg_.ClusterName;
  c.PgSSLRootCert = spec.PgSSLRootCert;
  c.PgSSLMode = spec.PgSSLMode;
  c.Users = spec.Users;
  // Without a priority in the entry the default of keeper::Config stays.
  if (entry.Priority) c.Priority = *entry.Priority;
  c.StorePrefix = fmt::format("korvane/{}/velha/cluster", cfg_.ClusterName);
  c.RepGroup = entry.Id.RepGroup;
  c.StoreEndpoints = cfg_.StoreConnInfo.Endpoints;
  c.StoreCAFile = cfg_.StoreConnInfo.CAFile;
  c.StoreCertFile = cfg_.StoreConnInfo.CertFile;
  c.StoreKeyFile = cfg_.StoreConnInfo.Key;
  c.StoreTimeout = cfg_.StoreTimeout;
  c.AutoRewind = spec.MarloSpec.VelhaAutoRewind.value_or(false);
  c.VelhaReplicaWithTidekeep = spec.MarloSpec.VelhaReplicaWithTidekeep;
  return c;
}

// Holds the exclusive lock from the name check to the table entry, so two starts of one unit
// cannot both pass. The factory therefore must not call back into the manager, which would block
// on the same lock. An error on the way leaves no entry behind.
core::Error Manager::StartNewKeeper(const TureenData& tureen, const ClusterData& cd, const LayoutEntry& entry,
                                    const cluster::ClusterStorePtr& cs) {
  std::unique_lock lock(mtx_);
  const std::string name = KeeperUnitName(cfg_.ClusterName, entry.Id.RepGroup, entry.Id.Uid);
  // A unit that is still ending counts as started too, until runUnit has removed it.
  if (services_.contains(name)) return core::Errorw(ErrAlreadyStarted, "{}: {}", name, ErrAlreadyStarted);
  if (!factory_) return core::Errorf("{}: no keeper factory", name);

  auto address = resolver_.CurrentAddress(tureen);
  if (!address) return address.error();
  keeper::Config cfg = MakeNewKeeperConfig(tureen, cd, name, *address, entry);

  // A keeper that has not let go of the directory yet (its unit under
  // another name, or a keeper of another process) keeps it: never two
  // keepers on one instance.
  auto free = KeeperLockFree(*osm_, cfg.DataDir);
  if (!free) return core::Errorw(free.error(), "{}: check keeper lock: {}", name, free.error());
  if (!*free) return core::Errorw(ErrKeeperStillRunning, "{}: {}", name, ErrKeeperStillRunning);

  auto log = log_->With("unit", name);
  auto commands = exec::NewFactory();
  commands->WithUser("postgres").WithPort(22).WithTimeout(core::Second * 5);
  auto unit = factory_(cfg, std::make_shared<keeper::ClusterStoreView>(cs), commands, log, osm_);
  if (!unit) return unit.error();
  if (!*unit) return core::Errorf("{}: the keeper factory built no keeper", name);

  // Derived from ctx_, so StopFunc ends this one unit and Close ends them all.
  auto [uctx, ucancel] = core::WithCancel(ctx_);
  EndChan end;
  Service svc;
  svc.id = ++nextID_;
  svc.Name = name;
  svc.Config = cfg;
  svc.StopFunc = ucancel;
  svc.End = end;
  svc.ClusterUUID = tureen.ClusterUUID;
  // These functions take their own references to the keeper, so they must be made before the
  // pointer is moved into the task below.
  svc.ApplyConfig = [u = *unit](keeper::Config c) { return u->ApplyConfig(std::move(c)); };
  svc.ResetErrors = [u = *unit] { u->ResetErrors(); };
  const uint64_t id = svc.id;
  services_.emplace(name, std::move(svc));
  // The entry is in the table before the task starts, so runUnit can find it. The task returns no
  // error even after a keeper fault, which is only logged.
  units_->Go([this, id, name, dir = cfg.DataDir, unit = std::move(*unit), uctx, end, log](const core::Context&) mutable {
    runUnit(id, name, dir, std::move(unit), uctx, end, log);
    return core::Error();
  });
  return {};
}

// Runs the keeper to its end and then takes the unit down in a fixed order: release the keeper,
// wait for the lock file, remove the entry, close End, report the name. A keeper that throws goes
// the same way as one that returns, so waiters are not left hanging.
void Manager::runUnit(uint64_t id, std::string name, std::string dir, KeeperUnitPtr unit, core::Context ctx,
                      EndChan end, logger::LoggerPtr log) {
  try {
    unit->Start(ctx, states_);
  } catch (const std::exception& e) {
    log->StackTrace("error");
    log->Errorf("keeper fault: {}", e.what());
  } catch (...) {
    log->StackTrace("error");
    log->Error("keeper fault");
  }
  unit.reset();
  {
    // The entry's functions hold the keeper too: drop them before looking
    // at the lock, so that nothing of the keeper outlives this point. The
    // entry itself stays until the directory is free.
    std::unique_lock lock(mtx_);
    auto it = services_.find(name);
    if (it != services_.end() && it->second.id == id) {
      it->second.ApplyConfig = [name](keeper::Config) { return core::Errorf("{}: unit is ending", name); };
      it->second.ResetErrors = [] {};
    }
  }
  // Done without mtx_, so a lock that stays held for long does not block the other methods.
  waitLockFree(dir, log);
  {
    std::unique_lock lock(mtx_);
    auto it = services_.find(name);
    if (it != services_.end() && it->second.id == id) services_.erase(it);
  }
  // Closed after the entry is gone, so whoever waited on End can start the same name without
  // ErrAlreadyStarted. The name is sent with ctx_, so a full stop queue does not hold up the task
  // once Close has cancelled.
  end.Close();
  (void)stop_.Send(ctx_, name);
}

// Uses a context of its own, so the wait also takes place while the manager is closing, and Close
// can last as long as the limit. On an error or at the limit it gives up, and the unit is removed
// all the same.
void Manager::waitLockFree(const std::string& dir, const logger::LoggerPtr& log) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLockWaitLimit);
  for (;;) {
    auto free = KeeperLockFree(*osm_, dir);
    if (!free) {
      log->Errorw("failed to check keeper lock", "error", free.error());
      break;
    }
    if (*free) break;
    if (ctx.Sleep(kLockPoll)) {
      // The next start and purge look at the lock again and refuse.
      log->Errorw("keeper lock is still held after the keeper ended", "dir", dir);
      break;
    }
  }
  cancel();
}

// The shared lock is enough because the table is not changed here. The keeper's state is deleted
// at once, but the unit stays listed until its task has ended.
core::Result<EndChan> Manager::KillService(const std::string& name) {
  std::shared_lock lock(mtx_);
  auto it = services_.find(name);
  if (it == services_.end()) return core::Fail(core::Errorw(ErrNotFound, "{}: {}", name, ErrNotFound));
  it->second.StopFunc();
  states_->Delete(name);
  return it->second.End;
}

// The keeper is called outside the lock, since runUnit needs the exclusive lock to take a unit
// down. The new configuration is recorded only on success, so after a failed apply IsConfigChanged
// still reports the difference.
core::Error Manager::ApplyConfig(const std::string& name, const keeper::Config& cfg) {
  std::function<core::Error(keeper::Config)> apply;
  uint64_t id = 0;
  {
    std::shared_lock lock(mtx_);
    auto it = services_.find(name);
    if (it == services_.end()) return core::Errorw(ErrNotFound, "{}: {}", name, ErrNotFound);
    apply = it->second.ApplyConfig;
    id = it->second.id;
  }
  if (auto err = apply(cfg)) return err;
  std::unique_lock lock(mtx_);
  auto it = services_.find(name);
  // The unit may have ended, or been replaced under the same name, during the call; the id keeps
  // the configuration from landing in the wrong entry.
  if (it != services_.end() && it->second.id == id) it->second.Config = cfg;
  return {};
}

core::Error Manager::ResetErrors(const std::string& name) {
  std::function<void()> reset;
  {
    std::shared_lock lock(mtx_);
    auto it = services_.find(name);
    if (it == services_.end()) return core::Errorw(ErrNotFound, "{}: {}", name, ErrNotFound);
    reset = it->second.ResetErrors;
  }
  // For a unit that is ending this is an empty function, so the call succeeds without effect.
  reset();
  return {};
}

// Compares with the last configuration the keeper accepted and stores nothing, so the answer stays
// true until ApplyConfig succeeds.
core::Result<bool> Manager::IsConfigChanged(const std::string& name, const keeper::Config& cfg) {
  std::shared_lock lock(mtx_);
  auto it = services_.find(name);
  if (it == services_.end()) return core::Fail(core::Errorw(ErrNotFound, "{}: {}", name, ErrNotFound));
  if (it->second.Config == cfg) return false;
  log_->Infow("config changed", "unit", name);
  return true;
}

// The stop queue is closed last because ending tasks still send their names on it. Must not be
// called from a unit's task, which would wait for itself, nor with mtx_ held, which the tasks need
// in order to finish.
void Manager::Close() {
  std::call_once(once_, [&] {
    cancel_();
    // Joins every unit's thread: nothing of a unit runs once Close returns.
    (void)units_->Wait();
    stop_.Close();
  });
}

core::Error Manager::RestartMonitors(const core::Context& ctx, const TureenData& tureen,
                                     const cluster::ClusterStorePtr& cs, const ClusterData& cd) {
  // Only the pointer is copied under the lock, so a slow restart does not hold up the manager, and
  // the copy keeps the monitors alive if they are replaced meanwhile.
  MonitorsPtr monitors;
  {
    std::shared_lock lock(mtx_);
    monitors = monitors_;
  }
  if (!monitors) return {};
  return monitors->Restart(ctx, tureen, cs, cd);
}

void Manager::StopMonitors(bool all) {
  MonitorsPtr monitors;
  {
    std::shared_lock lock(mtx_);
    monitors = monitors_;
  }
  if (monitors) monitors->Stop(all);
}

}  // namespace vvz::rezaradi
