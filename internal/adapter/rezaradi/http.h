#pragma once
// HTTP for the node-daemon client: one request, one fresh connection
// (no keep-alive), through libcurl, bounded by the context (its deadline,
// and an abort as soon as it is cancelled). DefaultRetryTransport repeats
// failed requests with a pause.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::adapter::rezaradi {

// The host name did not resolve.
inline const core::Error ErrNameResolution = core::Sentinel("no such host");
// The request never left this host (name not resolved, connection not
// established), so the daemon cannot have acted on it.
inline const core::Error ErrRequestNotSent = core::Sentinel("request not sent");

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // False for requests the daemon must not receive twice: they are
  // repeated only when they were never sent.
  bool Idempotent = true;
};

struct Response {
  long StatusCode = 0;
  std::string Body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// The plain transport. For https it verifies the daemon's certificate
// chain and host name against the authorities trusted on the host (the
// system store, or the file or directory named by SSL_CERT_FILE /
// SSL_CERT_DIR), or against the given file.
class CurlTransport final : public Transport {
 public:
  CurlTransport();
  CurlTransport& WithCAFile(std::string path);
  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override;

 private:
  std::string ca_file_;
  std::string ca_dir_;
};

// Repeats a request that failed or answered other than 200, up to
// MaxRetries tries with Delay between them, ending at once when the
// request's context ends. A 404 is an answer of the API, not a passing
// failure, and is returned at once.
class DefaultRetryTransport final : public Transport {
 public:
  explicit DefaultRetryTransport(TransportPtr proxied, int max_retries = 4,
                                 core::Duration delay = std::chrono::seconds(2))
      : Proxied(std::move(proxied)), MaxRetries(max_retries), Delay(delay) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override;

  TransportPtr Proxied;
  int MaxRetries;
  core::Duration Delay;
};

// Go's name of the method in error texts: "Get", "Post".
std::string MethodTitle(std::string_view method);

}  // namespace vvz::adapter::rezaradi
