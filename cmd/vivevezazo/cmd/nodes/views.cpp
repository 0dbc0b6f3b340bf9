/*
 * Builds the daemon client from a cluster store and turns the --nodes value into a list of
 * distinct hosts.
 */
#include "cmd/vivevezazo/cmd/nodes/views.h"

#include <set>

#include "internal/adapter/reseterrors/views.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

std::shared_ptr<DaemonClient> NewDaemonClient(const cluster::ClusterStorePtr& store, const logger::LoggerPtr& log) {
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log, adapter::reseterrors::ConfigView(store)));
  return std::make_shared<DaemonClient>(std::move(client));
}

core::Result<std::vector<std::string>> ParseNodes(const std::string& value, const logger::LoggerPtr& log) {
  const char* blanks = " \t\n\v\f\r";
  const size_t b = value.find_first_not_of(blanks);
  if (b == std::string::npos) return core::Fail(core::New("no nodes specified"));
  // For " h1,h2\n" b is 1 and the last kept character is at 5, so the length is 5 - 1 + 1 = 5.
  const std::string s = value.substr(b, value.find_last_not_of(blanks) - b + 1);
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t at = 0;
  while (true) {
    const size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // The set keeps its own copy, so item can still be moved into out; "h1,h2,h1" fails at the
    // third piece and no partial list is returned.
    if (!seen.insert(item).second) {
      auto err = core::New("Check specified flag argument: --nodes");
      log->Errorw("check duplicate nodes", "error", err);
      return core::Fail(err);
    }
    out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
