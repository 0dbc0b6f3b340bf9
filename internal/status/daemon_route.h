#pragma once
// The node daemon's cluster-status answer: a fresh collector over the
// daemon's own store, the sections of the request's "filter" and
// "exclude" values, the titles and rows of what was collected. Any error
// of building or collecting fails the request; the first error of a
// section does not.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/status/cluster_store.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::status {

// The daemons' request time-out of a report.
inline constexpr core::Duration kReportDaemonTimeout = core::Second * 2;

// filter and exclude: every repetition of the query key is one element,
// each value taken whole.
core::Result<dto::rezaradi::ClusterStatusResponse> ClusterStatusAnswer(
    const core::Context& ctx, logger::LoggerPtr log, ClusterStorePtr cs, RezaradiPtr daemons,
    const entities::store::ClusterStoreConnInfo* cfg, const entities::cluster::ParamProvider* provider,
    std::vector<std::string> filter, std::vector<std::string> exclude);

}  // namespace vvz::status
