#pragma once
// The role check: every role the extension lists in korvane.users exists
// as such on every replication group with the same attributes, the users
// of the cluster specification exist on every group, "postgres" is a
// global role everywhere; other local roles are only reported.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::roles {

inline constexpr const char* kType = "roles";
inline constexpr const char* kName = "check database roles";

inline const core::Error ErrMismatchGlobalRoles = core::Sentinel("mismatch global roles");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  struct roles {
    std::string shardName;
    std::vector<std::string> global, local;
  };
  using RoleShards = std::map<std::string, std::vector<std::string>>;
  core::Error fetchRoles(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                         const std::function<core::Error(roles)>& send);
  core::Error fetchData(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                        const char* query, std::vector<std::string>& out);
  bool checkGlobalRoles(const core::Context& ctx, const RoleShards& global, const RoleShards& local,
                        const std::vector<std::string>& shards, const RepGroups& groups);
  bool checkSpecLocalRoles(const core::Context& ctx, const RoleShards& global, const RoleShards& local,
                           const ClusterData& data, const std::vector<std::string>& shards);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::roles
