/*
 * Launches PostgreSQL servers and an etcd store, fills both with the state of a running cluster,
 * and keeps the keeper documents fresh from a background thread. Start builds the object and runs
 * Launch, which brings up the processes, prepares each group, writes the layout documents, stamps
 * the keepers once and only then starts the thread. The thread and SetKeeperStatus share the
 * status map under one mutex; the documents' other inputs are fixed before the thread exists and
 * must stay so. Stop undoes this in reverse, with the thread ended before the servers and the
 * store go.
 */
#include "internal/testsupport/cluster/cluster.h"

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/task_group.h"
#include "internal/core/time.h"
#include "internal/testsupport/cluster/store_writer.h"
#include "internal/testsupport/etcd/server.h"
#include "internal/testsupport/postgres/velha_double.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::testsupport::cluster {

namespace {

constexpr int kLumoPort = 8000;
constexpr int kVelhaPort = 25432;
// Text form of the library list for the store documents. Launch passes the same four names to the
// servers one by one, so both lists must change together.
constexpr const char* kPreload = "postgres_fdw, korvane, blockwatch, velha";

// Two hex digits per byte, zero-padded, so bytes 0a and ff give "0aff". The result has no quotes
// or blanks to escape.
std::string RandomSecret() {
  auto u = util::uuid::New();
  std::string s;
  for (uint8_t b : u.Value) s += fmt::format("{:02x}", b);
  return s;
}

// The first four bytes of a fresh UUID as eight hex digits.
std::string ShardUID() {
  auto u = util::uuid::New();
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", u.Value[0], u.Value[1], u.Value[2], u.Value[3]);
}

// Doubles each single quote, so a'b becomes 'a''b'. Other characters, backslashes included, are
// copied as they are.
std::string SqlLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// What the running cluster owns. The Server pointers in groups_ point into servers, so groups_
// must be emptied before these are destroyed.
struct Cluster::State {
  std::unique_ptr<etcd::Server> store;
  std::vector<std::unique_ptr<postgres::Servers>> servers;  // one per group
  std::unique_ptr<StoreWriter> writer;
  std::map<std::string, std::string> pg_parameters;  // what every group runs with
  std::vector<std::string> pg_hba;
  std::vector<GroupDoc> docs;
  int pg_major = 0, pg_minor = 0;

  // Guards stop_stamping, status and last_error once the stamper runs. It is not recursive, so it
  // must be free when StampKeepers is called.
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stop_stamping = false;
  std::map<int, KeeperStatus> status;  // by group id
  core::Error last_error;
  std::thread stamper;
  bool stopped = false;
};

Options NewOptions() { return Options{}; }

Cluster::Cluster(Options opts) : opts_(std::move(opts)), state_(std::make_unique<State>()) {}

Cluster::~Cluster() { Stop(); }

std::vector<std::string> Cluster::StoreEndpoints() const { return state_->store->Endpoints(); }
std::string Cluster::Prefix() const { return ClusterPrefix(opts_.name); }
std::string Cluster::GroupsPrefix() const { return GroupsStorePrefix(opts_.name); }

// Id 1 is index 0. An id outside the range, 0 included (it wraps to a huge index), makes at()
// throw std::out_of_range.
const Group& Cluster::GroupByID(int id) const { return groups_.at(static_cast<size_t>(id - 1)); }
// Both superuser getters read the first group, so they are valid only between a successful Start
// and Stop, which empties groups_.
const std::string& Cluster::Superuser() const { return groups_.front().server->User(); }
const std::string& Cluster::SuperuserPassword() const { return groups_.front().server->Password(); }

core::Result<std::unique_ptr<Cluster>> Start(const Options& opts) {
  if (opts.groups < 1 || opts.groups > 200) return core::Fail(core::Errorf("cluster: bad group count {}", opts.groups));
  // The constructor is private and Start is a friend, so make_unique could not be used here.
  std::unique_ptr<Cluster> c(new Cluster(opts));
  if (auto err = c->Launch()) {
    c->Stop();
    return core::Fail(core::Wrap(err, "start test cluster"));
  }
  return c;
}

// Leaves whatever it had started in state_ when it fails; Start then calls Stop, which copes with
// slots that are still empty.
core::Error Cluster::Launch() {
  cluster_uuid_ = util::uuid::New().String();
  config_uuid_ = util::uuid::New().String();
  repl_password_ = RandomSecret();
  const std::string password = RandomSecret();

  state_->pg_parameters = {
      {"wal_level", "logical"},
      {"max_prepared_transactions", "64"},
      {"shared_preload_libraries", kPreload},
      {"korvane.config_uuid", config_uuid_},
      {"korvane.cluster_uuid", cluster_uuid_},
  };
  // Applied after the defaults, so a setting of the same name replaces the default in the map.
  for (const auto& [k, v] : opts_.settings) state_->pg_parameters[k] = v;
  state_->pg_hba = {"host all all 127.0.0.0/8 scram-sha-256"};

  // The store and every group's server, in parallel.
  const size_t n = static_cast<size_t>(opts_.groups);
  // Sized up front: each task fills only its own slot, and the vector must not move while they
  // run.
  state_->servers.resize(n);
  {
    core::TaskGroup tg(core::Context::Background());
    for (size_t i = 0; i < n; ++i) {
      tg.Go([this, i, password](const core::Context&) -> core::Error {
        const int id = static_cast<int>(i) + 1;
        auto o = postgres::NewOptions().WithPassword(password);
        for (const char* lib : {"postgres_fdw", "korvane", "blockwatch", "velha"}) o.WithPreload(lib);
        o.WithSetting("listen_addresses", fmt::format("127.0.0.1,127.0.0.{}", id + 1));
        for (const auto& [k, v] : state_->pg_parameters) {
          // The preload libraries were already given through WithPreload above.
          if (k != "shared_preload_libraries") o.WithSetting(k, v);
        }
        // Differs per group, so it is kept out of the shared map and added separately here and in
        // the documents.
        o.WithSetting("korvane.rgid", std::to_string(id));
        auto s = postgres::Start(o);
        if (!s) return core::Wrap(s.error(), fmt::format("group {}", id));
        state_->servers[i] = std::move(*s);
        return {};
      });
    }
    // The store on this thread, meanwhile: its process ends with the
    // thread that started it.
    auto store = etcd::Server::Start(core::Context::Background());
    // The tasks are waited for before the store's result is looked at, so a store failure does not
    // return while they still fill servers.
    if (auto err = tg.Wait()) return err;
    if (!store) return core::Wrap(store.error(), "etcd");
    state_->store = std::move(*store);
  }
  state_->writer = std::make_unique<StoreWriter>(state_->store->Endpoints().front());
  for (size_t i = 0; i < n; ++i) {
    Group g;
    g.id = static_cast<int>(i) + 1;
    g.name = fmt::format("shard-{}", g.id);
    g.host = fmt::format("127.0.0.{}", g.id + 1);
    // A borrowed pointer; the server stays owned by state_->servers.
    g.server = &state_->servers[i]->At(0);
    g.port = g.server->Port();
    groups_.push_back(g);
    state_->docs.push_back(GroupDoc{.id = g.id, .name = g.name, .host = g.host, .pg_port = g.port,
                                    .lumo_port = kLumoPort, .velha_port = kVelhaPort, .keeper_uid = 1,
                                    .shard_uid = ShardUID()});
    state_->status[g.id] = KeeperStatus{};
  }
  {
    core::TaskGroup tg(core::Context::Background());
    // Runs after the loop above has filled groups_, since PrepareGroup holds a reference into that
    // vector.
    for (size_t i = 0; i < n; ++i) tg.Go([this, i](const core::Context&) { return PrepareGroup(i); });
    if (auto err = tg.Wait()) return err;
  }
  auto version = groups_.front().server->Psql("SHOW server_version_num");
  if (!version) return core::Wrap(version.error(), "server version");
  // The number packs both parts: 150004 gives major 15 and minor 4.
  int num = std::atoi(version->c_str());
  state_->pg_major = num / 10000;
  state_->pg_minor = num % 10000;

  if (auto err = WriteDocuments()) return err;
  // A first stamp on this thread, so each keeper document exists before Start returns and a
  // failure here fails the start.
  if (auto err = StampKeepers()) return err;
  state_->stamper = std::thread([this] { RestampLoop(); });
  return {};
}

// Admits the other loopback addresses, creates the extensions, the
// replication user and the velha state of a group of one leader.
core::Error Cluster::PrepareGroup(size_t i) {
  const Group& g = groups_[i];
  {
    // Appending keeps the server's existing rules, and the leading newline guards against a last
    // line without one. The stream closes with this block, so the rule is on disk before
    // pg_reload_conf makes the server read it.
    std::ofstream hba(g.server->DataDir() + "/pg_hba.conf", std::ios::app);
    hba << "\nhost all all 127.0.0.0/8 scram-sha-256\n";
    if (!hba) return core::Errorf("group {}: write pg_hba.conf", g.id);
  }
  const std::string setup =
      "SELECT pg_reload_conf();"
      "CREATE EXTENSION korvane CASCADE;"
      "CREATE EXTENSION blockwatch CASCADE;"
      "CREATE ROLE " + repl_user_ + " LOGIN REPLICATION PASSWORD " + SqlLiteral(repl_password_) + ";";
  if (auto out = g.server->Psql(setup); !out) return core::Wrap(out.error(), fmt::format("group {}: setup", g.id));
  // CREATE DATABASE cannot run inside a transaction block, so it is sent in a call of its own.
  if (auto out = g.server->Psql("CREATE DATABASE velha_db"); !out)
    return core::Wrap(out.error(), fmt::format("group {}: velha_db", g.id));
  // The velha state of each group is set by the tests (a stand-in of the
  // extension's SQL face): one online writable leader to begin with.
  const std::string velha = std::string(testsupport::postgres::kVelhaDoubleSQL) + fmt::format(
      "INSERT INTO velha.node_status (id, host, leader_id, term, online, state, last_known_state, activity)"
      " VALUES (1, {}, 1, 1, true, 'LEADER_RW', 'LEADER_RW', 'ACTIVE');"
      "UPDATE velha.local_config SET id = 1, term = 1, nquorum = 2, minnodes = 1;",
      SqlLiteral(g.host));
  // The schema text was joined outside fmt::format, so braces in it would not be read as
  // placeholders. The row inserted after it has id and leader_id 1, which makes this node its own
  // leader.
  if (auto out = g.server->Psql(velha, "velha_db"); !out)
    return core::Wrap(out.error(), fmt::format("group {}: velha", g.id));
  return {};
}

core::Error Cluster::WriteDocuments() {
  auto ctx = core::Context::Background();
  const auto& w = *state_->writer;
  std::vector<UserDoc> users = {
      {Superuser(), {"su"}, "scram-sha-256", SuperuserPassword()},
      {repl_user_, {"repl"}, "scram-sha-256", repl_password_},
  };
  const std::string data = Prefix() + "/data";
  std::vector<GroupDoc> listed = state_->docs;
  // Of 3 groups, listed = 1 keeps the first; 0, or a number not below the group count, keeps them
  // all. Only this copy is cut, so StampKeepers still covers every group.
  if (opts_.listed > 0 && static_cast<size_t>(opts_.listed) < listed.size()) listed.resize(static_cast<size_t>(opts_.listed));
  if (auto err = w.Put(ctx, data + "/cluster", ClusterDataJSON(users, state_->pg_parameters, state_->pg_hba)))
    return err;
  if (auto err = w.Put(ctx, data + "/tureen", TureenDataJSON(listed, cluster_uuid_))) return err;
  if (auto err = w.Put(ctx, data + "/repgroups", RepGroupsJSON(opts_.name, listed))) return err;
  for (const auto& d : listed) {
    if (auto err = w.Put(ctx, ShardDataKey(opts_.name, d), ShardDataJSON(d, state_->pg_parameters, state_->pg_hba)))
      return err;
  }
  return {};
}

// Writes one keeper document per group, all with the same time. The first failed write ends the
// round, so later groups keep their older stamp.
core::Error Cluster::StampKeepers() {
  std::map<int, KeeperStatus> status;
  {
    std::lock_guard lock(state_->mu);
    // Copied so that the store writes below run without the lock.
    status = state_->status;
  }
  const std::string now = core::Time::Now().RFC3339();
  for (const auto& d : state_->docs) {
    auto params = state_->pg_parameters;
    params["korvane.rgid"] = std::to_string(d.id);
    std::string doc = KeeperInfoJSON(d, cluster_uuid_, state_->pg_major, state_->pg_minor, params, status[d.id], now);
    if (auto err = state_->writer->Put(core::Context::Background(), KeeperInfoKey(opts_.name, d), doc)) return err;
  }
  return {};
}

void Cluster::RestampLoop() {
  std::unique_lock lock(state_->mu);
  while (!state_->stop_stamping) {
    // Waits one period, or less when StopRestamping sets the flag; the predicate also absorbs
    // spurious wake-ups.
    state_->wake.wait_for(lock, opts_.restamp_every.chrono(), [this] { return state_->stop_stamping; });
    if (state_->stop_stamping) break;
    // StampKeepers takes the same mutex, so holding it here would deadlock.
    lock.unlock();
    core::Error err = StampKeepers();
    lock.lock();
    // A later success does not clear this, so a passing failure stays visible to RestampError.
    if (err) state_->last_error = err;
  }
}

core::Error Cluster::SetKeeperStatus(int group_id, const KeeperStatus& status) {
  {
    std::lock_guard lock(state_->mu);
    // Checked first, because operator[] would add an entry for an unknown id.
    if (!state_->status.count(group_id)) return core::Errorf("no group {}", group_id);
    state_->status[group_id] = status;
  }
  // Rewrites all groups' documents, also after StopRestamping, so such a call makes stale ones
  // fresh again. If it fails, the new status stays stored for the next stamp.
  return StampKeepers();
}

void Cluster::StopRestamping() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock so that the stamper cannot miss it between testing the flag and going to
    // sleep.
    state_->stop_stamping = true;
  }
  state_->wake.notify_all();
  // After the join no background stamp is under way; a second call finds nothing to join.
  if (state_->stamper.joinable()) state_->stamper.join();
}

core::Error Cluster::RestampError() const {
  std::lock_guard lock(state_->mu);
  return state_->last_error;
}

std::vector<long> Cluster::PostmasterPIDs() const {
  std::vector<long> pids;
  for (const auto& g : groups_) {
    // Servers that report no positive pid are left out. Stop empties groups_, so the list must be
    // taken before it.
    if (long pid = g.server->PostmasterPid(); pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> Cluster::Directories() const {
  std::vector<std::string> dirs;
  for (const auto& g : groups_) dirs.push_back(g.server->DataDir());
  if (state_->store) dirs.push_back(state_->store->Dir());
  return dirs;
}

void Cluster::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  StopRestamping();
  // Dropped first, since their server pointers are about to dangle.
  groups_.clear();
  // Each server stops and removes its directory as it goes; all at once,
  // as they were started.
  {
    std::vector<std::thread> stoppers;
    for (auto& servers : state_->servers) {
      // Each thread takes ownership of one group's servers and destroys them; an empty slot from a
      // failed start is harmless.
      stoppers.emplace_back([s = std::move(servers)]() mutable { s.reset(); });
    }
    for (auto& t : stoppers) t.join();
  }
  state_->servers.clear();
  state_->writer.reset();
  // Last, after the stamper and the writer that use the store are gone.
  state_->store.reset();
}

}  // namespace vvz::testsupport::cluster
