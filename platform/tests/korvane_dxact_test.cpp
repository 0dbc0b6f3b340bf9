// The monitor of distributed transactions: parts left prepared by a
// two-phase commit that never finished are committed or rolled back as
// their coordinator transaction ended, also when a server was killed
// between prepare and commit; what nobody can decide stays prepared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

// One distributed transaction: its coordinator transaction, open on the
// coordinator group, and its identifier.
struct Dxact {
  int coordinator = 0;
  std::unique_ptr<Session> session;
  std::string gid;
};

class DxactTest : public KorvaneClusterTest {
 protected:
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    for (int id = 1; id <= kGroups; ++id) {
      Exec(id, "SET korvane.broadcast_ddl = off; CREATE TABLE IF NOT EXISTS dx_rows (gid text)");
      SetTimeout(id);
    }
  }

  // A short time-out, so that leftovers are taken up at once; kept across
  // restarts.
  static void SetTimeout(int id) {
    Exec(id, "ALTER SYSTEM SET korvane.monitor_dxact_timeout = '1s'");
    Exec(id, "SELECT pg_reload_conf()");
  }

  // Opens the coordinator transaction on group coordinator and prepares a
  // row on each group of parts under its identifier.
  static Dxact Begin(int coordinator, const std::vector<int>& parts) {
    Dxact d{coordinator, Connect(coordinator), ""};
    if (!d.session) return d;
    EXPECT_FALSE(d.session->Exec("BEGIN"));
    auto gid = d.session->Value("SELECT korvane.get_twophase_gid()");
    EXPECT_TRUE(gid) << (gid ? "" : gid.error().Text());
    d.gid = gid ? *gid : "";
    for (int id : parts) {
      auto s = Connect(id);
      if (!s) continue;
      auto err = s->Exec(fmt::format("BEGIN; INSERT INTO dx_rows VALUES ({0}); PREPARE TRANSACTION {0}", pg::QL(d.gid)));
      EXPECT_FALSE(err) << "group " << id << ": " << err.Text();
    }
    return d;
  }

  static int Prepared(int id, const std::string& gid) {
    return std::stoi(Value(id, "SELECT count(*) FROM pg_prepared_xacts WHERE gid = " + pg::QL(gid)));
  }
  static int Rows(int id, const std::string& gid) {
    return std::stoi(Value(id, "SELECT count(*) FROM dx_rows WHERE gid = " + pg::QL(gid)));
  }
  // Waits until no group of ids holds gid prepared.
  static bool Finished(const std::string& gid, const std::vector<int>& ids) {
    return Eventually([&] {
      for (int id : ids) {
        if (Prepared(id, gid) != 0) return false;
      }
      return true;
    });
  }
  static void ExpectRows(const std::string& gid, const std::vector<int>& ids, int rows) {
    for (int id : ids) EXPECT_EQ(Rows(id, gid), rows) << "group " << id;
  }

  static void Crash(int id) { Group(id).server->Crash(); }
  static void Start(int id) {
    auto err = Group(id).server->Start();
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(DxactTest, LeftoversFollowTheirCoordinatorsOutcome) {
  const std::vector<int> all = {1, 2, 3};
  {
    SCOPED_TRACE("the coordinator committed; a group was killed before its commit prepared");
    Dxact d = Begin(1, all);
    ASSERT_FALSE(d.session->Exec("COMMIT"));
    Crash(2);
    // The committing program got as far as group 1, then ended. Group 1's
    // own monitor may have committed that part first (its coordinator is
    // group 1): then it is gone already.
    auto s = Connect(1);
    ASSERT_TRUE(s);
    if (auto err = s->Exec("COMMIT PREPARED " + pg::QL(d.gid))) {
      EXPECT_EQ(Prepared(1, d.gid), 0) << err.Text();
      EXPECT_EQ(Rows(1, d.gid), 1) << err.Text();
    }
    ASSERT_NO_FATAL_FAILURE(Start(2));
    EXPECT_TRUE(Finished(d.gid, all));
    ExpectRows(d.gid, all, 1);
  }
  {
    SCOPED_TRACE("the coordinator's server was killed before the commit");
    Dxact d = Begin(2, all);
    Crash(2);
    d.session.reset();
    ASSERT_NO_FATAL_FAILURE(Start(2));
    EXPECT_TRUE(Finished(d.gid, all));
    ExpectRows(d.gid, all, 0);
  }
  {
    SCOPED_TRACE("the coordinator rolled back; nobody finished the parts");
    Dxact d = Begin(3, all);
    ASSERT_FALSE(d.session->Exec("ROLLBACK"));
    EXPECT_TRUE(Finished(d.gid, all));
    ExpectRows(d.gid, all, 0);
  }
  {
    SCOPED_TRACE("the coordinator committed; its parts on two groups only");
    Dxact d = Begin(3, {1, 2});
    ASSERT_FALSE(d.session->Exec("COMMIT"));
    EXPECT_TRUE(Finished(d.gid, {1, 2}));
    ExpectRows(d.gid, {1, 2}, 1);
    EXPECT_EQ(Rows(3, d.gid), 0);
  }
}

TEST_F(DxactTest, WhatCannotBeDecidedStays) {
  // A transaction whose coordinator committed, started after the others:
  // once it is finished everywhere, the monitors have looked at them all.
  auto sentinel = [&](const std::vector<int>& ids) {
    Dxact s = Begin(1, ids);
    EXPECT_FALSE(s.session->Exec("COMMIT"));
    EXPECT_TRUE(Finished(s.gid, ids));
  };

  // Still running on its coordinator.
  Dxact running = Begin(1, {2, 3});
  // Committed, but its coordinator's server is down (stopped, not killed).
  Dxact unreachable = Begin(3, {1, 2});
  ASSERT_FALSE(unreachable.session->Exec("COMMIT"));
  unreachable.session.reset();
  ASSERT_FALSE(Group(3).server->Stop());
  // A coordinator group the cluster does not have, and a transaction id
  // the coordinator has not reached.
  const std::string stamp = Value(1, "SELECT extract(epoch FROM now())::bigint");
  const std::string noGroup = fmt::format("pgfdw:{}:9:1:1234:1:1:0", stamp);
  const std::string future =
      fmt::format("pgfdw:{}:1:1:{}:1:1:0", stamp, Value(1, "SELECT txid_current() + 1000000"));
  // Not an identifier of a distributed transaction.
  const std::string other = "dx_other";
  for (const auto& gid : {noGroup, future, other}) {
    Exec(2, fmt::format("BEGIN; INSERT INTO dx_rows VALUES ({0}); PREPARE TRANSACTION {0}", pg::QL(gid)));
  }

  ASSERT_NO_FATAL_FAILURE(sentinel({1, 2}));
  EXPECT_EQ(Prepared(2, running.gid), 1);
  EXPECT_EQ(Prepared(1, unreachable.gid), 1);
  EXPECT_EQ(Prepared(2, unreachable.gid), 1);
  for (const auto& gid : {noGroup, future, other}) EXPECT_EQ(Prepared(2, gid), 1) << gid;

  // Decided later: each is finished then.
  ASSERT_NO_FATAL_FAILURE(Start(3));
  EXPECT_TRUE(Finished(unreachable.gid, {1, 2}));
  ExpectRows(unreachable.gid, {1, 2}, 1);
  EXPECT_EQ(Prepared(3, running.gid), 1);
  ASSERT_FALSE(running.session->Exec("COMMIT"));
  EXPECT_TRUE(Finished(running.gid, {2, 3}));
  ExpectRows(running.gid, {2, 3}, 1);

  // The undecidable ones were never touched.
  ASSERT_NO_FATAL_FAILURE(sentinel({2}));
  for (const auto& gid : {noGroup, future, other}) {
    EXPECT_EQ(Prepared(2, gid), 1) << gid;
    Exec(2, "ROLLBACK PREPARED " + pg::QL(gid));
  }
}

TEST_F(DxactTest, TheCoordinatorsOutcomeOutlivesACrash) {
  // The test servers run with synchronous_commit off: a commit is not
  // flushed before it is reported, unless the transaction is a coordinator.
  ASSERT_EQ(Value(1, "SHOW synchronous_commit"), "off");
  auto xidOf = [](const std::string& gid) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t colon; (colon = gid.find(':', from)) != std::string::npos; from = colon + 1)
      fields.push_back(gid.substr(from, colon - from));
    return fields.size() > 4 ? fields[4] : std::string("0");
  };
  // A coordinator transaction that wrote nothing but took its identifier,
  // and one that committed just before the kill.
  Dxact idle = Begin(1, {});
  Dxact committed = Begin(1, {});
  ASSERT_FALSE(committed.session->Exec("COMMIT"));
  Crash(1);
  idle.session.reset();
  committed.session.reset();
  ASSERT_NO_FATAL_FAILURE(Start(1));
  EXPECT_EQ(Value(1, "SELECT korvane.xact_status(" + xidOf(idle.gid) + ")"), "aborted");
  EXPECT_EQ(Value(1, "SELECT korvane.xact_status(" + xidOf(committed.gid) + ")"), "committed");
  // The ids are not handed out again.
  EXPECT_GT(std::stoll(Value(1, "SELECT txid_current()")), std::stoll(xidOf(committed.gid)));
  // Other transactions keep the session's setting.
  EXPECT_EQ(Value(1, "BEGIN; SELECT korvane.get_twophase_gid(); COMMIT; SHOW synchronous_commit"), "off");
}

}  // namespace
}  // namespace vvz::platformtest
