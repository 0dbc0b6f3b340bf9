/*
 * Tests the resolver against made-up host facts and, in the last test, against the real operating
 * system. FakeHost stands in for the system: a test sets its fields, passes it in through
 * WithHost, and can read back which interfaces were asked about. TypicalHost supplies the common
 * starting point and LayoutOf the layouts. Table-driven tests fold success and failure into one
 * text, so a single comparison covers both.
 */
#include "internal/adapter/resolver/resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vvz::adapter::resolver {
namespace {

// Host facts a test makes up.
class FakeHost final : public Host {
 public:
  // The default name is shared by the tests; cases that expect a match by host name put "db-host"
  // in the layout.
  std::string hostname = "db-host";
  // When set, Hostname fails with it; left empty, the call succeeds. ifaces_err works the same way
  // for Interfaces.
  core::Error hostname_err;
  // A vector of pairs and not a map, so the order set by a test is the order the resolver sees.
  std::vector<std::pair<std::string, std::vector<std::string>>> ifaces;
  core::Error ifaces_err;
  std::string broken_iface;  // its addresses cannot be read
  // Names LookupHost accepts; any other name fails.
  std::set<std::string> resolvable;
  mutable std::vector<std::string> asked;  // interfaces whose addresses were read

  core::Result<std::string> Hostname() override {
    if (hostname_err) return core::Fail(hostname_err);
    return hostname;
  }
  core::Result<std::vector<std::string>> Interfaces() override {
    if (ifaces_err) return core::Fail(ifaces_err);
    std::vector<std::string> names;
    for (const auto& [name, addrs] : ifaces) names.push_back(name);
    return names;
  }
  core::Result<std::vector<std::string>> Addrs(const std::string& iface) override {
    // Recorded before the failure check, so a read that fails is counted as well.
    asked.push_back(iface);
    if (iface == broken_iface) return core::Fail(core::New("address table unreadable"));
    for (const auto& [name, addrs] : ifaces) {
      if (name == iface) return addrs;
    }
    // An unknown interface has no addresses and is no error, matching the system implementation.
    return std::vector<std::string>{};
  }
  core::Error LookupHost(std::string_view name) override {
    if (resolvable.count(std::string(name))) return {};
    return core::Errorf("lookup {}: no such host", name);
  }
};

// The resolver looks only at the node names, so the entries stay empty.
entities::cluster::TureenData LayoutOf(const std::vector<std::string>& nodes) {
  entities::cluster::TureenData layout;
  for (const auto& n : nodes) layout.Layout[n] = {};
  return layout;
}

// Loopback comes first and has both families, followed by two interfaces with three usable
// addresses between them. A fresh object per call keeps one case's changes and records out of the
// next.
std::shared_ptr<FakeHost> TypicalHost() {
  auto h = std::make_shared<FakeHost>();
  h->ifaces = {{"lo", {"127.0.0.1", "::1"}}, {"eth0", {"10.1.2.3", "fe80::1"}}, {"eth1", {"192.0.2.7"}}};
  return h;
}

TEST(ResolverTest, CurrentAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> nodes;
    std::string want;  // "error: text" for a failure
    // Whether the resolver should get as far as reading addresses; false where the host name
    // settles the matter.
    bool reads_interfaces = true;
  };
  const std::vector<Case> cases = {
      {"host name is a layout node", {"10.1.2.3", "db-host"}, "db-host", false},
      {"known only by an address", {"other", "192.0.2.7"}, "192.0.2.7"},
      {"IPv6 address", {"fe80::1"}, "fe80::1"},
      {"only by loopback", {"127.0.0.1", "::1"}, "error: node ip not found"},
      {"not in the layout", {"other", "10.9.9.9"}, "error: node ip not found"},
      {"empty layout", {}, "error: node ip not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = TypicalHost();
    auto got = Resolver().WithHost(host).CurrentAddress(LayoutOf(c.nodes));
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want);
    // With an empty layout the resolver stops before reading addresses, so that case expects no
    // reads although its flag keeps the default true.
    EXPECT_EQ(!host->asked.empty(), c.reads_interfaces && !c.nodes.empty());
  }
}

// Each stage of the resolver's questions fails in turn, and both methods must hand back the host's
// own error.
TEST(ResolverTest, SystemFailuresPassThrough) {
  const core::Error hostname = core::Sentinel("no host name");
  const core::Error ifaces = core::Sentinel("no interfaces");
  auto layout = LayoutOf({"10.1.2.3"});
  {
    auto h = TypicalHost();
    h->hostname_err = hostname;
    EXPECT_EQ(Resolver().WithHost(h).CurrentAddress(layout).error(), hostname);
    EXPECT_EQ(Resolver().WithHost(h).NetworkInterfaces().error(), hostname);
  }
  {
    auto h = TypicalHost();
    h->ifaces_err = ifaces;
    EXPECT_EQ(Resolver().WithHost(h).CurrentAddress(layout).error(), ifaces);
    EXPECT_EQ(Resolver().WithHost(h).NetworkInterfaces().error(), ifaces);
    // The host name decides before the interfaces are asked.
    EXPECT_EQ(*Resolver().WithHost(h).CurrentAddress(LayoutOf({"db-host"})), "db-host");
  }
  {
    auto h = TypicalHost();
    // eth1 is the last interface, so lo and eth0 are read successfully first; the late failure
    // must still discard what was gathered.
    h->broken_iface = "eth1";
    EXPECT_EQ(Resolver().WithHost(h).CurrentAddress(layout).error().Text(), "address table unreadable");
    EXPECT_EQ(Resolver().WithHost(h).NetworkInterfaces().error().Text(), "address table unreadable");
  }
}

TEST(ResolverTest, NetworkInterfacesLeaveOutLoopback) {
  auto h = TypicalHost();
  h->ifaces.push_back({"tun0", {"::ffff:127.0.0.9", "127.8.8.8", "2001:db8::5"}});
  auto got = Resolver().WithHost(h).NetworkInterfaces();
  ASSERT_TRUE(got) << got.error().Text();
  // The host name plus four addresses, in interface order; the new interface's address comes last
  // because it was appended.
  EXPECT_EQ(*got, (std::vector<std::string>{"db-host", "10.1.2.3", "fe80::1", "192.0.2.7", "2001:db8::5"}));
}

TEST(ResolverTest, ValidateAddress) {
  auto h = TypicalHost();
  h->resolvable = {"db-2.example", "localhost"};
  Resolver r;
  // WithHost changes r itself, so the returned reference can be ignored.
  r.WithHost(h);
  struct Case {
    std::string address;
    std::string want;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", R"(provided address "127.0.0.1" is a loopback ip)"},
      {"127.10.0.3", R"(provided address "127.10.0.3" is a loopback ip)"},
      {"::1", R"(provided address "::1" is a loopback ip)"},
      {"10.1.2.3", ""},
      {"2001:db8::1", ""},
      {"db-2.example", ""},
      {"localhost", ""},  // a name is accepted even when it is the loopback
      {"missing.example", "provided address missing.example is neither a valid IP address nor a hostname"},
      {"10.1.2", "provided address 10.1.2 is neither a valid IP address nor a hostname"},
      {"", "provided address  is neither a valid IP address nor a hostname"},
  };
  for (const auto& c : cases) {
    core::Error err = r.ValidateAddress(c.address);
    // An error converts to true when it holds a failure; an accepted address is compared as an
    // empty text.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.address;
  }
}

// The operating system's facts: the host name comes first, no loopback
// address is listed, and the host resolves its own loopback name.
TEST(ResolverTest, SystemHost) {
  Resolver r;
  auto got = r.NetworkInterfaces();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_FALSE(got->empty());
  EXPECT_FALSE(got->front().empty());
  // Starts at 1 because position 0 is the host name, which need not be an IP address.
  for (size_t i = 1; i < got->size(); ++i) {
    EXPECT_TRUE(IsIP((*got)[i])) << (*got)[i];
    EXPECT_FALSE(IsLoopbackIP((*got)[i])) << (*got)[i];
  }
  // Relies on the machine that runs the test being able to resolve localhost.
  EXPECT_FALSE(r.ValidateAddress("localhost"));
  // The first entry is the host name, so this match is made by name; "x" is there as a node that
  // should not be chosen.
  EXPECT_EQ(*r.CurrentAddress(LayoutOf({"x", got->front()})), got->front());
  // The loopback address is certainly present on a usual machine, yet it must not identify the
  // host.
  EXPECT_EQ(r.CurrentAddress(LayoutOf({"127.0.0.1"})).error().Text(), "node ip not found");
}

}  // namespace
}  // namespace vvz::adapter::resolver
