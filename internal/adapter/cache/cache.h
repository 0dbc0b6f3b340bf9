#pragma once
// Cache: a bounded two-generation key-value store. New keys go into the
// current generation; when it holds `limit` keys it becomes the previous
// generation (the older one is dropped) and a fresh one starts. A value
// thus stays readable for at least `limit` and at most 2 × `limit` further
// insertions of new keys. Safe for concurrent use.

#include <any>
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vvz::adapter::cache {

class Cache {
 public:
  // limit: most keys of one generation (at least 1); alloc: the room both
  // generations are made with at first.
  Cache(size_t limit, size_t alloc);

  // The value under key, from the current generation first.
  std::pair<std::any, bool> Get(const std::string& key) const;
  void Set(const std::string& key, std::any value);

 private:
  using Ring = std::unordered_map<std::string, std::any>;
  mutable std::shared_mutex mt_;
  Ring ring1_;  // current generation
  Ring ring2_;  // previous generation
  size_t limit_;
  size_t used_ = 0;
  size_t alloc_;
};

// The cache the node daemon keeps the results of remote commands in.
inline constexpr size_t kCommandResultsLimit = 89;
inline constexpr size_t kCommandResultsAlloc = 128;

// Makes a cache; see Cache.
inline Cache New(size_t limit, size_t alloc) { return Cache(limit, alloc); }

}  // namespace vvz::adapter::cache
