#include "platform/tests/velha_scenario.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace vvz::platformtest::scenario {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The group as node n sees it: "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|...".
std::string Formed(int leader, const std::vector<VelhaNode*>& all) {
  std::string out;
  for (VelhaNode* n : all) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}|{}|true|ACTIVE", n->Id(), n->Id() == leader ? "LEADER_RW" : "FOLLOWER");
  }
  return out;
}

}  // namespace

bool WaitFor(Clock::duration within, milliseconds interval, const std::function<bool(std::string&)>& check,
             std::string& last) {
  // The times the tests name are what an idle machine needs; a loaded one
  // (the whole suite at once, sanitizer builds) gets three times as long. A
  // condition that holds ends the wait at once all the same.
  auto deadline = Clock::now() + within * 3;
  for (;;) {
    if (check(last)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::string Value(const VelhaNode& n, const std::string& sql, const std::string& db) {
  auto s = n.Connect(db);
  if (!s) return "connect: " + s.error().Text();
  auto v = (*s)->Value(sql);
  return v ? *v : "error: " + v.error().Text();
}

bool GroupFormed(int leader, const std::vector<VelhaNode*>& all, std::string& last) {
  const std::string want = Formed(leader, all);
  for (VelhaNode* n : all) {
    auto s = StatusSummary(*n);
    last = fmt::format("node {}: {}", n->Id(), s ? *s : s.error().Text());
    if (!s || *s != want) return false;
    if (Value(*n, "SELECT string_agg(DISTINCT leader_id::text, ',') FROM velha.status_v") !=
        std::to_string(leader)) {
      last += " (leader ids differ)";
      return false;
    }
  }
  return true;
}

// The extension's own lines of a node's log, for failure messages.
std::string Events(const VelhaNode& n) {
  std::ifstream in(n.DataDir() + "/../server.log");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("velha:") != std::string::npos || line.find("promot") != std::string::npos ||
        line.find("terminated by") != std::string::npos || line.find("FATAL") != std::string::npos)
      out += fmt::format("node {}: {}\n", n.Id(), line);
  }
  return out;
}

GroupSecrets TestSecrets() {
  GroupSecrets s;
  s.su_password = "su-" + std::to_string(::getpid()) + "-pw'x";
  s.repl_password = "repl:" + std::to_string(::getpid()) + "'pw";
  return s;
}

std::string MissingAcked(const VelhaNode& n, const std::vector<WriteProbe::Ack>& acks) {
  if (acks.empty()) return "";
  std::string acked = "{";
  for (const auto& a : acks) acked += (acked.size() > 1 ? "," : "") + std::to_string(a.n);
  acked += "}";
  const std::string want = std::to_string(acks.size());
  std::string last;
  if (WaitFor(std::chrono::seconds(20), milliseconds(200),
              [&](std::string& l) {
                l = Value(n, fmt::format("SELECT count(*) FROM probe WHERE n = ANY('{}'::bigint[])", acked), "postgres");
                return l == want;
              },
              last))
    return "";
  return fmt::format("node {} has {} of {} acknowledged rows", n.Id(), last, want);
}

}  // namespace vvz::platformtest::scenario
