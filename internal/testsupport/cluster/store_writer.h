#pragma once
// Writes and reads raw keys of the test cluster's etcd through etcd's
// JSON gateway (/v3/kv/...). The harness's only store access: small and
// separate, so it can give way to the cluster store once that exists.

#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::testsupport::cluster {

class StoreWriter {
 public:
  // endpoint: "http://host:port" of one etcd member.
  explicit StoreWriter(std::string endpoint);

  core::Error Put(const core::Context& ctx, const std::string& key, const std::string& value) const;
  // The value at key, or none when the key does not exist.
  core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& key) const;

 private:
  core::Result<std::string> Call(const core::Context& ctx, const std::string& path, const std::string& body) const;
  std::string endpoint_;
};


}  // namespace vvz::testsupport::cluster
