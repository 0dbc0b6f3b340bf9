/*
 * Turns a specification text into stored cluster documents, in two phases split at the first store
 * write. Exec decodes, completes and checks the specification, asks the daemons through the two
 * interface getters and compares ports per machine before it writes. The order of the writes
 * matters: initCluster empties the group list and stores the cluster document, old shard data is
 * cleared before the topology builder creates groups, and patchClusterData restores a held minimum
 * after that. A failure in the second phase returns at once, and the writes already made stay.
 */
#include "internal/cases/cluster/init/init.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/cases/config/generate/generate.h"
#include "internal/core/format.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cases::clusterinit {

namespace {

namespace keeper = entities::keeper;
using entities::cluster::ErrNoData;

// Builds one line for the debug log: host h1 of shard-1 with addresses a and b, then h2 of shard-2
// with c, gives "h1/shard-1[a,b] h2/shard-2[c]". A host without addresses shows empty brackets,
// and an empty list gives an empty string.
std::string Describe(const std::vector<InterfacesInfo>& list) {
  std::string out;
  for (const auto& i : list) {
    out += (out.empty() ? "" : " ") + i.Host + "/" + i.Shard + "[";
    for (size_t k = 0; k < i.IP.size(); ++k) out += (k ? "," : "") + i.IP[k];
    out += "]";
  }
  return out;
}

}  // namespace

// Works in three passes: collect what each host text reports, map each text to the first text of
// its machine, then put every (machine, port) pair into one set, where a failed insert is a
// crossing.
core::Error CheckHostPortsByAddress(const Topology& topology, const std::vector<InterfacesInfo>& shardInterfaces) {
  // Two host texts are one machine when the daemon of one reports the
  // other text among its names and addresses (a name and an address of one
  // host); each stands for the first of its machine met.
  std::map<std::string, std::set<std::string>> reported;
  // Host texts in the order they are first met. The map sorts by text, so it cannot tell which one
  // came first.
  std::vector<std::string> order;
  for (const auto& i : shardInterfaces) {
    // This test must precede the next line, whose operator[] creates the entry. A host listed for
    // several shards enters the order once, and its reported addresses are united.
    if (!reported.contains(i.Host)) order.push_back(i.Host);
    reported[i.Host].insert(i.IP.begin(), i.IP.end());
  }
  std::map<std::string, std::string> canonical;
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& host = order[k];
    canonical[host] = host;
    for (size_t m = 0; m < k; ++m) {
      const std::string& earlier = order[m];
      // The host texts themselves are looked up, in both directions, because one report is enough.
      // Address lists are not compared with each other, so two machines that merely share a
      // reported address stay apart.
      if (reported[earlier].contains(host) || reported[host].contains(earlier)) {
        // Takes the earlier text's canonical name, not the earlier text itself, so chains resolve:
        // if b already stands for a, and c matches only b, then c also becomes a.
        canonical[host] = canonical[earlier];
        break;
      }
    }
  }
  std::set<std::pair<std::string, int>> seen;
  for (const auto& [shard, nodes] : topology) {
    for (const auto& n : nodes) {
      auto it = canonical.find(n.Host);
      // A host with no entry in shardInterfaces stands for itself. From Exec every topology host
      // has an entry, since getShardInterfaces adds one per node.
      const std::string& machine = it == canonical.end() ? n.Host : it->second;
      for (int port : {n.PGPort, n.LumoPort, n.VelhaPort}) {
        // All three kinds of port share one set, so the PostgreSQL port of one node also collides
        // with the lumo port of another, or of the same node. If h1 reports address a, then
        // h1:5432 in one shard and a:5432 in another both become (h1, 5432), and the second insert
        // fails.
        if (!seen.emplace(machine, port).second) {
          return core::Errorw(entities::cluster::ErrHostPortCrossing, "{}: {}:{} in shard {} (the host {})",
                              entities::cluster::ErrHostPortCrossing, n.Host, port, shard, machine);
        }
      }
    }
  }
  return {};
}

core::Error CheckTopologyNodes(const Topology& topology, const entities::shard::ShardSpec& spec) {
  // Limits the specification leaves out are compared at their default values, not as zero.
  const auto full = spec.WithDefaults();
  for (const auto& [shard, nodes] : topology) {
    for (const auto& n : nodes) {
      if (n.Role != keeper::RoleLeader && n.Role != keeper::RoleFollower && n.Role != keeper::RoleReferee &&
          n.Role != keeper::RoleRefereeWithWal) {
        return core::Errorw(ErrInvalidRole, "{} {} of node {} in shard {}", ErrInvalidRole,
                            core::Quote(n.Role.String()), n.Host, shard);
      }
      if (auto err = entities::cluster::CheckKeeperPorts(n.Host, n.PGPort, n.LumoPort, n.VelhaPort)) {
        return core::Errorw(err, "{} in shard {}", err, shard);
      }
    }
    // One node is taken as the leader and the rest, referees included, count as standbys: three
    // nodes need both limits to be at least 2. An empty shard counts 0, not -1. That there is
    // exactly one leader is not tested here.
    const int standbys = nodes.empty() ? 0 : static_cast<int>(nodes.size()) - 1;
    if (full.MaxStandbys.value_or(0) < standbys) {
      return core::Errorf("not enough maxStandbys value for the {} standbys of shard {}", standbys, shard);
    }
    if (full.AdditionalWalSenders.value_or(0) < standbys) {
      return core::Errorf("not enough additionalWalSenders value for the {} standbys of shard {}", standbys, shard);
    }
  }
  return {};
}

// Starts with a silent logger, so the methods can log without a null test even if WithLogger is
// not called.
Case::Case(ClusterStorePtr store, ValidatorPtr validator, VersionerPtr versioner, TopologyInitializerPtr topology,
           std::string spec, RezaradiClientPtr daemons,
           std::shared_ptr<const entities::cluster::ParamProvider> params)
    : log_(logger::silent::New()),
      store_(std::move(store)),
      validator_(std::move(validator)),
      versioner_(std::move(versioner)),
      topology_(std::move(topology)),
      spec_(std::move(spec)),
      daemons_(std::move(daemons)),
      params_(std::move(params)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);

  // Everything the new specification needs is checked before the store is
  // touched: a typo in it, or a node no daemon answers for, leaves the
  // running cluster and its data as they are.
  entities::cluster::ClusterSpecNew newSpec;
  if (auto err = json::Decode(spec_, newSpec, json::DecodeOptions{.strict = true})) {
    return span->SetError(core::Errorw(err, "failed to decode spec: {}", err));
  }
  if (newSpec.ConfigVersion != entities::cluster::ConfigVersion1) {
    return span->SetError(core::Errorf("invalid ConfigVersion: {}", newSpec.ConfigVersion));
  }
  if (auto err = cases::config::generate::CheckNoPlaceholderPassword(newSpec)) return span->SetError(err);
  auto full = newSpec.ConvertToOld();
  // Both names are references into full, so each later change to them, down to the restored
  // minimum, also reaches the revision saved at the end.
  auto& tureenSpec = *full.TureenSpec;
  auto& clusterSpec = *full.ClusterSpec;
  clusterSpec.FillUsersIfNotExists();
  entities::cluster::AdjustTureenSpecDefaults(log_, tureenSpec);
  // Has to come before ValidateAndFix, whose argument dereferences this pointer.
  if (!params_) return span->SetError(core::New("no option template provider"));
  if (auto err = clusterSpec.ValidateAndFix(sctx, log_, static_cast<uint16_t>(tureenSpec.Repfactor.value_or(1)),
                                            *params_)) {
    return span->SetError(err);
  }
  if (auto err = validator_->ValidatePgParameters(
          sctx, clusterSpec.MarloSpec.PGParameters.value_or(entities::shard::PGParameters{}))) {
    return span->SetError(core::Errorw(err, "failed to validate PgParameters: {}", err));
  }
  // Set whatever the specification says, and early enough to be in the stored document and in the
  // revision.
  clusterSpec.MarloSpec.AutomaticPgRestart = true;

  const Topology& topology = newSpec.Topology;
  // A copy, taken before the field may be zeroed below; the topology checks need the number the
  // specification asked for.
  const std::optional<uint16_t> minimum = clusterSpec.MarloSpec.MinSynchronousStandbys;
  std::optional<uint16_t> held;
  // With a minimum of 2 and a topology, held becomes 2 and the field 0. An unset or zero minimum
  // needs no holding, and without a topology no groups are built, so held stays empty.
  if (!topology.empty() && minimum && *minimum != 0) {
    held = *minimum;
    clusterSpec.MarloSpec.MinSynchronousStandbys = 0;
  }

  if (!topology.empty()) {
    if (auto err = CheckTopologyNodes(topology, clusterSpec.MarloSpec)) {
      return span->SetError(core::Errorw(err, "failed to validate topology: {}", err));
    }
    // The checks that need no daemon come first, so that a mistake in the
    // file is named before any host is asked.
    if (auto err = entities::cluster::ValidateTopology(topology, {}, {}, minimum, log_)) {
      return span->SetError(core::Errorw(err, "failed to validate topology: {}", err));
    }
    // Must come before the status calls below: the new cluster is not in the store yet, so the
    // daemon client is given its settings directly.
    daemons_->UseClusterData(ClusterData{.FormatVersion = 1, .Spec = clusterSpec});
    auto leaders = getLeaderInterfaces(sctx, topology);
    if (!leaders) return span->SetError(core::Errorw(leaders.error(), "failed to get leader interfaces: {}", leaders.error()));
    log_->Debugw("leader interfaces", "interfaces", Describe(*leaders));
    auto shards = getShardInterfaces(sctx, topology);
    if (!shards) return span->SetError(core::Errorw(shards.error(), "failed to get shard interfaces: {}", shards.error()));
    log_->Debugw("shard interfaces", "interfaces", Describe(*shards));
    if (auto err = entities::cluster::ValidateTopology(topology, *leaders, *shards, minimum, log_)) {
      return span->SetError(core::Errorw(err, "failed to validate topology: {}", err));
    }
    // Comes after the status calls because only the daemons' reports show that two host texts are
    // one machine.
    if (auto err = CheckHostPortsByAddress(topology, *shards)) {
      return span->SetError(core::Errorw(err, "failed to validate topology: {}", err));
    }
  }

  // The earlier cluster's data is flagged for purging only now.
  if (auto old = store_->GetClusterData(sctx); old) {
    // The flag goes into the old document in a write of its own, before initCluster replaces that
    // document.
    old->Spec.NeedCleanDataOnInit = true;
    if (auto err = store_->PutClusterData(sctx, *old)) return span->SetError(err);
  } else if (core::Is(old.error(), ErrNoData)) {
    log_->Debug("existing cluster data not found");
  } else {
    return span->SetError(old.error());
  }

  if (auto err = initCluster(sctx, clusterSpec)) {
    return span->SetError(core::Errorw(err, "failed to init cluster: {}", err));
  }
  // Read only to warn about an overwrite and to stop on a real read failure. Nothing of the old
  // layout, its UUID included, is carried over.
  auto previous = store_->GetTureenData(sctx);
  if (!previous && !core::Is(previous.error(), ErrNoData)) {
    log_->Errorw("get tureen data", "error", previous.error());
    return span->SetError(core::Errorw(previous.error(), "failed to get tureen data: {}", previous.error()));
  }
  auto id = util::uuid::NewRandom();
  if (!id) return span->SetError(core::Errorw(id.error(), "failed to generate cluster UUID: {}", id.error()));
  if (previous) log_->Warn("overriding existing tureen data");
  TureenData layout{.FormatVersion = 1, .Spec = tureenSpec, .Layout = {}, .ClusterUUID = id->String()};
  if (auto err = store_->PutTureenData(sctx, layout)) {
    return span->SetError(core::Errorw(err, "failed to save tureen data in store: {}", err));
  }
  // Has to run before InitTopology, or it would delete the shard data of the groups just built.
  if (auto err = store_->CleanupMarloData(sctx)) {
    return span->SetError(core::Errorw(err, "failed to clean up old marlo cluster data: {}", err));
  }

  if (!topology.empty()) {
    if (auto err = topology_->InitTopology(sctx, topology)) return span->SetError(err);
    // With nothing held the groups keep the minimum the topology builder gave them, and the
    // cluster document is not written again.
    if (held) {
      clusterSpec.MarloSpec.MinSynchronousStandbys = held;
      ClusterData patched{.FormatVersion = 1, .Spec = clusterSpec};
      if (auto err = patchClusterData(sctx, patched)) return span->SetError(err);
    }
  }
  // The revision holds the specification as validated, with its own
  // minimum of synchronous standbys.
  clusterSpec.MarloSpec.MinSynchronousStandbys = held ? held : minimum;
  // Comes last, so a run that failed earlier records no "init" revision.
  if (auto err = versioner_->PutSpecRevision(sctx, "init", full)) {
    return span->SetError(core::Errorw(err, "save config revision: {}", err));
  }
  return {};
}

// Replaces the group list first and the cluster document second. The existing document is read
// only to warn and to stop on errors other than missing data; its content is not used.
core::Error Case::initCluster(const core::Context& ctx, const entities::cluster::ClusterSpec& spec) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto existing = store_->GetClusterData(sctx);
  if (!existing && !core::Is(existing.error(), ErrNoData)) {
    return span->SetError(core::Errorw(existing.error(), "failed to get cluster data: {}", existing.error()));
  }
  if (existing) log_->Warn("overriding existing cluster");
  if (auto err = store_->PutRepGroups(sctx, RepGroups{})) {
    return span->SetError(core::New("failed to save repgroup data in store"));
  }
  ClusterData data{.FormatVersion = 1, .Spec = spec};
  if (auto err = store_->PutClusterData(sctx, data)) {
    return span->SetError(core::Errorw(err, "failed to save clusterdata in store: {}", err));
  }
  return {};
}

// Lists the leaders first with empty addresses, then fills them in by host. A host that leads two
// shards has two entries and is asked twice, and each answer fills both.
core::Result<std::vector<InterfacesInfo>> Case::getLeaderInterfaces(const core::Context& ctx,
                                                                    const Topology& topology) {
  std::vector<InterfacesInfo> out;
  std::vector<std::string> hosts;
  for (const auto& [shard, nodes] : topology) {
    for (const auto& n : nodes) {
      if (n.Role != keeper::RoleLeader) continue;
      hosts.push_back(n.Host);
      out.push_back({.Host = n.Host, .Shard = shard, .IP = {}});
    }
  }
  const std::string name = store_->GetClusterName();
  for (const auto& host : hosts) {
    auto info = daemons_->GetStatus(ctx, host, name);
    if (info.Status != entities::cluster::DaemonStatusOK) {
      return core::Fail(core::Errorf("node {} has an unsatisfactory status: {}", host, info.Status));
    }
    for (auto& i : out) {
      if (i.Host == host) i.IP = info.NetInterfaces;
    }
  }
  return out;
}

// Gives one entry per node, leaders included, so a host in two shards is asked twice and appears
// twice. The first status that is not OK ends the search, and no partial list is returned.
core::Result<std::vector<InterfacesInfo>> Case::getShardInterfaces(const core::Context& ctx,
                                                                   const Topology& topology) {
  std::vector<InterfacesInfo> out;
  const std::string name = store_->GetClusterName();
  for (const auto& [shard, nodes] : topology) {
    for (const auto& n : nodes) {
      auto info = daemons_->GetStatus(ctx, n.Host, name);
      if (info.Status != entities::cluster::DaemonStatusOK) {
        return core::Fail(core::Errorf("node {} has an unsatisfactory status: {}", n.Host, info.Status));
      }
      out.push_back({.Host = n.Host, .Shard = shard, .IP = info.NetInterfaces});
    }
  }
  return out;
}

// Stores the cluster document first, then copies its minimum into the shard document of each group
// now in the store. It needs the topology builder to have saved the groups before; an empty list
// changes no shard.
core::Error Case::patchClusterData(const core::Context& ctx, const ClusterData& data) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = store_->PutClusterData(sctx, data)) {
    return span->SetError(core::Errorw(err, "failed to save clusterdata in store: {}", err));
  }
  auto groups = store_->GetRepGroups(sctx);
  if (!groups) return span->SetError(groups.error());
  for (const auto& [id, group] : *groups) {
    auto shard = store_->GetShardData(sctx, group);
    if (!shard) return span->SetError(shard.error());
    // A shard document may lack the cluster part or its specification; empty ones are added so
    // that the minimum has a place. Everything else in the document is written back as read.
    if (!shard->Cluster) shard->Cluster = entities::shard::Cluster{};
    if (!shard->Cluster->Spec) shard->Cluster->Spec = entities::shard::ShardSpec{};
    shard->Cluster->Spec->MinSynchronousStandbys = data.Spec.MarloSpec.MinSynchronousStandbys;
    if (auto err = store_->PutShardData(sctx, group, *shard)) return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cases::clusterinit
