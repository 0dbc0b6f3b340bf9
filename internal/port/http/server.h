#pragma once
// Server: the HTTP and HTTPS server frame of the node daemon. It fixes the
// listening address and time-outs (read header 2 s, read 30 s, idle 30 s,
// no write time-out), serves TLS when a certificate and key are given,
// turns a handler that throws into a 500 answer, and shuts down gracefully
// (at most 3 s of waiting for running requests) when Start's context ends.
//
//   auto srv = http::New("", 15432, router.AsHandler(), {http::WithLogger(log)});
//   if (!srv) return srv.error();
//   srv->Start(ctx);   // blocks until serving has ended

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/core/sync.h"
#include "internal/core/task_group.h"
#include "internal/logger/logger.h"
#include "internal/port/http/handler.h"

namespace vvz::port::http {

class Engine;

inline const core::Error ErrInvalidLogger = core::Sentinel("invalid logger");
inline const core::Error ErrInvalidTLS = core::Sentinel("invalid value of private key or ssl cert");

// How long a shut-down waits for running requests.
inline constexpr core::Duration kShutdownLimit = core::Millisecond * 3000;

struct ServerData {
  std::string host;  // "" listens on every interface
  int port = 0;
  logger::LoggerPtr log;
  Handler handler;
  std::shared_ptr<Engine> server;  // set while serving
  std::mutex server_mu;
  std::string cert;
  std::string key;
  core::Once once;
  core::Duration readTimeout;
  core::Duration idleTimeout;
  core::Duration readHeaderTimeout;
  // Bound by Listen, served by Start.
  std::shared_ptr<Engine> bound;
  // The graceful stop that runs once Start's context ends; it may outlive
  // Start while running requests finish, and is waited for when the
  // server goes (last member: it goes first).
  std::unique_ptr<core::TaskGroup> stopper;

  // The handler the connection layer calls: the caller's handler with
  // recovery from a throwing handler.
  void ServeHTTP(ResponseWriter& w, Request& r);
};

using Option = std::function<core::Error(ServerData&)>;

// Sets the frame's logger; fails with "invalid logger" when log is empty.
Option WithLogger(logger::LoggerPtr log);
// Serves HTTPS with these PEM files; fails with "invalid value of private
// key or ssl cert" when either path is empty.
Option WithTLS(std::string cert, std::string key);

class Server {
 public:
  // Binds the listening socket (once; later calls report nothing) and
  // returns what failed: the TLS files, the address. Start then serves on
  // it.
  core::Error Listen();
  // Serves until ctx ends or the listener fails; runs at most once per
  // server (a second call waits for a running first one, then returns).
  // Without a Listen before, it listens first and logs what fails there.
  void Start(const core::Context& ctx);
  // Waits, after Start, for the graceful stop that follows it (at most the
  // shut-down limit while requests still run).
  void WaitStopped();

  // The address as handed to the listener ("host:port").
  std::string Addr() const;

 private:
  friend core::Result<Server> New(std::string host, int port, Handler handler, const std::vector<Option>& options);
  explicit Server(std::shared_ptr<ServerData> data) : data_(std::move(data)) {}
  std::shared_ptr<ServerData> data_;
};

core::Result<Server> New(std::string host, int port, Handler handler, const std::vector<Option>& options = {});

// The frame's writer: passes the first status on, records every one.
class FrameWriter : public ResponseWriter {
 public:
  explicit FrameWriter(ResponseWriter& orig) : orig_(orig) {}
  HeaderMap& Header() override { return orig_.Header(); }
  void WriteHeader(int code) override;
  core::Result<size_t> Write(std::string_view data) override { return orig_.Write(data); }
  int GetStatusCode() const { return statusCode_; }
  bool HeaderWritten() const { return headerWrite_; }

 private:
  ResponseWriter& orig_;
  int statusCode_ = 200;
  bool headerWrite_ = false;
};

}  // namespace vvz::port::http
