/*
 * Pins the exact JSON text of the records, including key order and the treatment of empty values,
 * so that a change visible to the other side of the API fails here. One request is also decoded,
 * to cover the reading direction.
 */
#include "pkg/dto/rezaradi/rezaradi.h"

#include <gtest/gtest.h>

namespace vvz::dto::rezaradi {
namespace {

TEST(RezaradiRecordsTest, WireForms) {
  StatusResponse status;
  status.Data = {.Cluster = "c<1>", .Uptime = 12, .ClusterStore = {"http://e:2379"}, .NetInterfaces = {"h", "10.0.0.1"},
                 .LogLevel = "info", .RunServices = 2, .ClusterUUID = "", .BootUUID = "b"};
  EXPECT_EQ(Body(status),
            R"({"version":"v1","data":{"cluster":"c\u003c1\u003e","uptime":12,"cluster_store":["http://e:2379"],)"
            R"("net_interfaces":["h","10.0.0.1"],"log_level":"info","run_services":2,"cluster_uuid":"","boot_uuid":"b"}})"
            "\n");
  EXPECT_EQ(json::Encode(ErrorResponse{.Version = "v1", .Error = "Not Found"}), R"({"version":"v1","error":"Not Found"})");
  EXPECT_EQ(json::Encode(RequestClientRPC{.ID = "i", .Method = "m", .Params = nullptr}),
            R"({"id":"i","method":"m","params":null})");
  EXPECT_EQ(json::Encode(DataRPC{.IsSuccess = true, .Data = {}, .Error = {}}), R"({"success":true})");
  EXPECT_EQ(json::Encode(DataRPC{.IsSuccess = false, .Data = {}, .Error = "boom"}), R"({"success":false,"error":"boom"})");
  ClusterTopologyResponse topo;
  // The first shard has an instance without priority, whose key disappears; the second has no
  // instance list, which is written as null.
  topo.Data = {{.Shard = "shard-1", .Instances = std::vector<Instance>{{.Host = "h", .Port = 5432, .Keeper = "keeper_1",
                                                                        .Status = "running", .Priority = std::nullopt}}},
               {.Shard = "shard-2", .Instances = std::nullopt}};
  EXPECT_EQ(json::Encode(topo),
            R"({"version":"v1","data":[{"shard":"shard-1","instances":[{"host":"h","port":5432,"keeper":"keeper_1",)"
            R"("status":"running"}]},{"shard":"shard-2","instances":null}]})");
  // Correct is set to true to show that it does not reach the output.
  StatusItem item{.Title = "Store", .Correct = true, .Messages = {ordered_json{{"Status", "OK"}}}};
  EXPECT_EQ(json::Encode(item), R"({"title":"Store","messages":[{"Status":"OK"}]})");
  EXPECT_EQ(json::Encode(ServiceDiscoveryData{.Targets = {"h:1"}, .Labels = {}}), R"({"targets":["h:1"]})");

  auto rpc = json::Decode<RequestRPC>(R"({"id":"x","method":"replica.reinit","params":{"shard":"shard-1"}})");
  ASSERT_TRUE(rpc);
  // The parameters arrive as a JSON value that can be searched by key, without a record type for
  // them.
  EXPECT_EQ(rpc->Params["shard"], "shard-1");
}

}  // namespace
}  // namespace vvz::dto::rezaradi
