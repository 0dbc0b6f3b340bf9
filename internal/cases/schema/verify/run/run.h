#pragma once
// Every registered schema check over the cluster, in one call, as the node
// daemon's schema-dump monitor runs them before it dumps:
//
//   if (auto err = run::Verify(ctx, store, log)) return err;   // no dump
//
// Each failed check is logged as "schema check failed" with its "name" and
// the call fails with ErrSchemaVerifyFailed; when every check passed, each
// is logged as "schema check ok". An error building the checks is returned
// unchanged.

#include "internal/cases/schema/verify/verify.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::verify::run {

inline const core::Error ErrSchemaVerifyFailed = core::Sentinel("schema verify failed");

core::Error Verify(const core::Context& ctx, cluster::ClusterStorePtr store, logger::LoggerPtr log);

// The same over any view of the store; results, when given, receives the
// result of every check.
core::Error VerifyView(const core::Context& ctx, ClusterStorePtr view, logger::LoggerPtr log,
                       Results* results = nullptr);

// True once every check package is linked in and registered.
bool ChecksLinked();

}  // namespace vvz::cases::schema::verify::run
