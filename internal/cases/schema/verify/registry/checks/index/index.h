#pragma once
// The index check: every column list that some replication group indexes
// is indexed on every group.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"
#include "internal/pg/connect/scan.h"

namespace vvz::cases::schema::verify::checks::index {

inline constexpr const char* kType = "indexes";
inline constexpr const char* kName = "check database indexes";

inline const core::Error ErrMismatchIndexes = core::Sentinel("mismatch indexes");

// One row of the index query.
struct IndexInfo {
  std::string SchemaName;
  std::string TableName;
  std::string IndexName;
  std::string IndexColumns;
  std::string ShardName;  // the group the row came from
  static constexpr auto DBFields() {
    return std::make_tuple(VVZ_DB_FIELD(IndexInfo, SchemaName, "schema_name"),
                           VVZ_DB_FIELD(IndexInfo, TableName, "table_name"),
                           VVZ_DB_FIELD(IndexInfo, IndexName, "index_name"),
                           VVZ_DB_FIELD(IndexInfo, IndexColumns, "index_columns"),
                           VVZ_DB_FIELD(IndexInfo, ShardName, "-"));
  }
};

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  struct indexMeta {
    std::string schemaName, tableName, indexName, shardName;
  };
  using Collection = std::map<std::string, std::vector<indexMeta>>;
  core::Error fetchIndexes(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                           const std::function<core::Error(IndexInfo)>& send);
  core::Error checkIndexes(const Collection& collection, size_t groups);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

// The column list split at ",", sorted and joined again.
std::string NormaliseColumns(const std::string& columns);

}  // namespace vvz::cases::schema::verify::checks::index
