#pragma once
// The connection layer beneath Server: listens, accepts, speaks TLS when
// configured, enforces the read-header, read and idle time-outs, and hands
// each parsed request to a Handler. Request parsing and response writing
// are cpp-httplib's; connections, sockets and time-outs are ours, so that
// a shut-down can close idle connections at once and wait for active
// requests only.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/port/http/handler.h"

namespace vvz::port::http {

// The normal end of serving after Shutdown.
inline const core::Error ErrServerClosed = core::Sentinel("http: Server closed");

inline constexpr size_t kDefaultMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

struct EngineConfig {
  std::string host;  // "" listens on every interface
  int port = 0;
  std::string cert;  // PEM chain; with key, the server speaks TLS
  std::string key;
  core::Duration read_header_timeout;
  core::Duration read_timeout;
  core::Duration idle_timeout;
  // What one request may take before it is read: its line and header
  // fields together (more is answered 431), and its body (more is
  // answered 413; a declared length is refused before anything of the
  // body is read).
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  Handler handler;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Loads the TLS certificate and key when configured.
  static core::Result<std::shared_ptr<Engine>> Make(EngineConfig cfg);
  ~Engine();

  // Binds and listens on the configured address.
  core::Error Listen();
  // The bound port (after Listen).
  int Port() const { return bound_port_; }
  // Accepts connections until Shutdown; returns ErrServerClosed then, or
  // the accept error.
  core::Error Serve();
  // Closes the listener and the idle connections at once, then waits up
  // to limit for the active ones; returns ErrDeadlineExceeded when they
  // are still running at the limit (they are not interrupted).
  core::Error Shutdown(core::Duration limit);

  struct Impl;

 private:
  explicit Engine(EngineConfig cfg);
  void ServeConn(int fd);

  EngineConfig cfg_;
  std::unique_ptr<Impl> impl_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int bound_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable conns_cv_;
  int conns_ = 0;
};

}  // namespace vvz::port::http
