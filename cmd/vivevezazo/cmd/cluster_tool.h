#pragma once
// The tool run as a child against a test cluster: the cluster's store
// endpoints and name follow the test's own arguments, and an outcome whose
// standard error holds a sanitizer's report fails the test.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/vivevezazo/cmd/process_helper.h"

namespace vvz::clitest {

template <class Cluster>
std::vector<std::string> ToolArgs(const std::string& tool, const Cluster& cluster, std::vector<std::string> rest) {
  std::vector<std::string> a{tool};
  a.insert(a.end(), rest.begin(), rest.end());
  std::string endpoints;
  for (const auto& e : cluster.StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
  a.push_back("--store-endpoints=" + endpoints);
  a.push_back("--cluster-name=" + cluster.Name());
  return a;
}

// Runs args to their end, input on standard input.
inline Outcome RunChecked(std::vector<std::string> args, const std::string& input = "") {
  Child child(std::move(args), {});
  if (!input.empty()) child.Write(input);
  child.CloseStdin();
  Outcome r = child.Wait();
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

}  // namespace vvz::clitest
