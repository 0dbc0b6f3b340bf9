/*
 * Talks to the node daemons over HTTP: builds an address from the cluster's settings, sends one
 * request and turns the answer into a value or a sentinel error. Calls to a node go through
 * MakeURL, which reads the cluster data anew, so changed settings apply to the next call. The
 * status request carries no token but checks that the right daemon answered; the other requests
 * pass through secureRequest, which adds a bearer token. MethodCall submits a command and returns
 * the id that MethodCallStatus then asks about.
 */
#include "internal/adapter/rezaradi/client.h"

#include <algorithm>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/util/netaddr/netaddr.h"
#include "internal/util/uuid/uuid.h"
#include "internal/waiting/waiting.h"

namespace vvz::adapter::rezaradi {

namespace dto = vvz::dto::rezaradi;

namespace {

// Bounds a whole round trip, not a single attempt, because the transport gets the context that
// carries the deadline.
constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr auto kTokenLifetime = std::chrono::seconds(60);

// A daemon address is made only from a host name or address of the layout
// (with an optional port): a full URL, a path or credentials could send
// the request and its token elsewhere.
core::Error CheckNode(std::string_view node) {
  // The empty check is needed since all_of accepts an empty text. "db1:8080" and
  // "[fe80::1%eth0]:80" pass; "db1/x" and "user@db1" do not. The cast keeps isalnum defined for
  // bytes that are negative as char.
  bool ok = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
           c == '[' || c == ']' || c == '%';
  });
  if (!ok) return core::Errorf("invalid node address {}: a host name or address is expected", core::Quote(node));
  return {};
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// An empty log becomes a silent one, so the methods use log_ unchecked. An empty cfg_getter is
// accepted here and shows up as an error from MakeURL.
Client::Client(logger::LoggerPtr log, ConfigGetterPtr cfg_getter)
    : timeout_(kDefaultTimeout),
      agent_(std::make_shared<DefaultRetryTransport>(std::make_shared<CurlTransport>())),
      log_(log ? std::move(log) : logger::silent::New()),
      cfg_getter_(std::move(cfg_getter)),
      maker_(token::NewMaker(kTokenLifetime)) {}

Client New(logger::LoggerPtr log, ConfigGetterPtr cfg_getter) { return Client(std::move(log), std::move(cfg_getter)); }

// An empty pointer keeps the current logger, which preserves the rule that log_ is set.
Client& Client::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Taken as given: zero or a negative value is not replaced by the default.
Client& Client::WithTimeout(core::Duration timeout) {
  timeout_ = timeout;
  return *this;
}

// Replaces the whole default chain, retries included. The new transport sees each request's
// Idempotent flag and has to do any repeating itself.
Client& Client::WithTransport(TransportPtr transport) {
  if (transport) agent_ = std::move(transport);
  return *this;
}

Client& Client::WithTokenMaker(token::Maker maker) {
  maker_ = std::move(maker);
  return *this;
}

core::Result<std::string> Client::MakeURL(const core::Context& ctx, std::string_view node, std::string_view route) {
  if (auto err = CheckNode(node)) return core::Fail(err);
  if (!cfg_getter_) return core::Fail(core::New("get cluster data error: no cluster store"));
  auto data = cfg_getter_->GetClusterData(ctx);
  // The cause is passed along with the text, so that a deadline hit while reading the settings can
  // still be recognised by StatusWord.
  if (!data) return core::Fail(core::Errorw(data.error(), "get cluster data error: {}", data.error()));
  HTTP http = data->Spec.HTTP.value_or(entities::cluster::DefaultHTTP());
  // Certificate and key must both be set for https; either one alone leaves plain http.
  std::string scheme = !http.SSLCert.empty() && !http.SSLKey.empty() ? "https" : "http";
  std::string addr(node);
  // A text with a ':' already names its port (or is a bare IPv6 address).
  if (addr.find(':') == std::string::npos) addr = fmt::format("{}:{}", addr, http.Port);
  std::string url = fmt::format("{}://{}", scheme, addr);
  while (!url.empty() && url.back() == '/') url.pop_back();
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  // Slashes were trimmed on both sides above, so "status" and "/status" give the same URL.
  return url + std::string(dto::kPrefix) + "/" + std::string(route);
}

// The first match wins. A wrong HTTP code and an undecodable body share one word, and whatever
// matches nothing, a malformed node name included, counts as unavailable.
std::string_view StatusWord(const core::Error& err) {
  if (core::Is(err, core::ErrDeadlineExceeded)) return kStatusUnavailable;
  if (core::Is(err, ErrNameResolution)) return kStatusUnknownHost;
  if (core::Is(err, ErrInvalidClusterName)) return kStatusInvalidCluster;
  if (core::Is(err, ErrInvalidHTTPStatusCode) || core::Is(err, ErrInvalidResponse)) return kStatusBadResponse;
  // A refused connection is recognised by its text alone, so rewording the transport's message
  // would turn this status into the fallback.
  if (err.Text().find("refused") != std::string::npos) return kStatusConnectRefused;
  if (core::Is(err, ErrNodeMismatch)) return kStatusNodeMismatch;
  return kStatusUnavailable;
}

// Reports failure through Status and not as an error: the other fields are then left at their
// defaults. Callers must compare Status with kStatusOK before using the rest.
DaemonInfo Client::GetStatus(const core::Context& ctx, std::string_view node, std::string_view cluster_name) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"cluster_name", std::string(cluster_name)}});
  auto report = getStatus(sctx, node, cluster_name);
  DaemonInfo info;
  if (!report) {
    info.Status = std::string(StatusWord(report.error()));
    span->AddAttrs({{"status", info.Status}});
    return info;
  }
  info.Status = std::string(kStatusOK);
  info.Cluster = report->Cluster;
  info.Uptime = report->Uptime;
  info.NetInterfaces = report->NetInterfaces;
  info.ClusterStore = report->ClusterStore;
  info.LogLevel = report->LogLevel;
  info.RunServices = report->RunServices;
  info.ClusterUUID = report->ClusterUUID;
  info.BootUUID = report->BootUUID;
  return info;
}

// Fetches the status and accepts it only if four checks pass in this order: HTTP code 200, a
// decodable body, the expected cluster name, and the node's own name among the daemon's
// interfaces. The first failure decides which error is returned.
core::Result<dto::StatusResponseData> Client::getStatus(const core::Context& ctx, std::string_view node,
                                                        std::string_view cluster_name) {
  // Starts before MakeURL, so reading the cluster data uses up part of the same time.
  auto [rctx, cancel] = core::WithTimeout(ctx, timeout_);
  // Releases the timeout context on each way out, including the early error returns.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  auto url = MakeURL(rctx, node, dto::kRouteStatus);
  if (!url) return core::Fail(url.error());
  // Marked idempotent because reading the status changes nothing, so a repeat does no harm.
  Request req{.Method = "GET", .URL = *url, .Headers = {}, .Body = {}, .Idempotent = true};
  tracing::Headers trace;
  tracing::InjectHTTP(rctx, trace);
  for (auto& [k, v] : trace) req.Headers.emplace_back(k, v);
  req.Headers.emplace_back("User-Agent", std::string(dto::kUserAgent));

  auto resp = agent_->RoundTrip(rctx, req);
  if (!resp) return core::Fail(core::Errorw(resp.error(), "send request error: {}", resp.error()));
  if (resp->StatusCode != 200) {
    log_->Errorw("invalid http status code", "node", std::string(node), "code", resp->StatusCode);
    return core::Fail(ErrInvalidHTTPStatusCode);
  }
  dto::StatusResponse status;
  if (auto err = json::Decode(resp->Body, status)) {
    log_->Errorf("decode korvaned response error: {}", err);
    return core::Fail(ErrInvalidResponse);
  }
  if (status.Data.Cluster != cluster_name) {
    log_->Errorw("daemon serves another cluster", "node", std::string(node), "expected", std::string(cluster_name),
                 "cluster", status.Data.Cluster);
    return core::Fail(ErrInvalidClusterName);
  }
  // Taken from the finished URL and not from node, which may carry a port: "db1:8080" is compared
  // as "db1".
  auto host = ExtractNode(*url, log_);
  if (!host) return core::Fail(host.error());
  // The match is on exact text. A daemon that answers under an alias missing from its own list is
  // refused, even though it serves the right cluster.
  if (!Contains(status.Data.NetInterfaces, *host)) {
    log_->Errorw(ErrNodeMismatch.Text(), "node", *host, "net_interfaces", core::V(status.Data.NetInterfaces));
    return core::Fail(ErrNodeMismatch);
  }
  // The move is spelled out because a member of a local is not moved by a plain return.
  return std::move(status.Data);
}

// Sends one request with a token. Any HTTP code counts as success here, so callers must check
// StatusCode themselves. The url has to be complete; query and escaping are the caller's work.
core::Result<Response> Client::secureRequest(const core::Context& ctx, std::string method, std::string url,
                                             std::string body, bool idempotent) {
  // Unlike in getStatus, the URL is already built, so the cluster data was read under the caller's
  // context and outside this timeout.
  auto [rctx, cancel] = core::WithTimeout(ctx, timeout_);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  // Checked before a token is made, so none is created for an address that is not HTTP.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    auto err = core::Errorf("create request error: unsupported address {}", core::Quote(url));
    log_->Error(err);
    return core::Fail(err);
  }
  // Made per request. Attempts repeated inside one round trip reuse it, which works because its 60
  // seconds outlast the default timeout of 5.
  auto token = maker_.CreateToken(rctx);
  if (!token) return core::Fail(token.error());
  Request req{.Method = std::move(method), .URL = std::move(url), .Headers = {}, .Body = std::move(body),
              .Idempotent = idempotent};
  req.Headers.emplace_back("User-Agent", std::string(dto::kUserAgent));
  req.Headers.emplace_back("Authorization", "Bearer " + *token);
  auto resp = agent_->RoundTrip(rctx, req);
  if (!resp) return core::Fail(core::Errorw(resp.error(), "send request error: {}", resp.error()));
  return resp;
}

// Polls GetStatus at one-second intervals until the daemon reports expected_id as its ClusterUUID.
// stop_on_failure decides whether a status other than OK ends the wait or counts as an error of
// that one attempt.
core::Error Client::WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view node,
                                            std::string_view cluster_name, std::string_view expected_id,
                                            bool stop_on_failure) {
  // The task captures owned strings, not views into the caller's memory. It also holds a bare
  // this, so the client must outlive the task.
  std::string n(node), cluster(cluster_name), expected(expected_id);
  auto task = waiting::NewTask([n] { return fmt::format("Waiting for korvaned on node {} to be ready", n); },
                               [this, n, cluster, expected, stop_on_failure](const core::Context& tctx) {
                                 DaemonInfo info = GetStatus(tctx, n, cluster);
                                 waiting::TactResult r;
                                 if (info.Status != kStatusOK) {
                                   if (stop_on_failure) {
                                     // Finishes with err left empty: the bad status is found only
                                     // in the message.
                                     r.done = true;
                                     r.message = fmt::format("node {} status is {}", n, info.Status);
                                   } else {
                                     // done stays false here, and the status travels as this
                                     // attempt's error.
                                     r.err = core::Errorf("rezaradi status: {}", info.Status);
                                   }
                                   return r;
                                 }
                                 // A daemon still on the old config is no failure: done is false
                                 // and the message names both ids.
                                 r.done = info.ClusterUUID == expected;
                                 r.message = fmt::format("node applied config with id {}, current config id is {}",
                                                         expected, info.ClusterUUID);
                                 return r;
                               });
  return waiting::New()
      .WithCheckInterval(std::chrono::seconds(1))
      .WithLogger(log_)
      .WithIndicatorLevels({"debug"})
      .WithTask(task)
      .Start(ctx);
}

core::Error Client::Restart(const core::Context& ctx, std::string_view node, bool all) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"node", std::string(node)}, {"all", all}});
  auto url = MakeURL(sctx, node, dto::kRouteRestart);
  if (!url) return span->SetError(url.error());
  // MakeURL adds no query of its own, so this can start one.
  if (all) *url += "?all=true";
  // Never repeated once it may have reached the daemon: each one restarts it.
  auto resp = secureRequest(sctx, "GET", *url, {}, false);
  if (!resp) return span->SetError(core::Errorw(resp.error(), "send request error: {}", resp.error()));
  if (resp->StatusCode != 200) {
    log_->Errorw(ErrInvalidHTTPStatusCode.Text(), "node", std::string(node), "code", resp->StatusCode);
    return span->SetError(ErrInvalidHTTPStatusCode);
  }
  return {};
}

// Posts an empty body; the route alone says what to do. Success means the daemon answered 200, and
// the answer's body is not read.
core::Error Client::ResetErrors(const core::Context& ctx, std::string_view node) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"node", std::string(node)}});
  auto url = MakeURL(sctx, node, dto::kRouteResetErrors);
  if (!url) {
    log_->Error(url.error());
    return span->SetError(url.error());
  }
  // Not repeated once it may have reached the daemon either.
  auto resp = secureRequest(sctx, "POST", *url, {}, false);
  if (!resp) return span->SetError(core::Errorw(resp.error(), "send request error: {}", resp.error()));
  if (resp->StatusCode != 200) {
    log_->Errorw(ErrInvalidHTTPStatusCode.Text(), "node", std::string(node), "code", resp->StatusCode);
    return span->SetError(ErrInvalidHTTPStatusCode);
  }
  return {};
}

// Hands a command to the daemon and returns its id without waiting for the outcome. The id is
// generated here and sent in the body, not taken from the answer.
core::Result<std::string> Client::MethodCall(const core::Context& ctx, std::string_view node, std::string_view method,
                                             const json::ordered_json& params) {
  std::string id = util::uuid::New().String();
  std::string body = json::Encode(dto::RequestClientRPC{.ID = id, .Method = std::string(method), .Params = params});
  auto url = MakeURL(ctx, node, dto::kRouteCommands);
  if (!url) return core::Fail(url.error());
  // Never repeated once it may have reached the daemon: a command must not
  // run twice.
  auto resp = secureRequest(ctx, "POST", *url, std::move(body), false);
  if (!resp) return core::Fail(core::Errorw(resp.error(), "RPC request error: {}", resp.error()));
  // Tested ahead of the general check so that a full queue can be told apart. The error wraps both
  // sentinels: callers that test for either ErrInvalidResponse or ErrCommandQueueFull find a
  // match.
  if (resp->StatusCode == 429) {
    return core::Fail(core::WrapText(fmt::format("{}: {}", ErrInvalidResponse, ErrCommandQueueFull),
                                     ErrInvalidResponse, ErrCommandQueueFull));
  }
  if (resp->StatusCode != 200) return core::Fail(ErrInvalidResponse);
  return id;
}

// Asks for the state of a command by the id MethodCall returned. It only reads, so unlike the
// command itself the request is marked idempotent.
core::Result<dto::DataRPC> Client::MethodCallStatus(const core::Context& ctx, std::string_view node,
                                                     std::string_view id) {
  // Escaping keeps the id within one path segment: "a/b" is sent as "a%2Fb" and cannot name
  // another route.
  auto url = MakeURL(ctx, node, std::string(dto::kRouteCommands) + "/" + PathEscape(id));
  if (!url) return core::Fail(url.error());
  auto resp = secureRequest(ctx, "GET", *url, {}, true);
  if (!resp) return core::Fail(core::Errorw(resp.error(), "RPC method call status error: {}", resp.error()));
  // Must precede the general check, or an unknown id would look like a broken answer.
  if (resp->StatusCode == 404) return core::Fail(ErrCommandNotFound);
  if (resp->StatusCode != 200) return core::Fail(ErrInvalidResponse);
  dto::Response envelope;
  if (json::Decode(resp->Body, envelope)) return core::Fail(ErrInvalidResponse);
  dto::DataRPC data;
  // The envelope holds its payload in generic form, so it is encoded again and decoded into the
  // typed result. A payload of the wrong shape fails at this second step.
  if (json::Decode(json::Encode(envelope.Data), data)) return core::Fail(ErrInvalidResponse);
  return data;
}

core::Result<std::string> ExtractNode(std::string_view url, const logger::LoggerPtr& log) {
  auto scheme_end = url.find("://");
  // Position 0 means a text such as "://db1", where the separator is present but the scheme is
  // missing.
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    auto err = core::Errorf("parse {}: missing protocol scheme", core::Quote(url));
    if (log) log->Errorw("parse addr error", "url", std::string(url), "error", err);
    return core::Fail(err);
  }
  std::string_view authority = util::netaddr::URLAuthority(url);
  // Without a ':' there is no port to split off, so the authority is already the host.
  if (authority.find(':') == std::string_view::npos) return std::string(authority);
  auto split = util::netaddr::SplitHostPort(authority);
  if (!split) {
    if (log) log->Errorw("split host error", "url", std::string(url), "error", split.error());
    return core::Fail(split.error());
  }
  return std::move(split->host);
}

// Works byte by byte: a space becomes "%20" and a two-byte UTF-8 letter becomes two escapes. '%'
// is itself escaped to "%25", so text must not be passed through twice.
std::string PathEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are valid for isalnum and print as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace vvz::adapter::rezaradi
