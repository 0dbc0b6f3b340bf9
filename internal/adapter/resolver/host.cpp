/*
 * Answers questions about the local host with libc calls and turns their failures into core
 * errors. Interfaces and Addrs each take a fresh getifaddrs reading through ReadInterfaces, so two
 * calls in a row may see different states of the network. The implementation holds no fields,
 * which lets SystemHost hand out one shared instance.
 */
#include "internal/adapter/resolver/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/core/errno_text.h"

namespace vvz::adapter::resolver {
namespace {

// Every interface's addresses as one reading of getifaddrs.
struct InterfaceTable {
  // Each name once, in the order first seen, including interfaces that have no IP address.
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> addrs;  // interface, address text
};

core::Result<InterfaceTable> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::Errorf("getifaddrs: {}", core::ErrnoText(errno)));
  InterfaceTable table;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    std::string name(it->ifa_name);
    // getifaddrs gives one entry per address, so an eth0 with an IPv4 and an IPv6 address turns up
    // at least twice but is listed once.
    if (std::find(table.names.begin(), table.names.end(), name) == table.names.end()) table.names.push_back(name);
    // An interface without an address has a null ifa_addr; its name is already recorded above, so
    // it still counts as an interface.
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    else if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    // Families other than IPv4 and IPv6, such as link-layer entries, leave raw null and are passed
    // over.
    if (!raw || !::inet_ntop(family, raw, text, sizeof text)) continue;
    table.addrs.emplace_back(name, text);
  }
  ::freeifaddrs(list);
  return table;
}

class System final : public Host {
 public:
  core::Result<std::string> Hostname() override {
    // The zeroed buffer is one byte longer than the size passed below, so the text stays
    // terminated even if gethostname cuts it off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return core::Fail(core::Errorf("hostname: {}", core::ErrnoText(errno)));
    return std::string(name);
  }
  core::Result<std::vector<std::string>> Interfaces() override {
    auto table = ReadInterfaces();
    if (!table) return core::Fail(table.error());
    return table->names;
  }
  core::Result<std::vector<std::string>> Addrs(const std::string& iface) override {
    auto table = ReadInterfaces();
    if (!table) return core::Fail(table.error());
    std::vector<std::string> out;
    // An unknown interface gives an empty list, not an error.
    for (const auto& [name, addr] : table->addrs) {
      if (name == iface) out.push_back(addr);
    }
    return out;
  }
  core::Error LookupHost(std::string_view name) override {
    addrinfo hints{};
    // Either address family will do; fixing the socket type avoids repeated results for the same
    // address.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string host(name);
    // Failures come back as the return code and not in errno, hence gai_strerror. Only success
    // matters here, so the addresses are freed unread.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return core::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
    ::freeaddrinfo(res);
    return {};
  }
};

}  // namespace

HostPtr SystemHost() {
  static const HostPtr host = std::make_shared<System>();
  return host;
}

}  // namespace vvz::adapter::resolver
