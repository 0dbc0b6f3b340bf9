#pragma once
// What the config programs on the sample cluster of simulated hosts ask of
// every instance and of the store documents.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/cluster/store.h"
#include "internal/testsupport/hosts/hosts.h"

namespace vvz::configtest {

// An instance by its label ("h1:5432"), and how it answers a query.
struct Place {
  std::string label;
  std::function<std::string(const std::string& sql)> ask;
};

// What every place answers, "label=..;label=.." in their order.
inline std::string OnEvery(const std::vector<Place>& places, const std::string& sql) {
  std::string out;
  for (const auto& p : places) out += (out.empty() ? "" : ";") + p.label + "=" + p.ask(sql);
  return out;
}
inline std::string Everywhere(const std::vector<Place>& places, const std::string& value) {
  std::string out;
  for (const auto& p : places) out += (out.empty() ? "" : ";") + p.label + "=" + value;
  return out;
}
// Until every place answers value (standbys apply their documents and
// replay a little after their primaries).
inline void ExpectEverywhere(const std::vector<Place>& places, const std::string& sql, const std::string& value,
                             std::chrono::seconds limit) {
  std::string why;
  EXPECT_TRUE(testsupport::hosts::Eventually(
      [&](std::string& w) {
        w = OnEvery(places, sql);
        return w == Everywhere(places, value);
      },
      limit, why))
      << sql << "\n" << why;
}

// A server parameter in a shard specification, "<absent>" when it has none.
inline std::string Parameter(const entities::shard::ShardSpec& spec, const std::string& name) {
  if (!spec.PGParameters) return "<absent>";
  auto it = spec.PGParameters->find(name);
  return it == spec.PGParameters->end() ? "<absent>" : it->second;
}

// The parameter in the cluster document and in every group's shard
// document, "cluster=..;shard-1=..;shard-2=..".
inline std::string StoredParameter(cluster::ClusterStore& store, const std::string& name) {
  auto ctx = core::Context::Background();
  auto data = store.GetClusterData(ctx);
  std::string out = "cluster=" + (data ? Parameter(data->Spec.MarloSpec, name) : data.error().Text());
  auto groups = store.GetRepGroups(ctx);
  if (!groups) return out + ";groups: " + groups.error().Text();
  for (const auto& [id, group] : *groups) {
    auto spec = store.GetShardSpec(ctx, group);
    out += ";" + group.MarloName + "=" + (spec ? Parameter(*spec, name) : spec.error().Text());
  }
  return out;
}

}  // namespace vvz::configtest
