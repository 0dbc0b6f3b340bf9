#pragma once
// The status collector: runs the chosen checks and gathers their findings
// into titled sections, in the order asked for. It prints nothing.
//
//   auto c = status::NewCollector(ctx, log, cs, daemons, &cfg, provider,
//                                 {status::MakeFilterOption(ctx, {"store", "rg"}, {})});
//   auto data = (*c)->Collect(ctx);   // data->Info, data->Err

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/status/cluster_store.h"
#include "internal/status/model.h"

namespace vvz::status {

class Collector;
class SharedConnections;
class ReplicaGroupsCheck;
using CollectorOption = std::function<core::Error(Collector&)>;
using CollectorFilter = std::function<core::Error(const core::Context&, Collector&)>;

inline const core::Error ErrNoDataCollected = core::Sentinel("no data collected");
inline const core::Error ErrInvalidConfig = core::Sentinel("invalid config");

// The longest one section may take; the checks bound their own steps more
// tightly.
inline constexpr core::Duration kSectionTimeout = core::Second * 30;

// The section keys in their fixed order.
const std::vector<std::string>& SectionKeys();
// The title of a section key; empty for an unknown key.
std::string_view SectionTitle(std::string_view key);

class Collector {
 public:
  // Sections collected so far.
  std::vector<Item> Info;
  core::Error FirstError;

  // Runs the options; call once.
  core::Result<CollectedData> Collect(const core::Context& ctx);

  // Runs the sections of the keys and adds their items in that order (the
  // filter option does this). Those that can end the report ("store",
  // "metadata") run first, one after another; the others then run at once.
  // A section whose check failed or ran out of time is never correct.
  core::Error RunSections(const core::Context& ctx, const std::vector<std::string>& keys);

  ~Collector();

 private:
  friend core::Result<std::unique_ptr<Collector>> NewCollector(const core::Context&, logger::LoggerPtr,
                                                               ClusterStorePtr, RezaradiPtr,
                                                               const entities::store::ClusterStoreConnInfo*,
                                                               const entities::cluster::ParamProvider*,
                                                               std::vector<CollectorOption>);
  friend struct Sections;
  Collector() = default;
  void addItem(std::string_view title, const std::vector<PrinterMessage>& rows);
  void record(const core::Error& err);

  logger::LoggerPtr log;
  const entities::store::ClusterStoreConnInfo* cfg = nullptr;
  ClusterStorePtr cs;  // the report's view: its sections share connections
  std::shared_ptr<SharedConnections> shared;
  std::optional<TureenData> tdata;
  std::optional<ClusterData> cldata;
  // The replication-group walk, shared by the "rg" and "master" sections.
  std::unique_ptr<ReplicaGroupsCheck> replicaGroups;
  std::vector<CollectorOption> opts;
  RezaradiPtr rezaradiClient;
  const entities::cluster::ParamProvider* paramProvider = nullptr;
};

// Keeps log, cfg, daemons and the provider unchecked; refuses a missing
// cfg ("invalid config") or cs (InternalError 2 "failed to connect to
// cluster store"); reads the layout and cluster documents once (absent
// documents are left for the checks to report).
core::Result<std::unique_ptr<Collector>> NewCollector(const core::Context& ctx, logger::LoggerPtr log,
                                                      ClusterStorePtr cs, RezaradiPtr rezaradiClient,
                                                      const entities::store::ClusterStoreConnInfo* cfg,
                                                      const entities::cluster::ParamProvider* paramProvider,
                                                      std::vector<CollectorOption> opts);

// The sections of filter (all in table order when empty) minus those of
// exclude, run with ctx. Unknown keys fail before any section runs.
CollectorOption MakeFilterOption(const core::Context& ctx, std::vector<std::string> filter,
                                 std::vector<std::string> exclude);

}  // namespace vvz::status
