/*
 * Builds the daemon's HTTP servers and replaces them when the port settings change.
 * ManagerHTTP::Reconfigure compares the wanted ports with the running ones, stops the old servers,
 * and has makeServers create, configure and bind the new ones before each gets a task that runs
 * Start. A server's With calls must come before Start, which builds the router once from the flags
 * and dependencies set by then. Requests then pass through the middleware to the handlers, some of
 * them behind a bearer token check. Stopping cancels the shared context and waits for the tasks.
 */
#include "internal/rezaradi/httpapi/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "internal/port/http/middleware.h"
#include "internal/port/http/router.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::httpapi {

namespace dto = vvz::dto::rezaradi;

void writeDefaultHeaders(http::ResponseWriter& w) { w.Header().Set("Content-Type", "application/json"); }

// Writes the status with its standard text as the JSON error, so 503 gives "Service Unavailable".
// The status goes out first, so a caller that wants other headers sets them before the call.
void sendError(http::ResponseWriter& w, int code) {
  w.WriteHeader(code);
  dto::ErrorResponse resp;
  resp.Error = std::string(http::StatusText(code));
  (void)w.Write(dto::Body(resp));
}

core::Result<ServerPtr> Server::NewServer(int port, logger::LoggerPtr log, NodeViewPtr state, const std::string& cert,
                                          const std::string& key) {
  // A certificate without its key, or a key without its certificate, is refused; both empty means
  // plain HTTP.
  if (cert.empty() != key.empty()) return core::Fail(ErrInvalidTLSFiles);
  auto s = std::shared_ptr<Server>(new Server());
  s->log_ = log;
  s->state_ = std::move(state);
  s->deps_.log = log;
  std::vector<http::Option> options{http::WithLogger(log)};
  if (!cert.empty()) options.push_back(http::WithTLS(cert, key));
  // The server object owns the HTTP server, which owns this handler. A shared pointer in the
  // handler would close a cycle and keep all of them alive for ever, so it holds a weak one and
  // locks it for the length of a request.
  std::weak_ptr<Server> self = s;
  auto srv = http::New("", port, [self](http::ResponseWriter& w, http::Request& r) {
    if (auto s = self.lock()) s->ServeHTTP(w, r);
  }, options);
  if (!srv) return core::Fail(srv.error());
  s->server_.emplace(std::move(*srv));
  return s;
}

// Replaces all dependencies but the logger: the one given to NewServer stays, in deps_ as well as
// in log_.
Server& Server::WithDeps(const Deps& deps) {
  auto log = log_;
  deps_ = deps;
  deps_.log = log;
  return *this;
}
Server& Server::WithRestartChan(std::optional<core::Channel<bool>> ch) {
  restartChan_ = std::move(ch);
  return *this;
}
Server& Server::WithRPCQueue(std::optional<core::Channel<dto::RequestRPC>> ch) {
  rpcQueue_ = std::move(ch);
  return *this;
}
Server& Server::WithAPIEndpoints() {
  api_ = true;
  return *this;
}
Server& Server::WithMonitoringEndpoints() {
  monitoring_ = true;
  return *this;
}
Server& Server::WithManager(ServicesPtr manager) {
  if (manager) manager_ = std::move(manager);
  return *this;
}
Server& Server::WithClusterNamer(const std::string& name) {
  if (!name.empty()) clusterName_ = name;
  return *this;
}
Server& Server::WithEtcdURLs(const std::vector<std::string>& urls) {
  if (!urls.empty()) etcdURLs_ = urls;
  return *this;
}

core::Error Server::Listen() { return server_->Listen(); }

// Runs the server and blocks until it has stopped, so it belongs in a task of its own, after
// Listen has succeeded. The context and the router are set before serving begins because the
// request handlers read both; handlerRestart waits on this context.
void Server::Start(const core::Context& ctx) {
  serveCtx_ = ctx;
  router_ = BuildRouter();
  server_->Start(ctx);
  // The requests still running end first (up to the shut-down limit):
  // the server is stopped when this returns.
  server_->WaitStopped();
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // The router is empty until Start has built it.
  if (router_) router_(w, r);
}

namespace {

// Carries the trace position of the request headers into its context.
http::Middleware Tracing() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (tracing::GetTracer()) {
        tracing::Headers headers;
        for (const auto& [k, v] : r.header.All()) headers.emplace(k, v);
        r.SetContext(tracing::ExtractHTTP(r.Context(), headers));
      }
      next(w, r);
    };
  };
}

}  // namespace

// Wraps a handler so that it runs after the bearer token has been accepted; a missing header,
// another scheme or a refused token gets a 401 and the handler is not called. The wrapper holds a
// plain pointer to the server, which is sound because the router that stores it is a member of
// that server.
http::Handler Server::authHandler(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    static constexpr std::string_view kPrefix = "Bearer ";
    std::string header = r.header.Get("Authorization");
    bool ok = false;
    if (header.starts_with(kPrefix)) {
      // Blanks around the token are cut off, so "Bearer  abc " is checked as "abc". The view
      // points into header, which must outlive the check.
      std::string_view tok = std::string_view(header).substr(kPrefix.size());
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
      while (!tok.empty() && blank(tok.front())) tok.remove_prefix(1);
      while (!tok.empty() && blank(tok.back())) tok.remove_suffix(1);
      // Validate returns an error value, so the negation reads as "no error".
      ok = !deps_.validator.Validate(r.Context(), tok);
    }
    if (ok) {
      next(w, r);
      return;
    }
    writeDefaultHeaders(w);
    w.WriteHeader(401);
    dto::ErrorResponse resp;
    resp.Error = "Unauthorized";
    writeJSON(w, dto::Body(resp));
  };
}

void Server::writeJSON(http::ResponseWriter& w, const std::string& body) const {
  auto written = w.Write(body);
  // The status has already been sent by now, so a failed write can be logged but not reported to
  // the client.
  if (!written && log_) log_->Errorw("failed to write status response", "error", written.error().Text());
}

// Registers routes by the api_ and monitoring_ flags, so one server can carry either set or both.
// It runs once, from Start; flags or dependencies changed later do not alter the routes.
http::Handler Server::BuildRouter() {
  if (monitoring_ && deps_.meter) metHandler_ = deps_.meter->MetricsHandler();
  http::Router r;
  r.Use(Tracing());
  if (deps_.meter) r.Use([m = deps_.meter](http::Handler next) { return m->ChiMiddleware(std::move(next)); });
  r.Use(http::Recoverer(log_));
  r.Use(http::Timeout(deps_.requestTimeout));

  // The router lives in the server: its handlers hold a plain pointer.
  Server* self = this;
  auto bind = [self](void (Server::*fn)(http::ResponseWriter&, http::Request&) const) -> http::Handler {
    Server* s = self;
    return [s, fn](http::ResponseWriter& w, http::Request& r) { (s->*fn)(w, r); };
  };
  if (api_) {
    r.Route(dto::kPrefix, [&](http::Router& api) {
      api.Get(dto::kRouteStatus, bind(&Server::handleStatus));
      api.Get(dto::kRouteRestart, authHandler(bind(&Server::handlerRestart)));
      // The command routes exist just when their handlers were supplied.
      if (deps_.commands.submit) api.Post(dto::kRouteCommands, authHandler(deps_.commands.submit));
      if (deps_.commands.status)
        api.Get(std::string(dto::kRouteCommands) + "/{id}", authHandler(deps_.commands.status));
      Server* s = self;
      // Static, so the handlers below can use the sets without capturing them, long after this
      // function has returned. Both leader states count as master.
      static const std::set<std::string> kMaster{"LEADER_RW", "LEADER_RO"}, kReplica{"FOLLOWER"},
          kReferee{"REFEREE"};
      api.Get(dto::kRouteMaster, [s](http::ResponseWriter& w, http::Request& q) { s->handleRole(w, q, kMaster); });
      api.Get(dto::kRouteReplica, [s](http::ResponseWriter& w, http::Request& q) { s->handleRole(w, q, kReplica); });
      api.Get(dto::kRouteReferee, [s](http::ResponseWriter& w, http::Request& q) { s->handleRole(w, q, kReferee); });
      // Both reports open admin connections to every group: token required.
      api.Get(dto::kRouteClusterTopology, authHandler(bind(&Server::handleClusterTopology)));
      api.Get(dto::kRouteClusterStatus, authHandler(bind(&Server::handleClusterStatus)));
      api.Post(dto::kRouteResetErrors, authHandler(bind(&Server::handlerResetErrors)));
    });
  }
  if (monitoring_) {
    r.Get(dto::kRouteHealthz, [log = log_](http::ResponseWriter& w, http::Request& q) {
      auto [ctx, span] = tracing::Start(q.Context());
      tracing::SpanEnd end(span);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      auto written = w.Write("OK");
      if (!written) {
        if (log) log->Errorw("failed to write health response", "error", written.error().Text());
        span->SetError(written.error());
      }
    });
    r.Get(dto::kRouteDiscover, bind(&Server::discover));
    r.Get(dto::kRouteMetrics, [self](http::ResponseWriter& w, http::Request& q) {
      auto [ctx, span] = tracing::Start(q.Context());
      tracing::SpanEnd end(span);
      // Empty when there was no meter as the router was built; the route then exists but answers
      // 500.
      if (!self->metHandler_) {
        sendError(w, 500);
        return;
      }
      self->metHandler_(w, q);
    });
  }
  r.NotFound([](http::ResponseWriter& w, http::Request&) { http::Error(w, "Not Found", 404); });
  return r.AsHandler();
}

// ---- ManagerHTTP ----

ManagerHTTP::ManagerHTTP(Deps deps) : deps_(std::move(deps)) {
  // makeServers passes this logger to each server, so their log lines carry the field too.
  if (deps_.log) deps_.log = deps_.log->WithFields({{"unit", "http_server"}});
}

ManagerHTTP::~ManagerHTTP() { Stop(); }

core::Error ManagerHTTP::Reconfigure(const core::Context& ctx, const entities::cluster::HTTP& settings) {
  // The pointer overload may fill in PortMetrics, so it works on a copy and the caller's const
  // settings stay as they are.
  auto copy = settings;
  return Reconfigure(ctx, &copy);
}

// Brings the running servers in line with the settings and does nothing when the ports and the use
// of TLS are unchanged. Null settings or a Port of 0 give an empty set, which stops everything.
// Port 8080 with no metrics port gives the set ":8080" and writes 8080 into the caller's
// PortMetrics; 8080 with 9090 gives two entries.
core::Error ManagerHTTP::Reconfigure(const core::Context& ctx, entities::cluster::HTTP* settings) {
  std::set<std::string> ports;
  if (settings && settings->Port > 0) {
    ports.insert(fmt::format(":{}", settings->Port));
    if (settings->PortMetrics > 0)
      ports.insert(fmt::format(":{}", settings->PortMetrics));
    else
      settings->PortMetrics = settings->Port;
  }
  bool ssl = settings && !settings->SSLCert.empty() && !settings->SSLKey.empty();
  if (ports == activePorts_ && ssl == activeSSL_) return {};

  if (deps_.log) {
    std::vector<std::string> list(ports.begin(), ports.end());
    deps_.log->Infof("active http ports: {}", list.empty() ? std::string("none") : fmt::format("{}", fmt::join(list, ", ")));
  }
  // The old servers must be gone before the new ones listen, since the two configurations may
  // share a port.
  Stop();
  if (ports.empty()) {
    activePorts_ = ports;
    activeSSL_ = ssl;
    return {};
  }
  entities::cluster::HTTP use = settings ? *settings : entities::cluster::HTTP{};
  auto servers = makeServers(use);
  if (!servers) {
    // Nothing of these settings runs; the same settings are tried anew.
    activePorts_.clear();
    activeSSL_ = false;
    return servers.error();
  }
  activePorts_ = ports;
  activeSSL_ = ssl;
  // Derived from the caller's context, so the servers end with it as well as through Stop, which
  // uses the stored cancel function.
  auto [sctx, cancel] = core::WithCancel(ctx);
  cancelFunc_ = cancel;
  servers_ = std::make_unique<core::TaskGroup>(sctx);
  for (auto& s : *servers) {
    // The task holds its own shared pointer, which keeps the server alive until Start returns; the
    // local list is gone by then.
    servers_->Go([s](const core::Context& c) {
      s->Start(c);
      return core::Error();
    });
  }
  return {};
}

// The cancel must come before the reset, which would otherwise wait for servers that nobody has
// told to end. A repeated call finds both members empty and does nothing, so the destructor can
// call it at any time.
void ManagerHTTP::Stop() {
  if (cancelFunc_) cancelFunc_();
  cancelFunc_ = nullptr;
  // Waits for every server task.
  servers_.reset();
}

// Creates and binds the servers for the given ports, all or none: if the second fails, the first
// is released together with the local list and just the error is returned.
core::Result<std::vector<ServerPtr>> ManagerHTTP::makeServers(const entities::cluster::HTTP& settings) const {
  struct Role {
    int port;
    bool api, monitoring;
    const char* failure;
  };
  std::vector<Role> roles;
  // Equal ports mean one server with both sets of routes, for two could not bind the same port.
  // Reconfigure has already copied Port into an unset PortMetrics, so a single configured port
  // takes this branch.
  if (settings.Port == settings.PortMetrics) {
    roles.push_back({settings.Port, true, true, "init monitor and api server error: {}"});
  } else {
    roles.push_back({settings.PortMetrics, false, true, "init monitor server error: {}"});
    roles.push_back({settings.Port, true, false, "init api server error: {}"});
  }
  std::vector<ServerPtr> out;
  for (const auto& role : roles) {
    auto s = Server::NewServer(role.port, deps_.log, deps_.state, settings.SSLCert, settings.SSLKey);
    // The message is picked at run time from the role, so it needs fmt::runtime; fmt otherwise
    // wants a format string known at compile time.
    if (!s) return core::Fail(core::Errorw(s.error(), fmt::runtime(role.failure), s.error()));
    auto& srv = **s;
    srv.WithDeps(deps_).WithClusterNamer(deps_.clusterName).WithEtcdURLs(deps_.etcdURLs);
    if (role.monitoring) srv.WithMonitoringEndpoints();
    if (role.api) {
      // The restart channel, the command queue and the process manager go just to the server that
      // has the API routes.
      srv.WithRestartChan(restartChan_).WithRPCQueue(rpcQueue_).WithAPIEndpoints().WithManager(deps_.procMng);
    }
    // Listening here, not in the task: a port that is taken is this call's
    // error, and the next pass tries again.
    if (auto err = srv.Listen()) return core::Fail(core::Errorw(err, fmt::runtime(role.failure), err));
    out.push_back(*s);
  }
  return out;
}

}  // namespace vvz::rezaradi::httpapi
