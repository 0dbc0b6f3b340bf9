/*
 * Checks the router end to end: each test registers routes, starts a server on a free local port
 * and sends real requests with an httplib client. The first test walks a table of requests through
 * patterns, groups and methods, the second replaces the 404 and 405 answers, and the third runs
 * the recovery and time-out middlewares together. Each waits for the port to listen before the
 * first request.
 */
#include "internal/port/http/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <stdexcept>

#include "internal/port/http/middleware.h"
#include "internal/port/http/server.h"
#include "internal/port/http/test_client.h"

namespace vvz::port::http {
namespace {

using testing::CaptureLogger;
using testing::FreePort;
using testing::Running;
using testing::WaitListening;

void Text(ResponseWriter& w, int code, std::string_view body) {
  w.WriteHeader(code);
  (void)w.Write(body);
}

// One request and its expected answer. An empty token sends no Authorization header, and an empty
// want_allow skips the check of the Allow header.
struct Case {
  std::string method;
  std::string path;
  std::string token;
  std::string body;
  int status;
  std::string want_body;
  std::string want_allow;
};

TEST(Router, RoutesByPatternGroupAndMethod) {
  // The middleware runs while the server handles a request and the test reads the list itself,
  // hence the lock on both sides.
  std::mutex mu;
  std::vector<std::string> patterns;  // what the outer middleware saw after each request

  Router r;
  r.Use([&](Handler next) -> Handler {
    return [&, next](ResponseWriter& w, Request& req) {
      // The pattern is read after next, because routing happens inside it; before the call it
      // would still be empty.
      next(w, req);
      std::lock_guard lock(mu);
      patterns.push_back(req.RoutePattern());
    };
  });
  r.Get("/healthz", [](ResponseWriter& w, Request&) { Text(w, 200, "OK"); });
  r.Get("/x/static", [](ResponseWriter& w, Request&) { Text(w, 200, "static"); });
  r.Get("/x/{id}", [](ResponseWriter& w, Request& req) { Text(w, 200, "param " + req.PathValue("id")); });
  r.Get("/files/*", [](ResponseWriter& w, Request& req) { Text(w, 200, "rest " + req.PathValue("*")); });
  r.Route("/rezaradi/v1", [&](Router& api) {
    api.Get("/status", [](ResponseWriter& w, Request& req) { Text(w, 200, "status " + req.Query("shard")); });
    api.Group([&](Router& sec) {
      sec.Use([](Handler next) -> Handler {
        return [next](ResponseWriter& w, Request& req) {
          // Returning without calling next keeps the request from the group's handlers. Only the
          // group is guarded, so "/status" answers without a token.
          if (req.header.Get("Authorization") != "Bearer good") return Text(w, 401, "no");
          next(w, req);
        };
      });
      sec.Get("/commands/{id}", [](ResponseWriter& w, Request& req) { Text(w, 200, "cmd " + req.PathValue("id")); });
      sec.Post("/commands", [](ResponseWriter& w, Request& req) { Text(w, 200, "posted " + req.Body().value_or("?")); });
    });
  });

  int port = FreePort();
  auto srv = New("127.0.0.1", port, r.AsHandler());
  ASSERT_TRUE(srv.has_value());
  Running run(*srv);
  ASSERT_TRUE(WaitListening(port));

  // The order matters, as the checks on patterns below use positions in this list. "/healthz/"
  // expects 404 because of its empty last segment, and "a%2Fb" must arrive as one captured value.
  // DELETE on "/commands" expects 405 with only POST allowed, since "/commands/{id}" needs one
  // more segment.
  std::vector<Case> cases = {
      {"GET", "/healthz", "", "", 200, "OK", ""},
      {"GET", "/nope", "", "", 404, "Not Found\n", ""},
      {"POST", "/healthz", "", "", 405, "", "GET"},
      {"GET", "/healthz/", "", "", 404, "Not Found\n", ""},
      {"GET", "/x/static", "", "", 200, "static", ""},
      {"GET", "/x/other", "", "", 200, "param other", ""},
      {"GET", "/files/a/b/c", "", "", 200, "rest a/b/c", ""},
      {"GET", "/rezaradi/v1/status?shard=shard-1", "", "", 200, "status shard-1", ""},
      {"GET", "/rezaradi/v1/commands/abc", "", "", 401, "no", ""},
      {"GET", "/rezaradi/v1/commands/a%2Fb", "good", "", 200, "cmd a/b", ""},
      {"POST", "/rezaradi/v1/commands", "good", "{\"id\":\"1\"}", 200, "posted {\"id\":\"1\"}", ""},
      {"DELETE", "/rezaradi/v1/commands", "good", "", 405, "", "POST"},
      {"GET", "/rezaradi/v1", "", "", 404, "Not Found\n", ""},
  };
  httplib::Client cli("127.0.0.1", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Headers h;
    if (!c.token.empty()) h.emplace("Authorization", "Bearer " + c.token);
    // Any method other than GET and POST is sent as DELETE, so a new case with another method
    // needs its own branch.
    httplib::Result res = c.method == "GET"    ? cli.Get(c.path.c_str(), h)
                          : c.method == "POST" ? cli.Post(c.path.c_str(), h, c.body, "application/json")
                                               : cli.Delete(c.path.c_str(), h);
    // Stops the test when no response came back, as the lines below dereference res.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.want_body);
    if (!c.want_allow.empty()) {
      EXPECT_EQ(res->get_header_value("Allow"), c.want_allow);
    }
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  std::lock_guard lock(mu);
  // One entry per request shows that the top-level middleware also ran for the 404 and 405
  // answers.
  ASSERT_EQ(patterns.size(), cases.size());
  EXPECT_EQ(patterns[0], "/healthz");
  // No route matched "/nope", so the pattern was never set.
  EXPECT_EQ(patterns[1], "");
  EXPECT_EQ(patterns[5], "/x/{id}");
  EXPECT_EQ(patterns[7], "/rezaradi/v1/status");
  // The pattern carries the prefix of Route, while Group adds nothing to it.
  EXPECT_EQ(patterns[9], "/rezaradi/v1/commands/{id}");
}

TEST(Router, CustomFallbacks) {
  Router r;
  r.Get("/a", [](ResponseWriter& w, Request&) { Text(w, 200, "a"); });
  // Both fallbacks are set after the route, which works because Dispatch looks them up for each
  // request.
  r.NotFound([](ResponseWriter& w, Request&) { Text(w, 404, "{\"error\":\"Not Found\"}"); });
  r.MethodNotAllowed([](ResponseWriter& w, Request&) { Text(w, 405, "wrong method"); });
  int port = FreePort();
  auto srv = New("127.0.0.1", port, r.AsHandler());
  ASSERT_TRUE(srv.has_value());
  Running run(*srv);
  ASSERT_TRUE(WaitListening(port));
  httplib::Client cli("127.0.0.1", port);
  auto nf = cli.Get("/b");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "{\"error\":\"Not Found\"}");
  // "/a" is registered for GET only, so the path is known and the 405 fallback answers, not the
  // 404 one.
  auto na = cli.Put("/a", "", "text/plain");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->body, "wrong method");
}

// The daemon's chain: recovery and a request deadline inside the router.
TEST(Router, RecovererAndTimeoutMiddlewares) {
  auto log = std::make_shared<CaptureLogger>();
  Router r;
  // Recoverer is added first and so is the outer one: an exception passes through Timeout before
  // it is caught.
  r.Use(Recoverer(log));
  r.Use(Timeout(core::Millisecond * 200));
  r.Get("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  // Writes nothing, so the status must come from Timeout once the 200 ms are over.
  r.Get("/late", [](ResponseWriter&, Request& req) { req.Context().Wait(); });
  // Writes its status before the deadline passes; the 504 that Timeout then attempts must not
  // replace the 202.
  r.Get("/late-answered", [](ResponseWriter& w, Request& req) {
    Text(w, 202, "early");
    req.Context().Wait();
  });
  r.Get("/fast", [](ResponseWriter& w, Request& req) {
    // Seeing a deadline proves that Timeout put its narrowed context into the request before
    // calling the handler.
    Text(w, 200, req.Context().Deadline().has_value() ? "deadline" : "none");
  });
  int port = FreePort();
  auto srv = New("127.0.0.1", port, r.AsHandler());
  ASSERT_TRUE(srv.has_value());
  Running run(*srv);
  ASSERT_TRUE(WaitListening(port));
  httplib::Client cli("127.0.0.1", port);

  auto thrown = cli.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // Recoverer writes a status only, so the exception text reaches the log but not the client.
  EXPECT_EQ(thrown->body, "");
  EXPECT_TRUE(log->Contains(logger::Level::Error, "panic=boom"));

  auto late = cli.Get("/late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 504);

  auto answered = cli.Get("/late-answered");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 202);
  EXPECT_EQ(answered->body, "early");

  auto fast = cli.Get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->body, "deadline");
}

}  // namespace
}  // namespace vvz::port::http
