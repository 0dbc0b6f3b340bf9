#pragma once
// HTTP exchanges of the object-store client over libcurl. Connections are
// kept open between requests in a small pool of handles, so one client
// shared by parallel tasks reuses them. Every exchange is bounded by its
// context: it fails with the context's error as soon as the context ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/s3/sigv4.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::adapter::s3 {

struct HTTPRequest {
  std::string Method;
  std::string URL;
  Pairs Headers;
  std::string_view Body;  // not owned; must outlive the exchange
};

struct HTTPResponse {
  long Status = 0;
  Pairs Headers;  // names in lower case
  std::string Body;

  // The first header of that (lower-case) name, "" without one.
  std::string Header(std::string_view name) const;
};

class Exchange;
struct Handle;

// A response whose body is read as it arrives.
class ResponseStream {
 public:
  ~ResponseStream();
  long Status() const;
  const Pairs& Headers() const;
  // Up to buf.size() bytes of the body; 0 at its end.
  core::Result<size_t> Read(std::span<char> buf);

 private:
  friend class Transport;
  explicit ResponseStream(std::unique_ptr<Exchange> ex);
  std::unique_ptr<Exchange> ex_;
};

class Transport {
 public:
  // caPEM: the authorities that verify the server, in PEM; empty for the
  // system's trusted ones.
  explicit Transport(std::string caPEM);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The whole exchange, the body read into memory.
  core::Result<HTTPResponse> Do(const core::Context& ctx, const HTTPRequest& req);
  // Returns once the response's status and headers are in; the body is
  // read through the stream, under the same context.
  core::Result<std::unique_ptr<ResponseStream>> Open(const core::Context& ctx, const HTTPRequest& req);

 private:
  friend class Exchange;
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> h);

  std::string caPEM_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace vvz::adapter::s3
