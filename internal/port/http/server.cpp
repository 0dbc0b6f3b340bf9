/*
 * Assembles a server record from defaults and options, binds it, serves it and brings it down. New
 * fills the record and hands it to a Server, whose copies share it; Listen turns its settings into
 * an engine kept in bound, and Start serves that engine until the context ends. Requests come back
 * through ServeHTTP, which answers 500 for a throwing handler unless that handler has already
 * called WriteHeader. server_mu guards the two engine pointers, as the stopping task reads server
 * while Start is still serving.
 */
#include "internal/port/http/server.h"

#include <exception>

#include "internal/logger/silent/silent.h"
#include "internal/port/http/engine.h"

namespace vvz::port::http {

void FrameWriter::WriteHeader(int code) {
  // After WriteHeader(404) and then WriteHeader(200) the client gets 404, while GetStatusCode
  // gives 200.
  if (!headerWrite_) orig_.WriteHeader(code);
  statusCode_ = code;
  headerWrite_ = true;
}

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](ServerData& d) -> core::Error {
    if (!log) return ErrInvalidLogger;
    d.log = log;
    return {};
  };
}

Option WithTLS(std::string cert, std::string key) {
  return [cert = std::move(cert), key = std::move(key)](ServerData& d) -> core::Error {
    // Listen serves plain HTTP when either value is empty, so half a pair must be refused here.
    if (cert.empty() || key.empty()) return ErrInvalidTLS;
    d.cert = cert;
    d.key = key;
    return {};
  };
}

core::Result<Server> New(std::string host, int port, Handler handler, const std::vector<Option>& options) {
  auto d = std::make_shared<ServerData>();
  d->host = std::move(host);
  d->port = port;
  d->handler = std::move(handler);
  // Set before the options run: ServeHTTP and Start use log without a null check.
  d->log = logger::silent::New();
  d->readTimeout = core::Millisecond * 30000;
  d->idleTimeout = core::Millisecond * 30000;
  d->readHeaderTimeout = core::Millisecond * 2000;
  for (const auto& opt : options)
    if (auto err = opt(*d)) return core::Fail(err);
  return Server(std::move(d));
}

std::string Server::Addr() const { return data_->host + ":" + std::to_string(data_->port); }

void ServerData::ServeHTTP(ResponseWriter& w, Request& r) {
  FrameWriter fw(w);
  std::string fault;
  try {
    if (handler) handler(fw, r);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  log->Errorf("panic={}", fault);
  if (fw.HeaderWritten()) return;
  fw.WriteHeader(500);
  if (auto n = fw.Write("Internal Server Error"); !n) log->Errorw("failed to write response", "error", n.error());
}

core::Error Server::Listen() {
  auto d = data_;
  std::lock_guard lock(d->server_mu);
  if (d->bound) return {};
  EngineConfig cfg;
  cfg.host = d->host;
  cfg.port = d->port;
  cfg.read_header_timeout = d->readHeaderTimeout;
  cfg.read_timeout = d->readTimeout;
  cfg.idle_timeout = d->idleTimeout;
  // The engine must not keep the server alive: the server holds the
  // engine until it has served.
  cfg.handler = [weak = std::weak_ptr<ServerData>(d)](ResponseWriter& w, Request& r) {
    if (auto d = weak.lock()) d->ServeHTTP(w, r);
  };
  if (!d->cert.empty() && !d->key.empty()) {
    cfg.cert = d->cert;
    cfg.key = d->key;
  }
  auto engine = Engine::Make(std::move(cfg));
  if (!engine) return engine.error();
  if (auto err = (*engine)->Listen()) return err;
  // Stored only after the engine listens, so a failed attempt leaves bound empty.
  d->bound = *engine;
  return {};
}

void Server::Start(const core::Context& ctx) {
  auto d = data_;
  d->once.Do([&] {
    if (auto err = Listen()) {
      d->log->Error(err);
      return;
    }
    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(d->server_mu);
      engine = d->bound;
      d->server = engine;
    }
    // Graceful shut-down once the context ends.
    auto [ctx2, cancel] = core::WithCancel(ctx);
    d->stopper = std::make_unique<core::TaskGroup>(ctx2);
    // A raw pointer, because a shared_ptr inside a task that ServerData itself owns would form a
    // cycle.
    ServerData* data = d.get();
    d->stopper->Go([data](const core::Context& c) {
      c.Wait();
      // Copied under the lock but shut down outside it, or Start would wait for the whole
      // shut-down at its own lock below.
      std::shared_ptr<Engine> srv;
      {
        std::lock_guard lock(data->server_mu);
        srv = data->server;
      }
      if (srv) {
        if (auto err = srv->Shutdown(kShutdownLimit)) data->log->Error(err);
      }
      return core::Error();
    });

    if (auto err = engine->Serve(); err && !core::Is(err, ErrServerClosed)) d->log->Error(err);
    {
      std::lock_guard lock(d->server_mu);
      d->server.reset();
      d->bound.reset();
    }
    // Wakes the task when Serve ended by itself and ctx lives on. server is already reset by then,
    // so the task finds nothing to shut down and WaitStopped can return.
    cancel();
  });
}

void Server::WaitStopped() {
  auto d = data_;
  if (d->stopper) (void)d->stopper->Wait();
}

}  // namespace vvz::port::http
