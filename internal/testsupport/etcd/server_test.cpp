/*
 * Starts real etcd processes, so etcd, and openssl for the TLS case, must be on the PATH. The
 * tests check that the endpoints have the expected form and number, that Running follows a kill, a
 * stop and a restart, that a stopped member becomes healthy again, and that the temporary
 * directory goes with the server.
 */
#include "internal/testsupport/etcd/server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vvz::testsupport::etcd {
namespace {

TEST(EtcdServer, StartsOneMemberAndCleansUp) {
  auto server = Server::Start(core::Context::Background());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_EQ((*server)->Endpoints().size(), 1u);
  EXPECT_TRUE((*server)->EndpointList().starts_with("http://127.0.0.1:"));
  std::string dir = (*server)->Dir();
  EXPECT_TRUE(std::filesystem::exists(dir));
  (*server)->Kill();
  EXPECT_FALSE((*server)->Running(0));
  // Kill leaves the directory in place; only destroying the Server removes it.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(EtcdServer, ThreeMembersFormOneClusterAndSurviveAMemberRestart) {
  auto server = Server::Start(core::Context::Background(), {.members = 3});
  ASSERT_TRUE(server) << server.error().Text();
  auto& s = **server;
  EXPECT_EQ(s.Endpoints().size(), 3u);
  s.StopMember(1);
  EXPECT_FALSE(s.Running(1));
  auto err = s.RestartMember(core::Context::Background(), 1);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(s.Running(1));
}

TEST(EtcdServer, ServesClientsOverTLS) {
  auto server = Server::Start(core::Context::Background(), {.tls = true});
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE((*server)->EndpointList().starts_with("https://127.0.0.1:"));
  for (const auto& f : {(*server)->TLS().CAFile, (*server)->TLS().CertFile, (*server)->TLS().KeyFile})
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

}  // namespace
}  // namespace vvz::testsupport::etcd
