// Every function of the extension that the control tool calls while another
// session holds the extension lock runs without waiting for it, and those
// it calls inside transactions it later prepares can be prepared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

using InvariantsTest = KorvaneClusterTest;

// One session on each group holds the extension lock while the cases run from other sessions. A
// call that waited for the lock would run into the lock timeout and fail, so plain success is the
// proof that it did not wait.
TEST_F(InvariantsTest, FunctionsDoNotWaitForTheExtensionLockAndPrepareWhereCalledSo) {
  Exec(1, "CREATE TABLE ig (id int PRIMARY KEY, v text) WITH (global);"
          "CREATE TABLE isd (k int NOT NULL) WITH (distributed_by = 'k', num_parts = 3)");
  const auto& g2 = Group(2);
  struct Case {
    int group;
    std::string call;
    bool prepared;  // also inside a transaction that is then prepared
  };
  // Calls that change state mostly undo it themselves, as with protection on and then off, or set
  // what is already there. This matters because a prepared case runs twice, once plainly and once
  // in a transaction, and because the cases after it and the closing dictionary check expect an
  // unchanged cluster.
  const std::vector<Case> cases = {
      {1, "select korvane.enable_maintenance(); select korvane.disable_maintenance()", true},
      {3, AttachCall(3, {1, 2}), false},
      {1, "select korvane.drop_server_options('korvane_rg_2'); alter server korvane_rg_2 " + ServerOptionsClause(2), true},
      {1, fmt::format("CALL korvane.update_foreign_server(2, {}, {}, {}, 60)", pg::QL(g2.host), g2.port, kLumoPort), true},
      {1, "select korvane.execute_sql(2, 'select 1')", false},
      {1, "select korvane.recreate_global_table_objects('ig')", true},
      {1, "select korvane.recreate_global_table_objects('ig', false)", true},
      {1, "select korvane.lock_global_tables(); select korvane.lock_global_tables(false)", true},
      {1, "select korvane.write_protection_on('ig'); select korvane.write_protection_off('ig')", true},
      {2, "select korvane.write_protection_on('isd_1'); select korvane.write_protection_off('isd_1')", true},
      {1, "select * from korvane.dictionary_check()", false},
      {1, "select korvane.broadcast_all_sql('select 1')", false},
      {2, "INSERT INTO ig VALUES (1, 'x'); UPDATE ig SET v = 'y'; DELETE FROM ig", false},
  };

  std::vector<std::unique_ptr<Session>> lockers;
  for (int id = 1; id <= kGroups; ++id) {
    auto l = Connect(id);
    ASSERT_TRUE(l);
    // pg_advisory_xact_lock lasts until the transaction ends, so these sessions must stay open,
    // idle in their transactions, for the whole loop. The maintenance switch is set in the same
    // transaction and goes away with the rollback.
    ASSERT_FALSE(l->Exec(fmt::format("BEGIN; select pg_advisory_xact_lock({}); select korvane.enable_maintenance()", kLockKey)));
    lockers.push_back(std::move(l));
  }
  for (const auto& c : cases) {
    auto s = Connect(c.group);  // lock_timeout 5 s
    ASSERT_TRUE(s);
    auto err = s->Exec(c.call);
    EXPECT_FALSE(err) << c.call << ": " << err.Text();
    if (!c.prepared) continue;
    // The gid is the same for each case, so the transaction has to be committed before the next
    // case; one left prepared would make the next PREPARE fail on a name in use.
    err = s->Exec("BEGIN; " + c.call + "; PREPARE TRANSACTION 'kv_invariant'");
    EXPECT_FALSE(err) << "prepared: " << c.call << ": " << err.Text();
    // An error before PREPARE leaves the session inside an aborted transaction. If PREPARE itself
    // failed, the transaction is already gone and ROLLBACK merely warns, so its result is ignored.
    if (err) {
      (void)s->Exec("ROLLBACK");
    } else {
      EXPECT_FALSE(s->Exec("COMMIT PREPARED 'kv_invariant'"));
    }
  }
  // Ends the idle transactions and so frees the lock on every group before the dictionary checks.
  for (auto& l : lockers) ASSERT_FALSE(l->Exec("ROLLBACK"));
  // What the calls left still holds together.
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0") << id;
}

}  // namespace
}  // namespace vvz::platformtest
