/*
 * Cuts addresses out of text without resolving names or checking port numbers. URLAuthority
 * returns a view into its argument, whose text must outlive the result, while SplitHostPort copies
 * host and port into strings of their own.
 */
#include "internal/util/netaddr/netaddr.h"

namespace vvz::util::netaddr {

std::string_view URLAuthority(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

core::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto refuse = [&](std::string_view why) { return core::Fail(core::Errorf("address {}: {}", hostport, why)); };
  // The port starts after the last colon.
  auto colon = hostport.rfind(':');
  // Empty text is refused here too, so front() below has a character to read.
  if (colon == std::string_view::npos) return refuse("missing port in address");
  HostPort out;
  // Where the closing bracket searches begin; a bracketed host moves them past its own pair.
  std::size_t no_open_from = 0, no_close_from = 0;
  if (hostport.front() == '[') {
    // The first ']' stands just before the last ':'.
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return refuse("missing ']' in address");
    if (close + 1 == hostport.size()) return refuse("missing port in address");
    // In "[::1]:80:90" the bracket is at 4 and the last colon at 8; index 5 holds ':', hence too
    // many colons.
    if (close + 1 != colon) {
      return refuse(hostport[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = hostport.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    out.host = hostport.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return refuse("too many colons in address");
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return refuse("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos) return refuse("unexpected ']' in address");
  out.port = hostport.substr(colon + 1);
  return out;
}

}  // namespace vvz::util::netaddr
