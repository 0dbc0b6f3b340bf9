/*
 * Lets the benchmark cases run in tests without a live cluster. FakeStore builds its groups and
 * one connection config per group in its constructor, and GetConnection hands out a new
 * FakeConnect with a copy of the group's config. The connections write to the store's own sql list
 * under the store's mutex, so statements from different connections land in one list and no
 * connection may outlive its store.
 */
#pragma once
// A cluster store of fixed groups whose connections run no SQL: each
// reports the parameters it was made with and records what it was asked.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cases/bench/cases.h"

namespace vvz::cases::bench::testing {

// log and mu are borrowed from the store, not owned.
class FakeConnect final : public pg::connect::Connect {
 public:
  FakeConnect(pg::connect::Config cfg, std::vector<std::string>* log, std::mutex* mu)
      : cfg_(std::move(cfg)), log_(log), mu_(mu) {}
  core::Error CopyFrom(const core::Context&, std::istream&, std::string_view) override { return No(); }
  core::Error CopyTo(const core::Context&, std::ostream&, std::string_view) override { return No(); }
  // Records the host with the statement, drops the arguments and reports success. The lock is
  // needed because connections of one store share the list.
  core::Error Exec(const core::Context&, std::string_view sql, const pg::connect::Args&) override {
    std::lock_guard l(*mu_);
    log_->push_back(cfg_.Host + ": " + std::string(sql));
    return {};
  }
  core::Result<pg::connect::RowsPtr> Query(const core::Context&, std::string_view, const pg::connect::Args&) override {
    return core::Fail(No());
  }
  pg::connect::Row QueryRow(const core::Context&, std::string_view, const pg::connect::Args&) override { return No(); }
  const pg::connect::API& ScanAPI() const override {
    // Kept in a static because the method returns a reference, which must outlive the call.
    static const pg::connect::API api = *pg::connect::NewAPI();
    return api;
  }
  void LogQueryFailed(std::string_view, const core::Error&) override {}
  void LogScanFailed(std::string_view, const core::Error&) override {}
  core::Result<pg::connect::TxPtr> Begin(const core::Context&) override { return core::Fail(No()); }
  core::Error BeginFunc(const core::Context&, const pg::connect::TxFunc&) override { return No(); }
  core::Error Close(const core::Context&) override { return {}; }
  pg::connect::Config Config() const override { return cfg_; }
  bool IsClosed() const override { return false; }
  void Release() override {}

 private:
  // Unsupported calls fail with this error, so a case that starts to depend on them shows up as a
  // failure and not as an empty result.
  static core::Error No() { return core::New("not supported by the fake"); }
  pg::connect::Config cfg_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

class FakeStore final : public ClusterStore {
 public:
  // Group i (from 1) has its primary on hosts[i-1].
  explicit FakeStore(std::vector<std::string> hosts, std::string user = "postgres", uint16_t port = 5432) {
    // Ids count from 1: hosts {"a", "b"} give group 1, "shard-1", on a and group 2, "shard-2", on
    // b.
    for (size_t i = 0; i < hosts.size(); ++i) {
      int id = static_cast<int>(i + 1);
      groups_[id] = RepGroup{.MarloName = "shard-" + std::to_string(id)};
      pg::connect::Config c;
      c.Host = hosts[i];
      c.Port = port;
      c.User = user;
      c.Password = "pw";
      c.Database = "postgres";
      // Keyed by the group's MarloName, since GetConnection is given the group and not its id.
      configs_[groups_[id].MarloName] = c;
    }
  }
  // The primary of group id listens on port.
  FakeStore& WithPort(int id, uint16_t port) {
    // at() throws for an id that has no group. Connections already handed out keep the old port,
    // as each holds its own copy.
    configs_.at(groups_.at(id).MarloName).Port = port;
    return *this;
  }
  core::Result<ClusterData> GetClusterData(const core::Context&) override {
    ++reads;
    return ClusterData{};
  }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup& group,
                                                      const ClusterData&) override {
    std::lock_guard l(mu_);
    ++connections;
    return std::make_shared<FakeConnect>(configs_.at(group.MarloName), &sql, &mu_);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups_; }

  int reads = 0;
  // Counts the connections handed out; closing one does not lower it.
  int connections = 0;
  std::vector<std::string> sql;  // "host: statement"

 private:
  // Held while sql and connections change.
  std::mutex mu_;
  RepGroups groups_;
  std::map<std::string, pg::connect::Config> configs_;
};

}  // namespace vvz::cases::bench::testing
