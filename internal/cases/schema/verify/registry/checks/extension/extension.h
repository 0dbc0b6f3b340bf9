/*
 * Declares a check that counts, for each extension name and version, the shards reporting it. New
 * refuses a null store, WithLogger may follow, and Exec then fetches from the groups before it
 * compares. The object holds just the store and a logger; the collected rows live only as long as
 * one Exec call.
 */
#pragma once
// The extension check: every PostgreSQL extension is installed in the same
// version on every replication group.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::extension {

inline constexpr const char* kType = "extensions";
inline constexpr const char* kName = "check database extensions";

inline const core::Error ErrMismatchExtensions = core::Sentinel("mismatch extensions");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  // The defaulted comparison orders by Name and then Version, as the map key needs, so two
  // versions of one extension are separate entries.
  struct extensionInfo {
    std::string Name, Version;
    auto operator<=>(const extensionInfo&) const = default;
  };
  struct shardExtensions {
    std::string ShardName;
    extensionInfo Info;
  };
  using Collection = std::map<extensionInfo, std::vector<std::string>>;
  core::Error fetchExtensions(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                              const std::function<core::Error(shardExtensions)>& send);
  core::Error checksExtensions(const Collection& collection, size_t groups);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::extension
