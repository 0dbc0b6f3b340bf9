/*
 * Accepts host:port or [ipv6]:port and returns an error naming the endpoint and the reason
 * otherwise. It checks only the form: the host is not looked up.
 */
#include <cctype>

#include "internal/core/format.h"
#include "internal/tracing/otlp/otlp.h"

namespace vvz::tracing::otlp {

core::Error ValidateEndpoint(std::string_view endpoint) {
  auto bad = [&](std::string_view why) {
    return core::Errorf("invalid endpoint {}: {}", core::Quote(endpoint), why);
  };
  if (endpoint.empty()) return bad("empty");
  for (char c : endpoint)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '#' || c == '@')
      return bad("want host:port");
  std::string_view host, port;
  if (endpoint.front() == '[') {
    size_t close = endpoint.find(']');
    // For "[::1]:4317" the bracket closes at index 4, giving host "::1" and port "4317".
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':')
      return bad("want [ipv6]:port");
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    // Catches an IPv6 address without brackets, whose last colon could belong to the address.
    if (host.find(':') != std::string_view::npos) return bad("want host:port");
  }
  if (host.empty()) return bad("missing host");
  // Five digits at most keep n within 99999, so the sum cannot overflow.
  if (port.empty() || port.size() > 5) return bad("bad port");
  int n = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad("bad port");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return bad("bad port");
  return {};
}

}  // namespace vvz::tracing::otlp
