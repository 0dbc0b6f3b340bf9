/*
 * Connects the schema dump to the cluster store: one part narrows the store to the calls a dump
 * needs, the other runs a complete dump under a time limit. The view forwards every call to the
 * store it shares, with the same context, so cancelling the dump also reaches the store's calls.
 * DumpAfterCommand builds a fresh dump case over such a view for each run and returns its error to
 * the caller.
 */
#include "internal/cases/schema/dump/cluster_store.h"

namespace vvz::cases::schema::dump {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}

  core::Error DeleteKorvaneSchemaDump(const core::Context& ctx, const std::string& id) override {
    return s_->DeleteKorvaneSchemaDump(ctx, id);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return s_->GetConnection(ctx, group, data, options);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return s_->GetConnstrMap(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx, const std::string& id) override {
    return s_->GetKorvaneSchemaDump(ctx, id);
  }
  core::Result<std::vector<std::string>> GetKorvaneSchemaDumpsIDs(const core::Context& ctx) override {
    return s_->GetKorvaneSchemaDumpsIDs(ctx);
  }
  // The dump case handles ID and data as one value; the cluster store takes them apart.
  core::Error PutKorvaneSchemaDump(const core::Context& ctx, const KorvaneSchemaDump& dump) override {
    return s_->PutKorvaneSchemaDump(ctx, dump.ID, dump.Data);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return s_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  // Keeps a missing store visible as null instead of hiding it behind a view that would break on
  // its first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

core::Error DumpAfterCommand(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                             logger::LoggerPtr log) {
  // The frame's context outlives the command's signals; a cluster that
  // never gets a writable leader must still not hold the finished command.
  auto [bounded, cancel] = core::WithTimeout(ctx, kDumpAfterCommandLimit);
  // The case is a temporary held by the pointer New returns. It lives until the end of this
  // statement, so the references chained from it stay valid through Exec.
  auto err = New(FromClusterStore(store), exec::NewFactory())->WithLogger(std::move(log)).WithSilentMode(false).Exec(bounded);
  // Called only after Exec has returned, since it ends the context the dump was running under.
  cancel();
  return err;
}

}  // namespace vvz::cases::schema::dump
