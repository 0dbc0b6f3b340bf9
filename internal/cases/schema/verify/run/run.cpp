/*
 * Runs the schema checks over one view of the cluster store and turns their results into a single
 * error. Verify wraps the store in a view and hands it to VerifyView, which gives a registry and a
 * verify case the same logger, executes the case, copies the results out and then logs the
 * outcome.
 */
#include "internal/cases/schema/verify/run/run.h"

#include "internal/cases/schema/verify/cluster_store.h"
#include "internal/cases/schema/verify/registry/checks/extension/extension.h"
#include "internal/cases/schema/verify/registry/checks/index/index.h"
#include "internal/cases/schema/verify/registry/checks/partition/partition.h"
#include "internal/cases/schema/verify/registry/checks/roles/roles.h"
#include "internal/cases/schema/verify/registry/checks/schema/schema.h"
#include "internal/cases/schema/verify/registry/checks/sequence/sequence.h"
#include "internal/cases/schema/verify/registry/checks/table/table.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::schema::verify::run {

// The && may stop at the first false, but the references alone are enough for linking.
bool ChecksLinked() {
  // Referring to each package keeps its start-up registration in the program.
  return checks::extension::Registered() && checks::index::Registered() && checks::partition::Registered() &&
         checks::roles::Registered() && checks::schema::Registered() && checks::sequence::Registered() &&
         checks::table::Registered();
}

core::Error VerifyView(const core::Context& ctx, ClusterStorePtr view, logger::LoggerPtr log, Results* out) {
  // Replaced here because the lines below call log directly.
  if (!log) log = logger::silent::New();
  (void)ChecksLinked();
  auto reg = registry::New(std::move(view));
  reg->WithLogger(log);
  auto c = New(reg);
  c->WithLogger(log);
  auto results = c->Exec(ctx);
  if (!results) return results.error();
  // Filled before the verdict, so a caller still gets the results along with
  // ErrSchemaVerifyFailed; after an error from Exec it is left untouched.
  if (out) *out = *results;
  bool failed = false;
  for (const auto& [name, ok] : *results) {
    if (ok) continue;
    log->Errorw("schema check failed", "name", name);
    failed = true;
  }
  if (failed) return ErrSchemaVerifyFailed;
  for (const auto& [name, ok] : *results) log->Infow("schema check ok", "name", name);
  return {};
}

core::Error Verify(const core::Context& ctx, cluster::ClusterStorePtr store, logger::LoggerPtr log) {
  return VerifyView(ctx, NewClusterView(std::move(store)), std::move(log));
}

}  // namespace vvz::cases::schema::verify::run
