#include "internal/port/http/server.h"

#include <exception>
#include <thread>

#include "internal/logger/silent/silent.h"
#include "internal/port/http/engine.h"

namespace vvz::port::http {

void FrameWriter::WriteHeader(int code) {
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

void Server::Start(const core::Context& ctx) {
  auto d = data_;
  d->once.Do([&] {
    auto [ctx2, cancel] = core::WithCancel(ctx);
    EngineConfig cfg;
    cfg.host = d->host;
    cfg.port = d->port;
    cfg.read_header_timeout = d->readHeaderTimeout;
    cfg.read_timeout = d->readTimeout;
    cfg.idle_timeout = d->idleTimeout;
    cfg.handler = [d](ResponseWriter& w, Request& r) { d->ServeHTTP(w, r); };
    if (!d->cert.empty() && !d->key.empty()) {
      cfg.cert = d->cert;
      cfg.key = d->key;
    }
    auto engine = Engine::Make(std::move(cfg));
    if (!engine) {
      d->log->Error(engine.error());
      cancel();
      return;
    }
    if (auto err = (*engine)->Listen()) {
      d->log->Error(err);
      cancel();
      return;
    }
    {
      std::lock_guard lock(d->server_mu);
      d->server = *engine;
    }
    // Graceful shut-down once the context ends; it outlives Start while
    // running requests finish.
    std::thread([d, ctx2] {
      ctx2.Wait();
      std::shared_ptr<Engine> srv;
      {
        std::lock_guard lock(d->server_mu);
        srv = d->server;
      }
      if (!srv) return;
      if (auto err = srv->Shutdown(kShutdownLimit)) d->log->Error(err);
    }).detach();

    if (auto err = (*engine)->Serve(); err && !core::Is(err, ErrServerClosed)) d->log->Error(err);
    {
      std::lock_guard lock(d->server_mu);
      d->server.reset();
    }
    cancel();
  });
}

}  // namespace vvz::port::http
