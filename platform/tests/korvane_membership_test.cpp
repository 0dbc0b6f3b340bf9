// Groups joined into one cluster: the definitions the status checks, the
// options update and the promotion rely on, and the attach's refusals.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

using MembershipTest = KorvaneClusterTest;

// The repgroups row of group id, seen from a connection to group self.
std::string RepGroupDefinitionError(Session& s, int id, bool self) {
  // Returns an empty string when the definition is right and otherwise the first problem found.
  // The checks go from the row to its srvid, then to the server behind that id, then to the
  // server's name, because each needs the result of the one before.
  auto rows = s.Query(fmt::format("select srvid from korvane.repgroups where id={}", id));
  if (!rows) return rows.error().Text();
  if (rows->empty()) return fmt::format("repgroup {} is not defined", id);
  const auto& srvid = rows->front().front();
  // A null srvid has opposite meanings. It is right for the group the session is on, which needs
  // no server to reach itself, and incomplete for another group.
  if (!srvid) return self ? "" : fmt::format("repgroup {} definition is incomplete", id);
  if (self) return fmt::format("repgroup {} definition shouldn't reference any foreign server", id);
  // Looks the id up separately, because a srvid that is set may still lead to no server at all.
  auto count = s.Value("select count(1) from pg_foreign_server where oid=" + *srvid);
  if (!count || *count != "1") return fmt::format("foreign server for repgroup {} is not defined", id);
  auto name = s.Value("select srvname from pg_foreign_server where oid=" + *srvid);
  // The number in the name must match the row: the server behind row 2 has to be korvane_rg_2. A
  // srvid swapped with that of another group fails here although the server exists.
  if (!name || *name != fmt::format("korvane_rg_{}", id)) return fmt::format("foreign server for repgroup {} is named incorrectly", id);
  return "";
}

// The options of server korvane_rg_<id> as the options update forms them.
std::map<std::string, std::string> ServerOptionMap(Session& s, int id) {
  // unnest gives one row per "key=value" option and split_part takes it apart, so "port=5432"
  // becomes port and 5432.
  auto rows = s.Query(fmt::format(
      "select split_part(opt, '=', 1) k, split_part(opt, '=', 2) v from (select unnest(srvoptions) opt from "
      "pg_foreign_server where srvname = 'korvane_rg_{}') o",
      id));
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
  std::map<std::string, std::string> out;
  // After a failed query the map stays empty and the failure has already been recorded, so the
  // caller's comparison goes on without touching missing rows.
  if (rows) {
    for (const auto& r : *rows) out[r[0].value_or("")] = r[1].value_or("");
  }
  return out;
}

// Every group's catalogue passes the definition checks of the status.
void ExpectDefinitionsPass(int groups, const std::function<std::string(int)>& clause,
                           const std::function<std::unique_ptr<Session>(int)>& connect,
                           const std::shared_ptr<pg::params::ParamStore>& provider) {
  // Looks at each pair of groups from both sides. For the group itself just the repgroups row is
  // checked; for the others the stored options are also read back, formed into a clause again and
  // compared with what clause(id) gives, so a missing or changed option shows as a difference in
  // the text.
  for (int self = 1; self <= groups; ++self) {
    auto s = connect(self);
    ASSERT_TRUE(s);
    for (int id = 1; id <= groups; ++id) {
      EXPECT_EQ(RepGroupDefinitionError(*s, id, id == self), "") << "on group " << self;
      if (id == self) continue;
      auto actual = ServerOptionMap(*s, id);
      // The count comes first because operator[] would add an empty relations entry to the map,
      // and that entry would then be copied into params.
      std::string relations = actual.count("relations") ? actual["relations"] : "";
      pg::ConnParams params(actual.begin(), actual.end());
      auto formed = pg::FormForeignServerOpts(core::Context::Background(), params, relations, *provider);
      ASSERT_TRUE(formed.has_value()) << "group " << self << " server " << id << ": " << formed.error().Text();
      EXPECT_EQ(*formed, clause(id)) << "group " << self << " server for group " << id;
    }
  }
}

TEST_F(MembershipTest, JoinedGroupsPassTheDefinitionChecks) {
  // Expects the clauses without a relations list, since this test creates no global tables.
  ExpectDefinitionsPass(
      kGroups, [](int id) { return ServerOptionsClause(id); }, [](int id) { return Connect(id); }, provider_);
  for (int id = 1; id <= kGroups; ++id) {
    EXPECT_EQ(Value(id, "select korvane.maintenance_enabled()"), "f") << id;
    EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0") << id;
    // What the keeper reads before a promotion.
    EXPECT_EQ(Value(id, "select id from korvane.repgroups where srvid is null"), std::to_string(id));
    // Each option is turned into a small JSON object, stripped of its braces, and the pieces are
    // joined and wrapped again into one object. json_build_object writes spaces around the colon,
    // which is why the host is searched for as "host" : "...".
    auto servers = Rows(id,
                        "SELECT r.id, f.srvname,\nCASE\n  WHEN f.srvoptions IS NULL THEN ''\n  ELSE '{' ||\n"
                        "    pg_catalog.array_to_string(ARRAY(SELECT trim(both '{}' from "
                        "json_build_object(option_name,option_value)::TEXT)\n"
                        "    FROM pg_catalog.pg_options_to_table(f.srvoptions)),', ') || '}'\nEND AS \"fdw\"\n"
                        "FROM pg_catalog.pg_foreign_server f\nJOIN korvane.repgroups r on r.srvid = f.oid");
    // The inner join drops the group's own row, whose srvid is null, so one server fewer than
    // there are groups is expected.
    ASSERT_EQ(servers.size(), static_cast<size_t>(kGroups - 1)) << id;
    for (const auto& row : servers) {
      int other = std::stoi(row[0].value_or("0"));
      EXPECT_EQ(row[1].value_or(""), fmt::format("korvane_rg_{}", other));
      EXPECT_NE(row[2].value_or("").find(fmt::format("\"host\" : \"{}\"", Group(other).host)), std::string::npos)
          << row[2].value_or("");
    }
  }
  // The only foreign servers are the groups'.
  EXPECT_EQ(SameEverywhere("select count(*) from pg_foreign_server where srvname !~ '^korvane_rg_[0-9]+$'"), "0");
}

// What every group's catalogue of groups and servers holds.
std::string Membership(int id) {
  // The left join keeps the group's own row, which has no server and shows '-' in place of name
  // and options. The sub-select allows for one user mapping per server; a second one would make
  // the query fail.
  auto rows = KorvaneClusterTest::Rows(
      id, "select r.id, coalesce(s.srvname, '-'), coalesce(array_to_string(s.srvoptions, ','), '-'),"
          " coalesce((select array_to_string(umoptions, ',') from pg_user_mapping where umserver = s.oid), '-')"
          " from korvane.repgroups r left join pg_foreign_server s on s.oid = r.srvid order by r.id");
  std::string out;
  for (const auto& r : rows) {
    for (const auto& v : r) out += v.value_or("NULL") + "|";
    out += "\n";
  }
  return out;
}

TEST_F(MembershipTest, AttachRefusesBadInputAndChangesNothing) {
  // Snapshots are stored from index 0 while group ids start at 1, hence the id - 1 in the
  // comparisons below.
  std::vector<std::string> before;
  for (int id = 1; id <= kGroups; ++id) before.push_back(Membership(id));
  const std::string mapping = pg::QL(MappingOptions());
  const std::string self = pg::QL(ServerOptions(3));
  const std::string g1 = pg::QL(ServerOptions(1)), g2 = pg::QL(ServerOptions(2));
  auto nowhere = pg::ConnParams{{"dbname", "postgres"}, {"host", "127.0.0.1"}, {"port", "1"}};

  struct Case {
    std::string name, call, error;
  };
  // The arguments of the attach are the options of the calling group, an array with those of the
  // other groups, and the user mapping. Each case spoils one argument and keeps the others good,
  // so the expected text can be put down to that argument. All are called from group 3, whose
  // options are in self.
  const std::vector<Case> cases = {
      {"not an array literal", fmt::format("select korvane.attach_node_to_cluster('dbname=postgres', ARRAY[{}, {}], {})", g1, g2, mapping),
       "not a text-array literal"},
      {"option name with a quote",
       fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})",
                   pg::QL("{dbname=postgres,\"ho'st=127.0.0.4\"}"), g1, g2, mapping),
       "option name \"ho'st\" is not valid"},
      {"element without a value",
       fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})", self, g1, g2, pg::QL("{user}")),
       "not of the form key=value"},
      {"no group behind the options",
       fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})", self, g1,
                   pg::QL("{dbname=postgres,host=127.0.0.1,port=1,relations=}"), mapping),
       "could not connect to the replication group at 127.0.0.1:1"},
      {"this group among the others",
       fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})", self, g1, self, mapping),
       "lead to this replication group"},
      {"a group given twice", fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})", self, g1, g1, mapping),
       "replication group 1 is given twice"},
  };
  for (const auto& c : cases) {
    auto s = Connect(3);
    ASSERT_TRUE(s);
    auto err = s->Exec(c.call);
    ASSERT_TRUE(err) << c.name;
    // Looks for a part of the message that is particular to the case, so being refused for another
    // reason does not count.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    // No password reaches an error.
    EXPECT_EQ(err.Text().find(cluster_->SuperuserPassword()), std::string::npos) << c.name;
  }
  // Some cases fail only after valid options for group 1 have been passed, so all the groups are
  // compared, not just the caller.
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Membership(id), before[id - 1]) << "group " << id;

  // The same attach again changes nothing either; a value with quotes is
  // stored as given.
  Exec(3, AttachCall(3, {1, 2}));
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Membership(id), before[id - 1]) << "group " << id;
  // The value holds quotes, doubled quotes, a comma and a space, which have a meaning of their own
  // in array literals and SQL strings. It has to come through both kinds of quoting unchanged.
  const std::string relations = "\"public\".\"it's\", \"x\"\"y\"";
  Exec(3, fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}, {}], {})", pg::QL(ServerOptions(3, relations)),
                      g1, g2, mapping));
  // Read on group 1 although the attach ran on group 3: the first argument describes the caller,
  // and the other groups store it in their server for that caller.
  EXPECT_EQ(Value(1, "select option_value from pg_foreign_server, pg_options_to_table(srvoptions)"
                     " where srvname = 'korvane_rg_3' and option_name = 'relations'"),
            relations);
}

// One run of the options update: every group re-sets its servers for the
// others within a transaction it then prepares.
void PrepareOptionsUpdate(const std::function<std::string(int)>& clause, const std::string& gid,
                          std::vector<std::unique_ptr<Session>>& sessions) {
  // Leaves one prepared transaction per group and hands the sessions back in the caller's vector,
  // so the caller decides whether all are committed or all rolled back.
  for (int self = 1; self <= KorvaneClusterTest::kGroups; ++self) {
    auto s = KorvaneClusterTest::Connect(self);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec("BEGIN ISOLATION LEVEL READ COMMITTED"));
    // Locks the server rows before changing them, so that another change of the same rows has to
    // wait until this transaction has ended.
    ASSERT_FALSE(s->Exec("SELECT pg_foreign_server.* from pg_foreign_server\n\t"
                         "JOIN korvane.repgroups rg ON pg_foreign_server.oid = rg.srvid FOR UPDATE"));
    for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id) {
      if (id == self) continue;
      // The old options are cleared first, so that the clause alone decides the new set and
      // nothing it leaves out stays behind.
      auto err = s->Exec(fmt::format("select korvane.drop_server_options('korvane_rg_{}')", id));
      ASSERT_FALSE(err) << err.Text();
      err = s->Exec(fmt::format("alter server korvane_rg_{} {}", id, clause(id)));
      ASSERT_FALSE(err) << err.Text();
    }
    // Preparing detaches the transaction from the session, which is then free to run COMMIT
    // PREPARED or ROLLBACK PREPARED. The gid can be the same on each group, as each is a server of
    // its own.
    auto err = s->Exec("PREPARE TRANSACTION " + pg::QL(gid));
    ASSERT_FALSE(err) << err.Text();
    sessions.push_back(std::move(s));
  }
}

TEST_F(MembershipTest, ForeignServerOptionsUpdateIsAllOrNothingUnderTwoPhaseCommit) {
  // Forms a clause that differs from the real one in the port, so that the definition checks would
  // notice if part of this run took effect.
  auto wrong = [](int id) {
    auto params = GroupParams(id);
    params["port"] = "1";
    return *pg::FormForeignServerOpts(core::Context::Background(), params, "", *provider_);
  };
  std::vector<std::unique_ptr<Session>> prepared;
  PrepareOptionsUpdate(wrong, "kv_fdw_wrong", prepared);
  for (auto& s : prepared) ASSERT_FALSE(s->Exec("ROLLBACK PREPARED 'kv_fdw_wrong'"));
  // After the rollback the first definitions must still be in place on all the groups.
  ExpectDefinitionsPass(
      kGroups, [](int id) { return ServerOptionsClause(id); }, [](int id) { return Connect(id); }, provider_);

  prepared.clear();
  const std::string relations = "\"public\".\"g\"";
  // The second run adds a relations value to the usual options. With the plain clause the result
  // would equal the starting state, and a commit that did nothing would pass.
  auto right = [&](int id) { return ServerOptionsClause(id, relations); };
  PrepareOptionsUpdate(right, "kv_fdw_right", prepared);
  for (auto& s : prepared) ASSERT_FALSE(s->Exec("COMMIT PREPARED 'kv_fdw_right'"));
  ExpectDefinitionsPass(kGroups, right, [](int id) { return Connect(id); }, provider_);
  // The servers still work.
  EXPECT_EQ(Value(1, "select count(*) from korvane.dictionary_check()"), "0");
}

// Groups 1 and 2 are the ones to change, because group 3 has no server for itself. The port stays
// that of the running server and just the host and lumo_port are new, so the connection can still
// be tried at the changed address.
TEST_F(MembershipTest, PromotionRepointsTheServersOfTheLocalGroup) {
  // What the keeper of a new primary of group 3 checks and calls on the others.
  auto up_to_date = [](int on, const std::string& host, int port, int lumo) {
    // unnest gives one row per option, so the count is the number of the three wanted settings
    // that are stored: 3 means that host, port and lumo_port all match, while an old host alone
    // would give 2.
    return Value(on, fmt::format("select count(*) from pg_foreign_server f join korvane.repgroups r on r.srvid = f.oid,"
                                 " unnest(f.srvoptions) o where r.id = 3 and o in ({}, {}, {})",
                                 pg::QL("host=" + host), pg::QL(fmt::format("port={}", port)),
                                 pg::QL(fmt::format("lumo_port={}", lumo))));
  };
  const auto& g3 = Group(3);
  EXPECT_EQ(up_to_date(1, g3.host, g3.port, kLumoPort), "3");
  for (int on : {1, 2}) {
    Exec(on, fmt::format("CALL korvane.update_foreign_server(3, '127.0.0.1', {}, 8123, 60)", g3.port));
    EXPECT_EQ(up_to_date(on, "127.0.0.1", g3.port, 8123), "3") << on;
    // Idempotent.
    Exec(on, fmt::format("CALL korvane.update_foreign_server(3, '127.0.0.1', {}, 8123, 60)", g3.port));
    EXPECT_EQ(up_to_date(on, "127.0.0.1", g3.port, 8123), "3") << on;
  }
  // The servers lead to group 3 at its new address.
  EXPECT_EQ(Value(1, "select count(*) from korvane.dictionary_check()"), "0");

  // A concurrent options update holds the rows: the call gives up after its time-out.
  auto holder = Connect(1);
  ASSERT_TRUE(holder);
  // Holds the row locks in an open transaction, as the options update does between its first query
  // and its prepare.
  ASSERT_FALSE(holder->Exec("BEGIN; SELECT pg_foreign_server.* from pg_foreign_server\n\t"
                            "JOIN korvane.repgroups rg ON pg_foreign_server.oid = rg.srvid FOR UPDATE"));
  auto s = Connect(1);
  ASSERT_TRUE(s);
  // Turns off the session's own lock timeout. The call can then give up only because of its last
  // argument, 1, which is the thing under test.
  ASSERT_FALSE(s->Exec("SET lock_timeout = 0"));
  auto err = s->Exec(fmt::format("CALL korvane.update_foreign_server(3, {}, {}, {}, 1)", pg::QL(g3.host), g3.port, kLumoPort));
  ASSERT_TRUE(err);
  // 55P03 is lock_not_available.
  EXPECT_EQ(s->LastState(), "55P03") << err.Text();
  ASSERT_FALSE(holder->Exec("ROLLBACK"));

  // Unknown groups and missing values are refused.
  for (const std::string call : {"CALL korvane.update_foreign_server(9, 'h', 1, 2, 60)",
                                 "CALL korvane.update_foreign_server(2, NULL, 1, 2, 60)"}) {
    // Neither call is wrapped in a transaction, so the first error leaves the session usable for
    // the second.
    EXPECT_TRUE(s->Exec(call)) << call;
  }
  // Succeeds now that the holder has rolled back, and gives group 1 the real address of group 3
  // again.
  Exec(1, fmt::format("CALL korvane.update_foreign_server(3, {}, {}, {}, 60)", pg::QL(g3.host), g3.port, kLumoPort));
  EXPECT_EQ(up_to_date(1, g3.host, g3.port, kLumoPort), "3");
}

TEST_F(MembershipTest, ExecuteSqlRunsOnOneGroupInTheCallersTransaction) {
  auto s = Connect(1);
  ASSERT_TRUE(s);
  // The remote CREATE TABLE has to be undone by the caller's ROLLBACK; the next line looks for the
  // table on group 2 itself.
  ASSERT_FALSE(s->Exec("BEGIN; select korvane.execute_sql(2, 'CREATE TABLE exec_probe (a int)'); ROLLBACK"));
  EXPECT_EQ(Value(2, "select to_regclass('exec_probe') is null"), "t");
  ASSERT_FALSE(s->Exec("select korvane.execute_sql(2, 'CREATE TABLE exec_probe (a int)')"));
  // The target is the caller's own group, which has no foreign server, so the statement has to run
  // locally.
  ASSERT_FALSE(s->Exec("select korvane.execute_sql(1, 'CREATE TABLE exec_local (a int)')"));
  // to_regclass gives null for a missing table instead of raising an error, so presence and
  // absence can be tested alike. Checking the remaining groups as well shows that the statement
  // ran on its target and was not broadcast.
  EXPECT_EQ(Value(2, "select to_regclass('exec_probe') is not null"), "t");
  for (int id : {1, 3}) EXPECT_EQ(Value(id, "select to_regclass('exec_probe') is null"), "t") << id;
  EXPECT_EQ(Value(1, "select to_regclass('exec_local') is not null"), "t");
  for (int id : {2, 3}) EXPECT_EQ(Value(id, "select to_regclass('exec_local') is null"), "t") << id;

  auto err = s->Exec("select korvane.execute_sql(9, 'select 1')");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("replication group 9 is not known"), std::string::npos) << err.Text();
  // A remote failure is the caller's, with its code.
  err = s->Exec("select korvane.execute_sql(3, 'select 1/0')");
  ASSERT_TRUE(err);
  // 22012 is division_by_zero, raised on group 3 and passed on unchanged.
  EXPECT_EQ(s->LastState(), "22012") << err.Text();
}

TEST_F(MembershipTest, DictionaryCheckNamesTheGroupsThatDisagree) {
  // Group 2 believes in a fourth group the others do not know.
  Exec(2, "set korvane.broadcast_ddl = off; insert into korvane.repgroups values (4, null)");
  // The check runs on group 1, although the odd row is on group 2: the disagreement has to be
  // found from a group whose own catalogue is in order.
  auto rows = Rows(1, "select message, repgroups::text from korvane.dictionary_check() order by 1");
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0][0].value_or("").find("replication groups 1 and 2 list different groups"), std::string::npos)
      << rows[0][0].value_or("");
  // The second column names the pair of groups that were compared, matching the numbers in the
  // message.
  EXPECT_EQ(rows[0][1].value_or(""), "{1,2}");
  // Takes the extra row back, so that the error expected below can only come from the connection.
  Exec(2, "delete from korvane.repgroups where id = 4");

  // A group that cannot be reached ends the check with a connection error.
  Exec(1, "CALL korvane.update_foreign_server(3, '127.0.0.1', 1, 8000, 60)");
  auto s = Connect(1);
  ASSERT_TRUE(s);
  // The whole query fails here; an unreachable group is not reported as one more row of findings.
  EXPECT_TRUE(s->Exec("select * from korvane.dictionary_check()"));
  // 08001 is the SQL state for a client that could not establish the connection.
  EXPECT_EQ(s->LastState(), "08001");
}

}  // namespace
}  // namespace vvz::platformtest
