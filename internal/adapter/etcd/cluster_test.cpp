// Member list, endpoint status and fail-over on a three-member etcd.

#include <algorithm>

#include "internal/adapter/etcd/test_fixture.h"

namespace vvz::adapter::etcd::testing {
namespace {

// Starts three members, checks what the store reports about them, then kills one and goes on
// through the same store. Three members keep a majority of two, so writes, reads and locks must
// still work after the loss.
TEST(ThreeMembers, MembersStatusAndFailOver) {
  auto ctx = core::Context::Background();
  auto server = testsupport::etcd::Server::Start(ctx, {.members = 3});
  ASSERT_TRUE(server) << server.error().Text();
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "three";
  info.StoreConnInfo.Endpoints = (*server)->EndpointList();
  info.StoreTimeout = core::Second * 2;
  info.Retries = 3;
  auto store = NewStoreFromConnInfo(ctx, info, nullptr);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->Endpoints(), (*server)->Endpoints());

  auto members = (*store)->MemberList(ctx);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->Members.size(), 3u);
  std::vector<std::string> names;
  for (auto& m : members->Members) {
    names.push_back(m.Name);
    EXPECT_NE(m.ID, 0u);
    EXPECT_EQ(m.ClientURLs.size(), 1u);
    EXPECT_EQ(m.PeerURLs.size(), 1u);
    EXPECT_FALSE(m.IsLearner);
  }
  // The names are sorted first, so the check does not depend on the order in which the server
  // lists its members.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m0", "m1", "m2"}));
  for (const auto& ep : (*server)->Endpoints()) {
    auto st = (*store)->Status(ctx, ep);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->Header.ClusterId, members->Header.ClusterId);
    EXPECT_NE(st->Header.MemberId, 0u);
    // The store's Status copies cluster, member, revision and term into the header and leaves
    // Applied at its default.
    EXPECT_EQ(st->Header.Applied, 0u);
  }

  ASSERT_FALSE((*store)->Put(ctx, "korvane/three/k", "v1"));
  (*server)->KillMember(0);  // the endpoint in use
  ASSERT_FALSE((*store)->Put(ctx, "korvane/three/k", "v2"));
  auto got = (*store)->Get(ctx, "korvane/three/k");
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Text());
  // Reading v2 rather than v1 proves that the write after the kill was committed by the two
  // members left.
  EXPECT_EQ((*got)->Value, "v2");
  // Taking the metadata lock needs a session, the mutex and the write of the lock record, so it
  // covers more calls than a plain put.
  auto lock = (*store)->MetaLock(ctx);
  ASSERT_TRUE(lock) << lock.error().Text();
  (*lock)->Unlock(ctx);

  // Status asks exactly the endpoint it is given, so the killed member gives an error instead of
  // an answer from another one.
  auto down = (*store)->Status(ctx, (*server)->Endpoints()[0]);
  EXPECT_FALSE(down);
}

TEST(TLSStore, ConnectsWithClientCertificateAndVerifiesTheServer) {
  auto ctx = core::Context::Background();
  auto server = testsupport::etcd::Server::Start(ctx, {.tls = true});
  ASSERT_TRUE(server) << server.error().Text();
  const auto& files = (*server)->TLS();
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "tls";
  info.StoreConnInfo.Endpoints = (*server)->EndpointList();
  info.StoreConnInfo.CAFile = files.CAFile;
  info.StoreConnInfo.CertFile = files.CertFile;
  info.StoreConnInfo.Key = files.KeyFile;
  // The handshakes of a loaded machine may take seconds.
  info.StoreTimeout = core::Second * 20;
  auto store = NewStoreFromConnInfo(ctx, info, nullptr);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE((*store)->Put(ctx, "korvane/tls/k", "v"));
  auto got = (*store)->Get(ctx, "korvane/tls/k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Value, "v");

  // Without a client certificate the server refuses the connection; with
  // the system roots instead of the test authority the server is not trusted.
  struct Case {
    const char* name;
    std::string ca, cert, key;
  };
  for (const auto& c : {Case{"no client certificate", files.CAFile, "", ""},
                        Case{"untrusted server", "", files.CertFile, files.KeyFile}}) {
    auto bad = info;
    bad.StoreConnInfo.CAFile = c.ca;
    bad.StoreConnInfo.CertFile = c.cert;
    bad.StoreConnInfo.Key = c.key;
    // The dial waits up to this time-out for a reachable endpoint, so a short one bounds how long
    // each expected failure takes.
    bad.StoreTimeout = core::Millisecond * 700;
    auto refused = NewStoreFromConnInfo(ctx, bad, nullptr);
    ASSERT_FALSE(refused) << c.name;
    // The prefix shows that the files were loaded and the dial failed; a failure to read them
    // would begin with "failed to create store tls config: ".
    EXPECT_TRUE(refused.error().Text().starts_with("failed to create etcd client: ")) << refused.error().Text();
  }
}

}  // namespace
}  // namespace vvz::adapter::etcd::testing
