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

void sendError(http::ResponseWriter& w, int code) {
  w.WriteHeader(code);
  dto::ErrorResponse resp;
  resp.Error = std::string(http::StatusText(code));
  (void)w.Write(dto::Body(resp));
}

core::Result<ServerPtr> Server::NewServer(int port, logger::LoggerPtr log, NodeViewPtr state, const std::string& cert,
                                          const std::string& key) {
  if (cert.empty() != key.empty()) return core::Fail(ErrInvalidTLSFiles);
  auto s = std::shared_ptr<Server>(new Server());
  s->log_ = log;
  s->state_ = std::move(state);
  s->deps_.log = log;
  std::vector<http::Option> options{http::WithLogger(log)};
  if (!cert.empty()) options.push_back(http::WithTLS(cert, key));
  std::weak_ptr<Server> self = s;
  auto srv = http::New("", port, [self](http::ResponseWriter& w, http::Request& r) {
    if (auto s = self.lock()) s->ServeHTTP(w, r);
  }, options);
  if (!srv) return core::Fail(srv.error());
  s->server_.emplace(std::move(*srv));
  return s;
}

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

void Server::Start(const core::Context& ctx) {
  serveCtx_ = ctx;
  router_ = BuildRouter();
  server_->Start(ctx);
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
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

http::Handler Server::authHandler(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    static constexpr std::string_view kPrefix = "Bearer ";
    std::string header = r.header.Get("Authorization");
    bool ok = false;
    if (header.starts_with(kPrefix)) {
      std::string_view tok = std::string_view(header).substr(kPrefix.size());
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
      while (!tok.empty() && blank(tok.front())) tok.remove_prefix(1);
      while (!tok.empty() && blank(tok.back())) tok.remove_suffix(1);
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
  if (!written && log_) log_->Errorw("failed to write status response", "error", written.error().Text());
}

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
      if (deps_.commands.submit) api.Post(dto::kRouteCommands, authHandler(deps_.commands.submit));
      if (deps_.commands.status)
        api.Get(std::string(dto::kRouteCommands) + "/{id}", authHandler(deps_.commands.status));
      Server* s = self;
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
  if (deps_.log) deps_.log = deps_.log->WithFields({{"unit", "http_server"}});
}

ManagerHTTP::~ManagerHTTP() { Stop(); }

void ManagerHTTP::Reconfigure(const entities::cluster::HTTP& settings) {
  auto copy = settings;
  Reconfigure(&copy);
}

void ManagerHTTP::Reconfigure(entities::cluster::HTTP* settings) {
  std::set<std::string> ports;
  if (settings && settings->Port > 0) {
    ports.insert(fmt::format(":{}", settings->Port));
    if (settings->PortMetrics > 0)
      ports.insert(fmt::format(":{}", settings->PortMetrics));
    else
      settings->PortMetrics = settings->Port;
  }
  bool ssl = settings && !settings->SSLCert.empty() && !settings->SSLKey.empty();
  if (ports == activePorts_ && ssl == activeSSL_) return;

  if (deps_.log) {
    std::vector<std::string> list(ports.begin(), ports.end());
    deps_.log->Infof("active http ports: {}", list.empty() ? std::string("none") : fmt::format("{}", fmt::join(list, ", ")));
  }
  if (cancelFunc_) cancelFunc_();
  wait();

  activePorts_ = ports;
  activeSSL_ = ssl;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancelFunc_ = cancel;
  if (!ports.empty()) {
    entities::cluster::HTTP use = settings ? *settings : entities::cluster::HTTP{};
    if (!settings) use.Port = use.PortMetrics = 15432;
    startServers(ctx, use);
  }
}

void ManagerHTTP::Stop() {
  if (cancelFunc_) cancelFunc_();
  wait();
}

void ManagerHTTP::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(wgMu_);
    ++running_;
  }
  threads_.emplace_back([this, fn = std::move(fn)] {
    struct Done {
      ManagerHTTP* m;
      ~Done() {
        std::lock_guard lock(m->wgMu_);
        --m->running_;
        m->wgCv_.notify_all();
      }
    } done{this};
    try {
      fn();
    } catch (const std::exception& e) {
      if (deps_.log) deps_.log->Errorf("http server task failed: {}", e.what());
    } catch (...) {
    }
  });
}

void ManagerHTTP::wait() {
  {
    std::unique_lock lock(wgMu_);
    wgCv_.wait(lock, [&] { return running_ == 0; });
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void ManagerHTTP::startServers(const core::Context& ctx, entities::cluster::HTTP settings) {
  auto deps = deps_;
  auto restart = restartChan_;
  auto rpc = rpcQueue_;
  if (settings.Port == settings.PortMetrics) {
    spawn([=] {
      auto s = Server::NewServer(settings.Port, deps.log, deps.state, settings.SSLCert, settings.SSLKey);
      if (!s) {
        if (deps.log) deps.log->Errorf("init monitor and api server error: {}", s.error());
        return;
      }
      (*s)->WithDeps(deps)
          .WithRestartChan(restart)
          .WithRPCQueue(rpc)
          .WithAPIEndpoints()
          .WithMonitoringEndpoints()
          .WithManager(deps.procMng)
          .WithClusterNamer(deps.clusterName)
          .WithEtcdURLs(deps.etcdURLs);
      (*s)->Start(ctx);
    });
    return;
  }
  spawn([=] {
    auto s = Server::NewServer(settings.PortMetrics, deps.log, deps.state, settings.SSLCert, settings.SSLKey);
    if (!s) {
      if (deps.log) deps.log->Errorf("init monitor server error: {}", s.error());
      return;
    }
    (*s)->WithDeps(deps).WithMonitoringEndpoints().WithClusterNamer(deps.clusterName).WithEtcdURLs(deps.etcdURLs);
    (*s)->Start(ctx);
  });
  spawn([=] {
    auto s = Server::NewServer(settings.Port, deps.log, deps.state, settings.SSLCert, settings.SSLKey);
    if (!s) {
      if (deps.log) deps.log->Errorf("init api server error: {}", s.error());
      return;
    }
    (*s)->WithDeps(deps)
        .WithRestartChan(restart)
        .WithRPCQueue(rpc)
        .WithAPIEndpoints()
        .WithManager(deps.procMng)
        .WithClusterNamer(deps.clusterName)
        .WithEtcdURLs(deps.etcdURLs);
    (*s)->Start(ctx);
  });
}

}  // namespace vvz::rezaradi::httpapi
