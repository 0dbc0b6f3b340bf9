#pragma once
// Network addresses in text: the authority of a URL and host:port pairs,
// read as the reference's net/url and net packages read them.

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::util::netaddr {

// What follows "scheme://" up to the path, query or fragment, without the
// user information ("u:p@"); empty when url has no "://".
std::string_view URLAuthority(std::string_view url);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

// "host:port" or "[host]:port". Refusals name the address:
//   address db-1: missing port in address
//   address ::1:5432: too many colons in address
//   address [::1:5432: missing ']' in address
// (and "unexpected '[' in address", "unexpected ']' in address").
core::Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace vvz::util::netaddr
