// The store dump against a real etcd.

#include "internal/cases/store/dump/dump.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/adapter/etcd/connect.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::cases::store::dump {
namespace {

// One etcd server serves the whole suite, so the tests stay apart only by cluster name: each opens
// names that the other does not use.
class StoreDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  cluster::ClusterStorePtr Open(const std::string& name) {
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = name;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    EXPECT_TRUE(store) << store.error().Text();
    auto cs = cluster::NewClusterStore(info, logger::silent::New(), *store);
    EXPECT_TRUE(cs) << cs.error().Text();
    return *cs;
  }

  // The buffer is copied to out even when Exec fails, which lets a test check that a refused dump
  // wrote nothing.
  core::Error Dump(const cluster::ClusterStorePtr& cs, std::string& out, bool check = false) {
    std::ostringstream s;
    auto c = NewCase(StoreOf(cs), ClusterOf(cs), &s);
    EXPECT_TRUE(c);
    auto err = (*c)->WithCheck(check).Exec(ctx_);
    out = s.str();
    return err;
  }

  static inline std::unique_ptr<testsupport::etcd::Server> server_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(StoreDumpTest, CanonicalDocumentOfOneClusterOnly) {
  auto cs = Open("c1");
  // "korvane/c1" is also a textual prefix of "korvane/c10", so this neighbour shows whether the
  // listing stops at the cluster's own keys.
  auto other = Open("c10");
  auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_FALSE(cs->GetStore()->Put(ctx_, key, value));
  };
  // Both integers would change if they passed through a double: 9007199254740993 is 2^53 + 1 and
  // 18446744073709551615 is 2^64 - 1. The members are out of order on purpose, at the top level
  // and inside the array's object.
  put("korvane/c1/data/cluster", R"({"b": [1, {"z": true, "a": null}], "a": 18446744073709551615, "big": 9007199254740993})");
  put("korvane/c1/data/tureen", "plain text");
  // A valid object followed by other bytes is not one JSON text, so the whole value has to come
  // out as base64.
  put("korvane/c1/data/x", R"({"a":1} trailing)");
  put("korvane/c1/data/empty", "");
  put("korvane/c1/data/html", R"({"s":"<a&b>","e":{},"l":[]})");
  ASSERT_FALSE(other->GetStore()->Put(ctx_, "korvane/c10/data/cluster", "{}"));

  std::string out;
  auto err = Dump(cs, out);
  ASSERT_FALSE(err) << err.Text();
  const std::string want = R"({
 "korvane/c1/data/cluster": {
  "a": 18446744073709551615,
  "b": [
   1,
   {
    "a": null,
    "z": true
   }
  ],
  "big": 9007199254740993
 },
 "korvane/c1/data/empty": null,
 "korvane/c1/data/html": {
  "e": {},
  "l": [],
  "s": "\u003ca\u0026b\u003e"
 },
 "korvane/c1/data/tureen": "cGxhaW4gdGV4dA==",
 "korvane/c1/data/x": "eyJhIjoxfSB0cmFpbGluZw=="
}
)";
  EXPECT_EQ(out, want);

  // The daemon's check names the first missing main document.
  err = Dump(cs, out, true);
  ASSERT_TRUE(err);
  // The cluster and tureen keys exist, so repgroups is the first one missing. The check looks for
  // presence and not content: tureen holds plain text here and the dump passes once repgroups is
  // put.
  EXPECT_EQ(err.Text(), "key \"korvane/c1/data/repgroups\" not found");
  ASSERT_FALSE(cs->GetStore()->Put(ctx_, "korvane/c1/data/repgroups", "{}"));
  EXPECT_FALSE(Dump(cs, out, true));
}

TEST_F(StoreDumpTest, RefusalsAndAnEmptyCluster) {
  std::ostringstream s;
  auto cs = Open("nothing");
  // All three arguments are null, which pins the order of the checks: the store is reported before
  // the writer.
  auto noStore = NewCase(nullptr, nullptr, nullptr);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error(), ErrStoreNotSet);
  auto noWriter = NewCase(StoreOf(cs), ClusterOf(cs), nullptr);
  ASSERT_FALSE(noWriter);
  EXPECT_EQ(noWriter.error(), ErrWriterNotSet);
  std::string out;
  EXPECT_EQ(Dump(cs, out), ErrNoKeysToDump);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vvz::cases::store::dump
