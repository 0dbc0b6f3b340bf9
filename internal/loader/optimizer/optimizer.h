#pragma once
// Routing by hash partition bounds: learns from every replication group
// which hash partitions of a table it holds itself, and sends each row to
// the group that holds the partition of its key's hash.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/loader/decoder/generic/decoder.h"
#include "internal/loader/hash/hash.h"
#include "internal/loader/store.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::loader::optimizer {

struct KeyField {
  int Position = 0;                // index of the field in the input row, from 0
  hash::HashFunc Func = nullptr;   // the hash of the key's type
};

struct BoundInfo {
  int Remainder = 0;
  int Modulus = 0;
  int RepGroupID = 0;
};

// Modulus and remainder of a hash partition bound as the server prints it
// ("FOR VALUES WITH (modulus 4, remainder 0)"); nothing for other bounds.
std::optional<std::pair<int, int>> ParseHashBound(std::string_view bound);

class Optimizer final : public decoder::generic::Optimizer {
 public:
  Optimizer(std::vector<KeyField> keys, std::vector<BoundInfo> bounds);

  int CalcRepGroupID(const decoder::generic::Fields& fields) const override;
  size_t FieldsNeeded() const override { return needed_; }

  const std::vector<BoundInfo>& Bounds() const { return bounds_; }
  int Modulus() const { return modulus_; }

 private:
  std::vector<KeyField> keys_;
  std::vector<BoundInfo> bounds_;
  int modulus_ = 0;
  size_t needed_ = 0;
  std::vector<int> byRemainder_;  // group by remainder; -1 where none
  hash::Modulo mod_{0};
};

class OptimizerBuilder {
 public:
  // Reads the cluster document and the groups once.
  static core::Result<std::unique_ptr<OptimizerBuilder>> New(const core::Context& ctx,
                                                             pg::connect::ConnectorPtr connector,
                                                             ClusterStorePtr cluster, logger::LoggerPtr log);
  // The optimizer of one table, with the bounds read from every group.
  core::Result<std::shared_ptr<Optimizer>> Build(const core::Context& ctx, const std::string& table,
                                                 std::vector<KeyField> keys);

 private:
  OptimizerBuilder() = default;
  core::Result<std::vector<BoundInfo>> getBoundInfos(const core::Context& ctx, const std::string& table);

  ClusterStorePtr cluster_;
  ClusterData cldata_;
  RepGroups rgs_;
  pg::connect::ConnectorPtr connector_;
  logger::LoggerPtr log_;
};

}  // namespace vvz::loader::optimizer
