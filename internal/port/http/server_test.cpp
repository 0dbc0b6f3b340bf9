/*
 * Runs real servers on local ports and checks what clients receive and what the logger catches;
 * the option and writer tests need no socket. SetUp gives each ServerTest a router whose routes
 * answer, throw or stall, Make builds a server on it, and Running or a thread of the test's own
 * calls Start. Tests that talk to the server call WaitListening first, because the port is bound
 * on that other thread. The stop tests cancel only after slow_started shows that a request is
 * inside its handler, so the shut-down has something to wait for.
 */
#include "internal/port/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "internal/port/http/router.h"
#include "internal/port/http/test_client.h"

namespace vvz::port::http {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::FreePort;
using testing::RawExchange;
using testing::Running;
using testing::WaitListening;

void Text(ResponseWriter& w, int code, std::string_view body) {
  w.WriteHeader(code);
  (void)w.Write(body);
}

TEST(ServerOptions, RejectBadValues) {
  // A null handler will do, as New does not look at it and nothing is served here.
  auto noLogger = New("", 1, nullptr, {WithLogger(nullptr)});
  ASSERT_FALSE(noLogger.has_value());
  EXPECT_EQ(noLogger.error().Text(), "invalid logger");

  // One missing key, one missing certificate, and both missing.
  for (auto [cert, key] : {std::pair{"cert.pem", ""}, std::pair{"", "key.pem"}, std::pair{"", ""}}) {
    auto s = New("", 1, nullptr, {WithTLS(cert, key)});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "invalid value of private key or ssl cert");
    EXPECT_TRUE(core::Is(s.error(), ErrInvalidTLS));
  }
  auto ok = New("", 15432, nullptr);
  ASSERT_TRUE(ok.has_value());
  // An empty host leaves just the colon and the port.
  EXPECT_EQ(ok->Addr(), ":15432");
}

// A writer that records what reaches it.
class SpyWriter : public ResponseWriter {
 public:
  HeaderMap& Header() override { return h; }
  void WriteHeader(int code) override { codes.push_back(code); }
  core::Result<size_t> Write(std::string_view d) override {
    body += d;
    return d.size();
  }
  HeaderMap h;
  // A list rather than one value, so that a second status getting through would show up as a
  // second entry.
  std::vector<int> codes;
  std::string body;
};

TEST(FrameWriter, PassesFirstStatusRecordsLast) {
  SpyWriter spy;
  FrameWriter w(spy);
  EXPECT_EQ(w.GetStatusCode(), 200);
  w.WriteHeader(404);
  w.WriteHeader(200);
  (void)w.Write("x");
  EXPECT_EQ(spy.codes, std::vector<int>{404});
  EXPECT_EQ(w.GetStatusCode(), 200);
  EXPECT_EQ(spy.body, "x");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<CaptureLogger>();
    port = FreePort();
    router.Get("/ok", [](ResponseWriter& w, Request&) { Text(w, 200, "fine"); });
    router.Get("/throw-early", [](ResponseWriter&, Request&) { throw std::runtime_error("early fault"); });
    router.Get("/throw-after-201", [](ResponseWriter& w, Request&) {
      // The status is out before the throw, which leaves ServeHTTP nothing to do but log.
      w.WriteHeader(201);
      throw std::runtime_error("late fault");
    });
    router.Get("/404-then-200", [](ResponseWriter& w, Request&) {
      w.WriteHeader(404);
      w.WriteHeader(200);
      (void)w.Write("first wins");
    });
    // Sends no status of its own; AnswersAsWrittenWithoutCompression expects 200 for it.
    router.Get("/text", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(2000, 'a')); });
    router.Get("/slow", [this](ResponseWriter& w, Request& req) {
      // A promise can be set only once, so a test may request /slow a single time; a second
      // request would throw here. SetUp runs on a new fixture for each test.
      slow_started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.Query("ms"))));
      Text(w, 200, "slow done");
    });
  }

  Server Make(std::vector<Option> extra = {}) {
    // Goes last, so it wins over a logger passed in extra and the tests can search log.
    extra.push_back(WithLogger(log));
    auto s = New("127.0.0.1", port, router.AsHandler(), extra);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  std::shared_ptr<CaptureLogger> log;
  int port = 0;
  Router router;
  std::promise<void> slow_started;
};

TEST_F(ServerTest, HandlerFaultsBecome500AndServingGoesOn) {
  // The destructor stops the server, also when a failed ASSERT leaves the test early.
  Running run(Make());
  ASSERT_TRUE(WaitListening(port));
  httplib::Client cli("127.0.0.1", port);

  auto early = cli.Get("/throw-early");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "Internal Server Error");
  // ServeHTTP logs before it writes the 500, so the entry exists by the time the client has its
  // answer.
  EXPECT_TRUE(log->Contains(logger::Level::Error, "panic=early fault"));

  auto late = cli.Get("/throw-after-201");
  ASSERT_TRUE(late);
  // The 201 was already passed on, so neither a 500 nor its text may follow.
  EXPECT_EQ(late->status, 201);
  EXPECT_EQ(late->body, "");
  EXPECT_TRUE(log->Contains(logger::Level::Error, "panic=late fault"));

  // Same client, same keep-alive connection: still served.
  auto ok = cli.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "fine");

  auto first = cli.Get("/404-then-200");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->body, "first wins");
}

TEST_F(ServerTest, AnswersAsWrittenWithoutCompression) {
  Running run(Make());
  ASSERT_TRUE(WaitListening(port));
  // A raw exchange shows the bytes as sent, with no client library to unpack them. The request
  // offers gzip and asks for ten bytes, yet the whole 2000 must come back with status 200,
  // uncompressed.
  std::string resp = RawExchange(port,
                                 "GET /text HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n"
                                 "Range: bytes=0-9\r\nConnection: close\r\n\r\n",
                                 2s);
  EXPECT_NE(resp.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("Content-Encoding"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Content-Length: 2000\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find(std::string(2000, 'a')), std::string::npos);
}

TEST_F(ServerTest, LongPathsReachTheRouter) {
  Running run(Make());
  ASSERT_TRUE(WaitListening(port));
  httplib::Client cli("127.0.0.1", port);
  // With the slash the path has 8001 characters. The 404 has to come with the body checked below,
  // not as a refusal for length.
  auto res = cli.Get(("/" + std::string(8000, 'p')).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Not Found\n");
  auto ok = cli.Get("/ok");  // the server is still there
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(ServerTest, GracefulStopWaitsThreeSecondsThenLeavesTheRequestRunning) {
  auto srv = Make();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // ctx is captured as a copy, so the thread holds a context of its own, while srv is used by
  // reference and must outlive the join.
  std::thread serving([&, ctx = ctx] { srv.Start(ctx); });
  ASSERT_TRUE(WaitListening(port));

  auto slow = std::async(std::launch::async, [&] {
    // The handler sleeps for 4 s, longer than the 3 s shut-down limit, and the client's 10 s read
    // time-out leaves room for the late answer.
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10, 0);
    return cli.Get("/slow?ms=4000");
  });
  slow_started.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  cancel();
  // Start returns while the request still has almost 4 s to run, which the 1 s bound proves: the
  // waiting is done by the stopper task and not by Start.
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "Start must return once the listener is closed";
  EXPECT_FALSE(testing::CanConnect(port)) << "no new connections after the stop";

  // The shut-down gives up waiting after 3 s and says so; the request goes on.
  while (!log->Contains(logger::Level::Error, "context deadline exceeded") &&
         std::chrono::steady_clock::now() - t0 < 5s)
    std::this_thread::sleep_for(20ms);
  // Measured from just before the cancel. The lower bound leaves 100 ms of slack below the 3 s
  // limit, and the loop's 5 s end turns a missing log entry into a failure instead of a hang.
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(log->Contains(logger::Level::Error, "context deadline exceeded"));
  EXPECT_GE(waited, 2900ms);
  // Blocks until the handler is done, about 1 s after the shut-down gave up on it.
  auto res = slow.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "slow done");
  EXPECT_EQ(res->get_header_value("Connection"), "close");
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndShortRequestsFinish) {
  auto srv = Make();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread serving([&, ctx = ctx] { srv.Start(ctx); });
  ASSERT_TRUE(WaitListening(port));

  // An idle keep-alive connection is closed as soon as the stop begins.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string rq = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, rq.data(), rq.size(), 0), static_cast<ssize_t>(rq.size()));
  std::string got;
  char buf[1024];
  // TCP may deliver the answer in pieces. Reading up to the end of the body leaves nothing
  // buffered, so the next recv can only report what happens to the connection afterwards.
  while (got.find("fine") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }

  auto slow = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", port);
    return cli.Get("/slow?ms=500");
  });
  slow_started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  serving.join();
  // This recv blocks until the server acts; 0 means an orderly close by the peer.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "idle connection closed";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "far below the 30 s idle time-out";
  ::close(fd);
  auto res = slow.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "slow done");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(log->Contains(logger::Level::Error, "deadline")) << "the short request ended within the limit";
}

TEST_F(ServerTest, StartsAtMostOnce) {
  auto srv = Make();
  {
    // Running gets a copy of srv, but both share one ServerData and so one Once. When the block
    // ends, that Once is spent for srv too.
    Running run(srv);
    ASSERT_TRUE(WaitListening(port));
  }
  auto t0 = std::chrono::steady_clock::now();
  srv.Start(core::Context::Background());  // would block forever if it served again
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(testing::CanConnect(port));
}

TEST_F(ServerTest, PortInUseIsLoggedAndStartReturns) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Holds the port before the server tries to bind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto srv = Make();
  // Called on the test's own thread: the failed Listen makes Start return before it serves,
  // otherwise this line would block.
  srv.Start(core::Context::Background());
  ::close(fd);
  EXPECT_TRUE(log->Contains(logger::Level::Error, "bind: address already in use")) << log->Entries().size();
}

TEST_F(ServerTest, SlowHeadersAreDropped) {
  Running run(Make());
  ASSERT_TRUE(WaitListening(port));
  std::chrono::milliseconds took{};
  // The blank line that ends the headers is left out, so the 2 s header time-out has to close the
  // connection. The bounds of 1.5 s and 4 s enclose that value; if the server never closed, the
  // exchange would run its full 5 s and fail the upper one.
  std::string resp = RawExchange(port, "GET /ok HTTP/1.1\r\nHost: x\r\n", 5s, &took);
  EXPECT_EQ(resp.find("fine"), std::string::npos) << resp;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ServerTest, EmptyHostListensOnEveryInterface) {
  // Built without Make, which fixes the host to 127.0.0.1.
  auto s = New("", port, router.AsHandler(), {WithLogger(log)});
  ASSERT_TRUE(s.has_value());
  Running run(*s);
  ASSERT_TRUE(WaitListening(port));
  httplib::Client v4("127.0.0.1", port);
  auto r4 = v4.Get("/ok");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "fine");
  httplib::Client v6("::1", port);
  if (auto r6 = v6.Get("/ok")) {  // where the host has IPv6
    EXPECT_EQ(r6->body, "fine");
  }
}

TEST_F(ServerTest, ServesTLSWithTheGivenCertificate) {
  auto tc = testing::MakeTestCert();
  Running run(Make({WithTLS(tc.cert, tc.key)}));
  ASSERT_TRUE(WaitListening(port));

  httplib::SSLClient cli("127.0.0.1", port);
  // The certificate is self-signed, so it acts as its own authority. Verification by address works
  // because its alternative names include 127.0.0.1.
  cli.set_ca_cert_path(tc.cert.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/ok");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "fine");
  // A throwing handler is turned into a 500 over TLS in the same way.
  auto fault = cli.Get("/throw-early");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);

  // Plain HTTP on the TLS port gets no answer.
  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(3, 0);
  auto p = plain.Get("/ok");
  // Either a failed exchange or a status other than 200 passes.
  EXPECT_TRUE(!p || p->status != 200);
  std::filesystem::remove_all(tc.dir);
}

TEST_F(ServerTest, MissingCertificateIsLogged) {
  auto srv = Make({WithTLS("/nonexistent/cert.pem", "/nonexistent/key.pem")});
  // New checks the paths only for being empty, so a missing file first shows when Start listens.
  // Start then logs the error and returns, which is why no thread is needed.
  srv.Start(core::Context::Background());
  EXPECT_TRUE(log->Contains(logger::Level::Error, "open /nonexistent/cert.pem: no such file or directory"));
  EXPECT_FALSE(testing::CanConnect(port));
}

}  // namespace
}  // namespace vvz::port::http
