// Connection parameters, strings and connections to the groups of a real
// three-group test cluster.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/cluster/connections.h"
#include "internal/cluster/groups_test_fixture.h"
#include "internal/core/time.h"
#include "internal/testsupport/cluster/documents.h"

namespace vvz::cluster::testing {
namespace {

using entities::cluster::User;
using entities::cluster::UserGroup;
using pg::connect::WithDBName;
using pg::connect::WithUserGroup;

// The error of a result, none when it succeeded.
template <class R>
core::Error ErrOf(const R& result) {
  // A default-constructed error tests false, so calls with different result types can share one
  // std::function returning core::Error, as the cases of ConnectionFailures do.
  return result ? core::Error{} : result.error();
}

// Leaves the TLS files empty, so certificate users are built by hand instead. The default password
// is empty, which is a case of its own: with a password method it still yields a "password" entry
// in the map, holding "".
User MakeUser(std::string name, std::vector<UserGroup> groups, std::string method, std::string password = "") {
  return User{.Name = std::move(name), .Groups = std::move(groups), .AuthMethod = std::move(method),
              .Password = std::move(password), .SSLCert = {}, .SSLKey = {}};
}

// A group of its own next to the cluster's, whose keeper documents the test
// writes: a primary with a lumo port and priority 3 on 127.0.0.50:6432, and
// standbys in several states.
class FakeGroupTest : public GroupsTest {
 protected:
  // The order matters: the base fixture provides cs_ and cluster_, then group_ is filled, and only
  // then can PutKeeper build its keys and documents from it.
  void SetUp() override {
    GroupsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // code below would go on with a cluster and store that may not be there.
    if (HasFatalFailure()) return;
    group_ = RepGroup{.Status = 1, .MarloName = "shard-77", .StorePrefix = cluster_->GroupsPrefix()};
    const std::string now = core::Time::Now().RFC3339();
    // One minute in the past. Keeper 3 differs from keeper 2 in host and in this time, so its
    // absence from the standby lists can only come from its age.
    const std::string stale = core::Time::Now().Add(core::Second * -60).RFC3339();
    PutKeeper(1, "127.0.0.50", "LEADER_RW", now, {{"korvane.lumo_use_port", "7000"}}, 3);
    PutKeeper(2, "127.0.0.51", "FOLLOWER", now);
    PutKeeper(3, "127.0.0.52", "FOLLOWER", stale);
    PutKeeper(4, "127.0.0.53", "REFEREE", now);
    PutKeeper(5, "127.0.0.54", "FOLLOWER", now, {{"korvane.lumo_use_port", "7001"}});
    tc::GroupDoc doc;
    doc.id = 77;
    doc.name = group_.MarloName;
    doc.host = "127.0.0.50";
    doc.pg_port = 6432;
    // Names the same host and port as keeper 1, so the shard document and the keeper documents
    // agree on the primary. Put returns an error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(cs_->GetStore()->Put(ctx_, cs_->ShardDataKey(group_), tc::ShardDataJSON(doc, {}, {})));
  }
  void TearDown() override {
    // Deletes the key above the group's documents, GroupsPrefix plus "/shard-77", while the base
    // fixture's store is still in place. cs_ is checked because TearDown also runs after a SetUp
    // that failed early.
    if (cs_) (void)cs_->GetStore()->Delete(ctx_, cluster_->GroupsPrefix() + "/" + group_.MarloName, true);
    GroupsTest::TearDown();
  }

  // Writes the document of one keeper under "keeper_<uid>", so a second call with the same uid
  // replaces the first. The current and the last known state are set alike, and the time is the
  // caller's, which lets a test make a keeper stale.
  void PutKeeper(int uid, const std::string& host, const std::string& state, const std::string& updated,
                 const std::map<std::string, std::string>& params = {}, int priority = 0) {
    tc::GroupDoc doc;
    doc.id = 77;
    doc.name = group_.MarloName;
    doc.host = host;
    doc.pg_port = 6432;
    doc.keeper_uid = uid;
    auto json = nlohmann::json::parse(tc::KeeperInfoJSON(
        doc, cluster_->ClusterUUID(), 15, 0, params, tc::KeeperStatus{.state = state, .last_known_state = state},
        updated));
    // The priority is added to the parsed JSON afterwards, and zero adds no field at all. Of the
    // keepers written by SetUp, just the primary gets one.
    if (priority) json["priority"] = priority;
    ASSERT_FALSE(cs_->GetStore()->Put(ctx_, cs_->KeeperInfoKey(group_, "keeper_" + std::to_string(uid)), json.dump()));
  }

  // Filled by SetUp before the first PutKeeper call, which takes the document's name and key from
  // it.
  RepGroup group_;
};

// The parameter map of every kind of user, exactly; the cluster data the
// caller hands in is never changed.
TEST_F(FakeGroupTest, ParameterMapsForEachKindOfUser) {
  // Selects which map getter a case calls. The password check follows the same choice, except for
  // kVelha, where it is skipped.
  enum Variant { kSu, kAdmin, kVelha };
  // What the cases have in common: the primary's address, and the lumo port taken from the
  // parameters in its keeper document. Comparing whole maps also catches entries that should not
  // be there.
  const ConnParams base{{"application_name", "korvane_management"}, {"dbname", "postgres"},
                        {"host", "127.0.0.50"}, {"port", "6432"}, {"lumo_port", "7000"}};
  // Adds entries to the base or replaces them: {"dbname", "velha_db"} takes the place of postgres,
  // while {"user", "rep"} is new.
  auto with = [&](ConnParams extra) {
    ConnParams out = base;
    for (auto& [k, v] : extra) out[k] = v;
    return out;
  };
  using entities::cluster::ClusterSpec;
  // The user carries a password on purpose. The expected map has no "password" entry and the
  // password getter must answer {"", false}, so a leak of "unused" would show.
  ClusterSpec certSpec;
  certSpec.Users = {User{.Name = "certsu", .Groups = std::vector<UserGroup>{"su"}, .AuthMethod = "cert",
                         .Password = "unused", .SSLCert = "/certs/su.crt", .SSLKey = "/certs/su.key"}};
  certSpec.PgSSLRootCert = "/certs/root.crt";
  certSpec.PgSSLMode = "verify-full";
  // Has no Users list at all; the superuser comes from the three PgSu fields, and the users for
  // other purposes have to be derived.
  ClusterSpec legacy;
  legacy.PgSuUsername = "dba";
  legacy.PgSuPassword = "dbapw";
  legacy.PgSuAuthMethod = "md5";
  // A spec holding nothing but the given users, so whatever else a getter needs, such as an admin
  // when only su is listed, must come from its fallback.
  auto users = [](std::vector<User> list) {
    ClusterSpec s;
    s.Users = std::move(list);
    return s;
  };
  const User su = MakeUser("postgres", {"su"}, "scram-sha-256", "s3cret");
  struct Case {
    const char* name;
    ClusterSpec spec;
    Variant variant;
    ConnParams want;
    // The flag tells an empty password from none: a scram user with an empty password gives {"",
    // true}, a trust or certificate user {"", false}.
    std::pair<std::string, bool> password;  // of the su or admin variant
  } cases[] = {
      {"su with a password", users({su}), kSu, with({{"user", "postgres"}, {"password", "s3cret"}}), {"s3cret", true}},
      {"admin falls back to su", users({su}), kAdmin, with({{"user", "postgres"}, {"password", "s3cret"}}),
       {"s3cret", true}},
      {"admin user of its own", users({su, MakeUser("mgmt", {"admin"}, "md5", "m")}), kAdmin,
       with({{"user", "mgmt"}, {"password", "m"}}), {"m", true}},
      {"certificate user", certSpec, kSu,
       with({{"user", "certsu"}, {"sslcert", "/certs/su.crt"}, {"sslkey", "/certs/su.key"},
             {"sslrootcert", "/certs/root.crt"}, {"sslmode", "verify-full"}}),
       {"", false}},
      {"trust user", users({MakeUser("postgres", {"su"}, "trust", "ignored")}), kSu, with({{"user", "postgres"}}),
       {"", false}},
      {"password method, empty password", users({MakeUser("postgres", {"su"}, "scram-sha-256")}), kAdmin,
       with({{"user", "postgres"}, {"password", ""}}), {"", true}},
      {"repl user on velha_db", users({su, MakeUser("rep", {"repl"}, "scram-sha-256", "r")}), kVelha,
       with({{"user", "rep"}, {"password", "r"}, {"dbname", "velha_db"}}), {}},
      {"legacy superuser fields", legacy, kSu, with({{"user", "dba"}, {"password", "dbapw"}}), {"dbapw", true}},
      // A stored document is read under the rule it was written with: a
      // made-up user without a method is trusted.
      {"legacy fields, repl user made up", legacy, kVelha, with({{"user", "repluser"}, {"dbname", "velha_db"}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterData data;
    data.Spec = c.spec;
    // Taken before any getter runs. Completing the users in place, for instance adding an admin
    // when the spec lists just su, would make the comparison at the end of the loop fail.
    const ClusterData before = data;
    // The three getters share one result type, the map with the primary's priority, so a single
    // conditional can choose among them.
    core::Result<std::pair<ConnParams, int>> got = c.variant == kSu      ? cs_->GetSuConnstrMap(ctx_, group_, data)
                                                   : c.variant == kAdmin ? cs_->GetConnstrMap(ctx_, group_, data)
                                                                         : cs_->GetVelhaConnstrMap(ctx_, group_, data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, c.want);
    EXPECT_EQ(got->second, 3) << "priority of the primary";
    if (c.variant != kVelha) {
      auto pw = c.variant == kSu ? cs_->GetSuPassword(ctx_, group_, data) : cs_->GetPassword(ctx_, group_, data);
      ASSERT_TRUE(pw) << pw.error().Text();
      EXPECT_EQ(*pw, c.password);
    }
    EXPECT_EQ(data, before) << "the caller's cluster data was changed";
  }

  // Rendered, a certificate user's string has the TLS files and no password,
  // and the lumo port never reaches a connection string.
  ClusterData data;
  data.Spec = certSpec;
  auto str = cs_->GetSuConnstr(ctx_, group_, data);
  ASSERT_TRUE(str) << str.error().Text();
  // The keys appear in alphabetical order, so the whole string can be compared exactly.
  EXPECT_EQ(*str,
            "application_name=korvane_management dbname=postgres host=127.0.0.50 port=6432 "
            "sslcert=/certs/su.crt sslkey=/certs/su.key sslmode=verify-full sslrootcert=/certs/root.crt user=certsu");
  // The same kind of user as in the "password method, empty password" case above. Its map has
  // "password" with an empty value, but the rendered string drops the entry.
  data.Spec = users({MakeUser("postgres", {"su"}, "scram-sha-256")});
  auto empty = cs_->GetConnstrWithPriority(ctx_, group_, data);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->first, "application_name=korvane_management dbname=postgres host=127.0.0.50 port=6432 user=postgres");
  EXPECT_EQ(empty->second, 3);
}

// Foreign-server options are copied over the map; a "dbname" among them
// replaces postgres, but never velha_db nor a database the caller names,
// and the standby maps carry none of them.
TEST_F(FakeGroupTest, ForeignServerOptionsAndTheDatabaseName) {
  ClusterData data;
  data.Spec.Users = {MakeUser("postgres", {"su"}, "trust")};
  // "dbname" collides with an entry the map already has, and "fetch_size" with none, so the second
  // shows whether the options were copied at all.
  data.Spec.FDWOptions = {{"dbname", "fdwdb"}, {"fetch_size", "100"}};
  struct Case {
    const char* name;
    // Reduces the getters to a plain map: the primary ones drop their priority, the standby one
    // yields its first element.
    std::function<core::Result<ConnParams>()> map;
    std::string dbname;
    bool fdw;
  } cases[] = {
      {"su map", [&]() -> core::Result<ConnParams> {
         auto m = cs_->GetSuConnstrMap(ctx_, group_, data);
         if (!m) return core::Fail(m.error());
         return m->first;
       }, "fdwdb", true},
      {"admin map", [&]() -> core::Result<ConnParams> {
         auto m = cs_->GetConnstrMap(ctx_, group_, data);
         if (!m) return core::Fail(m.error());
         return m->first;
       }, "fdwdb", true},
      {"velha map", [&]() -> core::Result<ConnParams> {
         auto m = cs_->GetVelhaConnstrMap(ctx_, group_, data);
         if (!m) return core::Fail(m.error());
         return m->first;
       }, "velha_db", true},
      {"standby map", [&]() -> core::Result<ConnParams> {
         auto m = cs_->GetSlavesConnStrMaps(ctx_, group_, data);
         if (!m) return core::Fail(m.error());
         // An empty list becomes an error here, because front() on an empty vector is undefined.
         if (m->empty()) return core::Fail(core::New("no standby"));
         return m->front();
       }, "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.map();
    ASSERT_TRUE(got) << got.error().Text();
    // operator[] inserts an empty string for a missing key, so a map without "dbname" fails the
    // comparison instead of throwing.
    EXPECT_EQ((*got)["dbname"], c.dbname);
    EXPECT_EQ(got->contains("fetch_size"), c.fdw);
  }

  auto named = cs_->GetConnstrDBNameWithPriority(ctx_, group_, data, "given");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->first, "application_name=korvane_management dbname=given host=127.0.0.50 port=6432 user=postgres");
  // The admin map contains fetch_size=100, yet the string does not: of the two foreign-server
  // options just "dbname" reaches it.
  auto plain = cs_->GetConnstr(ctx_, group_, data);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "application_name=korvane_management dbname=fdwdb host=127.0.0.50 port=6432 user=postgres");
  // The spec lists no replication user, so the name repluser is supplied by the getter, as in the
  // legacy case of the parameter map test.
  auto velha = cs_->GetConnstrVelhaWithPriority(ctx_, group_, data);
  ASSERT_TRUE(velha) << velha.error().Text();
  EXPECT_EQ(velha->first, "application_name=korvane_management dbname=velha_db host=127.0.0.50 port=6432 user=repluser");
}

// Only live standbys count: a stale one, the referee and the primary are
// left out; the order is that of the keeper documents.
TEST_F(FakeGroupTest, StandbyLists) {
  ClusterData data;
  data.Spec.Users = {MakeUser("postgres", {"su"}, "scram-sha-256", "pw")};
  auto maps = cs_->GetSlavesConnStrMaps(ctx_, group_, data);
  ASSERT_TRUE(maps) << maps.error().Text();
  // Of the five keepers, 1 is the primary, 3 is a minute old and 4 is the referee, which leaves 2
  // and 5. The ASSERT guards the indexing below.
  ASSERT_EQ(maps->size(), 2u);
  EXPECT_EQ((*maps)[0].at("host"), "127.0.0.51");
  // Keeper 2 sets no lumo port. The entry must be missing altogether, neither empty nor borrowed
  // from the primary's 7000; keeper 5 has its own, 7001.
  EXPECT_FALSE((*maps)[0].contains("lumo_port"));
  EXPECT_EQ((*maps)[1].at("host"), "127.0.0.54");
  EXPECT_EQ((*maps)[1].at("lumo_port"), "7001");
  auto strs = cs_->GetSlavesConnstrs(ctx_, group_, data);
  ASSERT_TRUE(strs) << strs.error().Text();
  EXPECT_EQ(*strs, (std::vector<std::string>{
                       "application_name=korvane_management dbname=postgres host=127.0.0.51 password=pw port=6432 "
                       "user=postgres",
                       "application_name=korvane_management dbname=postgres host=127.0.0.54 password=pw port=6432 "
                       "user=postgres"}));

  // A group of the test cluster has no standby at all.
  auto none = cs_->GetSlavesConnstrs(ctx_, Group(1), data_);
  // Having no standby is a success with an empty list, not an error.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

// Every kind of connection reaches the right instance as the right user on
// the right database; the quiet ones log no statement, Connect does.
TEST_F(GroupsTest, ConnectionsReachTheGroupAsTheChosenUser) {
  // CREATE ROLE has no IF NOT EXISTS, so the block swallows duplicate_object. That keeps the test
  // repeatable on a cluster where the role already exists.
  PsqlAll("DO $$ BEGIN CREATE ROLE mgmt LOGIN PASSWORD 'mgmt-pw'; EXCEPTION WHEN duplicate_object THEN NULL; END $$");
  // The admin user goes into a copy. The stored cluster data stays without one, which the random
  // connection at the end depends on.
  ClusterData data = data_;
  data.Spec.Users.push_back(MakeUser("mgmt", {"admin"}, "scram-sha-256", "mgmt-pw"));
  // One row that tells where the session landed: on group 2 as user rep it would read
  // "2|rep|velha_db|korvane_management". The group number comes from the server itself, not from
  // the address used.
  const std::string who =
      "SELECT current_setting('korvane.rgid') || '|' || current_user || '|' || current_database() || '|' || "
      "current_setting('application_name')";
  const std::string su = cluster_->Superuser(), repl = cluster_->ReplUser();
  const tc::Group& s2 = Server(2);
  struct Case {
    const char* name;
    std::function<core::Result<pg::connect::ConnectPtr>()> open;
    std::string want;
    // Whether a failing statement on this connection adds a message at error level to log_.
    bool logged;
  } cases[] = {
      {"su connection", [&] { return cs_->GetSuConnection(ctx_, Group(2), data); },
       "2|" + su + "|postgres|korvane_management", false},
      {"admin connection", [&] { return cs_->GetConnection(ctx_, Group(3), data); },
       "3|mgmt|postgres|korvane_management", false},
      {"a user-group option changes nothing",
       [&] { return cs_->GetConnection(ctx_, Group(1), data, {WithUserGroup("su")}); },
       "1|mgmt|postgres|korvane_management", false},
      {"database option", [&] { return cs_->GetConnection(ctx_, Group(1), data, {WithDBName("velha_db")}); },
       "1|mgmt|velha_db|korvane_management", false},
      {"velha connection", [&] { return cs_->GetVelhaConnection(ctx_, Group(2), data); },
       "2|" + repl + "|velha_db|korvane_management", false},
      {"host and port, default admin", [&] { return cs_->Connect(ctx_, data, s2.host, s2.port); },
       "2|mgmt|postgres|korvane_management", true},
      {"host and port as su",
       [&] { return cs_->Connect(ctx_, data, s2.host, s2.port, {WithUserGroup("su")}); },
       "2|" + su + "|postgres|korvane_management", true},
      {"host and port as repl on velha_db",
       [&] { return cs_->Connect(ctx_, data, s2.host, s2.port, {WithUserGroup("repl"), WithDBName("velha_db")}); },
       "2|" + repl + "|velha_db|korvane_management", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.open();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(Ask(ctx_, **conn, who), c.want);
    // Messages pile up over the cases, so the count is taken right before the failing statement
    // and compared with the count after it.
    const size_t before = log_->Messages(logger::Level::Error).size();
    // Exec returns an error, so EXPECT_TRUE demands the failure; the column does not exist.
    EXPECT_TRUE((*conn)->Exec(ctx_, "SELECT no_such_column"));
    EXPECT_EQ(log_->Messages(logger::Level::Error).size() > before, c.logged);
    EXPECT_FALSE((*conn)->Close(ctx_));
  }

  // Takes no cluster data from the caller and reads the stored one, so the mgmt user added to the
  // copy above plays no part.
  auto random = cs_->GetRandomConnection(ctx_);
  ASSERT_TRUE(random) << random.error().Text();
  EXPECT_EQ(Ask(ctx_, **random, "SELECT current_user"), su) << "the stored cluster data has no admin user";
  (void)(*random)->Close(ctx_);
}

TEST_F(GroupsTest, ConnectionFailures) {
  // No document is written for this group, so the search for its primary finds nothing, whichever
  // getter starts it.
  const RepGroup ghost{.Status = 1, .MarloName = "shard-99", .StorePrefix = cluster_->GroupsPrefix()};
  const core::Error bad = core::New("bad option");
  // Returns the very error held in bad, so core::Is can tell that the option's own failure came
  // back and not a later one from connecting.
  pg::connect::Option failing = [&](pg::connect::ConnOptions&) { return bad; };
  ClusterData wrong = data_;
  // Spoils the password of every listed user, so the outcome does not depend on which of them is
  // picked.
  for (auto& u : wrong.Spec.Users) u.Password = "wrong";
  const tc::Group& s1 = Server(1);
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    core::Error is;      // the fixed cause, when there is one
    std::string prefix;  // else how the text begins
  } cases[] = {
      {"no primary: map", [&] { return ErrOf(cs_->GetSuConnstrMap(ctx_, ghost, data_)); }, ErrMasterNotFound, ""},
      {"no primary: string", [&] { return ErrOf(cs_->GetConnstr(ctx_, ghost, data_)); }, ErrMasterNotFound, ""},
      {"no primary: connection", [&] { return ErrOf(cs_->GetConnection(ctx_, ghost, data_)); }, ErrMasterNotFound,
       ""},
      {"no such user group", [&] { return ErrOf(cs_->Connect(ctx_, data_, s1.host, s1.port, {WithUserGroup("nobody")})); },
       ErrNoData, ""},
      {"failing option: GetConnection", [&] { return ErrOf(cs_->GetConnection(ctx_, Group(1), data_, {failing})); },
       bad, ""},
      {"failing option: Connect", [&] { return ErrOf(cs_->Connect(ctx_, data_, s1.host, s1.port, {failing})); }, bad,
       ""},
      {"wrong password", [&] { return ErrOf(cs_->GetSuConnection(ctx_, Group(1), wrong)); }, {},
       "unable to connect to database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = c.call();
    ASSERT_TRUE(err);
    // An empty cause marks the case whose error comes from the server; there just the start of the
    // text is fixed.
    if (c.is) {
      EXPECT_TRUE(core::Is(err, c.is)) << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.prefix)) << err.Text();
    }
  }
  // A user-group option that names a group falling back to su is fine.
  auto client = cs_->Connect(ctx_, data_, s1.host, s1.port, {WithUserGroup("client")});
  // Unlike "nobody" in the table, which gives ErrNoData, "client" is a known group without a user
  // of its own here, so the superuser stands in.
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(Ask(ctx_, **client, "SELECT current_user"), cluster_->Superuser());
  (void)(*client)->Close(ctx_);
}

// The strings of every group's primary open connections to that group.
TEST_F(GroupsTest, StringsOfEveryGroup) {
  // Both getters have the same signature, so pointers to them fit one list and share the body.
  for (auto [name, call] : {std::pair{"su", &ClusterStore::GetSuConnstrs}, {"admin", &ClusterStore::GetConnstrs}}) {
    SCOPED_TRACE(name);
    auto all = ((*cs_).*call)(ctx_);
    ASSERT_TRUE(all) << all.error().Text();
    ASSERT_EQ(all->size(), 3u);
    // The map is keyed by group number. Comparing the key with what the connected server reports
    // catches strings stored under the wrong group.
    for (const auto& [id, str] : *all) {
      EXPECT_EQ(str.find("lumo"), std::string::npos) << str;
      auto conn = cs_->GetConnector()->NoLogger()->Connect(ctx_, str);
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ(Ask(ctx_, **conn, "SELECT current_setting('korvane.rgid')"), std::to_string(id));
      (void)(*conn)->Close(ctx_);
    }
  }
}

// A cluster whose group list is empty has no strings and no connection; a
// cluster without documents fails as reading them fails.
TEST_F(GroupsTest, ClusterWithoutGroups) {
  // Uses a cluster name of its own, so the documents written here do not touch those of the shared
  // test cluster.
  auto empty = NewStoreFor("groups-empty");
  ASSERT_TRUE(empty) << empty.error().Text();
  // With the cluster data in place, the empty group list is the one thing left that can make the
  // calls below fail.
  ASSERT_FALSE((*empty)->PutClusterData(ctx_, data_));
  ASSERT_FALSE((*empty)->PutRepGroups(ctx_, {}));
  auto strs = (*empty)->GetSuConnstrs(ctx_);
  ASSERT_TRUE(strs) << strs.error().Text();
  EXPECT_TRUE(strs->empty());
  auto random = (*empty)->GetRandomConnection(ctx_);
  ASSERT_FALSE(random);
  EXPECT_EQ(random.error().Text(), "no available connections");
  // GetTwophaseGID checks the group list before it reads the cluster data or connects, so it fails
  // with no transaction open.
  auto gid = (*empty)->GetTwophaseGID(ctx_);
  ASSERT_FALSE(gid);
  EXPECT_EQ(gid.error().Text(), "no repgroups found");
  (void)(*empty)->GetStore()->Delete(ctx_, "korvane/groups-empty", true);

  auto missing = NewStoreFor("groups-missing");
  ASSERT_TRUE(missing) << missing.error().Text();
  // Nothing was written under this name, so the read itself fails with ErrNoData. The empty list
  // above gave a success without strings; the two must stay distinguishable.
  auto none = (*missing)->GetConnstrs(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoData)) << none.error().Text();
}

// Many threads open connections with one shared cluster document whose
// users still need completing; nobody writes into it and every connection
// is the superuser's.
TEST_F(GroupsTest, ParallelCallersShareOneClusterData) {
  // Without a Users list each getter has to derive its users from the PgSu fields, which is the
  // moment a careless version would write into the caller's object.
  ClusterData legacy;
  legacy.Spec.PgSuUsername = cluster_->Superuser();
  legacy.Spec.PgSuPassword = cluster_->SuperuserPassword();
  legacy.Spec.PgSuAuthMethod = "scram-sha-256";
  const ClusterData& shared = legacy;
  const ClusterData before = legacy;
  constexpr int kThreads = 16, kEach = 3;
  std::atomic<int> ok{0};
  // Sized before the threads start: each thread writes its own element alone, so no lock is
  // needed. Growing the vector from the threads would be a data race.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; by reference, a thread would see the loop variable change under it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread visits all three groups, starting at different ones: thread 0 goes 1, 2, 3
        // and thread 1 goes 2, 3, 1.
        const RepGroup& group = Group(1 + (t + i) % 3);
        auto conn = cs_->GetConnection(ctx_, group, shared);
        if (!conn) {
          // The text is kept for the main thread to report. Leaving early also keeps ok below its
          // expected total.
          failures[t] = conn.error().Text();
          return;
        }
        if (Ask(ctx_, **conn, "SELECT current_user") == cluster_->Superuser()) ++ok;
        (void)(*conn)->Close(ctx_);
        // Another getter on the same shared data, mixed in with the connections. These groups have
        // no standby, so just its success is checked.
        auto map = cs_->GetSlavesConnStrMaps(ctx_, group, shared);
        if (!map) failures[t] = map.error().Text();
      }
    });
  }
  // Joining comes first: failures and the shared data may be read without a lock only once no
  // thread is running.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // 16 threads with 3 connections each make 48, so one wrong user or one failed connection is
  // enough to miss the total.
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(legacy, before) << "a caller wrote into the shared cluster data";
}

}  // namespace
}  // namespace vvz::cluster::testing
