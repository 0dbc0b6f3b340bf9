/*
 * Starts a set of replication groups once for a whole test suite, joins them into one korvane
 * cluster through SQL, and gives the tests helpers to query them. The cluster, the option provider
 * and the setup error are shared by the suite's tests. A failed setup does not stop the suite at
 * once: its text is kept, and SetUp fails each test with it. The query helpers open a new session
 * for each call, so neither a SET nor an open transaction carries over; a test that needs one
 * keeps the session from Connect.
 */
#include "platform/tests/korvane_cluster.h"

#include <thread>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"

namespace vvz::platformtest {

namespace {

// The limits turn a stuck lock or statement into an error that names the group, instead of a test
// that hangs. They are session settings, so a test may set its own afterwards.
core::Result<std::unique_ptr<Session>> OpenGroup(const testsupport::cluster::Group& g) {
  auto s = Session::Open(g.server->ConnString());
  if (!s) return core::Fail(core::Wrap(s.error(), fmt::format("group {}", g.id)));
  if (auto err = (*s)->Exec("SET lock_timeout = '5s'; SET statement_timeout = '120s'"))
    return core::Fail(core::Wrap(err, fmt::format("group {}", g.id)));
  return s;
}

// Takes an open session, unlike the fixture's Exec, so that a transaction can stretch over several
// calls.
core::Error RunOn(Session& s, int id, const std::string& sql) {
  if (auto err = s.Exec(sql)) return core::Wrap(err, fmt::format("group {}: {}", id, sql));
  return {};
}

}  // namespace

void KorvaneClusterTest::SetUpTestSuite() { SetUpCluster(kGroups); }

void KorvaneClusterTest::SetUpCluster(int groups) {
  groups_ = groups;
  auto store = pg::params::New({pg::params::WithFile(std::string(global::KorvanePgOptionsPath()))});
  if (!store) {
    setup_error_ = "option template: " + store.error().Text();
    return;
  }
  provider_ = *store;
  // The keepers publish the lumo port the foreign servers are made with.
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(groups_).WithName("kv").WithSetting(
      "korvane.lumo_use_port", std::to_string(kLumoPort)));
  if (!started) {
    setup_error_ = "test cluster: " + started.error().Text() +
                   " (are the extensions installed? run scripts/install-platform.sh)";
    return;
  }
  // Stored before the joins, because GroupParams reads the superuser and password from it. If a
  // join fails, the cluster stays up until TearDownTestSuite.
  cluster_ = std::move(*started);
  if (auto err = JoinAll()) setup_error_ = "join: " + err.Text();
}

void KorvaneClusterTest::TearDownTestSuite() {
  cluster_.reset();
  provider_.reset();
}

void KorvaneClusterTest::SetUp() {
  // This ends only this function, so a derived SetUp has to check HasFatalFailure before it goes
  // on.
  if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
}

// Maintenance on for every new group, the joins one after another, and
// maintenance off everywhere in one two-phase transaction.
core::Error KorvaneClusterTest::JoinAll() {
  for (int id = 1; id <= groups_; ++id) {
    auto s = OpenGroup(Group(id));
    if (!s) return s.error();
    if (auto err = RunOn(**s, id, "select korvane.enable_maintenance()")) return err;
  }
  // The order must be ascending: Join(id) takes groups 1 to id - 1 as joined already.
  for (int id = 1; id <= groups_; ++id) {
    if (auto err = Join(id)) return err;
  }
  std::vector<std::unique_ptr<Session>> tx;
  for (int id = 1; id <= groups_; ++id) {
    auto s = OpenGroup(Group(id));
    if (!s) return s.error();
    if (auto err = RunOn(**s, id, "BEGIN; select korvane.disable_maintenance(); PREPARE TRANSACTION 'kv_maint_off'"))
      return err;
    tx.push_back(std::move(*s));
  }
  // Reached only when every group has prepared, so an error before this point leaves maintenance
  // switched off on none of them.
  for (int id = 1; id <= groups_; ++id) {
    if (auto err = RunOn(*tx[id - 1], id, "COMMIT PREPARED 'kv_maint_off'")) return err;
  }
  return {};
}

// Group id joins groups 1 to id - 1. For id 3, transactions stay open on groups 1, 2 and 3 while a
// separate session on group 3 does the attach; then all three are prepared and committed. Group
// g's session is bc[g - 1].
core::Error KorvaneClusterTest::Join(int id) {
  // One transaction on every group of the list, the new one included; the
  // existing groups take the extension lock and maintenance mode in
  // ascending id order, then the new group takes the lock.
  std::vector<std::unique_ptr<Session>> bc;
  for (int g = 1; g <= id; ++g) {
    auto s = OpenGroup(Group(g));
    if (!s) return s.error();
    if (auto err = RunOn(**s, g, "BEGIN")) return err;
    bc.push_back(std::move(*s));
  }
  // The advisory lock belongs to the transaction, so it outlasts PREPARE and is freed by COMMIT
  // PREPARED. With one fixed order, two joins at the same time would queue on group 1 rather than
  // each hold a lock the other needs.
  for (int g = 1; g < id; ++g) {
    if (auto err = RunOn(*bc[g - 1], g, fmt::format("select pg_advisory_xact_lock({})", kLockKey))) return err;
    if (auto err = RunOn(*bc[g - 1], g, "select korvane.enable_maintenance()")) return err;
  }
  if (auto err = RunOn(*bc[id - 1], id, fmt::format("select pg_advisory_xact_lock({})", kLockKey))) return err;

  // The new group's own connection: every statement commits by itself.
  auto own = OpenGroup(Group(id));
  if (!own) return own.error();
  if (auto err = RunOn(**own, id, "set korvane.broadcast_ddl = off")) return err;
  std::vector<int> others;
  for (int g = 1; g < id; ++g) others.push_back(g);
  // The first group has nobody to attach to and only enters its own row. The call would also fail
  // there, since PostgreSQL cannot tell the type of an empty ARRAY[].
  const std::string attach =
      others.empty() ? fmt::format("insert into korvane.repgroups values ({}, null)", id) : AttachCall(id, others);
  if (auto err = RunOn(**own, id, attach)) return err;
  if (auto err = RunOn(**own, id, "analyze")) return err;

  const std::string gid = fmt::format("kv_join_{}", id);
  for (int g = 1; g <= id; ++g) {
    if (auto err = RunOn(*bc[g - 1], g, "PREPARE TRANSACTION " + pg::QL(gid))) return err;
  }
  // No group commits before all have prepared. The same gid can be used on each group, as every
  // server keeps its own list of prepared transactions.
  for (int g = 1; g <= id; ++g) {
    if (auto err = RunOn(*bc[g - 1], g, "COMMIT PREPARED " + pg::QL(gid))) return err;
  }
  return {};
}

// Returns null after recording a failure that does not end the test, so callers must check the
// pointer.
std::unique_ptr<Session> KorvaneClusterTest::Connect(int id) {
  auto s = OpenGroup(Group(id));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// An error also gives an empty vector; only the recorded test failure tells it from a query
// without rows.
std::vector<Row> KorvaneClusterTest::Rows(int id, const std::string& sql) {
  auto s = Connect(id);
  if (!s) return {};
  auto rows = s->Query(sql);
  EXPECT_TRUE(rows.has_value()) << "group " << id << ": " << sql << ": " << (rows ? "" : rows.error().Text());
  return rows ? *rows : std::vector<Row>{};
}

// On an error the text returned is no number, so std::stoi on it throws.
std::string KorvaneClusterTest::Value(int id, const std::string& sql) {
  auto s = Connect(id);
  if (!s) return "<error>";
  auto v = s->Value(sql);
  EXPECT_TRUE(v.has_value()) << "group " << id << ": " << sql << ": " << (v ? "" : v.error().Text());
  return v ? *v : "<error>";
}

void KorvaneClusterTest::Exec(int id, const std::string& sql) {
  auto s = Connect(id);
  if (!s) return;
  auto err = s->Exec(sql);
  EXPECT_FALSE(err) << "group " << id << ": " << sql << ": " << err.Text();
}

// Compares text, so a query that joins several rows needs an ORDER BY inside the aggregate. Group
// 1's answer is returned even when another group differs.
std::string KorvaneClusterTest::SameEverywhere(const std::string& sql) {
  const std::string first = Value(1, sql);
  for (int id = 2; id <= groups_; ++id) EXPECT_EQ(Value(id, sql), first) << "group " << id << ": " << sql;
  return first;
}

pg::ConnParams KorvaneClusterTest::GroupParams(int id) {
  const auto& g = Group(id);
  return {{"dbname", "postgres"},
          {"application_name", "korvane_management"},
          {"user", cluster_->Superuser()},
          {"host", g.host},
          {"port", std::to_string(g.port)},
          {"password", cluster_->SuperuserPassword()},
          {"lumo_port", std::to_string(kLumoPort)}};
}

std::string KorvaneClusterTest::ServerOptions(int id, const std::string& relations) {
  auto opts = pg::MakeForeignServerOptsString(core::Context::Background(), GroupParams(id), relations, *provider_);
  EXPECT_TRUE(opts.has_value()) << (opts ? "" : opts.error().Text());
  return opts ? *opts : "";
}

// Group 1 stands for all here: GroupParams takes user and password from the cluster, not from the
// group.
std::string KorvaneClusterTest::MappingOptions() {
  auto opts = pg::MakeUserMappingOptsString(GroupParams(1));
  EXPECT_TRUE(opts.has_value()) << (opts ? "" : opts.error().Text());
  return opts ? *opts : "";
}

// Each option string is quoted as one SQL literal. For id 3 and others {1, 2}, the call gets group
// 3's options, an array with those of groups 1 and 2 in that order, and the mapping options.
std::string KorvaneClusterTest::AttachCall(int id, const std::vector<int>& others) {
  std::string array;
  for (int g : others) {
    if (!array.empty()) array += ",";
    array += pg::QL(ServerOptions(g));
  }
  return fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}], {})", pg::QL(ServerOptions(id)), array,
                     pg::QL(MappingOptions()));
}

std::string KorvaneClusterTest::ServerOptionsClause(int id, const std::string& relations) {
  auto params = GroupParams(id);
  auto clause = pg::FormForeignServerOpts(core::Context::Background(), params, relations, *provider_);
  EXPECT_TRUE(clause.has_value()) << (clause ? "" : clause.error().Text());
  return clause ? *clause : "";
}

bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try after the limit, so a condition met during the final sleep still counts, and a
  // limit of zero still checks once. The limit does not interrupt a check that is running.
  return check();
}

// Gives the group of each partition in pnum order, as PostgreSQL array text: {1,2,3,1} means that
// the first and the fourth partition lie on group 1.
std::string Layout(int id, const std::string& table) {
  return KorvaneClusterTest::Value(
      id, fmt::format("select array_agg(rgid order by pnum)::text from korvane.parts where rel = {}::regclass",
                      pg::QL(table)));
}

core::Result<std::shared_ptr<cluster::ClusterStore>> KorvaneClusterTest::OpenClusterStore() {
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = cluster_->Name();
  // Endpoints go into one string separated by commas, with none before the first.
  for (const auto& e : cluster_->StoreEndpoints()) {
    if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
    info.StoreConnInfo.Endpoints += e;
  }
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  if (!raw) return core::Fail(core::Errorw(raw.error(), "store: {}", raw.error()));
  auto cs = cluster::NewClusterStore(info, log, *raw);
  if (!cs) return core::Fail(core::Errorw(cs.error(), "cluster store: {}", cs.error()));
  return *cs;
}

}  // namespace vvz::platformtest
