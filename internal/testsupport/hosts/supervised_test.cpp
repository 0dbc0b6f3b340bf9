// The harness's daemons run under their supervisor, as a real host runs
// the daemon under systemd: asked to restart (with or without its
// services), a daemon ends its own process and is back at once with a new
// boot id; stopped by the test, it stays down with its exit code.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "internal/testsupport/hosts/store.h"
#include "internal/token/keys.h"
#include "internal/token/token.h"

namespace vvz::testsupport::hosts {
namespace {

using namespace std::chrono_literals;

core::Context Ctx() { return core::Context::Background(); }

std::string Token() {
  auto parsed = token::ParseKeyList(kTokenKey);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  if (!parsed) return "";
  auto t = token::NewMaker(core::Second * 60).WithKeys(std::make_shared<const token::KeyRing>(*parsed)).CreateToken(Ctx());
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : "";
}

TEST(SupervisedDaemon, ComesBackWhenItEndsItselfAndStaysDownWhenStopped) {
  auto h = Hosts::UpWithDaemons(Ctx(), {.fabric = {.hosts = 1}, .cluster = "sv", .debug_log = false});
  ASSERT_TRUE(h) << h.error().Text();
  auto& hosts = **h;
  const int port = hosts.Port(1, kHTTPPort);
  ASSERT_GT(port, 0);
  auto get = [&](const std::string& path, const std::string& token) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = cli.Get(path, headers);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
  };
  // The boot id the daemon answers with now, "" while none answers.
  auto boot = [&] {
    static const std::regex id("\"boot_uuid\": *\"([^\"]+)\"");
    auto [status, body] = get("/rezaradi/v1/status", "");
    std::smatch m;
    return status == 200 && std::regex_search(body, m, id) ? m[1].str() : std::string();
  };
  std::string first;
  ASSERT_TRUE(Eventually([&] { return !(first = boot()).empty(); }, 60s)) << hosts.DaemonOutputs();
  const std::string token = Token();
  for (const char* path : {"/rezaradi/v1/restart", "/rezaradi/v1/restart?all=true"}) {
    SCOPED_TRACE(path);
    auto [status, body] = get(path, token);
    ASSERT_EQ(status, 200) << body;
    std::string now;
    ASSERT_TRUE(Eventually([&] { return !(now = boot()).empty() && now != first; }, 60s))
        << "not back as a new process\n"
        << hosts.DaemonOutputs();
    first = now;
  }
  ASSERT_NE(hosts.Daemon(1), nullptr);
  EXPECT_EQ(hosts.StopDaemon(1, core::Second * 30), 0);
  EXPECT_EQ(get("/rezaradi/v1/status", "").first, -1) << "a stopped daemon is not started again";
}

}  // namespace
}  // namespace vvz::testsupport::hosts
