/*
 * Runs both exporters against real collector stubs on loopback and checks what arrives. Each stub
 * decodes its wire form into the same SeenRequest, so one parameterized set of expectations covers
 * gRPC and HTTP. The usual path is sdk::New with an exporter option, spans opened through Start,
 * Close to flush them, and only then a look at Requests. The remaining tests cover endpoint
 * checks, refusals by the collector and settings taken from a fake environment.
 */
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/jaeger/jaeger.h"
#include "internal/tracing/otlp/environment.h"
#include "internal/tracing/otlp/exporters.h"
#include "internal/tracing/otlp/otlp.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vvz::tracing::otlp {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// What a collector received, the same for both wire forms.
struct SeenSpan {
  std::string trace_id, span_id, parent_span_id, name;
  int kind = 0;
  uint64_t start = 0, end = 0;
  sdk::Attributes attributes;
  int status_code = 0;
  std::string status_message;
};
struct SeenRequest {
  sdk::Attributes resource;
  std::string schema_url, scope_name;
  std::vector<SeenSpan> spans;
};

// Protobuf carries identifiers as raw bytes and JSON as hexadecimal text. Converting the former
// makes them comparable: 8 bytes become 16 characters, and an absent parent becomes an empty
// string.
std::string Hex(const std::string& bytes) {
  return HexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Uses EXPECT rather than ASSERT because the fatal form works only in functions returning void.
// Just the first resource and the first scope are read, hence the two size checks.
SeenRequest FromProto(const collector::ExportTraceServiceRequest& req) {
  SeenRequest out;
  EXPECT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  for (const auto& kv : rs.resource().attributes()) out.resource.emplace_back(kv.key(), kv.value().string_value());
  out.schema_url = rs.schema_url();
  EXPECT_EQ(rs.scope_spans_size(), 1);
  out.scope_name = rs.scope_spans(0).scope().name();
  for (const auto& s : rs.scope_spans(0).spans()) {
    SeenSpan seen;
    seen.trace_id = Hex(s.trace_id());
    seen.span_id = Hex(s.span_id());
    seen.parent_span_id = Hex(s.parent_span_id());
    seen.name = s.name();
    seen.kind = s.kind();
    seen.start = s.start_time_unix_nano();
    seen.end = s.end_time_unix_nano();
    for (const auto& kv : s.attributes()) {
      // string_value() of another value type is simply empty, so the type is checked on its own.
      EXPECT_TRUE(kv.value().has_string_value());
      seen.attributes.emplace_back(kv.key(), kv.value().string_value());
    }
    seen.status_code = s.status().code();
    seen.status_message = s.status().message();
    out.spans.push_back(seen);
  }
  return out;
}

// Required keys are read with at(), which throws when one is missing; keys the encoder may leave
// out are read with value() and a default. A root span thus gets an empty parent, and an unset
// status gets code 0, matching what FromProto yields.
SeenRequest FromJSON(const std::string& body) {
  auto doc = nlohmann::json::parse(body);
  SeenRequest out;
  const auto& rs = doc.at("resourceSpans").at(0);
  for (const auto& kv : rs.at("resource").at("attributes"))
    out.resource.emplace_back(kv.at("key"), kv.at("value").at("stringValue"));
  out.schema_url = rs.at("schemaUrl");
  const auto& ss = rs.at("scopeSpans").at(0);
  out.scope_name = ss.at("scope").at("name");
  for (const auto& s : ss.at("spans")) {
    SeenSpan seen;
    seen.trace_id = s.at("traceId");
    seen.span_id = s.at("spanId");
    seen.parent_span_id = s.value("parentSpanId", "");
    seen.name = s.at("name");
    seen.kind = s.at("kind");
    // get<std::string> throws on a JSON number, so this also checks that the times are sent as
    // text.
    seen.start = std::stoull(s.at("startTimeUnixNano").get<std::string>());
    seen.end = std::stoull(s.at("endTimeUnixNano").get<std::string>());
    for (const auto& kv : s.at("attributes")) seen.attributes.emplace_back(kv.at("key"), kv.at("value").at("stringValue"));
    seen.status_code = s.at("status").value("code", 0);
    seen.status_message = s.at("status").value("message", "");
    out.spans.push_back(seen);
  }
  return out;
}

// Collector stubs on loopback. Both keep what they were sent.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string Endpoint() const = 0;
  // Returns a copy made under the lock, because Keep runs on a server thread while the test reads.
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  void Keep(SeenRequest r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<SeenRequest> requests_;
};

// Answers each post with the status given at construction. Only with 200 is the body parsed and
// kept; any other status sends back a fixed text for the exporter to quote. The port is bound in
// the constructor, so Endpoint is valid at once, before the thread has begun to listen.
class HTTPCollector final : public Collector {
 public:
  explicit HTTPCollector(int status = 200) {
    server_.Post("/v1/traces", [this, status](const httplib::Request& req, httplib::Response& res) {
      content_type_ = req.get_header_value("Content-Type");
      if (status == 200) Keep(FromJSON(req.body));
      res.status = status;
      res.set_content(status == 200 ? "{}" : "collector overloaded", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound already: connections wait in the backlog until listening starts.
  }
  ~HTTPCollector() override {
    // stop() before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // stop() ends listen_after_bind, which lets join return. A std::thread destroyed while still
    // joinable would terminate the process.
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const override { return fmt::format("127.0.0.1:{}", port_); }
  std::string content_type_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The collector is its own gRPC service, so the Export override can call Keep directly.
class GRPCCollector final : public Collector, public collector::TraceService::Service {
 public:
  GRPCCollector() {
    grpc::ServerBuilder builder;
    // Port 0 asks the system for a free port, and BuildAndStart writes the chosen one to port_.
    // Endpoint is therefore meaningful only after the server has been built.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Shutdown waits for calls in progress, so no handler can reach requests_ once the base class is
  // being destroyed.
  ~GRPCCollector() override { server_->Shutdown(); }
  std::string Endpoint() const override { return fmt::format("127.0.0.1:{}", port_); }
  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    Keep(FromProto(*req));
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The parameter is a provider name as used in the environment, and it picks both the stub and the
// matching exporter, so the two sides speak the same wire form.
class Export : public ::testing::TestWithParam<std::string> {
 protected:
  // The tracer and the error handler are global and would leak into the next test. The handler may
  // also refer to local variables of the test that set it.
  void TearDown() override {
    SetTracer(nullptr);
    sdk::SetErrorHandler(nullptr);
  }
  std::unique_ptr<Collector> MakeCollector() {
    if (GetParam() == "otlphttp") return std::make_unique<HTTPCollector>();
    return std::make_unique<GRPCCollector>();
  }
  sdk::Option Exporter(const std::string& endpoint) {
    auto ctx = core::Context::Background();
    return GetParam() == "otlphttp" ? WithOTLPHTTP(ctx, endpoint, true) : WithOTLPgRPC(ctx, endpoint, true);
  }
};

// Gives the tests a child span with a predictable name. Start is passed no name, and the expected
// "{anonymous}::Shard::Move" follows this struct and method, so renaming either changes the
// expectation below.
struct Shard {
  core::Error Move(const core::Context& ctx) {
    auto [c, span] = Start(ctx);
    // Ends the span when the scope is left, which is after SetError in the return statement has
    // recorded the failure.
    SpanEnd end(span);
    span->AddAttrs({{"shard", "shard-2"}, {"tables", std::vector<std::string>{"a", "b"}}});
    return span->SetError(core::New("master not found"));
  }
};

// Covers the whole path for a root span with one failed child: identifiers, attributes, status,
// times and the parent link. The inner block matters, since leaving it ends the root span before
// Close flushes the provider.
TEST_P(Export, SpansReachTheCollector) {
  auto collector = MakeCollector();
  auto provider = sdk::New({sdk::WithServiceName("vivevezazo"), Exporter(collector->Endpoint())});
  ASSERT_TRUE(provider.has_value()) << provider.error().Text();
  std::string root_id, trace_id;
  {
    auto [ctx, root] = Start(core::Context::Background());
    SpanEnd end(root);
    root->AddAttrs({CommandAttr("rebalance")});
    root_id = root->ID();
    trace_id = root->TraceID();
    Shard().Move(ctx);
  }
  ASSERT_FALSE((*provider)->Close(core::Context::Background()));

  auto requests = collector->Requests();
  // Both spans travel in one batch; a request per span would fail here.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.resource, (sdk::Attributes{{"service.name", "vivevezazo"}}));
  EXPECT_EQ(req.schema_url, "https://opentelemetry.io/schemas/1.7.0");
  EXPECT_EQ(req.scope_name, "vivevezazo");
  ASSERT_EQ(req.spans.size(), 2u);
  // Spans arrive in the order they ended, so the child comes before its parent.
  const auto& child = req.spans[0];
  const auto& root = req.spans[1];
  EXPECT_EQ(root.span_id, root_id);
  EXPECT_EQ(root.trace_id, trace_id);
  EXPECT_EQ(root.parent_span_id, "");
  EXPECT_EQ(root.attributes, (sdk::Attributes{{"host", HostName()}, {"command", "rebalance"}}));
  // The root stays at 0, unset: an error in the child does not spread to its parent.
  EXPECT_EQ(root.status_code, 0);
  EXPECT_EQ(child.name, "{anonymous}::Shard::Move");
  EXPECT_EQ(child.trace_id, trace_id);
  EXPECT_EQ(child.parent_span_id, root_id);
  EXPECT_EQ(child.kind, 1);
  // Attribute values are sent as text, so the list {"a", "b"} arrives as "[a b]".
  EXPECT_EQ(child.attributes, (sdk::Attributes{{"host", HostName()}, {"shard", "shard-2"}, {"tables", "[a b]"}}));
  // Code 2 is the OTLP error status, set through SetError in Move.
  EXPECT_EQ(child.status_code, 2);
  EXPECT_EQ(child.status_message, "master not found");
  EXPECT_GT(child.start, 0u);
  EXPECT_LE(child.start, child.end);
  EXPECT_LE(root.start, child.start);
  EXPECT_GE(root.end, child.end);
  // Only the HTTP stub records a content type; for gRPC the cast gives null and the check is
  // skipped.
  if (auto* http = dynamic_cast<HTTPCollector*>(collector.get())) {
    EXPECT_EQ(http->content_type_, "application/json");
  }
}

// Building the provider succeeds although nobody listens, since neither exporter connects in its
// constructor. The failure appears only when the span is exported, and it must reach the handler
// exactly once.
TEST_P(Export, UnreachableCollectorGoesToTheErrorHandler) {
  // A port nothing listens on: take one from a collector that is gone.
  std::string endpoint = MakeCollector()->Endpoint();
  std::mutex mu;
  std::vector<std::string> errors;
  sdk::SetErrorHandler([&](const core::Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(err.Text());
  });
  auto provider = sdk::New({sdk::WithServiceName("vivevezazo"), Exporter(endpoint)});
  ASSERT_TRUE(provider.has_value());
  auto [ctx, span] = Start(core::Context::Background());
  span->End();
  (*provider)->Close(core::Context::Background());
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 matches only at the start of the text. The rest of the message depends
  // on the transport, so it is left unchecked.
  EXPECT_EQ(errors[0].rfind("failed to export spans: traces export: ", 0), 0u) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Exporters, Export, ::testing::Values("otlphttp", "otlpgrpc"));

// Calls the exporter directly, without a provider, to see the exact error text. The empty span
// list is fine because the stub does not parse the body when it answers 503.
TEST(HTTPExport, CollectorRefusalIsReported) {
  HTTPCollector collector(503);
  HTTPExporter exporter(collector.Endpoint(), true);
  EXPECT_EQ(exporter.URL(), "http://" + collector.Endpoint() + "/v1/traces");
  auto err = exporter.Export(core::Context::Background(), sdk::MakeResource("x"), sdk::Scope{"x", ""}, {});
  EXPECT_EQ(err.Text(), "traces export: " + exporter.URL() + ": HTTP status 503: collector overloaded");
  // The constructor only builds the URL, so this made-up host is not contacted.
  EXPECT_EQ(HTTPExporter("c:4318", false).URL(), "https://c:4318/v1/traces");
}

// The lists probe the edges: port 65535 passes while 0 and 65536 fail, and an IPv6 host needs its
// brackets, so "[::1]:4317" passes and "::1:4317" does not. A scheme or a path is refused as well.
TEST(Endpoint, Validation) {
  for (const char* good : {"localhost:4317", "10.0.0.1:4318", "[::1]:4317", "otel-collector.example:65535"})
    EXPECT_FALSE(ValidateEndpoint(good)) << good;
  for (const char* bad : {"", "localhost", ":4317", "localhost:", "localhost:0", "localhost:65536", "host:43a7",
                          "http://localhost:4318", "::1:4317", "[::1]4317", "host:4317/v1"})
    EXPECT_TRUE(ValidateEndpoint(bad)) << bad;
  EXPECT_EQ(ValidateEndpoint("localhost").Text(), "invalid endpoint \"localhost\": missing port");
  // The option itself returns no error; the bad endpoint surfaces from sdk::New, which must also
  // leave no tracer installed.
  auto p = sdk::New({sdk::WithServiceName("vivevezazo"), WithOTLPgRPC(core::Context::Background(), "nohost", true)});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "failed to create exporter: invalid endpoint \"nohost\": missing port");
  EXPECT_EQ(GetTracer(), nullptr);
}

// A Lookup over a fixed map, so the tests neither read nor change the process environment. The map
// is captured by value and lives as long as the returned function.
Lookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Either variable alone means off without an error, while a bad value in a complete pair is an
// error. In the error cases the on field is not looked at.
TEST(Environment, Settings) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
    std::string error;
    bool insecure = false;
  } cases[] = {
      {{}, false, ""},
      {{{kEnvProvider, "otlpgrpc"}}, false, ""},
      {{{kEnvEndpoint, "c:4317"}}, false, ""},
      {{{kEnvProvider, "otlpgrpc"}, {kEnvEndpoint, "c:4317"}}, true, ""},
      {{{kEnvProvider, "otlphttp"}, {kEnvEndpoint, "c:4318"}, {kEnvInsecure, "true"}}, true, "", true},
      {{{kEnvProvider, "otlphttp"}, {kEnvEndpoint, "c:4318"}, {kEnvInsecure, "T"}}, true, "", true},
      {{{kEnvProvider, "otlphttp"}, {kEnvEndpoint, "c:4318"}, {kEnvInsecure, "0"}}, true, "", false},
      {{{kEnvProvider, "jaeger"}, {kEnvEndpoint, "c:4317"}}, false,
       "unknown tracing provider \"jaeger\" in VRK_TRACING_PROVIDER"},
      {{{kEnvProvider, "otlpgrpc"}, {kEnvEndpoint, "c:4317"}, {kEnvInsecure, "yes"}}, false,
       "VRK_TRACING_INSECURE: invalid boolean \"yes\""},
      {{{kEnvProvider, "otlpgrpc"}, {kEnvEndpoint, "c"}}, false,
       "VRK_TRACING_ENDPOINT: invalid endpoint \"c\": missing port"},
  };
  for (const auto& c : cases) {
    auto s = SettingsFromEnvironment(Env(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error);
      // An error result holds no settings, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(s->has_value(), c.on);
    if (*s) {
      EXPECT_EQ((*s)->insecure, c.insecure);
    }
  }
}

// A bad boolean must not stop the command: the result is null, no tracer is set, and Start still
// hands out a usable span with a 16-character identifier.
TEST(Environment, BadSettingRunsWithoutExport) {
  auto log = logger::silent::New();
  auto p = StartFromEnvironment(core::Context::Background(), log,
                                Env({{kEnvProvider, "otlpgrpc"}, {kEnvEndpoint, "c:4317"}, {kEnvInsecure, "maybe"}}));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GetTracer(), nullptr);
  auto [ctx, span] = Start(core::Context::Background());
  EXPECT_EQ(span->ID().size(), 16u) << "no-op spans";
}

// Goes from the variables to a delivered span, and checks on the way that the jaeger propagator
// was installed.
TEST(Environment, StartsWithTraceHeaderPropagation) {
  HTTPCollector collector;
  auto log = logger::silent::New();
  auto p = StartFromEnvironment(
      core::Context::Background(), log,
      Env({{kEnvProvider, "otlphttp"}, {kEnvEndpoint, collector.Endpoint()}, {kEnvInsecure, "true"}}));
  ASSERT_NE(p, nullptr);
  {
    auto [ctx, span] = Start(core::Context::Background());
    SpanEnd end(span);
    Headers out;
    InjectHTTP(ctx, out);
    // The header is trace identifier, span identifier, 0 and 1, joined by colons. It is compared
    // while the span is still open.
    EXPECT_EQ(out["x-trace-id"], span->TraceID() + ":" + span->ID() + ":0:1");
  }
  EXPECT_FALSE(p->Close(core::Context::Background()));
  // This test has no fixture with a TearDown, so it clears the global tracer itself.
  SetTracer(nullptr);
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // No service name was passed, so the default kServiceName must arrive.
  EXPECT_EQ(requests[0].resource.back().second, "vivevezazo");
}

}  // namespace
}  // namespace vvz::tracing::otlp
