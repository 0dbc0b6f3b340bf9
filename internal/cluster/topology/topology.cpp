/*
 * Builds the topology report by joining two sources: the layout says which instances exist, and
 * the keeper status documents say how they are doing. RowsFromLayout makes a group's rows and
 * ApplyKeeperStatus then overwrites their status through StatusOf, so the two run in that order.
 * GetTopologyData and CollectTopologyData both drive this pair over the groups held since
 * construction, the first for printable text and the second for typed records. Errors are gathered
 * beside the report, which can therefore be partial.
 */
#include "internal/cluster/topology/topology.h"

#include <charconv>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cluster::topology {
namespace {

namespace keeper = entities::keeper;

// Accepts only a whole decimal number: "6432" gives 6432, while "6432x" stops at the x and is
// invalid syntax. Overflowing digits are still consumed to the end, so they pass the first check
// and are reported as out of range.
core::Result<int> ParseInt(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return core::Fail(core::Errorf("parsing {}: invalid syntax", core::Quote(text)));
  if (ec == std::errc::result_out_of_range)
    return core::Fail(core::Errorf("parsing {}: value out of range", core::Quote(text)));
  return v;
}

std::string TitleOf(int id, const RepGroup& group) {
  return "REPLICATION GROUP " + group.MarloName + ", RGID - " + std::to_string(id);
}

}  // namespace

// The order of the checks sets which status wins. A recovery error comes before the health check,
// which would otherwise hide it as a node error, and both are reported however old the document
// is. Only a healthy instance is judged by freshness.
std::string StatusOf(const keeper::KeeperInfo& info, const Keeper& row, const core::Clock& clock) {
  if (!info.PostgresState) return std::string(kStatusUnknown);
  const auto& pg = *info.PostgresState;
  if (pg.State == keeper::StateRecoveryError) return pg.State.String();
  if (!pg.Healthy) return keeper::StateNodeError.String();
  if (info.IsUpdated(clock)) {
    // The reported state is the same for both kinds of referee; the role the layout gave the row
    // tells them apart.
    if (pg.State == keeper::StateReferee && row.InitialRole == keeper::RoleRefereeWithWal.String())
      return keeper::StateRefereeWithWal.String();
    return pg.State.String();
  }
  // A stale document gives its age in whole seconds, so 90.4 s counts as 90 s. An Updated value
  // that does not parse falls through to UNKNOWN.
  if (auto updated = core::Time::ParseRFC3339(info.Updated)) {
    core::Duration ago = clock.Now().Sub(*updated).Round(core::Second);
    return "LAST ONLINE " + ago.String() + " AGO";
  }
  return std::string(kStatusUnknown);
}

// A null logger is replaced by a silent one, so the methods log without checking. cs has no such
// fallback and must not be null.
Collector::Collector(ClusterStorePtr cs, logger::LoggerPtr log, RepGroups repgroups)
    : cs_(std::move(cs)), log_(log ? std::move(log) : logger::silent::New()), repgroups_(std::move(repgroups)) {}

// The clock is borrowed and must outlive the collector; null selects the real clock.
Collector& Collector::WithClock(const core::Clock* clock) {
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}

core::Result<Collector> NewCollector(const core::Context& ctx, logger::LoggerPtr log, ClusterStorePtr cs) {
  auto groups = cs->GetRepGroups(ctx);
  if (!groups) return core::Fail(core::Errorw(groups.error(), "couldn't get repgroups info: {}", groups.error()));
  return Collector(std::move(cs), std::move(log), std::move(*groups));
}

core::Result<std::vector<Keeper>> Collector::RowsFromLayout(const core::Context& parent, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  // The layout is read anew on each call, so groups in one report may come from different versions
  // of it.
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data", "error", layout.error());
    return core::Fail(span->SetError(layout.error()));
  }
  std::vector<Keeper> rows;
  for (const auto& [host, node] : layout->Layout) {
    for (const auto& entry : node.Keepers) {
      // Membership goes by the shard name, not the numeric group id.
      if (entry.Id.RepGroup != group.MarloName) continue;
      rows.push_back(Keeper{
          .Host = host,
          .Port = std::to_string(entry.PgPort),
          .Status = std::string(entry.Stopped ? kStatusStopped : kStatusUnknown),
          .KeeperId = entry.UID(),
          .Priority = entry.Priority ? std::to_string(*entry.Priority) : std::string(kPriorityNotSet),
          .InitialRole = entry.InitialRole.String(),
      });
    }
  }
  return rows;
}

// Joins documents to rows by keeper UID. Stopped rows keep their status, rows without a document
// stay UNKNOWN, and documents without a row are ignored. If the read fails, the rows are left
// untouched.
core::Error Collector::ApplyKeeperStatus(const core::Context& parent, const RepGroup& group,
                                         std::vector<Keeper>& rows) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto infos = cs_->GetKeepersInfo(ctx, group);
  if (!infos) return span->SetError(infos.error());
  for (const auto& info : *infos) {
    for (auto& row : rows) {
      if (row.KeeperId != info.UID || row.Status == kStatusStopped) continue;
      row.Status = StatusOf(info, row, *clock_);
    }
  }
  return {};
}

std::pair<std::vector<Item>, std::vector<core::Error>> Collector::GetTopologyData(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<Item> items;
  std::vector<core::Error> errs;
  auto stopped = cs_->IsClusterStopped(ctx);
  // Without the stop flag no group is queried: the caller gets no items and this one error.
  if (!stopped) {
    span->SetError(stopped.error());
    return {{}, {stopped.error()}};
  }
  for (const auto& [id, group] : repgroups_) {  // ascending ids
    log_->Debugf("query tureen data for repgroup {}...", group.MarloName);
    std::vector<Keeper> rows;
    if (auto layout_rows = RowsFromLayout(ctx, group); !layout_rows) {
      errs.push_back(core::Errorw(layout_rows.error(), "couldn't get info for rg {} from tureen: {}",
                                  group.MarloName, layout_rows.error()));
      // A placeholder row keeps the group visible as UNKNOWN when its layout cannot be read.
      Keeper unknown;
      unknown.Status = kStatusUnknown;
      rows = {unknown};
    } else {
      rows = std::move(*layout_rows);
      // In a fully stopped cluster the rows already say STOPPED, so the keeper documents are not
      // read.
      if (!*stopped) {
        log_->Debugf("query data for repgroup {}...", group.MarloName);
        if (auto err = ApplyKeeperStatus(ctx, group, rows)) {
          errs.push_back(core::Errorw(err, "couldn't get keeper info for repgroup {}: {}", group.MarloName, err));
          // With the rows dropped, the item keeps its title but has no Messages.
          rows.clear();
        }
      }
    }
    Item item{.Title = TitleOf(id, group), .Messages = std::nullopt};
    for (const auto& row : rows) {
      if (!item.Messages) item.Messages.emplace();
      item.Messages->push_back(
          Message{.Host = row.Host, .Port = row.Port, .Keeper = row.KeeperId, .Status = row.Status,
                  .Priority = row.Priority});
    }
    items.push_back(std::move(item));
  }
  return {std::move(items), std::move(errs)};
}

// Unlike GetTopologyData, this makes no stop check and reads keeper status for each group whose
// layout was read. A group that fails either read still gets a record, with its shard name and no
// Instances, and the loop moves on.
std::pair<std::vector<dto::rezaradi::ClusterTopology>, std::vector<core::Error>> Collector::CollectTopologyData(
    const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<dto::rezaradi::ClusterTopology> out;
  std::vector<core::Error> errs;
  for (const auto& [id, group] : repgroups_) {
    dto::rezaradi::ClusterTopology topo{.Shard = group.MarloName, .Instances = std::nullopt};
    log_->Debugw("query tureen data for repgroup", "shard", group.MarloName);
    auto rows = RowsFromLayout(ctx, group);
    if (!rows) {
      log_->Errorw("failed get rg info from tureen data", "shard", group.MarloName, "error", rows.error());
      errs.push_back(core::Errorw(rows.error(), "couldn't get info for rg {} from tureen: {}", group.MarloName,
                                  rows.error()));
      out.push_back(std::move(topo));
      continue;
    }
    log_->Debugw("query data for repgroup", "shard", group.MarloName);
    if (auto err = ApplyKeeperStatus(ctx, group, *rows)) {
      log_->Errorw("failed get keepers status", "shard", group.MarloName, "error", err);
      errs.push_back(core::Errorw(err, "couldn't get keeper info for repgroup {}: {}", group.MarloName, err));
      out.push_back(std::move(topo));
      continue;
    }
    for (const auto& row : *rows) {
      dto::rezaradi::Instance inst{.Host = row.Host, .Port = 0, .Keeper = row.KeeperId, .Status = row.Status,
                                   .Priority = std::nullopt};
      // A port that does not parse adds an error, but the instance is still listed, with port 0.
      if (auto port = ParseInt(row.Port)) {
        inst.Port = *port;
      } else {
        log_->Errorw("invalid port for keeper", "keeper", row.KeeperId, "error", port.error());
        errs.push_back(core::Errorw(port.error(), "invalid port for keeper {}: {}", row.KeeperId, port.error()));
      }
      // "NOT SET" is a normal value and leaves Priority absent without an error, whereas "0" is a
      // real priority and becomes 0.
      if (!row.Priority.empty() && row.Priority != kPriorityNotSet) {
        if (auto prio = ParseInt(row.Priority)) {
          inst.Priority = *prio;
        } else {
          log_->Errorw("invalid priority for keeper", "keeper", row.KeeperId, "error", prio.error());
          errs.push_back(
              core::Errorw(prio.error(), "invalid priority for keeper {}: {}", row.KeeperId, prio.error()));
        }
      }
      if (!topo.Instances) topo.Instances.emplace();
      topo.Instances->push_back(std::move(inst));
    }
    out.push_back(std::move(topo));
  }
  return {std::move(out), std::move(errs)};
}

}  // namespace vvz::cluster::topology
