/*
 * Declares the schema check and the factory that builds it from a cluster store. Callers go
 * through Exec, whose private steps first collect schema names per group and then compare them.
 */
#pragma once
// The schema check: every schema exists on every replication group, and
// the server extension finds no difference in each schema's attributes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::schema {

inline constexpr const char* kType = "schemas";
inline constexpr const char* kName = "check database schemas";

// Stands for a completed comparison that found problems; connection, query and parse errors are
// returned as themselves.
inline const core::Error ErrMismatchSchemas = core::Sentinel("mismatch schemas");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  // One group's answer, passed from fetchSchemasOnRepGroup through Collect into the map keyed by
  // schema name.
  struct shardSchemas {
    std::string shardName;
    std::vector<std::string> schemas;
  };
  using Collection = std::map<std::string, std::vector<std::string>>;
  core::Result<Collection> fetchSchemas(const core::Context& ctx, const RepGroups& groups, const ClusterData& data);
  core::Error fetchSchemasOnRepGroup(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                     const std::function<core::Error(shardSchemas)>& send);
  core::Error checkSchemas(const core::Context& ctx, const Collection& collection, const RepGroups& groups);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

// Fails with ErrInvalidClusterStore when the store is null, a test the constructor does not make.
core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::schema
