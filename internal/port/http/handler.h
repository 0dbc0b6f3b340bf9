#pragma once
// Request, ResponseWriter and Handler: what every HTTP handler of the
// system sees, independent of the server library beneath.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/port/http/header.h"

namespace vvz::port::http {

// The error of a body written where the status or method allows none.
inline const core::Error ErrBodyNotAllowed =
    core::Sentinel("http: request method or response status code does not allow body");
// A request body longer than the server takes; the answer is 413.
inline const core::Error ErrBodyTooLarge = core::Sentinel("http: request body too large");

class Request {
 public:
  std::string method;
  // The request target as received: path and query, still escaped.
  std::string target;
  // The decoded path.
  std::string path;
  // The raw query text after '?', without it.
  std::string raw_query;
  std::string version;
  HeaderMap header;
  std::string remote_addr;  // "ip:port"
  std::string host;         // the Host header

  // The body, read from the connection on the first call (and kept): a
  // handler that does not call it leaves the body unread, so a request it
  // refuses (a missing token) costs no more than its header. A body
  // longer than the server's limit fails with ErrBodyTooLarge.
  const core::Result<std::string>& Body();
  // The body source: a reader the server calls once, or a body at hand.
  void SetBodyReader(std::function<core::Result<std::string>()> reader);
  void SetBody(std::string body);

  // The request's context: background unless a middleware narrows it.
  const core::Context& Context() const { return ctx_; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  // Decoded query parameters.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  void SetQuery(std::multimap<std::string, std::string> params) { query_ = std::move(params); }

  // Path parameters captured by the router ("{id}"), decoded; "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The route pattern the router matched, prefixes of route groups
  // included ("/rezaradi/v1/commands/{id}"); "" when no route matched.
  const std::string& RoutePattern() const { return route_pattern_; }
  void SetRoutePattern(std::string pattern) { route_pattern_ = std::move(pattern); }

 private:
  core::Context ctx_ = core::Context::Background();
  std::multimap<std::string, std::string> query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string route_pattern_;
  std::function<core::Result<std::string>()> body_reader_;
  std::optional<core::Result<std::string>> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header fields; changes after the status has been
  // written have no effect on the answer.
  virtual HeaderMap& Header() = 0;
  // Writes the status; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Appends to the body, writing status 200 first when none was written.
  virtual core::Result<size_t> Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The standard reason phrase of a status code ("Not Found"), "" if unknown.
std::string_view StatusText(int code);

// Answers with a plain-text error: the status and text followed by a line end.
void Error(ResponseWriter& w, std::string_view text, int code);

// Wraps h in the middlewares, the first given outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler h);

}  // namespace vvz::port::http
