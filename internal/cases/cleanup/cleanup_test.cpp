// The cleanup's safety conditions over a store stand-in whose groups are
// none of them kept (so no group's database is opened): the run falls back
// to report-only, writes nothing, and ends with the weightiest reason.

#include <gtest/gtest.h>

#include "internal/cases/cleanup/cleanup.h"

namespace vvz::cases::cleanup {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;

class Store final : public ClusterStore {
 public:
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context&) override {
    return std::pair{layout, ClusterData{}};
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups; }
  // Exec connects to kept groups only, so a call here means that a group was wrongly counted as
  // used.
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&,
                                                      const ClusterData&) override {
    ADD_FAILURE() << "no group is kept";
    return core::Fail(core::New("unexpected"));
  }
  // Both Put methods raise the same counter, so one check covers the layout and the group list.
  core::Error PutTureenData(const core::Context&, const TureenData&) override {
    ++writes;
    return {};
  }
  core::Error PutRepGroups(const core::Context&, const RepGroups&) override {
    ++writes;
    return {};
  }
  TureenData layout;
  RepGroups groups;
  int writes = 0;
};

class Remover final : public NodeRemover {
 public:
  core::Error RemoveNodes(const core::Context&, const std::vector<std::string>&) override {
    ADD_FAILURE() << "nothing may be removed";
    return {};
  }
};

KeeperInfo Entry(const std::string& shard) {
  KeeperInfo k;
  k.Id = {shard, 1};
  return k;
}

TEST(CleanupSafetyTest, TheLayoutReasonWinsAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool layoutHosts;  // a host naming an unlisted group
    bool listedGroup;  // a ready group no complete host names
    std::string want;
  };
  // In the first row both checks fail, and the layout reason replaces the group reason set before
  // it. In the other two rows one side is empty, and 0 < 0 keeps its check from firing.
  for (const auto& c : std::vector<Case>{
           {"both", true, true, "cleanup attempt was cancelled as number of healthy nodes in layout is too low"},
           {"groups only", false, true,
            "cleanup attempt was cancelled as number of healthy replication group is too low"},
           {"layout only", true, false, "cleanup attempt was cancelled as number of healthy nodes in layout is too low"},
       }) {
    for (bool reportOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reportOnly ? ", report-only" : ", repair"));
      auto s = std::make_shared<Store>();
      // A factor of 1 makes the threshold 2, which zero complete hosts or zero kept groups cannot
      // reach.
      s->layout.Spec.Repfactor = 1;
      // No row lists shard-9, so h1 is incomplete and uses no group.
      if (c.layoutHosts) s->layout.Layout["h1"] = NodeLayout{{Entry("shard-9")}};
      if (c.listedGroup) s->groups[1] = RepGroup{.Status = 1, .MarloName = "shard-1", .StorePrefix = "p"};
      auto k = NewCase(s, std::make_shared<Remover>());
      k->WithReportOnly(reportOnly);
      // The reason is expected in both modes, since a requested report-only run returns it as
      // well.
      EXPECT_EQ(k->Exec(core::Context::Background()).Text(), c.want);
      // In repair mode this shows that the fallback happens before the first store write.
      EXPECT_EQ(s->writes, 0);
    }
  }
}

}  // namespace
}  // namespace vvz::cases::cleanup
