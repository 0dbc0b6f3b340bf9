/*
 * Checks the daemon client against a stub daemon on loopback, and its address, error and retry
 * rules against small fakes. The fixture starts a new daemon for each of its tests and MakeClient
 * aims a client at the daemon's port with the same keys, so hit counters and recorded headers show
 * what reached the daemon. FixedConfig stands in for the cluster store, while LosingTransport and
 * ScriptedTransport replace the network to produce failures on demand. Time-outs matter
 * throughout: a short one ends retries early, and a long one proves that a single request was a
 * choice and not a lack of time.
 */
#include "internal/adapter/rezaradi/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/adapter/rezaradi/testdaemon/stub_daemon.h"
#include "internal/adapter/rezaradi/testdaemon/test_ca.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::adapter::rezaradi {
namespace {

using namespace std::chrono_literals;
using testdaemon::StubDaemon;
using testdaemon::StubOptions;

// Gives the same answer on each call: the error when built from one, else a cluster document in
// which just the HTTP settings are filled.
class FixedConfig final : public ConfigGetter {
 public:
  explicit FixedConfig(HTTP http) : http_(std::move(http)) {}
  explicit FixedConfig(core::Error err) : err_(std::move(err)) {}
  core::Result<ClusterData> GetClusterData(const core::Context&) override {
    // An unset error tests false, so an object built from settings falls through to the document.
    if (err_) return core::Fail(err_);
    ClusterData d;
    d.Spec.HTTP = http_;
    return d;
  }

 private:
  HTTP http_;
  core::Error err_;
};

// One key of the full key size, made of a repeated character. Another fill gives a well-formed key
// that the daemon does not hold, such as 'z' against the fixture's 'k'.
std::shared_ptr<const token::KeyRing> TestKeys(char fill = 'k') {
  return std::make_shared<token::KeyRing>(std::vector<std::string>{std::string(token::kKeySize, fill)});
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back.
  // Since listen is not called, a connection to it is refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// Owns one daemon and its keys per test. Counters and overrides therefore start fresh in each test
// but add up within it, which is why table-driven tests compare with an earlier count.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = TestKeys();
    daemon_ = std::make_unique<StubDaemon>(StubOptions{.cluster = "c1",
                                                       .net_interfaces = {"daemon-host", "127.0.0.1"},
                                                       .cert_file = {}, .key_file = {}, .keys = keys_});
    // A fatal failure in SetUp keeps the test body from running against a daemon that did not
    // start.
    ASSERT_TRUE(daemon_->Running());
  }
  // Only the port is set, with no certificate, so addresses come out as plain http. Null keys mean
  // the fixture's own, which the daemon accepts.
  Client MakeClient(int port, core::Duration timeout = 5s, std::shared_ptr<const token::KeyRing> keys = nullptr) {
    HTTP http;
    http.Port = port;
    auto c = New(nullptr, std::make_shared<FixedConfig>(http));
    c.WithTimeout(timeout).WithTokenMaker(token::NewMaker(60s).WithKeys(keys ? keys : keys_));
    return c;
  }
  std::shared_ptr<const token::KeyRing> keys_;
  std::unique_ptr<StubDaemon> daemon_;
  core::Context bg_ = core::Context::Background();
};

// A case with an empty want expects a refusal. The refused hosts carry a scheme, a path, user
// information or a space, or are empty.
TEST_F(ClientTest, RouteAddresses) {
  struct Case {
    std::string node;
    HTTP http;
    std::string want;  // empty: refused
  };
  HTTP plain = entities::cluster::DefaultHTTP();
  HTTP tls{.Port = 15432, .PortMetrics = 15432, .SSLCert = "c.pem", .SSLKey = "k.pem"};
  // A certificate without its key does not switch to https; both must be set.
  HTTP half{.Port = 15432, .PortMetrics = 15432, .SSLCert = "c.pem", .SSLKey = ""};
  // A port written in the node wins over the configured one: db-1.example:8080 keeps 8080 although
  // the settings say 15432. An IPv6 host keeps its brackets.
  std::vector<Case> cases = {
      {"10.1.2.3", plain, "http://10.1.2.3:15432/rezaradi/v1/status"},
      {"db-1.example:8080", plain, "http://db-1.example:8080/rezaradi/v1/status"},
      {"10.1.2.3", tls, "https://10.1.2.3:15432/rezaradi/v1/status"},
      {"10.1.2.3", half, "http://10.1.2.3:15432/rezaradi/v1/status"},
      {"[fe80::1]:15432", plain, "http://[fe80::1]:15432/rezaradi/v1/status"},
      {"https://evil.example/", plain, ""},
      {"evil.example/path", plain, ""},
      {"user@evil.example", plain, ""},
      {"a b", plain, ""},
      {"", plain, ""},
  };
  for (const auto& c : cases) {
    auto client = New(nullptr, std::make_shared<FixedConfig>(c.http));
    auto url = client.MakeURL(bg_, c.node, "/status");
    if (c.want.empty()) {
      ASSERT_FALSE(url) << c.node;
      EXPECT_TRUE(url.error().Text().starts_with("invalid node address")) << url.error().Text();
    } else {
      ASSERT_TRUE(url) << c.node << ": " << url.error().Text();
      EXPECT_EQ(*url, c.want);
    }
  }
  // A missing HTTP section means the default port.
  class NoHTTP final : public ConfigGetter {
    core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  };
  // The route is given without a leading slash here and with one in the table; both give a single
  // slash after v1.
  EXPECT_EQ(*New(nullptr, std::make_shared<NoHTTP>()).MakeURL(bg_, "h", "restart"), "http://h:15432/rezaradi/v1/restart");

  // The getter's error comes back with a prefix, and no address is made.
  auto failing = New(nullptr, std::make_shared<FixedConfig>(core::New("etcd down")));
  auto url = failing.MakeURL(bg_, "h", "status");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "get cluster data error: etcd down");
}

// The values expected here, such as the uptime of 42, are the stub's answers, so this checks that
// each field of the reply lands in its place.
TEST_F(ClientTest, StatusOfAnAnsweringDaemon) {
  daemon_->SetClusterUUID("uuid-1");
  auto info = MakeClient(daemon_->Port()).GetStatus(bg_, "127.0.0.1", "c1");
  EXPECT_EQ(info.Status, "OK");
  EXPECT_EQ(info.Cluster, "c1");
  EXPECT_EQ(info.Uptime, 42);
  EXPECT_EQ(info.NetInterfaces, (std::vector<std::string>{"daemon-host", "127.0.0.1"}));
  EXPECT_EQ(info.ClusterStore, (std::vector<std::string>{"http://127.0.0.1:2379"}));
  EXPECT_EQ(info.LogLevel, "info");
  EXPECT_EQ(info.RunServices, 2);
  EXPECT_EQ(info.ClusterUUID, "uuid-1");
  EXPECT_FALSE(info.BootUUID.empty());
  EXPECT_EQ(daemon_->LastHeader("User-Agent"), "vivevezazo");
  EXPECT_EQ(daemon_->LastHeader("Authorization"), "");  // the status route takes no token
}

// Runs each way a status request can fail through the real transport and checks the word it ends
// in.
TEST_F(ClientTest, StatusMapping) {
  const int port = daemon_->Port();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string node;
    int port;
    std::string cluster;
    std::string want;
    core::Duration timeout;  // short only where the client tries until its deadline
  };
  // A refused daemon port gives UNAVAILABLE and not CONNECT_REFUSED, because the refusal is
  // retried until the 300 ms run out and the deadline becomes the error. In the localhost row the
  // request does reach the daemon, which answers without listing that name.
  std::vector<Case> cases = {
      {"another cluster, matching host", [] {}, "127.0.0.1", port, "c2", "INVALID_CLUSTER", 30s},
      {"host the daemon does not list", [] {}, "localhost", port, "c1", "NODE_MISMATCH", 30s},
      {"undecodable reply", [this] { daemon_->SetStatusBody("{not json"); }, "127.0.0.1", port, "c1", "BAD_RESPONSE",
       30s},
      {"429 until the deadline", [this] { daemon_->SetForcedStatus(429); }, "127.0.0.1", port, "c1", "UNAVAILABLE",
       300ms},
      {"500 until the deadline", [this] { daemon_->SetForcedStatus(500); }, "127.0.0.1", port, "c1", "UNAVAILABLE",
       300ms},
      {"refused connection", [] {}, "127.0.0.1", ClosedPort(), "c1", "UNAVAILABLE", 300ms},
  };
  for (const auto& c : cases) {
    // The daemon is shared by the whole table, so what the previous case forced is undone before
    // the next one arranges its own.
    daemon_->SetForcedStatus(0);
    daemon_->SetStatusBody("");
    c.arrange();
    auto info = MakeClient(c.port, c.timeout).GetStatus(bg_, c.node, c.cluster);
    EXPECT_EQ(info.Status, c.want) << c.name;
    // A failure carries no daemon data, even where the daemon did answer, as for the wrong
    // cluster.
    if (c.want != "OK") {
      EXPECT_TRUE(info.Cluster.empty() && info.NetInterfaces.empty()) << c.name;
    }
  }
  // A cluster store that refuses connections.
  auto refused = New(nullptr, std::make_shared<FixedConfig>(core::New("dial tcp 127.0.0.1:2379: connect: connection refused")));
  // Here the getter fails before any address exists, so nothing is retried and the refusal itself
  // reaches the status word.
  EXPECT_EQ(refused.GetStatus(bg_, "127.0.0.1", "c1").Status, "CONNECT_REFUSED");
}

// Feeds errors straight to StatusWord, without a client, to fix which word each one gets.
TEST(StatusWordTest, TestsInOrder) {
  struct Case {
    core::Error err;
    std::string_view want;
  };
  // Adds the same prefix the client puts on transport failures, so the cause must be found beneath
  // it.
  auto wrap = [](const core::Error& e) { return core::Errorw(e, "send request error: {}", e); };
  // Most rows are told apart by a sentinel, but the refused connection is a plain error and can be
  // known only by its text. An unknown error and a cancelled context both end as UNAVAILABLE.
  std::vector<Case> cases = {
      {wrap(core::ErrDeadlineExceeded), "UNAVAILABLE"},
      {wrap(core::WrapText("dial tcp: lookup nowhere: no such host", ErrNameResolution)), "UNKNOWN_HOST"},
      {ErrInvalidClusterName, "INVALID_CLUSTER"},
      {ErrInvalidHTTPStatusCode, "BAD_RESPONSE"},
      {ErrInvalidResponse, "BAD_RESPONSE"},
      {wrap(core::New("dial tcp 127.0.0.1:1: connect: connection refused")), "CONNECT_REFUSED"},
      {ErrNodeMismatch, "NODE_MISMATCH"},
      {core::New("something else"), "UNAVAILABLE"},
      {wrap(core::ErrCanceled), "UNAVAILABLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusWord(c.err), c.want) << c.err.Text();
}

TEST(TransportTest, NameThatDoesNotResolveIsRecognised) {
  // Uses the bare curl transport, so the first failure is seen as it is, with no retry around it.
  // The .invalid domain is reserved and never resolves.
  CurlTransport t;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  auto resp = t.RoundTrip(ctx, Request{.Method = "GET", .URL = "http://no-such-host.invalid:15432/rezaradi/v1/status",
                                       .Headers = {}, .Body = {}, .Idempotent = true});
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), ErrNameResolution)) << resp.error().Text();
  // A failed lookup also counts as not sent, which lets the retry layer repeat even a request that
  // must not run twice.
  EXPECT_TRUE(core::Is(resp.error(), ErrRequestNotSent));
  EXPECT_EQ(StatusWord(resp.error()), "UNKNOWN_HOST");
}

// Proves that both the issuer and the host name of the daemon's certificate are checked.
TEST_F(ClientTest, TLSChecksTheDaemonCertificate) {
  testdaemon::TestCA ca = testdaemon::MakeTestCA({"IP:127.0.0.1"});
  ASSERT_FALSE(ca.ca_cert.empty());
  // The daemon lists localhost too, so a failure for that name below must come from the
  // certificate and cannot be a node mismatch.
  StubDaemon tls_daemon(StubOptions{.cluster = "c1", .net_interfaces = {"127.0.0.1", "localhost"},
                                    .cert_file = ca.server_cert, .key_file = ca.server_key, .keys = keys_});
  ASSERT_TRUE(tls_daemon.Running());
  HTTP http{.Port = tls_daemon.Port(), .PortMetrics = tls_daemon.Port(), .SSLCert = ca.server_cert,
            .SSLKey = ca.server_key};
  // WithTransport replaces the retries as well, so the retry layer is wrapped around the curl
  // transport again here. The time-out is a parameter because a rejected certificate is retried
  // until the deadline.
  auto trusting = [&](core::Duration timeout) {
    auto c = New(nullptr, std::make_shared<FixedConfig>(http));
    auto curl = std::make_shared<CurlTransport>();
    curl->WithCAFile(ca.ca_cert);
    c.WithTimeout(timeout).WithTransport(std::make_shared<DefaultRetryTransport>(curl));
    c.WithTokenMaker(token::NewMaker(60s).WithKeys(keys_));
    return c;
  };
  EXPECT_EQ(trusting(5s).GetStatus(bg_, "127.0.0.1", "c1").Status, "OK");
  // An Error tests true when it holds a failure, so EXPECT_FALSE on one means success, here and in
  // the tests below.
  EXPECT_FALSE(trusting(5s).ResetErrors(bg_, "127.0.0.1"));
  // The certificate names 127.0.0.1 only.
  EXPECT_EQ(trusting(300ms).GetStatus(bg_, "localhost", "c1").Status, "UNAVAILABLE");
  // Still the one hit of the first request: the handshake failed before a request could be sent.
  EXPECT_EQ(tls_daemon.Hits("status"), 1);
  // An authority the client does not trust.
  auto other = New(nullptr, std::make_shared<FixedConfig>(http));
  // Keeps the default transport, which has not been given the test authority's certificate.
  other.WithTimeout(300ms);
  EXPECT_EQ(other.GetStatus(bg_, "127.0.0.1", "c1").Status, "UNAVAILABLE");
  EXPECT_EQ(tls_daemon.Hits("status"), 1);
}

// Checks the query, the bearer token and what happens when the token is refused or cannot be made.
TEST_F(ClientTest, RestartAndResetErrorsCarryAToken) {
  auto client = MakeClient(daemon_->Port());
  EXPECT_FALSE(client.Restart(bg_, "127.0.0.1", true));
  EXPECT_EQ(daemon_->LastQuery(), "all=true");
  EXPECT_TRUE(daemon_->LastHeader("Authorization").starts_with("Bearer "));
  EXPECT_FALSE(client.Restart(bg_, "127.0.0.1", false));
  // Without the flag the query is left out altogether; there is no all=false.
  EXPECT_EQ(daemon_->LastQuery(), "");
  EXPECT_FALSE(client.ResetErrors(bg_, "127.0.0.1"));
  EXPECT_EQ(daemon_->Hits("reset-errors"), 1);

  // A token of keys the daemon does not accept is refused, and the refusal
  // is the answer.
  auto stranger = MakeClient(daemon_->Port(), 5s, TestKeys('z'));
  // The refused request is counted by the daemon too, so exactly one more hit shows that the
  // refusal was not retried.
  int restarts = daemon_->Hits("restart");
  EXPECT_EQ(stranger.Restart(bg_, "127.0.0.1", false), ErrInvalidHTTPStatusCode);
  EXPECT_EQ(daemon_->Hits("restart"), restarts + 1);

  // No key list at all: the token maker's error, nothing sent.
  int before = daemon_->Hits("reset-errors");
  // A key ring can be built from an error; the failure then surfaces only when a token is needed.
  auto keyless = MakeClient(daemon_->Port(), 5s, std::make_shared<token::KeyRing>(core::New("no keys found")));
  auto kerr = keyless.ResetErrors(bg_, "127.0.0.1");
  EXPECT_EQ(kerr.Text(), "send request error: create token: no keys found");
  EXPECT_EQ(daemon_->Hits("reset-errors"), before);
}

// Follows one command from queueing to its result, matching the id the client returns with the one
// the daemon received.
TEST_F(ClientTest, RemoteCommandPolledToItsResult) {
  // The first two polls find no result and the third one does, so the loop below must count two
  // pending answers.
  daemon_->SetPendingPolls(2);
  auto client = MakeClient(daemon_->Port());
  json::ordered_json params = {{"shard", "shard-1"}, {"force", true}};
  auto id = client.MethodCall(bg_, "127.0.0.1", "replica.reinit", params);
  ASSERT_TRUE(id) << id.error().Text();
  auto parsed = util::uuid::ParseBytes(*id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Version(), 4);
  auto sent = daemon_->Commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ID, *id);
  EXPECT_EQ(sent[0].Method, "replica.reinit");
  EXPECT_EQ(sent[0].Params, params);

  int pending = 0;
  core::Result<dto::rezaradi::DataRPC> result = core::Fail(ErrCommandNotFound);
  // The bound keeps a result that never comes from hanging the test. Success or any error other
  // than ErrCommandNotFound ends the loop at once.
  for (int i = 0; i < 10; ++i) {
    result = client.MethodCallStatus(bg_, "127.0.0.1", *id);
    if (result || !core::Is(result.error(), ErrCommandNotFound)) break;
    ++pending;
  }
  EXPECT_EQ(pending, 2);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->IsSuccess);
  EXPECT_EQ(result->Data["method"], "replica.reinit");
  EXPECT_EQ(result->Data["params"], params);

  // The slash and the space would change the route if they went into the path unescaped.
  auto unknown = client.MethodCallStatus(bg_, "127.0.0.1", "never/sent id");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrCommandNotFound);
}

// A command may have taken effect even when its answer is bad or missing, so one call must mean
// one request.
TEST_F(ClientTest, RemoteCommandIsNeverSentTwice) {
  auto client = MakeClient(daemon_->Port(), 400ms);
  // A full queue answers 429 once; the command is not repeated.
  daemon_->SetQueueFull(true);
  auto full = client.MethodCall(bg_, "127.0.0.1", "set.log.params", nullptr);
  ASSERT_FALSE(full);
  // The error matches both sentinels, so a caller can handle bad answers in general or a full
  // queue in particular.
  EXPECT_TRUE(core::Is(full.error(), ErrInvalidResponse)) << full.error().Text();
  EXPECT_TRUE(core::Is(full.error(), ErrCommandQueueFull)) << full.error().Text();
  EXPECT_EQ(daemon_->Hits("commands"), 1);

  // A daemon that takes the command but answers too late.
  daemon_->SetQueueFull(false);
  // Longer than the client's 400 ms, so the deadline passes after the daemon got the command but
  // before it answers.
  daemon_->SetDelay(700ms);
  auto late = client.MethodCall(bg_, "127.0.0.1", "set.log.params", nullptr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Text().starts_with("RPC request error: send request error: ")) << late.error().Text();
  EXPECT_TRUE(core::Is(late.error(), core::ErrDeadlineExceeded));
  daemon_->SetDelay({});
  // One hit from the full queue and one from the late answer; neither was repeated.
  EXPECT_EQ(daemon_->Hits("commands"), 2);
}

// Loses the reply of every request after the daemon got it, as a dropped
// connection does.
class LosingTransport final : public Transport {
 public:
  explicit LosingTransport(TransportPtr inner) : inner_(std::move(inner)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override {
    auto r = inner_->RoundTrip(ctx, req);
    // A failure of the inner transport passes unchanged, keeping its not-sent mark if it has one.
    if (!r) return r;
    // The new error has no not-sent mark, so the retry layer must assume that the daemon acted on
    // the request.
    return core::Fail(core::New("read: connection reset by peer"));
  }

 private:
  TransportPtr inner_;
};

// Covers both routes with both doubtful outcomes: no answer at all, and an answer of 500.
TEST_F(ClientTest, RestartAndResetErrorsAreNeverSentTwice) {
  struct Case {
    std::string name;
    std::string route;
    bool lose_reply;  // else the daemon answers 500
  };
  std::vector<Case> cases = {
      {"restart, reply lost", "restart", true},
      {"restart answered 500", "restart", false},
      {"reset, reply lost", "reset-errors", true},
      {"reset answered 500", "reset-errors", false},
  };
  for (const auto& c : cases) {
    // Ten seconds leave ample room for repeats, so a single hit cannot be put down to the
    // deadline.
    auto client = MakeClient(daemon_->Port(), 10s);
    if (c.lose_reply)
      client.WithTransport(std::make_shared<DefaultRetryTransport>(
          std::make_shared<LosingTransport>(std::make_shared<CurlTransport>()), 4, 10ms));
    else
      daemon_->SetForcedStatus(500);
    // Hits add up over the cases, so each one is measured against the count just before its
    // request.
    int before = daemon_->Hits(c.route);
    auto err = c.route == "restart" ? client.Restart(bg_, "127.0.0.1", true) : client.ResetErrors(bg_, "127.0.0.1");
    daemon_->SetForcedStatus(0);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(daemon_->Hits(c.route), before + 1) << c.name;
  }
}

// The inner transport fails in a scripted way.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::vector<core::Result<Response>> script) : script_(std::move(script)) {}
  core::Result<Response> RoundTrip(const core::Context&, const Request&) override {
    // The last entry repeats once the script runs out: a script of just a lost reply fails on each
    // of the four tries. The script must hold at least one entry.
    auto r = script_.at(std::min(calls_, script_.size() - 1));
    ++calls_;
    return r;
  }
  // Public so that the test can read how many tries were made.
  size_t calls_ = 0;

 private:
  std::vector<core::Result<Response>> script_;
};

// Runs the retry rules alone, with scripted outcomes and no network.
TEST(RetryTransportTest, RepeatsOnlyWhatIsSafeToRepeat) {
  // These two differ only in the mark that matters: the first certainly never left, the second may
  // have arrived.
  auto not_sent = core::Fail(core::WrapText("dial tcp: connect: connection refused", ErrRequestNotSent));
  auto lost = core::Fail(core::New("connection reset by peer"));
  Response ok{.StatusCode = 200, .Body = "{}"};
  Response busy{.StatusCode = 500, .Body = {}};
  Response missing{.StatusCode = 404, .Body = {}};
  struct Case {
    std::string name;
    std::vector<core::Result<Response>> script;
    bool idempotent;
    size_t calls;
    long status;  // 0: an error
  };
  // A command that was lost stops after one call, even though the next entry is a 200; one that
  // was refused before sending goes on to that 200 in two calls. When the tries run out, the last
  // outcome is returned as it is, so four 500 answers give a 500 and not an error.
  std::vector<Case> cases = {
      {"refused then answered", {not_sent, not_sent, ok}, true, 3, 200},
      {"500 then answered", {busy, ok}, true, 2, 200},
      {"404 is an answer", {missing, ok}, true, 1, 404},
      {"gives up after four tries", {lost}, true, 4, 0},
      {"last answer after four tries", {busy}, true, 4, 500},
      {"command refused before sending", {not_sent, ok}, false, 2, 200},
      {"command lost after sending", {lost, ok}, false, 1, 0},
      {"command answered 500", {busy, ok}, false, 1, 500},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptedTransport>(c.script);
    DefaultRetryTransport t(inner, 4, 1ms);
    auto r = t.RoundTrip(core::Context::Background(), Request{.Method = "POST", .URL = "http://h/x", .Headers = {},
                                                              .Body = "b", .Idempotent = c.idempotent});
    EXPECT_EQ(inner->calls_, c.calls) << c.name;
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->StatusCode, c.status) << c.name;
    }
  }
  // The pause ends with the context.
  auto inner = std::make_shared<ScriptedTransport>(std::vector<core::Result<Response>>{busy});
  // The pause of 10 s far outlasts the context's 50 ms, so the wait is cut short and the context's
  // error replaces the 500 already received.
  DefaultRetryTransport slow(inner, 4, 10s);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  auto r = slow.RoundTrip(ctx, Request{});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrDeadlineExceeded);
}

TEST_F(ClientTest, CancelAbortsARequestInFlight) {
  daemon_->SetDelay(3s);
  // The daemon would answer after 3 s and the client give up after 10 s, so finishing within 2 s
  // is possible only if the cancel at 100 ms breaks the transfer.
  auto client = MakeClient(daemon_->Port(), 10s);
  auto [ctx, cancel] = core::WithCancel(bg_);
  // The thread holds its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto info = client.GetStatus(ctx, "127.0.0.1", "c1");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(info.Status, "UNAVAILABLE");
  EXPECT_LT(took, 2s);
  daemon_->SetDelay({});
}

// Covers the three ways the wait ends: the expected id appears, the context ends, or a bad status
// stops it.
TEST_F(ClientTest, WaitForAppliedConfiguration) {
  auto client = MakeClient(daemon_->Port());
  daemon_->SetClusterUUID("old");
  // The new id appears once the daemon has answered with the old one: its
  // second request begins only after the first answer was read.
  std::thread flip([this] {
    while (daemon_->Hits("status") < 2) std::this_thread::sleep_for(10ms);
    daemon_->SetClusterUUID("new");
  });
  // The flag is off, and the old id is no failure either, so the client must keep asking until the
  // id changes.
  EXPECT_FALSE(client.WaitRezaradiApplyConfig(bg_, "127.0.0.1", "c1", "new", false));
  flip.join();
  EXPECT_GE(daemon_->Hits("status"), 2);

  // A daemon that stays unavailable keeps the wait going until the context ends.
  auto gone = MakeClient(ClosedPort(), 200ms);
  // The client's 200 ms bound a single status request, not the wait, which goes on until this
  // context is cancelled after 1.5 s.
  auto [ctx, cancel] = core::WithCancel(bg_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(1500ms);
    cancel();
  });
  auto err = gone.WaitRezaradiApplyConfig(ctx, "127.0.0.1", "c1", "new", false);
  canceller.join();
  // The wait returns the context's own error, not the outcome of its last status request.
  EXPECT_EQ(err, core::ErrCanceled) << err.Text();

  // With the flag set a status other than OK ends the wait.
  EXPECT_FALSE(gone.WaitRezaradiApplyConfig(bg_, "127.0.0.1", "c1", "new", true));
}

TEST(ExtractNodeTest, HostWithoutPort) {
  struct Case {
    std::string url;
    std::string want;  // empty: an error
  };
  // An IPv6 host is returned without its brackets. In these rows it needs a port after it, while
  // the name db-1 is accepted without one.
  std::vector<Case> cases = {
      {"http://198.18.0.1:15432/rezaradi/v1/status", "198.18.0.1"},
      {"http://[::1]/x", ""},
      {"https://db-1/rezaradi/v1/status", "db-1"},
      {"http://[::1]:15432/x", "::1"},
      {"http://::1/x", ""},
      {"no scheme", ""},
  };
  for (const auto& c : cases) {
    // A null logger must be accepted, even on the paths that fail.
    auto got = ExtractNode(c.url, nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The slash and the question mark are escaped as well, so the text can neither add a path
  // segment nor start a query.
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
}

}  // namespace
}  // namespace vvz::adapter::rezaradi
