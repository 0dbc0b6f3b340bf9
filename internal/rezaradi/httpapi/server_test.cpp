/*
 * Runs the real servers on free local ports through ManagerHTTP and checks what they answer over
 * the wire, from routing, tokens and TLS to role probes, restarts, size limits, metrics and
 * discovery. HTTPTest puts in-memory fakes behind the handlers, while StoreRoutesTest gives the
 * fake node a real cluster store. A test first sets up its command handlers, then starts the
 * manager, because MakeDeps copies the handlers into Deps. The fakes are shared by pointer, so a
 * test may change them between requests and see the next answer follow. The meter and the tracer
 * are process-wide: metrics add up from test to test, and a test that installs a tracer has to
 * take it out again.
 */
#include "internal/rezaradi/httpapi/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/adapter/etcd/test_fixture.h"
#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/port/http/test_client.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::httpapi {
namespace {

using port::http::testing::CaptureLogger;
using port::http::testing::CanConnect;
using port::http::testing::FreePort;
using port::http::testing::WaitListening;

const std::string kKey(64, 'k');

// Signing and checking share this one ring, so a token from ValidToken passes the validators that
// the fixtures build. The tokens signed by hand below use kKey directly and differ from a good one
// only in what they test.
std::shared_ptr<const token::KeyRing> Keys() {
  static auto keys = std::make_shared<const token::KeyRing>(std::vector<std::string>{kKey});
  return keys;
}

// A maker failure is recorded and gives an empty string, so the calling test goes on and its
// requests are refused instead of the empty result being read.
std::string ValidToken() {
  auto t = token::NewMaker(core::Second * 60).WithKeys(Keys()).CreateToken(core::Context::Background());
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : "";
}

// Both fields are read from server threads without a lock, so they are set while no request is
// running. cs stays null unless the fixture sets it, as StoreRoutesTest does before it starts the
// manager.
class FakeNode final : public NodeView {
 public:
  std::string ClusterUUID() const override { return uuid; }
  std::string BootUUID() const override { return "boot-1"; }
  cluster::ClusterStorePtr ClusterStore() const override { return cs; }
  std::string uuid;
  cluster::ClusterStorePtr cs;
};

// Records the names whose errors were reset, in call order. Only failOn makes a call fail, and it
// does so before the name is recorded, so after a failure reset holds just the names that went
// through earlier. mu guards the recording; services and failOn are changed only between requests.
class FakeServices final : public Services {
 public:
  std::vector<ServiceInfo> GetServices() const override { return services; }
  size_t GetServicesTotal() const override { return services.size(); }
  core::Error ResetErrors(const std::string& name) override {
    std::lock_guard lock(mu);
    if (name == failOn) return core::New("keeper gone");
    reset.push_back(name);
    return {};
  }
  std::vector<ServiceInfo> services;
  std::string failOn;
  std::mutex mu;
  std::vector<std::string> reset;
};

// One meter for every test in the process, so its counters carry over and a test can check that a
// series is there, not its value. The skip patterns keep the monitoring routes out of the request
// metrics, which MetricsParseAsPrometheusText relies on for "/healthz".
metrics::MeterPtr Meter() {
  static auto meter = [] {
    auto m = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus(),
                           metrics::WithSkipPatternURL("/metrics"), metrics::WithSkipPatternURL("/healthz"),
                           metrics::WithSkipPatternURL("/prometheus/discover")});
    EXPECT_TRUE(m);
    return *m;
  }();
  return meter;
}

// An empty auth sends no Authorization header at all, not an empty one. The 20 s read timeout is
// longer than the server's 5 s request deadline, so a slow handler shows up as the server's own
// answer and not as a client error. The result is empty when the exchange itself failed, so
// callers check it before they read the status.
httplib::Result Get(int port, const std::string& path, const std::string& auth = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  httplib::Headers h;
  if (!auth.empty()) h.emplace("Authorization", auth);
  return cli.Get(path, h);
}
// Sends an empty body; the header and timeout rules are those of Get.
httplib::Result Post(int port, const std::string& path, const std::string& auth = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  httplib::Headers h;
  if (!auth.empty()) h.emplace("Authorization", auth);
  return cli.Post(path, h, "", "application/json");
}

// SetUp makes only the fakes. Nothing listens until a test calls StartOne or builds its own
// manager, which leaves room to change commands_ first.
class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_shared<FakeNode>();
    services_ = std::make_shared<FakeServices>();
    states_ = std::make_shared<keeper::KeeperStates>();
    log_ = std::make_shared<CaptureLogger>();
  }

  // Copies commands_ as it is now, so a handler set after this call never reaches the servers.
  // requestTimeout keeps its default of 5 s, which the timeout test measures.
  Deps MakeDeps() {
    Deps d;
    d.clusterName = "c1";
    d.etcdURLs = {"http://127.0.0.1:2379", "127.0.0.1:2379"};
    d.state = node_;
    d.procMng = services_;
    d.keeperStates = states_;
    d.storeConn = std::make_shared<entities::store::ClusterStoreConnInfo>();
    d.log = log_;
    d.meter = Meter();
    d.commands = commands_;
    d.validator = token::NewValidator().WithKeys(Keys()).RequireExpiry();
    return d;
  }

  // One shared port with both route groups.
  int StartOne() {
    // The error of Reconfigure is not looked at here; a failed start shows up as a failed
    // WaitListening.
    int port = FreePort();
    mgr_ = std::make_unique<ManagerHTTP>(MakeDeps());
    mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port, .PortMetrics = port});
    EXPECT_TRUE(WaitListening(port));
    return port;
  }

  void TearDown() override {
    // mgr_ is null when the test ended before it made a manager.
    if (mgr_) mgr_->Stop();
  }

  std::shared_ptr<FakeNode> node_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<keeper::KeeperStates> states_;
  std::shared_ptr<CaptureLogger> log_;
  CommandRoutes commands_;
  std::unique_ptr<ManagerHTTP> mgr_;
};

// Takes one manager through a shared port, a defaulted metrics port, two ports, unchanged settings
// and finally no port, so each step also checks that the servers of the step before are gone or
// still running as they should be.
TEST_F(HTTPTest, OnePortServesBothGroupsAndTwoPortsSplitThem) {
  int port = StartOne();
  auto status = Get(port, "/rezaradi/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  for (const char* path : {"/healthz", "/metrics"}) {
    auto res = Get(port, path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }

  // PortMetrics 0: one server, the record then holds Port in PortMetrics.
  int single = FreePort();
  // Passing the address picks the overload that takes the record itself, the one that writes the
  // defaulted PortMetrics back. The other overload gets a const reference and leaves the caller's
  // record alone.
  entities::cluster::HTTP zero{.Port = single, .PortMetrics = 0};
  mgr_->Reconfigure(core::Context::Background(), &zero);
  EXPECT_EQ(zero.PortMetrics, single);
  ASSERT_TRUE(WaitListening(single));
  // The earlier port has to be closed by the time Reconfigure returned, not some time later.
  EXPECT_FALSE(CanConnect(port));
  auto health = Get(single, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
  EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  int api = FreePort(), mon = FreePort();
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = api, .PortMetrics = mon});
  ASSERT_TRUE(WaitListening(api));
  ASSERT_TRUE(WaitListening(mon));
  // Ports are kept as ":" plus the number, in a set: two different ports give two entries, and
  // their order carries no meaning.
  EXPECT_EQ(mgr_->ActivePorts(), (std::set<std::string>{":" + std::to_string(api), ":" + std::to_string(mon)}));
  EXPECT_EQ(Get(api, "/rezaradi/v1/status")->status, 200);
  // With two ports each server knows only its own group, so the API path is unknown on the metrics
  // port, just as "/metrics" is on the API port below.
  EXPECT_EQ(Get(mon, "/rezaradi/v1/status")->status, 404);
  EXPECT_EQ(Get(mon, "/metrics")->status, 200);
  auto missing = Get(api, "/metrics");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not Found\n");
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get(api, "/rezaradi/v1/nothing")->status, 404);

  // The same ports and TLS flag restart nothing, new certificate paths or not.
  size_t before = log_->Entries().size();
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = api, .PortMetrics = mon});
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = mon, .PortMetrics = api});
  EXPECT_EQ(log_->Entries().size(), before);

  // Port 0: no server.
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = 0, .PortMetrics = mon});
  // PortMetrics still names a port in this call, yet both servers go: Port 0 by itself turns HTTP
  // off.
  EXPECT_TRUE(log_->Contains(logger::Level::Info, "active http ports: none"));
  EXPECT_FALSE(CanConnect(api));
  EXPECT_FALSE(CanConnect(mon));
}

// First a certificate without a key, which makeServers refuses with the server's role in front of
// the reason, then a full pair on the same port, which is free because the refused server never
// listened.
TEST_F(HTTPTest, TLSNeedsBothFiles) {
  mgr_ = std::make_unique<ManagerHTTP>(MakeDeps());
  int port = FreePort();
  // TLS is not wanted, and the server refuses the half pair: the caller
  // hears why, and nothing listens.
  auto err = mgr_->Reconfigure(core::Context::Background(),
                               entities::cluster::HTTP{.Port = port, .PortMetrics = port, .SSLCert = "/nonexistent/cert.pem"});
  EXPECT_EQ(err.Text(), "init monitor and api server error: invalid value of private key or ssl cert");
  // ActivePorts stays empty after a failure. If the refused port were kept there, the next call
  // with the same settings would look like no change and would never try again.
  EXPECT_TRUE(mgr_->ActivePorts().empty()) << "the same settings are tried again";
  EXPECT_FALSE(CanConnect(port));
  // Stop also has to work on a manager that has no server running.
  mgr_->Stop();

  auto tc = port::http::testing::MakeTestCert();
  mgr_ = std::make_unique<ManagerHTTP>(MakeDeps());
  // Nothing about TLS is set apart from the two paths; giving both files is what makes the server
  // speak it.
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port, .PortMetrics = port, .SSLCert = tc.cert, .SSLKey = tc.key});
  ASSERT_TRUE(WaitListening(port));
  httplib::SSLClient cli("127.0.0.1", port);
  // The client takes the same certificate file as its CA, so with verification on the handshake
  // succeeds only if the server presents a certificate that checks out against it for 127.0.0.1.
  cli.set_ca_cert_path(tc.cert.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  std::error_code ec;
  // The error_code form does not throw, so a directory that cannot be removed does not fail the
  // test.
  std::filesystem::remove_all(tc.dir, ec);
}

// Sends each refused header value to each token route, 8 values on 6 routes, and expects the same
// 401 body every time. Then a good token has to pass on some of the same routes.
TEST_F(HTTPTest, TokenRoutesRefuseMissingBadAndExpiryLessTokens) {
  // Both stubs answer 200 to anything, so a 401 on the command routes can only come from the token
  // check in front of them.
  commands_.submit = [](port::http::ResponseWriter& w, port::http::Request&) { w.WriteHeader(200); };
  commands_.status = [](port::http::ResponseWriter& w, port::http::Request&) { w.WriteHeader(200); };
  int port = StartOne();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Signed with the right key and valid in time, but without "exp", so what refuses it is the
  // validator's RequireExpiry.
  auto noExp = token::Sign(R"({"alg":"HS512","typ":"JWT"})",
                           fmt::format(R"({{"iat":{},"nbf":{},"sub":"vivevezazo"}})", now, now), "HS512", kKey);
  ASSERT_TRUE(noExp);
  auto expired = token::Sign(R"({"alg":"HS512","typ":"JWT"})",
                             fmt::format(R"({{"exp":{},"sub":"vivevezazo"}})", now - 10), "HS512", kKey);
  ASSERT_TRUE(expired);
  // The claims are fine and the expiry is a minute ahead; only the signing key is not in the ring.
  auto otherKey = token::Sign(R"({"alg":"HS512","typ":"JWT"})",
                              fmt::format(R"({{"exp":{},"sub":"vivevezazo"}})", now + 60), "HS512",
                              std::string(64, 'x'));
  ASSERT_TRUE(otherKey);
  std::string good = ValidToken();

  struct Route {
    bool post;
    std::string path;
  };
  std::vector<Route> routes{{false, "/rezaradi/v1/restart"},          {true, "/rezaradi/v1/commands"},
                            {false, "/rezaradi/v1/commands/7"},       {true, "/rezaradi/v1/reset-errors"},
                            {false, "/rezaradi/v1/cluster/topology"}, {false, "/rezaradi/v1/cluster/status"}};
  // The empty entry stands for a request without the header. "bearer " carries a good token, so
  // its refusal shows that the scheme is matched with its exact case.
  std::vector<std::string> refused{"",
                                   "Basic dXNlcjpwYXNz",
                                   "bearer " + good,
                                   "Bearer",
                                   "Bearer not-a-token",
                                   "Bearer " + *noExp,
                                   "Bearer " + *expired,
                                   "Bearer " + *otherKey};
  for (const auto& route : routes) {
    for (const auto& auth : refused) {
      auto res = route.post ? Post(port, route.path, auth) : Get(port, route.path, auth);
      ASSERT_TRUE(res) << route.path;
      EXPECT_EQ(res->status, 401) << route.path << " with " << auth;
      EXPECT_EQ(res->body, "{\"version\":\"v1\",\"error\":\"Unauthorized\"}\n") << route.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
  }
  // The restart route was among those refused, so an empty queue proves that its handler did not
  // run behind the 401.
  EXPECT_EQ(mgr_->RestartChan().Size(), 0u);

  // Surrounding blanks around a valid token pass.
  auto res = Get(port, "/rezaradi/v1/restart", "Bearer   " + good + "  ");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"version\":\"v1\",\"data\":\"OK\"}\n");
  EXPECT_EQ(Get(port, "/rezaradi/v1/commands/7", "Bearer " + good)->status, 200);
  EXPECT_EQ(Post(port, "/rezaradi/v1/commands", "Bearer " + good)->status, 200);
  // The open routes need none.
  EXPECT_EQ(Get(port, "/rezaradi/v1/status")->status, 200);
  // No keeper has reported a state, so the probe answers 500 from its handler; a missing token
  // would have given 401.
  EXPECT_EQ(Get(port, "/rezaradi/v1/master")->status, 500);
}

// A tracer that records the trace headers handed to it.
class HeaderTracer final : public tracing::Tracer {
 public:
  // Keeps a plain pointer to its tracer, so the tracer has to outlive every span it handed out.
  // All ids are constant, as no test looks at them.
  class QuietSpan final : public tracing::Span {
   public:
    explicit QuietSpan(HeaderTracer* t) : tracer(t) {}
    void AddAttrs(const std::vector<tracing::Attr>&) override {}
    void End() override {}
    std::string GetName() const override { return name; }
    std::string ID() const override { return "1"; }
    core::Error SetError(const core::Error& err) override { return err; }
    // The name goes to the span first and is then moved into the tracer's list. That list is how a
    // test learns that a handler has begun.
    void SetName(std::string n) override {
      name = n;
      std::lock_guard lock(tracer->mu);
      tracer->spans.push_back(std::move(n));
    }
    std::string TraceID() const override { return "1"; }
    HeaderTracer* tracer;
    std::string name;
  };
  void InjectHTTP(const core::Context&, tracing::Headers&) override {}
  // The context comes back unchanged: the span is not attached to it, and spans fills only through
  // SetName.
  std::pair<core::Context, tracing::SpanPtr> StartSpan(const core::Context& ctx) override {
    return {ctx, std::make_shared<QuietSpan>(this)};
  }
  // Runs on the server's threads. Only requests that carry "traceparent" leave an entry, so the
  // other requests of a test do not disturb seen.
  core::Context ExtractHTTP(const core::Context& ctx, const tracing::Headers& headers) override {
    std::lock_guard lock(mu);
    if (auto it = headers.find("traceparent"); it != headers.end()) seen.push_back(it->second);
    return ctx;
  }
  // Guards seen and spans, which server threads append to while the test thread polls them through
  // Started.
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> spans;
  // Looks for name anywhere in a recorded span name, so the span may be called more than just the
  // handler's name.
  bool Started(std::string_view name) {
    std::lock_guard lock(mu);
    for (const auto& s : spans)
      if (s.find(name) != std::string::npos) return true;
    return false;
  }
};

// Waits for cond, at most limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The condition is checked once more after the limit, so a change during the last 10 ms sleep
  // still counts, and it is checked at least once even with a limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The resident size of this process (the daemon's server runs in it).
size_t RSSBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   2048 kB". Cutting 6 characters drops the label, stoull skips
    // the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Requests far larger than the API takes, on routes with and without a
// token: each is refused with its status before the server holds more
// than its limits (the body is not read at all where the length says it
// is too long, or where the token is missing), the process stays within a
// few MB of its idle size, and the API goes on answering.
TEST_F(HTTPTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  // A command route that reads its body.
  commands_.submit = [](http::ResponseWriter& w, http::Request& r) {
    // A body that could not be read gives 400 here. The cases below expect 413, so a 400 would
    // show that the answer of the size limit was lost.
    const auto& body = r.Body();
    sendError(w, body ? 200 : 400);
  };
  int port = StartOne();
  const std::string auth = "Authorization: Bearer " + ValidToken() + "\r\n";
  // One request goes through before the measurement, so what the server allocates for its first
  // answer belongs to the idle size.
  ASSERT_EQ(Get(port, "/rezaradi/v1/status")->status, 200);
  const size_t idle = RSSBytes();

  // Gives the same piece until n bytes went (no allocation on the way:
  // the client's memory is this process's too).
  auto repeat = [](std::shared_ptr<std::string> piece, size_t n, std::function<void(std::string&)> next = nullptr) {
    // The count lives behind a shared pointer because the closure is copied into a std::function;
    // all copies then continue the same count, and the const call operator can still advance it.
    auto sent = std::make_shared<size_t>(0);
    // An empty view ends the stream. The view points into piece, which next may rewrite, so it
    // holds only until the following call. The total is checked before a piece is given, so the
    // last one may go past n.
    return [=]() -> std::string_view {
      if (*sent >= n) return {};
      if (next) next(*piece);
      *sent += piece->size();
      return *piece;
    };
  };
  const std::string block(64 * 1024, 'x');
  // The chunk size line is hexadecimal: 10000 is 65536, exactly the 64 * 1024 bytes of block. The
  // two have to change together or the chunked framing breaks.
  auto chunk = std::make_shared<std::string>("10000\r\n" + block + "\r\n");
  // Header fields of about 4 KB, each of its own name.
  auto field = std::make_shared<std::string>("X-Pad-00000000: " + std::string(4000, 'h') + "\r\n");
  auto count = std::make_shared<unsigned>(0);
  // Overwrites the 8 digits after the 6 characters "X-Pad-", giving X-Pad-00000000, X-Pad-00000001
  // and so on. The length stays at 16 + 4000 + 2 = 4018 bytes, so a total of 20000 times the size
  // ends after exactly 20000 fields.
  auto rename = [count](std::string& f) {
    char name[9];
    std::snprintf(name, sizeof name, "%08u", (*count)++);
    f.replace(6, 8, name);
  };
  // The header block is left open on purpose: each case adds its own length or encoding field and
  // the blank line that ends it.
  const std::string post = "POST /rezaradi/v1/commands HTTP/1.1\r\nHost: x\r\n" + auth;
  struct Case {
    std::string name, head;
    std::function<std::string_view()> more;
    std::string status;
  };
  // Where more is null only the head is sent, so the answer has to come without a byte of the
  // body. The streamed bodies stop after about 256 MB (256u << 20), short of the declared
  // 1073741824 bytes, so waiting for the full length would not end in an answer either.
  const std::vector<Case> cases = {
      {"a declared gigabyte, nothing of it sent", post + "Content-Length: 1073741824\r\n\r\n", nullptr,
       "HTTP/1.1 413 "},
      {"a declared gigabyte, sent", post + "Content-Length: 1073741824\r\n\r\n",
       repeat(std::make_shared<std::string>(block), 256u << 20), "HTTP/1.1 413 "},
      {"a chunked body without end", post + "Transfer-Encoding: chunked\r\n\r\n", repeat(chunk, 256u << 20),
       "HTTP/1.1 413 "},
      {"no token, a body the server never reads",
       "POST /rezaradi/v1/reset-errors HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n", nullptr,
       "HTTP/1.1 401 "},
      {"twenty thousand header fields of 4 KB on a route without a token",
       "GET /rezaradi/v1/status HTTP/1.1\r\nHost: x\r\n", repeat(field, 20000u * field->size(), rename),
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    const std::string answer = port::http::testing::StreamExchange(port, c.head, c.more, std::chrono::seconds(60));
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 200);
    // The margin is 32 MB. Holding the 256 MB body, or the roughly 80 MB of header fields (20000 *
    // 4018 bytes), would go well past it.
    EXPECT_LT(RSSBytes(), idle + (32u << 20)) << c.name << ": the server held the request";
    auto status = Get(port, "/rezaradi/v1/status");
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->status, 200) << c.name;
  }
  // A body within the limit still arrives whole, in one piece or chunked.
  httplib::Client cli("127.0.0.1", port);
  httplib::Headers h{{"Authorization", "Bearer " + ValidToken()}};
  // Exactly 1048576 bytes, which still has to be accepted.
  EXPECT_EQ(cli.Post("/rezaradi/v1/commands", h, std::string(1 << 20, 'b'), "application/json")->status, 200);
  // One chunk of 5 bytes and the zero chunk that ends the body. "Connection: close" has the server
  // close the connection after its answer, so the exchange can end there.
  const std::string chunked = port::http::testing::StreamExchange(
      port, post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      nullptr, std::chrono::seconds(20));
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 ")) << chunked;
}

// Covers how the "all" value is read, then the two ways a request can meet a full restart queue:
// the event loop takes the pending entry, or the servers are restarted under the waiting request.
TEST_F(HTTPTest, RestartFlagAndQueue) {
  int port = StartOne();
  std::string auth = "Bearer " + ValidToken();
  struct Case {
    std::string query;
    bool all;
  };
  // Only a missing or empty value, 0 and the three spellings of false mean false; anything else
  // means true, even "no". With the name given twice the first value counts, so "?all=0&all=1" is
  // false.
  std::vector<Case> cases{{"", false},         {"?all=", false},     {"?all=0", false},   {"?all=false", false},
                          {"?all=FALSE", false}, {"?all=False", false}, {"?all=1", true},    {"?all=true", true},
                          {"?all=yes", true},    {"?all=no", true},     {"?all=0&all=1", false}};
  // The channel is returned by value, but the copy works on the manager's own queue, so it sees
  // what the handlers send.
  auto ch = mgr_->RestartChan();
  for (const auto& c : cases) {
    auto res = Get(port, "/rezaradi/v1/restart" + c.query, auth);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200);
    // TryRecv does not wait, so the flag has to be queued before the 200 goes out. Taking it also
    // frees the single place; otherwise the next request of the loop would hang.
    auto got = ch.TryRecv();
    ASSERT_TRUE(got.has_value()) << c.query;
    EXPECT_EQ(*got, c.all) << c.query;
  }

  // A restart while one is pending waits until the loop has taken it.
  ASSERT_TRUE(ch.TrySend(true));
  std::atomic<bool> answered{false};
  // It does not matter whether this request reaches the handler before or after the first Recv:
  // the pending entry comes out first, and the second Recv waits for the one sent here.
  std::thread second([&] {
    auto res = Get(port, "/rezaradi/v1/restart?all=1", auth);
    answered = res && res->status == 200;
  });
  auto first = ch.Recv(core::Context::Background());
  ASSERT_TRUE(first);
  auto next = ch.Recv(core::Context::Background());
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
  second.join();
  EXPECT_TRUE(answered);

  // A request waiting for a full queue does not hold up a restart of the
  // servers, which the event loop runs while it is not reading the queue.
  ASSERT_TRUE(ch.TrySend(true));
  auto tracer = std::make_shared<HeaderTracer>();
  // The servers are already running, so the tracer has to take effect for requests that come after
  // this line.
  tracing::SetTracer(tracer);
  std::atomic<bool> waiting{true};
  std::thread third([&] {
    (void)Get(port, "/rezaradi/v1/restart?all=1", auth);
    waiting = false;
  });
  // The request is in its handler, which waits for the full queue.
  ASSERT_TRUE(Eventually([&] { return tracer->Started("handlerRestart"); }));
  int other = FreePort();
  auto start = std::chrono::steady_clock::now();
  mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = other, .PortMetrics = other});
  third.join();
  // 2.5 s is half the 5 s request deadline. The waiting handler therefore has to give up because
  // its server stops; sitting out its own deadline would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(waiting);
  // The entry left is the one put in above; the abandoned request added nothing.
  EXPECT_EQ(ch.Size(), 1u);
  // The tracer is global, so it has to be removed or later tests would go on recording into it.
  tracing::SetTracer(nullptr);
}

TEST_F(HTTPTest, StatusAndResetErrors) {
  auto svc = [](std::string name, bool keeper) {
    ServiceInfo info;
    info.Name = std::move(name);
    info.IsKeeper = keeper;
    return info;
  };
  // The service that is no keeper sits between keepers, so the reset has to skip it and still
  // reach keeper-c.
  services_->services = {svc("keeper-a", true), svc("keeper-b", true), svc("other", false), svc("keeper-c", true)};
  int port = StartOne();
  auto res = Get(port, "/rezaradi/v1/status");
  ASSERT_TRUE(res);
  auto body = json::Parse(res->body);
  ASSERT_TRUE(body);
  const auto& data = (*body)["data"];
  EXPECT_EQ((*body)["version"], "v1");
  EXPECT_EQ(data["cluster"], "c1");
  // The URLs appear as configured, with or without a scheme; discovery is the route that strips
  // them.
  EXPECT_EQ(data["cluster_store"], json::ordered_json({"http://127.0.0.1:2379", "127.0.0.1:2379"}));
  EXPECT_EQ(data["run_services"], 4);
  EXPECT_EQ(data["cluster_uuid"], "");
  EXPECT_EQ(data["boot_uuid"], "boot-1");
  EXPECT_EQ(data["log_level"], "debug");
  EXPECT_TRUE(data["uptime"].is_number_integer());
  EXPECT_FALSE(data["net_interfaces"].empty());
  std::vector<std::string> keys;
  // The items come in the order of the body, so the comparison below also fixes the order of the
  // fields, not only their names.
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster", "uptime", "cluster_store", "net_interfaces", "log_level",
                                            "run_services", "cluster_uuid", "boot_uuid"}));

  std::string auth = "Bearer " + ValidToken();
  auto reset = Post(port, "/rezaradi/v1/reset-errors", auth);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_EQ(reset->body, "{\"version\":\"v1\",\"data\":\"OK\"}\n");
  EXPECT_EQ(services_->reset, (std::vector<std::string>{"keeper-a", "keeper-b", "keeper-c"}));

  services_->reset.clear();
  services_->failOn = "keeper-b";
  reset = Post(port, "/rezaradi/v1/reset-errors", auth);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 500);
  EXPECT_EQ(reset->body, "{\"version\":\"v1\",\"error\":\"Internal Server Error\"}\n");
  // The reset stops at the first failure: keeper-a was done before it and stays done, keeper-c is
  // never tried.
  EXPECT_EQ(services_->reset, std::vector<std::string>{"keeper-a"});
  EXPECT_TRUE(log_->Contains(logger::Level::Error, "error reseting errors"));

  // With no service at all there is nothing to reset, and that still counts as success.
  services_->services.clear();
  services_->failOn.clear();
  EXPECT_EQ(Post(port, "/rezaradi/v1/reset-errors", auth)->status, 200);
}

// The probes answer by status alone: 200 when the keeper's state fits the role, 500 when it does
// not or when no keeper is known, 404 when several keepers match and the answer would be
// ambiguous.
TEST_F(HTTPTest, RoleProbesAnswerFromKeptStates) {
  int port = StartOne();
  // No response gives -1, which equals none of the expected codes, so the comparison in the test
  // fails instead of an empty result being read.
  auto probe = [&](const std::string& route, const std::string& shard = "") {
    auto res = Get(port, "/rezaradi/v1/" + route + (shard.empty() ? "" : "?shard=" + shard));
    EXPECT_TRUE(res);
    EXPECT_TRUE(!res || res->body.empty());
    return res ? res->status : -1;
  };
  auto probes = [&](const std::string& shard = "") {
    return std::vector<int>{probe("master", shard), probe("replica", shard), probe("referee", shard)};
  };
  EXPECT_EQ(probes(), (std::vector<int>{500, 500, 500}));

  states_->Set("k1", {.State = "LEADER_RW", .Shard = "s1"});
  EXPECT_EQ(probes(), (std::vector<int>{200, 500, 500}));
  EXPECT_EQ(probes("s1"), (std::vector<int>{200, 500, 500}));
  // No keeper belongs to s2, which is answered like an empty state, not as an unknown path.
  EXPECT_EQ(probes("s2"), (std::vector<int>{500, 500, 500}));

  // A switchover: the keeper's state changes, the probes follow.
  states_->Set("k1", {.State = "FOLLOWER", .Shard = "s1"});
  EXPECT_EQ(probes(), (std::vector<int>{500, 200, 500}));
  states_->Set("k1", {.State = "LEADER_RO", .Shard = "s1"});
  // A read-only leader counts as master just as LEADER_RW does.
  EXPECT_EQ(probes(), (std::vector<int>{200, 500, 500}));

  states_->Set("k2", {.State = "REFEREE", .Shard = "s2"});
  // Two keepers now match a probe without a shard, so no role can be given. Naming the shard
  // narrows it to one keeper and brings the answers back.
  EXPECT_EQ(probes(), (std::vector<int>{404, 404, 404}));
  EXPECT_EQ(probes("s2"), (std::vector<int>{500, 500, 200}));
  EXPECT_EQ(probes("s1"), (std::vector<int>{200, 500, 500}));
}

TEST_F(HTTPTest, MethodNotAllowedTimeoutAndRecovery) {
  std::atomic<int> slowCalls{0};
  // The id in the path chooses the behaviour: "throw" raises, "slow" runs into the deadline
  // without a status, "slow500" runs into it and then sets its own, and anything else answers at
  // once.
  commands_.status = [&](port::http::ResponseWriter& w, port::http::Request& r) {
    std::string id = r.PathValue("id");
    if (id == "throw") throw std::runtime_error("boom");
    if (id == "slow" || id == "slow500") {
      ++slowCalls;
      // Nobody sends on this channel, so Recv returns only when the request's context ends.
      core::Channel<bool> never;
      (void)never.Recv(r.Context());  // until the request's deadline
      if (id == "slow500") w.WriteHeader(500);
      return;
    }
    w.WriteHeader(200);
  };
  int port = StartOne();
  auto res = Post(port, "/rezaradi/v1/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET");
  // The refusal of a method carries no JSON error body, unlike the errors the handlers send.
  EXPECT_TRUE(res->body.empty());

  std::string auth = "Bearer " + ValidToken();
  auto thrown = Get(port, "/rezaradi/v1/commands/throw", auth);
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // The exception ended only its own request; the server still answers.
  EXPECT_EQ(Get(port, "/rezaradi/v1/status")->status, 200);

  auto start = std::chrono::steady_clock::now();
  auto slow = Get(port, "/rezaradi/v1/commands/slow", auth);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 504);
  EXPECT_TRUE(slow->body.empty());
  // The default deadline is 5 s; 100 ms are allowed for timer differences. A shorter time would
  // mean that something other than the deadline ended the request.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  auto own = Get(port, "/rezaradi/v1/commands/slow500", auth);
  ASSERT_TRUE(own);
  // The handler's own status wins over the 504, even though it was written after the deadline.
  EXPECT_EQ(own->status, 500);
  EXPECT_EQ(slowCalls, 2);
}

TEST_F(HTTPTest, TraceHeadersReachTheTracer) {
  auto tracer = std::make_shared<HeaderTracer>();
  tracing::SetTracer(tracer);
  int port = StartOne();
  httplib::Client cli("127.0.0.1", port);
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto res = cli.Get("/rezaradi/v1/master", httplib::Headers{{"traceparent", parent}});
  // Removed before the first assertion, because a failed ASSERT leaves the test at once and would
  // leave the tracer installed.
  tracing::SetTracer(nullptr);
  ASSERT_TRUE(res);
  std::lock_guard lock(tracer->mu);
  // Exactly one entry: the header is read once per request.
  EXPECT_EQ(tracer->seen, std::vector<std::string>{parent});
}

// A line of the Prometheus text format.
bool PrometheusLine(const std::string& line) {
  static const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]*( .*)?$)");
  // A metric name, optional labels, a value and an optional whole-number timestamp. Label values
  // may hold escaped characters, a comma after the last label is allowed, and +Inf and NaN count
  // as values, so a line like up{job="a"} 1 matches.
  static const std::regex sample(
      R"re(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? [-+]?([0-9.eE+-]+|Inf|NaN)( -?[0-9]+)?$)re");
  if (line.empty()) return true;
  // Only HELP and TYPE lines are accepted here; any other line that starts with # counts as
  // malformed.
  if (line[0] == '#') return std::regex_match(line, comment);
  return std::regex_match(line, sample);
}

TEST_F(HTTPTest, MetricsParseAsPrometheusText) {
  int port = StartOne();
  ASSERT_EQ(Get(port, "/rezaradi/v1/status")->status, 200);
  // Called so that the missing "/healthz" series below means it was skipped, not that nobody asked
  // for it.
  ASSERT_EQ(Get(port, "/healthz")->status, 200);
  auto res = Get(port, "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::istringstream in(res->body);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(PrometheusLine(line)) << line;
    if (!line.empty() && line[0] != '#') ++samples;
  }
  EXPECT_GT(samples, 0);
  EXPECT_NE(res->body.find("url=\"/rezaradi/v1/status\""), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("url=\"/healthz\""), std::string::npos);
}

TEST(RemoveProtocol, Endpoints) {
  struct Case {
    std::string in;
    std::string out;  // "" for an error
  };
  // A scheme and a path are dropped, and so are the brackets of an IPv6 host. A missing port is an
  // error without a scheme but leaves the bare colon with one. A port that is no number and a host
  // with extra colons are errors.
  std::vector<Case> cases{{"http://127.0.0.1:2379", "127.0.0.1:2379"},
                          {"127.0.0.1:2379", "127.0.0.1:2379"},
                          {"https://store.example:2379/path", "store.example:2379"},
                          {"https://store.example", "store.example:"},
                          {"http://[::1]:2379", "::1:2379"},
                          {"[::1]:2379", "::1:2379"},
                          {"store.example", ""},
                          {"a:b:c", ""},
                          {"http://host:port", ""}};
  for (const auto& c : cases) {
    auto got = removeProtocol(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.out);
    }
  }
}

// The routes that read the store.
class StoreRoutesTest : public adapter::etcd::testing::EtcdTest {
 protected:
  // The store, the node and the connection settings have to be ready before Reconfigure, since the
  // servers can take requests as soon as it returns. procMng is left unset, so tests on this
  // fixture keep away from the routes that use the service manager.
  void SetUp() override {
    raw_ = NewStore();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = ClusterName();
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto cs = cluster::NewClusterStore(info, std::make_shared<CaptureLogger>(), raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    node_ = std::make_shared<FakeNode>();
    node_->cs = cs_;
    Deps d;
    d.clusterName = ClusterName();
    // Not the address of the test's store: these strings are only what discovery is expected to
    // list, one with a scheme and one without.
    d.etcdURLs = {"http://127.0.0.1:2379", "127.0.0.1:2380"};
    d.state = node_;
    d.keeperStates = std::make_shared<keeper::KeeperStates>();
    d.storeConn = std::make_shared<entities::store::ClusterStoreConnInfo>(info);
    d.log = std::make_shared<CaptureLogger>();
    d.meter = Meter();
    d.validator = token::NewValidator().WithKeys(Keys()).RequireExpiry();
    port_ = FreePort();
    mgr_ = std::make_unique<ManagerHTTP>(d);
    mgr_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port_, .PortMetrics = port_});
    ASSERT_TRUE(WaitListening(port_));
  }
  void TearDown() override {
    // The servers stop first, so no handler is reading the cluster's keys while they are deleted.
    mgr_->Stop();
    (void)raw_->Delete(ctx_, "korvane/" + ClusterName(), true);
  }
  // The store underneath cs_, kept for the delete in TearDown.
  std::shared_ptr<adapter::etcd::Store> raw_;
  cluster::ClusterStorePtr cs_;
  std::shared_ptr<FakeNode> node_;
  std::unique_ptr<ManagerHTTP> mgr_;
  int port_ = 0;
};

// Follows discovery as the store fills up: without cluster data it fails, with an empty layout it
// lists only the store, and with hosts in the layout it gives one target for each.
TEST_F(StoreRoutesTest, DiscoveryListsDaemonsAndStore) {
  auto missing = Get(port_, "/prometheus/discover");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body, "{\"version\":\"v1\",\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");

  entities::cluster::ClusterData cd;
  // The two ports differ so that the targets show which one is used: it is PortMetrics, 15433.
  cd.Spec.HTTP = entities::cluster::HTTP{.Port = 15432, .PortMetrics = 15433};
  ASSERT_FALSE(cs_->PutClusterData(ctx_, cd));
  entities::cluster::TureenData tureen;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, tureen));
  auto empty = Get(port_, "/prometheus/discover");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body,
            "[{\"targets\":[],\"labels\":{\"service_name\":\"rezaradi\"}},"
            "{\"targets\":[\"127.0.0.1:2379\",\"127.0.0.1:2380\"],\"labels\":{\"service_name\":\"etcd\"}}]\n");

  for (const char* h : {"198.18.0.11", "198.18.0.12", "198.18.0.13"}) tureen.Layout[h] = {};
  ASSERT_FALSE(cs_->PutTureenData(ctx_, tureen));
  auto res = Get(port_, "/prometheus/discover");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto body = json::Parse(res->body);
  ASSERT_TRUE(body);
  // Collected in a set, so the order in which the hosts are listed is left open.
  std::set<std::string> targets;
  for (const auto& t : (*body)[0]["targets"]) targets.insert(t.get<std::string>());
  EXPECT_EQ(targets, (std::set<std::string>{"198.18.0.11:15433", "198.18.0.12:15433", "198.18.0.13:15433"}));
}

TEST_F(StoreRoutesTest, TopologyAndClusterStatusFailures) {
  std::string auth = "Bearer " + ValidToken();
  // No list of replication groups: the collector cannot be made.
  auto res = Get(port_, "/rezaradi/v1/cluster/topology", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"version\":\"v1\",\"error\":\"Internal Server Error\"}\n");

  // An empty list is not the same as no list: the collector can now be made but finds no topology,
  // so the answer changes from 500 to 404.
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, {}));
  res = Get(port_, "/rezaradi/v1/cluster/topology", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"version\":\"v1\",\"error\":\"Not Found\"}\n");

  // The stored list of groups is still empty here, so every name in these queries is unknown to
  // the store.
  for (const char* query : {"?filter=nosuch", "?filter=rg&exclude=rg", "?exclude=nosuch"}) {
    auto st = Get(port_, std::string("/rezaradi/v1/cluster/status") + query, auth);
    ASSERT_TRUE(st) << query;
    EXPECT_EQ(st->status, 500) << query;
    EXPECT_EQ(st->body, "{\"version\":\"v1\",\"error\":\"Internal Server Error\"}\n");
  }
}

}  // namespace
}  // namespace vvz::rezaradi::httpapi
