#pragma once
// Resolver: the local host's network identity. Which layout node this host
// is, which names and addresses it has, and whether an address an operator
// gives is usable.

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/resolver/host.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"

namespace vvz::adapter::resolver {

// None of the layout's hosts is this host.
inline const core::Error ErrNodeIPNotFound = core::Sentinel("node ip not found");

class Resolver {
 public:
  // Asks the operating system.
  Resolver();

  // Asks host instead (tests); an empty pointer keeps the current one.
  Resolver& WithHost(HostPtr host);

  // The layout node this host is: its host name when the layout has that
  // node, else the node named by one of its non-loopback addresses;
  // ErrNodeIPNotFound otherwise.
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& layout) const;
  // The host name followed by every non-loopback address of every
  // interface, in the system's order.
  core::Result<std::vector<std::string>> NetworkInterfaces() const;
  // Refuses loopback IP addresses and names that do not resolve.
  core::Error ValidateAddress(std::string_view address) const;

 private:
  HostPtr host_;
};

inline Resolver New() { return Resolver(); }

// Parses IPv4 and IPv6 address texts (no zone, no prefix length).
bool IsIP(std::string_view text);
// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; false for non-IP text.
bool IsLoopbackIP(std::string_view text);

}  // namespace vvz::adapter::resolver
