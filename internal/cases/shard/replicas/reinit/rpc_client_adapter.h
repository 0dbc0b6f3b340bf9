#pragma once
// The re-initialisation asked of the node daemons: "replica.reinit" with
// the shard's name, through the remote-call case, each daemon's report of
// done and failed instances logged.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cases/rpc/rpc.h"
#include "internal/cases/shard/replicas/reinit/case.h"
#include "internal/json/descriptor.h"

namespace vvz::cases::shard::replicas::reinit {

inline constexpr const char* kMethodReplicaReinit = "replica.reinit";

struct ReinitParams {
  std::string ShardName;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("ShardName", &ReinitParams::ShardName)); }
};

// A daemon's report: one line per instance reset, one per failure.
struct ReinitCmdResult {
  std::optional<std::vector<std::string>> Problems;
  std::optional<std::vector<std::string>> Done;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Problems", &ReinitCmdResult::Problems),
                           json::Field("Done", &ReinitCmdResult::Done));
  }
};

// A daemon stops its standby and purges it; the rest happens after the
// answer. One that has not answered within this long is reported.
inline constexpr core::Duration kReinitCallLimit = std::chrono::minutes(10);

class ReinitClient final : public Reiniter {
 public:
  ReinitClient(rpc::CasePtr rpcClient);
  // An absent logger keeps the current one; the remote-call case gets it too.
  ReinitClient& WithLogger(logger::LoggerPtr log);
  rpc::Case& RPC() { return *rpcClient_; }
  core::Error Reinit(const core::Context& ctx, const std::vector<std::string>& hosts) override;

  // Logs one daemon's final answer.
  void Report(const std::string& host, const rpc::DataRPC& result) const;

 private:
  logger::LoggerPtr log_;
  rpc::CasePtr rpcClient_;
};
using ReinitClientPtr = std::shared_ptr<ReinitClient>;

// "failed to create rpc client: ..." when the store or the client is
// missing.
core::Result<ReinitClientPtr> NewReinitClient(rpc::ClusterStorePtr store, rpc::ClientPtr client,
                                              const std::string& shard);

}  // namespace vvz::cases::shard::replicas::reinit
