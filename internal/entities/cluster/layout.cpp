/*
 * Keeps the layout document: places keepers on hosts, numbers them within their group, hands out
 * ports, and switches their stopped flags and roles. All of it works by walking one map from host
 * to entries, which is ordered by host name, so "first entry" means the first host by name and
 * then the order of adding. Adding and removing keep the map free of hosts without entries, which
 * the membership checks rely on. Changes stay in memory; the start and stop methods set flags and
 * start no process themselves.
 */
#include "internal/entities/cluster/layout.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::entities::cluster {

namespace {
// Lets callers pass a null logger, so the loops below can log without checking.
logger::LoggerPtr OrSilent(const logger::LoggerPtr& log) {
  if (log) return log;
  return logger::silent::New();
}
}  // namespace

std::string KeeperInfo::UID() const { return fmt::format("keeper_{}", Id.Uid); }

// Takes one more than the highest port in use, for each of the three kinds separately, and does
// not fill gaps: with an initial port of 5432 and entries on 5432 and 5440, the next is 5441.
// Entries below the initial port have no effect. The result may pass 65535; AddKeeper checks it
// afterwards.
std::tuple<int, int, int> TureenData::CalcFreePorts(const std::string& host) const {
  int pg = Spec.PGsInitialPort;
  int lumo = Spec.LumoInitialPort;
  int velha = Spec.VelhaInitialPort;
  auto it = Layout.find(host);
  if (it == Layout.end()) return {pg, lumo, velha};
  for (const auto& k : it->second.Keepers) {
    if (k.PgPort >= pg) pg = k.PgPort + 1;
    if (k.LumoPort >= lumo) lumo = k.LumoPort + 1;
    if (k.VelhaPort >= velha) velha = k.VelhaPort + 1;
  }
  return {pg, lumo, velha};
}

// Numbers freed in the middle are not used again: Uids 1 and 3 give 4. Removing the entry with the
// greatest Uid does free its number, so with 3 gone the next is 2.
int TureenData::NextKeeperID(const std::string& rg) const {
  int next = 1;
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      if (k.Id.RepGroup == rg && k.Id.Uid >= next) next = k.Id.Uid + 1;
    }
  }
  return next;
}

core::Error CheckKeeperPorts(const std::string& host, int pg, int lumo, int velha) {
  // A port of 0 or below, or above 65535, is refused; the error names all three ports, whichever
  // of them is at fault.
  auto valid = [](int port) { return port >= 1 && port <= 65535; };
  if (valid(pg) && valid(lumo) && valid(velha)) return {};
  return core::Errorw(ErrInvalidPort,
                      "{} for node {}: PostgreSQL port {}, lumo port {}, velha port {} (each must be from 1 to 65535)",
                      ErrInvalidPort, host, pg, lumo, velha);
}

core::Error TureenData::AddKeeper(const std::string& rg, const Node& node) {
  int pg = node.PGPort, lumo = node.LumoPort, velha = node.VelhaPort;
  // For a default node the ports it carries are ignored. They are worked out anew from the host's
  // present entries, so several default nodes on one host must be added one after another.
  if (node.defaultNode) std::tie(pg, lumo, velha) = CalcFreePorts(node.Host);
  // A keeper given port 0 would start an instance no peer can reach.
  if (auto err = CheckKeeperPorts(node.Host, pg, lumo, velha)) return err;
  int uid = NextKeeperID(rg);
  // Indexing creates the host when it is new, which is why the ports are checked first: a refused
  // node must not leave an empty host behind.
  Layout[node.Host].Keepers.push_back(KeeperInfo{
      .Id = KeeperId{.RepGroup = rg, .Uid = uid},
      .Priority = node.Priority,
      .PgPort = pg,
      .LumoPort = lumo,
      .VelhaPort = velha,
      .Stopped = false,
      .InitialRole = node.Role,
  });
  return {};
}

core::Error TureenData::RemoveKeeper(const std::string& host, const std::string& rg) {
  auto it = Layout.find(host);
  if (it == Layout.end()) return core::Errorf("keeper {} not found in cluster nodes", host);
  auto& keepers = it->second.Keepers;
  // Finding nothing of the group on a known host is not an error; only an unknown host is.
  std::erase_if(keepers, [&](const KeeperInfo& k) { return k.Id.RepGroup == rg; });
  // An empty host would still pass CheckNodesInCluster, so it leaves the map with its last entry.
  if (keepers.empty()) Layout.erase(it);
  return {};
}

core::Result<KeeperInfo> TureenData::Keeper(const std::string& host, const std::string& rg) const {
  auto it = Layout.find(host);
  if (it != Layout.end()) {
    for (const auto& k : it->second.Keepers) {
      if (k.Id.RepGroup == rg) return k;
    }
  }
  return core::Fail(ErrKeeperNotFound);
}

core::Result<std::vector<std::string>> TureenData::ShardNodes(const std::string& rg) const {
  std::vector<std::string> hosts;
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      // A host with two entries of the group is listed twice, so the size of the result is the
      // number of instances, which the quorum calculation counts on.
      if (k.Id.RepGroup == rg) hosts.push_back(host);
    }
  }
  if (hosts.empty()) return core::Fail(ErrInvalidShardName);
  return hosts;
}

std::pair<int, int> TureenData::CalculateNQuorumMinNodes(const std::string& rg) const {
  auto hosts = ShardNodes(rg);
  // An unknown group counts as no instances and gives 2 and 1 instead of an error.
  int n = hosts ? static_cast<int>(hosts->size()) : 0;
  // MinNodes is a strict majority, and NQuorum is the same but at least 2: one instance gives {2,
  // 1}, three give {2, 2}, five give {3, 3}. Referees are counted too, as ShardNodes does not look
  // at roles.
  int min_nodes = n / 2 + 1;
  int nquorum = std::max(min_nodes, 2);
  return {nquorum, min_nodes};
}

bool TureenData::CheckRepGroupExists(const std::string& rg) const {
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      if (k.Id.RepGroup == rg) return true;
    }
  }
  return false;
}

bool TureenData::CheckNodeInRepGroup(const std::string& rg, const std::string& host) const {
  auto it = Layout.find(host);
  if (it == Layout.end()) return false;
  return std::ranges::any_of(it->second.Keepers, [&](const KeeperInfo& k) { return k.Id.RepGroup == rg; });
}

core::Error TureenData::CheckNodesInCluster(const core::Context& ctx, const std::vector<std::string>& hosts) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& host : hosts) {
    // Stops at the first unknown host and records the error on the span as well; an empty list
    // passes.
    if (!Layout.contains(host)) return span->SetError(core::Errorf("node {} not found in cluster", core::Quote(host)));
  }
  return {};
}

void TureenData::StopAllInstances() {
  for (auto& [host, node] : Layout) {
    for (auto& k : node.Keepers) k.Stopped = true;
  }
}

bool TureenData::StartAllInstances() {
  bool changed = false;
  for (auto& [host, node] : Layout) {
    for (auto& k : node.Keepers) {
      // Has to look at the flag before the next line clears it, or no change would be seen.
      if (k.Stopped) changed = true;
      k.Stopped = false;
    }
  }
  return changed;
}

namespace {
// Shared by starting and stopping a shard. An unknown group or host matches nothing and returns
// false, the same answer as when all entries already have the wanted state.
bool SetShardStopped(std::map<std::string, NodeLayout>& layout, const std::string& rg, const std::string& only_host,
                     bool stopped, const logger::LoggerPtr& log) {
  auto l = OrSilent(log);
  bool changed = false;
  for (auto& [host, node] : layout) {
    if (!only_host.empty() && host != only_host) continue;
    for (auto& k : node.Keepers) {
      // Entries already in the wanted state are passed over, so they are neither logged nor
      // counted as a change.
      if (k.Id.RepGroup != rg || k.Stopped == stopped) continue;
      l->Debugw(stopped ? "stopping instance" : "starting instance", "node", host, "shard", rg);
      k.Stopped = stopped;
      changed = true;
    }
  }
  return changed;
}

// Does the same for one host across all its groups, finding the host directly instead of walking
// the map.
bool SetNodeStopped(std::map<std::string, NodeLayout>& layout, const std::string& host, bool stopped,
                    const logger::LoggerPtr& log) {
  auto it = layout.find(host);
  if (it == layout.end()) return false;
  auto l = OrSilent(log);
  bool changed = false;
  for (auto& k : it->second.Keepers) {
    if (k.Stopped == stopped) continue;
    l->Debugw(stopped ? "stopping unit" : "starting unit", "node", host, "repgroup", k.Id.RepGroup);
    k.Stopped = stopped;
    changed = true;
  }
  return changed;
}
}  // namespace

bool TureenData::StartShardInstances(const std::string& rg, const std::string& host, const logger::LoggerPtr& log) {
  return SetShardStopped(Layout, rg, host, false, log);
}

bool TureenData::StopShardInstances(const std::string& rg, const std::string& host, const logger::LoggerPtr& log) {
  return SetShardStopped(Layout, rg, host, true, log);
}

bool TureenData::StartNodeInstances(const std::string& host, const logger::LoggerPtr& log) {
  return SetNodeStopped(Layout, host, false, log);
}

bool TureenData::StopNodeInstances(const core::Context& ctx, const std::string& host, const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"node", host}});
  return SetNodeStopped(Layout, host, true, log);
}

namespace {
// Makes the first non-referee entry of rg the leader.
void PromoteFirstNonReferee(std::map<std::string, NodeLayout>& layout, const std::string& rg) {
  // Hosts are tried by name, so the choice is repeatable: with followers on "b" and "a", the one
  // on "a" is promoted. A group made up of referees alone is left without a leader.
  for (auto& [host, node] : layout) {
    for (auto& k : node.Keepers) {
      if (k.Id.RepGroup == rg && !keeper::IsRefereeRole(k.InitialRole)) {
        k.InitialRole = keeper::RoleLeader;
        return;
      }
    }
  }
}
}  // namespace

void TureenData::PrepareLayoutForRestore() {
  // Collects the groups first and promotes afterwards, because a leader may sit on a later host
  // than the group's other entries.
  std::set<std::string> groups, with_leader;
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      groups.insert(k.Id.RepGroup);
      if (k.InitialRole == keeper::RoleLeader) with_leader.insert(k.Id.RepGroup);
    }
  }
  for (const auto& rg : groups) {
    if (!with_leader.contains(rg)) PromoteFirstNonReferee(Layout, rg);
  }
}

// The same for one group; an existing leader is kept and nothing changes.
void TureenData::PrepareLayoutRG(const std::string& rg) {
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      if (k.Id.RepGroup == rg && k.InitialRole == keeper::RoleLeader) return;
    }
  }
  PromoteFirstNonReferee(Layout, rg);
}

Topology TureenData::MakeTopology() {
  // Changes this layout and not only the returned topology: roles given here stay in the document
  // if it is saved later. It must run before the loop below copies the roles.
  PrepareLayoutForRestore();
  Topology topology;
  for (const auto& [host, node] : Layout) {
    for (const auto& k : node.Keepers) {
      // Nodes of a group follow the order of host names, not the order in which they were added.
      topology[k.Id.RepGroup].push_back(Node{
          .Host = host,
          .Role = k.InitialRole,
          .PGPort = k.PgPort,
          .LumoPort = k.LumoPort,
          .VelhaPort = k.VelhaPort,
          .Priority = k.Priority,
      });
    }
  }
  return topology;
}

// With shard-1 on hosts a, b and c and shard-2 on a and b, leaving out a gives counts of 2 and 1,
// so the result is 1. Leaving out c gives 2.
uint16_t CalcMinimalMinSynchronousStandbys(const TureenData& layout, const std::vector<std::string>& leave_out) {
  std::map<std::string, int> counts;
  for (const auto& [host, node] : layout.Layout) {
    if (std::ranges::find(leave_out, host) != leave_out.end()) continue;
    for (const auto& k : node.Keepers) {
      if (k.InitialRole != keeper::RoleReferee) counts[k.Id.RepGroup]++;
    }
  }
  // Needed before the search for the least count, which has no element to return from an empty
  // map.
  if (counts.empty()) return 0;
  int least = std::ranges::min_element(counts, {}, [](const auto& kv) { return kv.second; })->second;
  // Capped before narrowing, as a larger count would wrap round to a small number in 16 bits.
  return static_cast<uint16_t>(std::min(least, 65535));
}

}  // namespace vvz::entities::cluster
