#pragma once
// The configuration update engine: applies one JSON document (a full
// specification, a specification file or a shard specification, given
// whole or as a patch) to the stored cluster document, to every
// replication group's shard document and to the running servers, then
// offers the restart the changed parameters need or, in repair mode,
// starts every instance again.
//
//   auto c = update::New(store, versioner, spec, provider, validators...);
//   if (!c) return c.error();
//   (*c)->WithLogger(log).WithWait(60min).WithRestartCase(restart).WithYes(yes);
//   auto err = (*c)->Exec(ctx);
//
// The input is detected, built and validated before anything changes; in
// repair mode the instances are marked stopped only after that.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cases/config/revisions/case.h"
#include "internal/cases/update/fdw/fdw.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/entities/store/store.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::update {

using entities::cluster::ClusterData;
using entities::cluster::ClusterSpec;
using entities::cluster::FullSpec;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::cluster::TureenSpec;
using entities::keeper::KeeperInfo;
using entities::shard::ShardData;
using entities::shard::ShardSpec;
using entities::shard::ShardUpdateOpts;
using entities::store::KVPair;
using fdw::CoordinatorTx;
using fdw::ParamProviderPtr;
using PgParameters = std::map<std::string, std::string>;

// A check of the new server parameters.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual core::Error ValidatePgParameters(const core::Context& ctx, const PgParameters& params) = 0;
};
using ValidatorPtr = std::shared_ptr<Validator>;

// Records a configuration revision (the revisions case is one).
using Versioner = config::revisions::Versioner;
using VersionerPtr = std::shared_ptr<Versioner>;

// The cluster restart offered after an update.
class RestartCase {
 public:
  virtual ~RestartCase() = default;
  virtual core::Error Exec(const core::Context& ctx) = 0;
};
using RestartCasePtr = std::shared_ptr<RestartCase>;

// The store operations the engine needs; the foreign-server options
// update is handed the same store.
class ClusterStore : public fdw::ClusterStore {
 public:
  virtual core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group,
                                                  const ShardData& data, const std::optional<KVPair>& previous) = 0;
  virtual std::string GetClusterName() const = 0;
  // The keeper status documents of the group.
  virtual core::Result<std::vector<KeeperInfo>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<ShardSpec> GetShardSpec(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<bool> HasNotStoppedInstances(const core::Context& ctx) = 0;
  virtual core::Result<bool> HasStoppedInstances(const core::Context& ctx) = 0;
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts) = 0;
  // Until the group's primary is writable and answers checkQuery (with its
  // bound arguments) with true.
  virtual core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                              const RepGroup& group, std::string_view checkQuery,
                                              const pg::connect::Args& args) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The engine's own form of a full specification: both keys are always
// written, an absent part as null.
struct fullSpec {
  std::optional<entities::cluster::TureenSpec> TureenSpec{};
  std::optional<entities::cluster::ClusterSpec> ClusterSpec{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("TureenSpec", &fullSpec::TureenSpec),
                           json::Field("ClusterSpec", &fullSpec::ClusterSpec));
  }
  bool operator==(const fullSpec&) const = default;
};

enum class SpecKind { Invalid, Full, File, Shard };

inline const core::Error ErrClusterStoreNil = core::Sentinel("cluster store is nil");
inline const core::Error ErrValidatorNil = core::Sentinel("validator is nil");
inline const core::Error ErrVersionerNil = core::Sentinel("versioner is nil");
inline const core::Error ErrInputSpecEmpty = core::Sentinel("input spec is empty");
inline const core::Error ErrInvalidSpecFormat = core::Sentinel("invalid spec file format");
inline const core::Error ErrIntermediateState =
    core::Sentinel("cluster in an intermediate state, use the --force option to ignore");
inline const core::Error ErrSpecNil = core::Sentinel("spec is nil");
inline const core::Error ErrDifferentUsersTotal = core::Sentinel("different users total");
inline const core::Error ErrConstructNewSpec = core::Sentinel("failed to construct new spec");
inline const core::Error ErrPasswordWithStopped = core::Sentinel("try change password when there are stopped instances");
inline const core::Error ErrNotRestarted = core::Sentinel("The cluster was not restarted");
inline const core::Error ErrResetRepairMode = core::Sentinel("reset repair mode failed");
inline const core::Error ErrPgParametersNotFound = core::Sentinel("pgParameters section not found");

// The kind of the input: each strict decoding tried in turn.
SpecKind CheckSpecType(std::string_view spec);
// A specification file in the full form (an absent part left out).
core::Result<std::string> ConvertSpecToOld(std::string_view spec);

// The pauses of the waits (tests shorten them): before the first check of
// the groups for a new configuration, and the limit for each group.
struct WaitTimes {
  core::Duration settle = core::Second * 10;
  core::Duration perGroup = core::Second * 180;
};

class Case {
 public:
  // An application step: the layout and cluster documents Exec read.
  using Step = std::function<core::Error(const core::Context&, TureenData&, ClusterData&)>;

  Case(ClusterStorePtr cs, VersionerPtr versioner, std::string spec, ParamProviderPtr provider,
       std::vector<ValidatorPtr> validators);

  Case& WithLogger(logger::LoggerPtr log);
  Case& WithForce(bool force);
  Case& WithWait(core::Duration wait);
  Case& WithPatch();
  Case& WithUnset(std::vector<std::string> names);
  Case& WithRestartCase(RestartCasePtr restart);
  Case& WithYes(bool yes);
  Case& WithRepairMode(bool repair);
  Case& WithWaitTimes(WaitTimes times);
  // Where the restart question is asked (tests); standard input and output
  // by default.
  Case& WithPrompt(std::function<core::Result<bool>(std::string_view)> prompt);

  core::Error Exec(const core::Context& ctx);

 private:
  // ---- detection, state and validation ----
  core::Error checkClusterState(const core::Context& ctx);
  core::Error checkMarloClusterState(const core::Context& ctx, int rgID, const RepGroup& group);
  core::Result<fullSpec> constructNewSpec(const core::Context& ctx, std::string_view spec, ClusterSpec& current,
                                          const TureenSpec& currentTureen);
  core::Result<fullSpec> patchVrkSpec(const core::Context& ctx, fullSpec current, std::string_view patch);
  core::Result<ShardSpec> patchMarloSpec(const core::Context& ctx, const ShardSpec& current, std::string_view patch);
  core::Error validateSpec(const core::Context& ctx, fullSpec& next, fullSpec current);
  core::Error validateImmutableTureenFields(const core::Context& ctx, const TureenSpec& current,
                                            const TureenSpec& next);
  core::Error validateImmutableClusterFields(const core::Context& ctx, const ClusterSpec& current,
                                             const ClusterSpec& next);
  // The new specification built and checked before anything changes.
  core::Error prepareVrkSpec(const core::Context& ctx, const TureenData& layout, ClusterData& data);
  core::Error prepareMarloSpec(const core::Context& ctx, const TureenData& layout, const ClusterData& data);

  // ---- applying ----
  core::Error updateVrkSpec(const core::Context& ctx, TureenData& layout, ClusterData& data);
  core::Error updateMarloSpec(const core::Context& ctx, TureenData& layout, ClusterData& data);
  // The foreign-server options (and, for a full specification, the
  // passwords of next) on every group under one two-phase transaction.
  core::Error twoPhaseStep(const core::Context& ctx, const ClusterData& data, const RepGroups& groups,
                           const ClusterSpec* next);
  core::Error groupStep(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                        fdw::Case& fdwCase, int rgID, const RepGroups& groups, const ClusterSpec* next,
                        std::string_view gid);
  core::Error updateUserPassword(const core::Context& ctx, const std::string& user, const std::string& password,
                                 pg::connect::DML& tx);
  // The password of the user mappings by which group rgID reaches the
  // other groups, when next changes it.
  core::Error updateMappings(const core::Context& ctx, int rgID, const RepGroups& groups, const ClusterData& data,
                             const ClusterSpec& next, pg::connect::DML& tx);
  core::Error updateSu(const core::Context& ctx, const ClusterData& data, const RepGroups& groups,
                       const std::string& user, const std::string& password);
  core::Error updateMarlo(const core::Context& ctx, ShardSpec& spec, const ClusterData& data,
                          const RepGroups& groups);
  core::Error waitRepGroups(const core::Context& ctx, const ClusterData& data, const std::string& configUUID);
  core::Error resetRepairMode(const core::Context& ctx);
  core::Error resetRepairModeShard(const core::Context& ctx, const RepGroup& group);
  core::Error saveSpec(const core::Context& ctx, ClusterData& data, const TureenSpec& tureen);

  // ---- restart ----
  core::Error restartWrapper(const core::Context& ctx, TureenData& layout, ClusterData& data, const Step& step);
  core::Error checkNeedRestart(const core::Context& ctx, const ClusterData& data, const RepGroups& groups,
                               std::set<std::string>& names);

  ClusterStorePtr cs_;
  std::vector<ValidatorPtr> validators_;
  VersionerPtr versioner_;
  logger::LoggerPtr log_;
  std::string spec_;
  std::vector<std::string> unset_;
  core::Duration wait_{};
  RestartCasePtr restartCase_;
  bool patch_ = false;
  bool force_ = false;
  bool yes_ = false;
  bool repairMode_ = false;
  ParamProviderPtr paramProvider_;
  WaitTimes waitTimes_;
  std::function<core::Result<bool>(std::string_view)> prompt_;

  // What the preparation built: the new full specification and whether
  // the servers are left alone (an instance stopped, or repair mode); or
  // the shard specification to apply and the cluster specification that
  // will hold it.
  std::optional<fullSpec> newFull_;
  bool serversUntouched_ = false;
  std::optional<ShardSpec> toApply_;
  std::optional<ClusterSpec> candidate_;
};
using CasePtr = std::shared_ptr<Case>;

// Refuses, in this order: no store, an absent validator, no versioner, an
// empty input.
core::Result<CasePtr> New(ClusterStorePtr cs, VersionerPtr versioner, std::string spec, ParamProviderPtr provider,
                          std::vector<ValidatorPtr> validators = {});

// The cluster store as the engine's store; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::update
