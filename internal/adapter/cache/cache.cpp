/*
 * Lookups share the lock and change neither map, so reading a key does not prolong its life; only
 * Set rotates the generations, under the exclusive lock.
 */
#include "internal/adapter/cache/cache.h"

#include <mutex>

namespace vvz::adapter::cache {

Cache::Cache(size_t limit, size_t alloc) : limit_(limit == 0 ? 1 : limit), alloc_(alloc) {
  ring1_.reserve(alloc_);
  ring2_.reserve(alloc_);
}

std::pair<std::any, bool> Cache::Get(const std::string& key) const {
  std::shared_lock lock(mt_);
  if (auto it = ring1_.find(key); it != ring1_.end()) return {it->second, true};
  if (auto it = ring2_.find(key); it != ring2_.end()) return {it->second, true};
  return {std::any(), false};
}

void Cache::Set(const std::string& key, std::any value) {
  std::unique_lock lock(mt_);
  // A key found only in ring2_ counts as new; any copy left there is hidden, since Get searches
  // ring1_ first.
  if (auto it = ring1_.find(key); it != ring1_.end()) {
    it->second = std::move(value);
    return;
  }
  if (used_ >= limit_) {
    ring2_ = std::move(ring1_);
    // A moved-from map has unspecified contents, so a fresh one replaces it.
    ring1_ = Ring();
    ring1_.reserve(limit_);
    used_ = 0;
  }
  ring1_.emplace(key, std::move(value));
  used_++;
}

}  // namespace vvz::adapter::cache
