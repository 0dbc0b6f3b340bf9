/*
 * Works out which layout node the local host is, lists its names and addresses, and checks an
 * address given by an operator. The facts come from a Host, the system's by default, and are asked
 * for anew in each call. Address texts are classified by Parse, on which both IsIP and
 * IsLoopbackIP rest. A failing Host call in CurrentAddress or NetworkInterfaces ends the method
 * with that error and no partial result.
 */
#include "internal/adapter/resolver/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/core/format.h"

namespace vvz::adapter::resolver {
namespace {

enum class Family { None, V4, V6 };

// Writes 4 bytes to out for IPv4 and 16 for IPv6; out means nothing when None is returned. The
// copy is needed because inet_pton wants a terminated string, which a string_view need not be.
Family Parse(std::string_view text, unsigned char out[16]) {
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) return Family::V4;
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) return Family::V6;
  return Family::None;
}

}  // namespace

bool IsIP(std::string_view text) {
  unsigned char raw[16];
  return Parse(text, raw) != Family::None;
}

bool IsLoopbackIP(std::string_view text) {
  unsigned char raw[16] = {};
  switch (Parse(text, raw)) {
    case Family::V4:
      return raw[0] == 127;
    case Family::V6: {
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(raw, loopback, 16) == 0) return true;
      return std::memcmp(raw, mapped, 12) == 0 && raw[12] == 127;
    }
    case Family::None:
      break;
  }
  return false;
}

Resolver::Resolver() : host_(SystemHost()) {}

Resolver& Resolver::WithHost(HostPtr host) {
  if (host) host_ = std::move(host);
  return *this;
}

core::Result<std::string> Resolver::CurrentAddress(const entities::cluster::TureenData& layout) const {
  auto name = host_->Hostname();
  if (!name) return core::Fail(name.error());
  // The host name wins over addresses, and a match here spares reading the interfaces.
  if (layout.Layout.count(*name)) return *name;
  auto ifaces = host_->Interfaces();
  if (!ifaces) return core::Fail(ifaces.error());
  // Comes after the Interfaces call, so an interface failure is reported even for an empty layout,
  // but no addresses are read.
  if (layout.Layout.empty()) return core::Fail(ErrNodeIPNotFound);
  std::vector<std::string> addrs;
  for (const auto& iface : *ifaces) {
    auto some = host_->Addrs(iface);
    if (!some) return core::Fail(some.error());
    addrs.insert(addrs.end(), some->begin(), some->end());
  }
  for (const auto& [node, entries] : layout.Layout) {
    for (const auto& addr : addrs) {
      if (addr == node && !IsLoopbackIP(addr)) return node;
    }
  }
  return core::Fail(ErrNodeIPNotFound);
}

core::Result<std::vector<std::string>> Resolver::NetworkInterfaces() const {
  auto name = host_->Hostname();
  if (!name) return core::Fail(name.error());
  auto ifaces = host_->Interfaces();
  if (!ifaces) return core::Fail(ifaces.error());
  // The host name holds position 0 even when no address follows.
  std::vector<std::string> out{*name};
  for (const auto& iface : *ifaces) {
    auto addrs = host_->Addrs(iface);
    if (!addrs) return core::Fail(addrs.error());
    for (const auto& addr : *addrs) {
      if (!IsLoopbackIP(addr)) out.push_back(addr);
    }
  }
  return out;
}

core::Error Resolver::ValidateAddress(std::string_view address) const {
  if (IsIP(address)) {
    if (IsLoopbackIP(address)) return core::Errorf("provided address {} is a loopback ip", core::Quote(address));
    return {};
  }
  // LookupHost returns an error, so a true value means the name did not resolve. Its own text is
  // dropped in favour of the message below.
  if (host_->LookupHost(address))
    return core::Errorf("provided address {} is neither a valid IP address nor a hostname", address);
  return {};
}

}  // namespace vvz::adapter::resolver
