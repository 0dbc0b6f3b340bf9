// The address update: what is refused before anything changes, and the
// order of stop, layout write, start, waits and foreign-server update.

#include "internal/cases/config/ip/ip.h"

#include <gtest/gtest.h>

namespace vvz::cases::config::ip {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;

// Shared by the steps and the store through a plain pointer, so that one list shows their relative
// order. It must outlive them.
struct Journal {
  std::vector<std::string> steps;
};

struct Step final : Executor {
  Journal* j;
  std::string name;
  core::Error fail;
  Step(Journal* journal, std::string n) : j(journal), name(std::move(n)) {}
  core::Error Exec(const core::Context&) override {
    // Recorded before the result is returned, so a failing step still shows up in the journal.
    j->steps.push_back(name);
    return fail;
  }
};

// Only the layout write and the waits are journaled; the reads leave no trace, so an empty journal
// means that no step ran and nothing was written.
struct Store final : ClusterStore {
  Journal* j;
  TureenData layout;
  // Empty until PutTureenData is called.
  std::optional<TureenData> written;
  explicit Store(Journal* journal) : j(journal) {
    layout.Layout["a"] = NodeLayout{{KeeperInfo{.PgPort = 5432}}};
    // The one host already stopped, used to see that its mark survives the move.
    layout.Layout["b"] = NodeLayout{{KeeperInfo{.PgPort = 5433, .Stopped = true}}};
    layout.Layout["c"] = NodeLayout{{KeeperInfo{.PgPort = 5434}}};
  }
  std::string GetClusterName() const override { return "c"; }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context&) override {
    // Hands out a copy, so the renaming in Exec leaves this layout as the original to compare
    // with.
    return std::make_pair(layout, ClusterData{});
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    RepGroups g;
    g[1].MarloName = "rg1";
    g[2].MarloName = "rg2";
    return g;
  }
  core::Error PutTureenData(const core::Context&, const TureenData& l) override {
    j->steps.push_back("put");
    written = l;
    return {};
  }
  core::Error WaitRepGroupGoingOnline(const core::Context&, const ClusterData&, const RepGroup& g,
                                      std::string_view query) override {
    EXPECT_EQ(query, "SELECT TRUE");
    j->steps.push_back("wait " + g.MarloName);
    return {};
  }
};

// Two hosts are renamed and one is left alone. The third pair names no host of the layout, so
// MoveHosts skips it and the size stays at three.
TEST(IPTest, HostsMoveUnderTheirNewNamesInOrder) {
  Journal j;
  auto store = std::make_shared<Store>(&j);
  auto c = NewCase(store, std::make_shared<Step>(&j, "stop"), std::make_shared<Step>(&j, "start"),
                   std::make_shared<Step>(&j, "fdw"), {{"a", "x"}, {"b", "y"}, {"not-a-host", "z"}});
  ASSERT_TRUE(c);
  // An error tests true when it holds a failure, so ASSERT_FALSE here asks for success.
  ASSERT_FALSE((*c)->Exec(core::Context::Background()));
  EXPECT_EQ(j.steps, (std::vector<std::string>{"stop", "put", "start", "wait rg1", "wait rg2", "fdw"}));
  ASSERT_TRUE(store->written);
  const auto& l = store->written->Layout;
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(l.at("x"), store->layout.Layout.at("a"));
  EXPECT_TRUE(l.at("y").Keepers[0].Stopped) << "the stop mark from before the command stays";
  EXPECT_EQ(l.at("c"), store->layout.Layout.at("c"));
}

TEST(IPTest, RefusalsChangeNothing) {
  struct Row {
    Update update;
    std::string err;
  };
  // The table for a and b has b both as a present host and as an old name; the check for old and
  // new names comes first in MoveHosts and decides the message.
  const std::vector<Row> rows = {
      {{}, "nothing to update: invalid param"},
      {{{"a", "c"}}, "new name \"c\" is already a host of the cluster"},
      {{{"a", "b"}, {"b", "x"}}, "\"b\" is both an old and a new name"},
      {{{"a", "x"}, {"b", "x"}}, "new name \"x\" is given twice"},
  };
  for (const auto& row : rows) {
    Journal j;
    auto store = std::make_shared<Store>(&j);
    auto c = NewCase(store, std::make_shared<Step>(&j, "stop"), std::make_shared<Step>(&j, "start"),
                     std::make_shared<Step>(&j, "fdw"), row.update);
    // The empty table is refused by NewCase, the other rows by Exec, so the error is taken from
    // whichever of the two gave it.
    core::Error err = c ? (*c)->Exec(core::Context::Background()) : c.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), row.err);
    EXPECT_TRUE(j.steps.empty());
  }
  // The name q is not in the layout, so MoveHosts lets it through and the stopper is reached. Its
  // error must come back unchanged, and neither the layout write nor the start may follow.
  Journal j;
  auto stop = std::make_shared<Step>(&j, "stop");
  stop->fail = core::New("node \"q\" not found in cluster");
  auto c = NewCase(std::make_shared<Store>(&j), stop, std::make_shared<Step>(&j, "start"),
                   std::make_shared<Step>(&j, "fdw"), {{"q", "r"}});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Exec(core::Context::Background()).Text(), "node \"q\" not found in cluster");
  EXPECT_EQ(j.steps, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace vvz::cases::config::ip
