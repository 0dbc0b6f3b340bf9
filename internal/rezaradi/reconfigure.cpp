// The reconfiguration pass: brings this host in line with the cluster and
// layout documents.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "internal/adapter/etcd/key_join.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/core/errno_text.h"
#include "internal/core/task_group.h"
#include "internal/flagutil/mask.h"
#include "internal/global/global.h"
#include "internal/json/json.h"
#include "internal/rezaradi/node_state.h"

namespace vvz::rezaradi {
namespace {

namespace fs = std::filesystem;
using entities::cluster::NodeLayout;

// Returned by checkUnitsToShouldCleanDataDir when neither the resolved address nor the host name
// is a key of the layout. Reconfigure logs it and ends the pass there.
const core::Error ErrNodeLayoutNotFound = core::Sentinel("node layout not found");

// Every value under a key that names a password, replaced by the mask.
void MaskPasswords(json::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string key = it.key();
      // The cast to unsigned char matters: tolower is undefined for negative char values, which
      // bytes outside ASCII can have. Lowercasing makes a key such as "PGPassword" match "passw"
      // below.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key.find("passw") != std::string::npos && it.value().is_string()) {
        it.value() = std::string(flagutil::kMask);
      } else {
        MaskPasswords(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskPasswords(v);
  }
}

// The masking works on a JSON tree built from the document, so cd itself keeps its real values for
// the rest of the pass.
std::string MaskedJSON(const ClusterData& cd) {
  auto j = json::ToJSON(cd);
  MaskPasswords(j);
  return j.dump();
}

// The result points into tureen.Layout and is valid only while that document lives unchanged. Null
// means that the address is unknown or has no entry; the callers take it as a host without
// keepers.
const NodeLayout* HostLayout(const TureenData& tureen, const std::optional<std::string>& address) {
  if (!address) return nullptr;
  auto it = tureen.Layout.find(*address);
  return it == tureen.Layout.end() ? nullptr : &it->second;
}

// The names come from KeeperUnitName, as in getOnlineSpecUnits, so they can be compared with the
// names of running services.
std::set<std::string> StoppedSpecUnitNames(const std::string& cluster, const NodeLayout* host) {
  std::set<std::string> names;
  if (!host) return names;
  for (const auto& k : host->Keepers) {
    if (k.Stopped) names.insert(KeeperUnitName(cluster, k.Id.RepGroup, k.Id.Uid));
  }
  return names;
}

// True when the layout has entries and every one is stopped (the rule of
// the cluster store's IsClusterStopped, on the document already read).
bool ClusterStopped(const TureenData& tureen) {
  // Hosts without keepers have no say. One host with a stopped keeper and one with none make a
  // stopped cluster, while hosts that have no keepers at all leave this false, so an empty layout
  // never counts as a stoppage.
  bool any = false;
  for (const auto& [host, node] : tureen.Layout) {
    for (const auto& k : node.Keepers) {
      if (!k.Stopped) return false;
      any = true;
    }
  }
  return any;
}

core::Error ErrnoError(const std::error_code& ec) { return core::New(core::ErrnoText(ec.value())); }

// Why a tablespace link target must not be removed, or "" when it may:
// only absolute paths strictly inside the daemon's data directory, and not
// inside the directory of another keeper.
std::string RefuseTablespaceTarget(const std::string& target, const std::string& dataRoot,
                                   const std::string& keeperDir) {
  fs::path t(target);
  if (!t.is_absolute()) return "relative link target";
  // Normalising first folds "..", so "/d/x/../../etc" is judged as "/etc" and not by its
  // harmless-looking beginning.
  t = t.lexically_normal();
  if (t == t.root_path()) return "link target is the root directory";
  std::error_code ec;
  // Resolves symlinks in the part of the path that exists, so a target is compared by where it
  // really lies. The target need not exist. If resolving fails, the normalised text is compared
  // instead.
  fs::path resolved = fs::weakly_canonical(t, ec);
  if (ec) resolved = t;
  // The root is resolved the same way as the target. If the data directory were itself reached
  // through a symlink, an unresolved root would make its own contents look foreign.
  fs::path root = fs::weakly_canonical(fs::path(dataRoot).lexically_normal(), ec);
  if (ec || dataRoot.empty()) return "no data directory to compare with";
  // With root "/d", the target "/d/ts/1" gives "ts/1" and passes, "/d" gives "." and "/e" gives
  // "../e", both refused.
  auto rel = resolved.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return "link target outside the data directory";
  // The first component names the directory directly under the root. For the keeper in
  // "/d/keeper-a", a target "/d/keeper-b/ts" is refused, while one under "/d/keeper-a" or "/d/ts"
  // is accepted.
  const std::string first = rel.begin()->string();
  if (first.starts_with("keeper-") && first != fs::path(keeperDir).filename().string()) {
    return "link target inside another keeper's directory";
  }
  return "";
}

}  // namespace

// One pass, from reading the documents to starting units. An error is returned only when the data
// directory is not valid; other failures are logged, and most of them arm the retry timer so that
// the loop comes back. Steps that stop or remove units come after the checks on the documents and
// on this host's address, because acting on missing facts would destroy data.
core::Error NodeState::Reconfigure(const core::Context& ctx) {
  auto cs = ClusterStore();
  if (!cs) {
    resetRetryTimer();
    return {};
  }
  const std::string cluster = procMng_->Settings().ClusterName;

  // Both stay empty when the store answers ErrNoData. That case goes on, so that the HTTP servers
  // still start with default settings; any other store error is counted and ends the pass before
  // them.
  std::optional<TureenData> tureen;
  std::optional<ClusterData> cd;
  if (auto docs = cs->GetTureenAndClusterData(ctx); docs) {
    tureen = std::move(docs->first);
    cd = std::move(docs->second);
  } else if (!core::Is(docs.error(), cluster::ErrNoData)) {
    log_->Error(docs.error());
    if (metrics_.EtcdErrorsCounter) metrics_.EtcdErrorsCounter->Add(ctx, 1);
    resetRetryTimer();
    return {};
  }

  // The API stays down until a pass starts it: then the next pass comes
  // soon, whatever else this one finds.
  bool httpDown = false;
  if (http_) {
    if (auto err = http_->Reconfigure(ctx, cd && cd->Spec.HTTP ? *cd->Spec.HTTP : entities::cluster::DefaultHTTP())) {
      log_->Errorw("couldn't start the http servers", "error", err);
      httpDown = true;
      resetRetryTimer();
    }
  }

  if (!tureen || !cd) {
    resetRetryTimer();
    return {};
  }

  std::optional<std::string> address;
  if (auto addr = procMng_->Resolver().CurrentAddress(*tureen); addr) {
    address = *addr;
  } else {
    log_->Infow("get current address", "error", addr.error());
    // Not knowing who this host is, or no longer finding the address the
    // running keepers were started with while the layout still holds it,
    // is no reason to disable anything: the next pass looks again.
    const bool lost = !core::Is(addr.error(), adapter::resolver::ErrNodeIPNotFound) ||
                      (!lastAddress_.empty() && tureen->Layout.contains(lastAddress_));
    if (lost) {
      log_->Warnw("this host's address is unknown, units are left as they are", "error", addr.error());
      resetRetryTimer();
      return {};
    }
  }
  // Set only after the check above, so a pass that ended as lost keeps the last known address for
  // the next comparison.
  lastAddress_ = address.value_or("");
  const NodeLayout* host = HostLayout(*tureen, address);

  if (auto err = checkDataDirValidity(*tureen)) {
    return core::Errorw(err, "couldn't update local tureen data: {}", err);
  }
  if (auto err = checkUnitsToShouldCleanDataDir(ctx, *cd, *tureen)) {
    log_->Error(err);
    return {};
  }

  auto running = procMng_->GetServices();
  const bool stopped = ClusterStopped(*tureen);
  // Units in this set are killed and nothing more: their directories and store entries stay, so
  // they can be started again. Removal is left to disableUnit, for units that are no longer in the
  // layout.
  std::set<std::string> stopSet;
  if (stopped) {
    if (running.empty()) return {};
    log_->Info("cluster stoppage has begun");
    for (const auto& svc : running) stopSet.insert(svc.Name);
  } else {
    stopSet = StoppedSpecUnitNames(cluster, host);
  }

  {
    // The kills run side by side and under the background context, so the end of the pass's
    // context does not cut the waiting short. A name that KillService finds no unit for is passed
    // over. Wait returns once the units have ended, which the second GetServices below relies on.
    core::TaskGroup kills(core::Context::Background());
    for (const auto& name : stopSet) {
      kills.Go([this, name](const core::Context&) -> core::Error {
        auto end = procMng_->KillService(name);
        if (!end) return {};
        WaitEnd(core::Context::Background(), *end);
        log_->Infow("service is stopped", "unit", name);
        return {};
      });
    }
    (void)kills.Wait();
  }

  auto wanted = getOnlineSpecUnits(*tureen, host, *cd, address.value_or(""));
  if (wanted.empty()) procMng_->StopMonitors(stopped);
  if (stopped) {
    log_->Info("cluster has been stopped");
    return {};
  }

  // Read again after the kills. With the earlier list, the units just stopped would look like
  // running units that nobody wants, and reconfigure would disable them and purge their data.
  running = procMng_->GetServices();
  if (running.empty() && wanted.empty()) {
    saveClusterUUID(*tureen);
    log_->Info("no running keepers");
    // A host that does not find itself in the layout looks again: its
    // addresses may not all be up yet.
    if (!address) resetRetryTimer();
    return {};
  }

  log_->Debugw("reconfiguring", "tureen_data", logger::Raw{json::Encode(*tureen)}, "node_layout",
               logger::Raw{host ? json::Encode(*host) : std::string("null")});
  // The error is not passed to the caller, it becomes a retry. httpDown is tested as well because
  // the other branch drops the timer, which would cancel the retry armed when the HTTP servers
  // failed to start.
  if (auto err = reconfigure(ctx, *tureen, *cd, running, wanted); err || httpDown) {
    resetRetryTimer();
  } else {
    retryTimer_.reset();
  }
  return {};
}

// The keepers of this host that should run, each with the configuration it should have now.
// reconfigure compares that configuration with the running one and hands keeperInfo to
// StartNewKeeper. A null host gives an empty list.
std::vector<NodeState::SpecUnit> NodeState::getOnlineSpecUnits(const TureenData& tureen, const NodeLayout* host,
                                                               const ClusterData& cd,
                                                               const std::string& address) const {
  std::vector<SpecUnit> units;
  if (!host) return units;
  const std::string cluster = procMng_->Settings().ClusterName;
  for (const auto& k : host->Keepers) {
    if (k.Stopped) continue;
    SpecUnit u;
    u.name = KeeperUnitName(cluster, k.Id.RepGroup, k.Id.Uid);
    u.clusterUUID = tureen.ClusterUUID;
    u.shard = k.Id.RepGroup;
    u.config = procMng_->MakeNewKeeperConfig(tureen, cd, u.name, address, k);
    u.isKeeper = true;
    u.keeperInfo = k;
    units.push_back(std::move(u));
  }
  return units;
}

// Compares running with wanted by unit name and works in a fixed order: disable, restart monitors,
// then start or adjust. With a and b running and b and c wanted, a is disabled, b has its
// configuration checked and c is started. The first failure to disable or start ends the pass, and
// Reconfigure arms the retry timer.
core::Error NodeState::reconfigure(const core::Context& ctx, const TureenData& tureen, const ClusterData& cd,
                                   const std::vector<ServiceInfo>& running, const std::vector<SpecUnit>& wanted) {
  log_->Debug("Reconfigure start");
  if (metrics_.ReconfigureCounter) metrics_.ReconfigureCounter->Add(ctx, 1);

  std::map<std::string, const SpecUnit*> byName;
  for (const auto& w : wanted) byName.emplace(w.name, &w);
  std::set<std::string> staying;
  std::vector<ServiceInfo> toDisable;
  for (const auto& svc : running) {
    auto it = byName.find(svc.Name);
    if (it != byName.end()) {
      log_->Debug("spec unit name: " + svc.Name);
      // A unit with a wanted name but another cluster UUID belongs to a different cluster. It is
      // not put in staying, so it is disabled with its data and then started anew in the loop
      // below.
      if (it->second->clusterUUID == svc.ClusterUUID) {
        staying.insert(svc.Name);
        continue;
      }
    }
    toDisable.push_back(svc);
  }
  // Sorting by name makes the order of removal independent of the order in which GetServices lists
  // the units.
  std::sort(toDisable.begin(), toDisable.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& svc : toDisable) {
    if (auto err = disableUnit(ctx, svc)) return err;
  }

  auto cs = ClusterStore();
  if (auto err = procMng_->RestartMonitors(ctx, tureen, cs, cd)) {
    log_->Errorf("failed to start monitors: {}", err);
    return err;
  }

  for (const auto& w : wanted) {
    log_->Debugf("ensuring unit {} is running", w.name);
    if (!staying.contains(w.name)) {
      log_->Infow("starting unit", "unit", w.name, "config", "{}");
      if (auto err = procMng_->StartNewKeeper(tureen, cd, w.keeperInfo, cs)) {
        log_->Errorw("failed to start unit", "unit", w.name, "error", err);
        return err;
      }
      continue;
    }
    log_->Debugw("checking config equality", "unit", w.name);
    auto changed = procMng_->IsConfigChanged(w.name, w.config);
    if (!changed) {
      log_->Errorw("get service error", "unit", w.name, "error", changed.error());
      return changed.error();
    }
    if (!*changed) {
      log_->Debug("unit is already ok");
      continue;
    }
    // Unlike a failed start, a failed apply is logged and the loop goes on with the next unit.
    if (auto err = procMng_->ApplyConfig(w.name, w.config)) {
      log_->Errorw("apply config error", "unit", w.name, "error", err);
    } else {
      log_->Debug("unit applied config");
    }
  }
  // Reached only when no step above returned early, so the remembered UUID does not change after a
  // pass that broke off.
  saveClusterUUID(tureen);
  return {};
}

// Removes a unit for good, in this order: kill, wait for its end, store entries, tablespaces, data
// directory. A failure stops the sequence, so files are not touched unless the process has ended
// and the store entries were deleted.
core::Error NodeState::disableUnit(const core::Context& ctx, const ServiceInfo& info) {
  log_->Infof("stop {} service ", info.Name);
  auto end = procMng_->KillService(info.Name);
  if (!end) {
    log_->Errorf("stop {} service error: {}", info.Name, end.error());
    return end.error();
  }
  // KillService hands back something to wait on, not a finished stop. The wait uses the background
  // context so that deletion cannot begin early because ctx ended.
  WaitEnd(core::Context::Background(), *end);
  if (auto err = maybeCleanupStore(ctx, info)) {
    if (metrics_.EtcdErrorsCounter) metrics_.EtcdErrorsCounter->Add(ctx, 1);
    return err;
  }
  // An empty DataDir must not go further: purgeTablespaces would build the path
  // "/postgres/pg_tblspc" from it.
  if (!info.IsKeeper || info.DataDir.empty()) return {};

  // The unit has ended; a keeper that still holds the directory's lock
  // (of another process, or one that did not let go) keeps its data.
  auto free = KeeperLockFree(*procMng_->OS(), info.DataDir);
  // A failed lock check counts as a lock that is held, and the directory is kept.
  if (!free || !*free) {
    auto err = !free ? free.error() : core::Errorw(ErrKeeperStillRunning, "{}: {}", info.DataDir, ErrKeeperStillRunning);
    log_->Errorw("keeper directory is still in use, not purged", "dir", info.DataDir, "error", err);
    return err;
  }
  // Tablespaces go before the directory, because the links inside it are what tells where they
  // are. remove_all does not follow symlinks, so deleting the directory first would leave their
  // contents behind with no trace.
  if (auto err = purgeTablespaces(info.DataDir)) {
    log_->Error(err);
    return err;
  }
  log_->Infof("disabling keeper: purging datadir {}", info.DataDir);
  std::error_code ec;
  fs::remove_all(info.DataDir, ec);
  if (ec) {
    auto err = core::Errorw(ErrnoError(ec), "failed to delete keeper dir: {}", ErrnoError(ec));
    log_->Error(err);
    return err;
  }
  return {};
}

core::Error NodeState::purgeTablespaces(const std::string& dataDir) {
  const std::string dir = dataDir + "/postgres/pg_tblspc";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No pg_tblspc directory means that there are no links to follow, which counts as success.
    if (ec == std::errc::no_such_file_or_directory) {
      log_->Debugf("directory {} doesn't exist", dir);
      return {};
    }
    auto cause = ErrnoError(ec);
    return core::Errorw(cause, "failed to read instance tablespace directoriy {}: {}", dir, cause);
  }
  const std::string root = global::RezaradIataDir();
  // If increment fails, the iterator becomes the end iterator and the loop stops as if finished.
  // The check of ec after the loop tells the two cases apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    // Entries that are not symlinks lie inside the data directory itself and go with it when
    // disableUnit deletes it.
    if (!it->is_symlink(ec)) continue;
    const std::string link = dir + "/" + name;
    auto target = fs::read_symlink(link, ec);
    if (ec) {
      auto cause = ErrnoError(ec);
      return core::Errorw(cause, "failed to read tablespace symlink {}: {}", link, cause);
    }
    if (auto why = RefuseTablespaceTarget(target.string(), root, dataDir); !why.empty()) {
      // Left in place for the operator: removing it could hit data that
      // is not this instance's.
      log_->Errorw("disabling keeper: tablespace directory left in place", "link", link, "target", target.string(),
                   "reason", why);
      continue;
    }
    log_->Infof("disabling keeper: purging tablespace directory {}", target.string());
    // Deletes what the link points to. The link stays behind and goes later with the data
    // directory.
    fs::remove_all(target, ec);
    if (ec) {
      auto cause = ErrnoError(ec);
      return core::Errorw(cause, "failed to delete tablespace directory {}: {}", target.string(), cause);
    }
  }
  if (ec) {
    auto cause = ErrnoError(ec);
    return core::Errorw(cause, "failed to read instance tablespace directoriy {}: {}", dir, cause);
  }
  return {};
}

// Deletes the keeper's own key and, where the key is long enough, its remote log entries. A
// failure with the logs is only logged; the result is that of deleting the keeper's key, which
// disableUnit counts as a store error.
core::Error NodeState::maybeCleanupStore(const core::Context& ctx, const ServiceInfo& info) {
  if (!info.IsKeeper) return {};
  auto cs = ClusterStore();
  if (!cs) return {};
  auto store = cs->GetStore();
  std::vector<std::string_view> parts;
  std::string_view key = info.StoreKey;
  for (size_t from = 0;;) {
    auto to = key.find('/', from);
    parts.push_back(key.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  // The parts are taken from the end, hence the need for at least four. The key "a/b/c/d/e" gives
  // "b" and "e", which are joined under remoteLogs.
  if (parts.size() > 3) {
    const std::string logs = adapter::etcd::KeyJoin("korvane/" + cs->GetClusterName() + "/velha/remoteLogs",
                                                    parts[parts.size() - 4], parts[parts.size() - 1]);
    core::Error err = store->Delete(ctx, logs, false);
    // The slash at the end keeps neighbours apart: "logs/e10" begins with "logs/e1" but not with
    // "logs/e1/".
    if (!err) err = store->Delete(ctx, logs + "/", true);
    if (err) log_->Errorw("failed to clean store", "key", logs, "error", err);
  }
  log_->Debugf("purging keeper key {} from store", info.StoreKey);
  return store->Delete(ctx, info.StoreKey, false);
}

// Publishes the layout's data directory to the rest of the daemon once it has passed the checks.
// An empty setting or a failed check leaves the directory set earlier in force.
core::Error NodeState::checkDataDirValidity(const TureenData& tureen) {
  const std::string& dir = tureen.Spec.DataDir;
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is copied at once, since later calls may overwrite it.
    const int e = errno;
    if (e == ENOENT) return core::Errorf("DataDir {} does not exist", dir);
    auto cause = core::New(core::ErrnoText(e));
    return core::Errorw(cause, "DataDir error: {}", cause);
  }
  if (!S_ISDIR(st.st_mode)) return core::Errorf("DataDir {} is not a directory", dir);
  // The mask keeps the setuid, setgid and sticky bits too, so 02750 is refused just like 0755.
  const auto perm = st.st_mode & 07777;
  if (perm != 0700 && perm != 0750) {
    return core::Errorf("DataDir {} permissions should be u=rwx (0700) or u=rwx,g=rx (0750)", dir);
  }
  global::SetRezaradIataDir(dir);
  return {};
}

// Reads before deleting, so that ordinary passes, which come here while the flag is off, do not
// write to the store. A failure is ignored because the next such pass tries again.
void NodeState::forgetCleanDataMark(const core::Context& ctx, const std::string& address) {
  if (address.empty()) return;
  auto cs = ClusterStore();
  const std::string key = cs->CalcKeyName(kCleanDataMarks, address);
  auto mark = cs->GetStore()->Get(ctx, key);
  if (mark && *mark) (void)cs->GetStore()->Delete(ctx, key, false);
}

core::Error NodeState::checkUnitsToShouldCleanDataDir(const core::Context& ctx, const ClusterData& cd,
                                                      const TureenData& tureen) {
  log_->Debug("trying to clean data dir if needed");
  log_->Debugw("need to clean data dir", "needToCleanDataDir", cd.Spec.NeedCleanDataOnInit, "cd",
               logger::Raw{MaskedJSON(cd)});
  auto addr = procMng_->Resolver().CurrentAddress(tureen);
  if (!cd.Spec.NeedCleanDataOnInit) {
    // A mark of a finished round goes, so that the next round purges again.
    if (addr) forgetCleanDataMark(ctx, *addr);
    return {};
  }
  std::string address;
  if (addr) {
    address = *addr;
  } else if (core::Is(addr.error(), adapter::resolver::ErrNodeIPNotFound)) {
    // No address of this host is in the layout, but the layout may list it by host name, so that
    // is tried as the key before giving up.
    auto name = procMng_->OS()->Hostname();
    if (!name) return name.error();
    address = *name;
  } else {
    return core::Errorw(addr.error(), "get current node address: {}", addr.error());
  }
  auto it = tureen.Layout.find(address);
  if (it == tureen.Layout.end()) {
    log_->Errorw("node layout not found for node", "address", address);
    return ErrNodeLayoutNotFound;
  }

  // Each host purges its own stopped instances once per round and marks
  // it in the store; the flag is cleared only once every host of the
  // layout has done so.
  auto cs = ClusterStore();
  auto store = cs->GetStore();
  const std::string mark = cs->CalcKeyName(kCleanDataMarks, address);
  auto have = store->Get(ctx, mark);
  if (!have) return have.error();
  // Only the presence of the mark counts here, not its value. With the mark there, the purge is
  // skipped, and so data created later in the same round is not deleted.
  if (!*have) {
    const std::string cluster = procMng_->Settings().ClusterName;
    for (const auto& k : it->second.Keepers) {
      if (!k.Stopped) continue;
      const std::string dir = Manager::DataDir() + "/" + KeeperDirName(cluster, k.Id.RepGroup, k.Id.Uid);
      // A unit that is still shutting down keeps its directory until it
      // has ended; the pass that its end brings purges it.
      auto free = KeeperLockFree(*procMng_->OS(), dir);
      if (!free) return free.error();
      if (!*free) return core::Errorw(ErrKeeperStillRunning, "{}: {}", dir, ErrKeeperStillRunning);
      log_->Infow("purging keeper datadir", "dataDir", dir);
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) {
        auto err = ErrnoError(ec);
        log_->Errorw("failed to remove keeper datadir", "error", err);
        return err;
      }
    }
    // Written after the last directory is gone. If a purge breaks off halfway, no mark exists and
    // the next pass goes through the keepers again; remove_all does not fail on a directory that
    // is already missing.
    if (auto err = store->Put(ctx, mark, tureen.ClusterUUID)) return err;
  }
  // Called even when this host was marked in an earlier pass, because the other hosts may have
  // finished since then.
  if (auto err = clearCleanDataFlag(ctx, tureen)) {
    log_->Errorw("failed to put tureen data", "error", err);
    return err;
  }
  return {};
}

core::Error NodeState::clearCleanDataFlag(const core::Context& ctx, const TureenData& tureen) {
  auto cs = ClusterStore();
  auto store = cs->GetStore();
  const std::string prefix = cs->CalcKeyName(kCleanDataMarks) + "/";
  auto marks = store->List(ctx, prefix, true);
  if (!marks) return marks.error();
  std::set<std::string> done;
  // Cutting off the prefix leaves the host's layout key: with the prefix "p/", the key "p/h1"
  // gives "h1". A host without stopped keepers must have its mark as well.
  for (const auto& kv : *marks) done.insert(kv.Key.substr(prefix.size()));
  for (const auto& [host, node] : tureen.Layout) {
    if (!done.contains(host)) return {};  // a host has still to purge
  }
  // Compare-and-swap on the document as stored: a change made meanwhile
  // is not overwritten, the next pass decides again.
  auto kv = store->Get(ctx, cs->ClusterDataStorePath());
  if (!kv) return kv.error();
  if (!*kv) return {};
  ClusterData stored;
  if (auto err = json::Decode((*kv)->Value, stored)) return err;
  // Another host may have cleared the flag already. Then nothing is written and just the marks are
  // left to remove.
  if (stored.Spec.NeedCleanDataOnInit) {
    stored.Spec.NeedCleanDataOnInit = false;
    auto text = json::TryEncode(stored);
    if (!text) return text.error();
    // The pair read above goes in as the expected state. If the write fails, the function returns
    // before the marks are deleted, so no host purges a second time in this round.
    auto put = store->AtomicPutWithTTL(ctx, cs->ClusterDataStorePath(), *text, **kv, 0);
    if (!put) return put.error();
  }
  // The marks go last. Deleted while the flag was still set, they would make each host see an
  // unfinished round and purge its stopped keepers again.
  return store->Delete(ctx, prefix, true);
}

}  // namespace vvz::rezaradi
