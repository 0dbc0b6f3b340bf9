/*
 * Checks the identifier and interval parsers on tables of inputs, then runs the whole report
 * against a live cluster of two groups. The cluster tests plant leftovers with Prepare, which
 * notes each one so that TearDown can roll it back, and move the age threshold by changing the
 * monitor time-out on both servers. Report runs a new Case each time and parses its JSON for
 * comparison. The servers are shared by the suite, so a test sets the time-out to 5s at its end.
 */
#include "internal/cases/status/transactions/transactions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "internal/cluster/live_cluster_fixture.h"
#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cases::status::transactions {
namespace {

// An identifier needs exactly eight colon-separated parts, the first being pgfdw; seven or nine
// give Other. Of the rest only the second, third and fifth are read, which is why underscores
// elsewhere still parse and an empty fifth part gives BadXid.
TEST(TransactionsParseTest, GlobalIdentifiers) {
  struct Case {
    std::string gid;
    GIDForm form;
    ParsedGID parsed;
  };
  const std::vector<Case> cases = {
      {"pgfdw:1700000000:2:77:1234:99:3:0", GIDForm::Parsed, {1700000000, 2, 1234}},
      {"pgfdw:1700000000:2:_:-5:_:_:_", GIDForm::Parsed, {1700000000, 2, -5}},
      {"pgfdw:1700000000:2:77:1234:99:3", GIDForm::Other, {}},
      {"pgfdw:1700000000:2:77:1234:99:3:0:1", GIDForm::Other, {}},
      {"other:1700000000:2:77:1234:99:3:0", GIDForm::Other, {}},
      {"kv_join_2", GIDForm::Other, {}},
      {"pgfdw:soon:2:77:1234:99:3:0", GIDForm::BadTime, {}},
      {"pgfdw:1700000000:two:77:1234:99:3:0", GIDForm::BadCoordinator, {}},
      {"pgfdw:1700000000:2:77::99:3:0", GIDForm::BadXid, {}},
  };
  for (const auto& c : cases) {
    auto [form, p] = ParseGID(c.gid);
    EXPECT_EQ(form, c.form) << c.gid;
    // The fields are compared for Parsed alone, so what a failed parse leaves in them is not
    // pinned down here.
    if (form != GIDForm::Parsed) continue;
    EXPECT_EQ(p.created, c.parsed.created) << c.gid;
    EXPECT_EQ(p.coordinator, c.parsed.coordinator) << c.gid;
    EXPECT_EQ(p.xid, c.parsed.xid) << c.gid;
  }
}

TEST(TransactionsParseTest, MonitorTimeoutAndThreshold) {
  struct Case {
    std::string text;
    int64_t millis;
    int64_t threshold;
  };
  const std::vector<Case> cases = {
      {"00:00:05", 5000, 15},
      {"00:00:01.5", 1500, 3},
      {"00:00:00", 0, 0},
      {"00:00:00.999", 999, 0},
      {"01:02:03", 3723000, 11169},
      {"1 day", 86400000, 259200},
      {"2 days 00:00:01", 172801000, 518403},
      {"1 mon", 2592000000, 7776000},
      {"1 year 1 mon", 33696000000, 101088000},
  };
  for (const auto& c : cases) {
    auto d = ParseInterval(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->Milliseconds(), c.millis) << c.text;
    EXPECT_EQ(AgeThreshold(*d), c.threshold) << c.text;
  }
  // Empty text, an unknown unit, a clock without digits and a number without a unit must all fail
  // rather than read as zero.
  for (const char* bad : {"", "5 fortnights", "x:y", "1"}) EXPECT_FALSE(ParseInterval(bad)) << bad;
}

class TransactionsTest : public cluster::testing::LiveClusterTest {
 protected:
  static void SetUpTestSuite() { StartCluster(2, "txn"); }

  // A failed assertion leaves only this helper; the calling test goes on unless it checks for the
  // failure itself.
  static void Psql(int id, const std::string& sql) {
    auto out = cluster_->GroupByID(id).server->Psql(sql);
    ASSERT_TRUE(out) << sql << ": " << out.error().Text();
  }
  static void SetMonitorTimeout(const std::string& value) {
    for (int id = 1; id <= 2; ++id) {
      Psql(id, "alter system set korvane.monitor_dxact_timeout = '" + value + "'");
      // ALTER SYSTEM only writes the setting to the server's configuration file; the reload makes
      // the running server read it.
      Psql(id, "select pg_reload_conf()");
    }
  }
  // Prepares a transaction on group id under gid.
  void Prepare(int id, const std::string& gid) {
    auto conn = cs_->GetSuConnection(ctx_, groups_.at(id), data_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto tx = (*conn)->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Text();
    // Needs txn_rows on that group, so each test creates the table before its first Prepare.
    ASSERT_FALSE((*tx)->Exec(ctx_, "insert into txn_rows values (1)"));
    // Once prepared, the transaction no longer belongs to the session and survives the closing of
    // the connection, as a real leftover does.
    ASSERT_FALSE((*tx)->PrepareTransaction(ctx_, gid));
    (*conn)->Close(ctx_);
    // Noted only after the prepare succeeded, so TearDown never tries to roll back an identifier
    // that was not prepared.
    prepared_.emplace_back(id, gid);
  }
  void TearDown() override {
    // Runs before the base class tears down. Prepared transactions outlive the test that made them
    // and would turn up in the next test's report.
    for (const auto& [id, gid] : prepared_) Psql(id, "rollback prepared '" + gid + "'");
    LiveClusterTest::TearDown();
  }

  core::Result<nlohmann::json> Report(const std::string& repgroup,
                                      std::shared_ptr<entities::entitytest::RecordingLogger> log = nullptr) {
    Case c(log, StoreView(cs_), repgroup);
    std::string out;
    auto err = c.Exec(ctx_, [&](std::string_view text) {
      out += text;
      return core::Error{};
    });
    if (err) return core::Fail(err);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    return nlohmann::json::parse(out);
  }

  // Group id and identifier of each transaction still to be rolled back.
  std::vector<std::pair<int, std::string>> prepared_;
};

TEST_F(TransactionsTest, LeftoversOfTwoPhaseCommitsByTheirCoordinatorsState) {
  for (int id = 1; id <= 2; ++id) Psql(id, "create table if not exists txn_rows (v int)");
  // One hour puts the threshold at 10,800 seconds, far above the age of anything prepared below.
  SetMonitorTimeout("1h");

  // A two-phase commit whose coordinator committed and one whose
  // coordinator rolled back, each leaving its part prepared on group 2;
  // one whose coordinator still runs.
  auto committed = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(committed) << committed.error().Text();
  // The part on group 2 is prepared while the coordinator's transaction is still open, the order
  // of a real two-phase commit.
  ASSERT_NO_FATAL_FAILURE(Prepare(2, committed->second));
  ASSERT_FALSE(committed->first->Commit(ctx_));
  auto aborted = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(aborted);
  ASSERT_NO_FATAL_FAILURE(Prepare(2, aborted->second));
  ASSERT_FALSE(aborted->first->Rollback(ctx_));
  // Stays open until after the last report, so its coordinator is still running whenever the state
  // is looked up.
  auto running = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(running);
  ASSERT_NO_FATAL_FAILURE(Prepare(2, running->second));

  // Identifiers whose coordinator cannot tell: a group the cluster does
  // not have, and a transaction id the coordinator has not reached.
  const std::string now = std::to_string(core::Time::Now().UnixSeconds() - 60);
  // The stamp is 60 seconds old: too young for the threshold of 10,800, old enough once the
  // threshold is 0.
  const std::string noCoordinator = "pgfdw:" + now + ":9:1:1234:1:1:0";
  ASSERT_NO_FATAL_FAILURE(Prepare(1, noCoordinator));
  auto future = cluster_->GroupByID(1).server->Psql("select txid_current() + 1000000");
  ASSERT_TRUE(future);
  // The line feed that ends the output has to go, or it would become part of the identifier's
  // transaction id.
  std::string xid = *future;
  while (!xid.empty() && xid.back() == '\n') xid.pop_back();
  const std::string unknown = "pgfdw:" + now + ":1:1:" + xid + ":1:1:0";
  ASSERT_NO_FATAL_FAILURE(Prepare(1, unknown));
  // Prepared transactions of other forms are passed over.
  ASSERT_NO_FATAL_FAILURE(Prepare(2, "plain_gid"));
  // Has the eight parts and the right prefix, so it gets as far as the time field and fails there,
  // unlike plain_gid.
  ASSERT_NO_FATAL_FAILURE(Prepare(2, "pgfdw:later:1:1:5:1:1:0"));

  // Younger than three times the monitor's time-out: nothing.
  auto r = Report("");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"shard-1": null, "shard-2": null})"));

  // A threshold of 0 takes age out of the decision, leaving the identifier's form and the
  // coordinator's answer.
  SetMonitorTimeout("0");
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  r = Report("", log);
  ASSERT_TRUE(r) << r.error().Text();
  // Group 2 holds five prepared transactions, yet none is listed: three have a coordinator that
  // knows their state and two do not parse.
  EXPECT_TRUE((*r)["shard-2"].is_null()) << r->dump();
  auto list = (*r)["shard-1"];
  ASSERT_TRUE(list.is_array()) << r->dump();
  ASSERT_EQ(list.size(), 2u) << r->dump();
  // Keyed by coordinator, 9 and 1, so that the test does not depend on the order of the list.
  std::map<int64_t, nlohmann::json> byCoordinator;
  for (const auto& t : list) byCoordinator[t["coordinator_id"].get<int64_t>()] = t;
  EXPECT_EQ(byCoordinator[9]["description"], "Error: coordinator not found");
  EXPECT_EQ(byCoordinator[1]["description"], "transaction on coordinator status is unknown");
  const std::regex when(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+)");
  for (const auto& t : list) {
    EXPECT_TRUE(std::regex_match(t["creation_time"].get<std::string>(), when)) << t.dump();
    EXPECT_FALSE(t["tx_id"].get<std::string>().empty()) << t.dump();
    // The parsed object iterates its keys in sorted order, not in the order they were written.
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"coordinator_id", "creation_time", "description", "tx_id"}));
  }
  auto infos = log->Messages(logger::Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "transaction with gid plain_gid was found, skipping..."),
            infos.end());
  auto warnings = log->Messages(logger::Level::Warn);
  // Exactly one: an identifier of another form is logged as information, and only the unreadable
  // time is a warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("failed to parse transaction timestamp from gid pgfdw:later:1:1:5:1:1:0: "))
      << warnings[0];

  // One group only.
  r = Report("shard-2");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"shard-2": null})"));
  ASSERT_FALSE(running->first->Rollback(ctx_));
  SetMonitorTimeout("5s");
}

// Here group 9 is registered but cannot be reached, so the description differs from that of a
// coordinator the cluster does not have.
TEST_F(TransactionsTest, AnUnreachableGroup) {
  ASSERT_NO_FATAL_FAILURE(AddUnreachableGroup(9));
  for (int id = 1; id <= 2; ++id) Psql(id, "create table if not exists txn_rows (v int)");
  SetMonitorTimeout("0");
  const std::string gid = "pgfdw:" + std::to_string(core::Time::Now().UnixSeconds()) + ":9:1:1234:1:1:0";
  ASSERT_NO_FATAL_FAILURE(Prepare(2, gid));

  // Left out of the whole report, and logged; its coordinator role is
  // described.
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  auto r = Report("", log);
  ASSERT_TRUE(r) << r.error().Text();
  // The key is absent rather than null, since null would say that the group was read and had no
  // leftovers.
  EXPECT_FALSE(r->contains("shard-9")) << r->dump();
  EXPECT_TRUE((*r)["shard-1"].is_null()) << r->dump();
  ASSERT_EQ((*r)["shard-2"].size(), 1u) << r->dump();
  EXPECT_EQ((*r)["shard-2"][0]["description"], "Error: cannot connect to coordinator");
  auto errors = log->Messages(logger::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("failed to get unresolved transactions on replication group shard-9: "))
      << errors[0];

  // Asked for by name, it fails the report.
  r = Report("shard-9");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to get unresolved transactions on replication group shard-9: "))
      << r.error().Text();
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, groups_));
  SetMonitorTimeout("5s");
}

}  // namespace
}  // namespace vvz::cases::status::transactions
