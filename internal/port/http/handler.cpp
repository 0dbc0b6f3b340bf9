/*
 * Implements the request accessors, the plain-text error answer and the wrapping of handlers in
 * middlewares. A body comes from a reader or from a string at hand; whichever is set last replaces
 * the other, and Body() keeps what it got. Path captures are stored by name, so setting a name
 * again overwrites its earlier value.
 */
#include "internal/port/http/handler.h"

namespace vvz::port::http {

std::string Request::Query(std::string_view key) const {
  auto it = query_.find(std::string(key));
  return it == query_.end() ? std::string() : it->second;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  auto [lo, hi] = query_.equal_range(std::string(key));
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

bool Request::HasQuery(std::string_view key) const { return query_.count(std::string(key)) > 0; }

// Whatever the reader returns is kept, an error included, so a second call does not retry. With no
// source set the body is an empty string, not an error.
const core::Result<std::string>& Request::Body() {
  if (!body_) body_ = body_reader_ ? body_reader_() : core::Result<std::string>(std::string());
  return *body_;
}

void Request::SetBodyReader(std::function<core::Result<std::string>()> reader) {
  body_reader_ = std::move(reader);
  body_.reset();
}

void Request::SetBody(std::string body) {
  body_reader_ = nullptr;
  body_ = core::Result<std::string>(std::move(body));
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // A pattern that uses {id} for two segments therefore ends with the value of the later one.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // A length set for some other body would not fit this text. The fields must be in place before
  // WriteHeader, since later changes have no effect.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler h) {
  // Wrapping starts from the last one: for {A, B} the result is A(B(h)), so A runs first. An empty
  // list returns h as it came.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace vvz::port::http
