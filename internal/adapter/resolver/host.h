#pragma once
// Host: what the resolver asks the operating system about the local host.
// Tests hand the resolver their own facts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::adapter::resolver {

class Host {
 public:
  virtual ~Host() = default;
  virtual core::Result<std::string> Hostname() = 0;
  // The network interfaces' names, in the order the system gives them.
  virtual core::Result<std::vector<std::string>> Interfaces() = 0;
  // The interface's addresses as IP address texts ("10.0.0.5", "fe80::1").
  virtual core::Result<std::vector<std::string>> Addrs(const std::string& iface) = 0;
  // Resolves a host name; an error when it cannot be resolved.
  virtual core::Error LookupHost(std::string_view name) = 0;
};
using HostPtr = std::shared_ptr<Host>;

// The operating system's answers: gethostname, getifaddrs, getaddrinfo.
HostPtr SystemHost();

}  // namespace vvz::adapter::resolver
