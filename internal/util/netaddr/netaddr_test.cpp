/*
 * Runs tables of addresses through both functions, comparing the parts of an accepted address and
 * the whole error text of a refused one.
 */
#include "internal/util/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace vvz::util::netaddr {
namespace {

TEST(NetAddr, URLAuthority) {
  // The last two rows both want empty text for different reasons: nothing follows "://", or there
  // is no "://" at all.
  struct Case {
    std::string_view url, want;
  } cases[] = {
      {"http://198.18.0.1:15432/rezaradi/v1/status", "198.18.0.1:15432"},
      {"https://u:p@db-1?x=1", "db-1"},
      {"http://[::1]:8080#frag", "[::1]:8080"},
      {"http://", ""},
      {"db-1:80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLAuthority(c.url), c.want) << c.url;
}

TEST(NetAddr, SplitHostPortAsTheReference) {
  // An empty error marks a row that must split. Host and port are not compared in refused rows. An
  // empty host (":80") or an empty port ("db-1:") is accepted.
  struct Case {
    std::string_view in;
    std::string host, port, error;
  } cases[] = {
      {"db-1:5432", "db-1", "5432", ""},
      {"198.18.0.2:80", "198.18.0.2", "80", ""},
      {"[::1]:5432", "::1", "5432", ""},
      {":80", "", "80", ""},
      {"db-1:", "db-1", "", ""},
      {"db-1", "", "", "address db-1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:5432", "", "", "address ::1:5432: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:5432", "", "", "address [::1:5432: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (!c.error.empty()) {
      // ASSERT ends the test here, so error() is not read from a result that holds a value.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace vvz::util::netaddr
