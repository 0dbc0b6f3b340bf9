/*
 * Reads and writes headers through two pointers: replacing a value keeps the stored spelling of
 * its name, and a null write pointer drops the write.
 */
#include "internal/tracing/propagation.h"

namespace vvz::tracing {

std::string HeadersCarrier::Get(std::string_view key) const {
  auto it = read_->find(key);
  return it == read_->end() ? std::string() : it->second;
}

void HeadersCarrier::Set(std::string_view key, std::string value) {
  if (!write_) return;
  auto it = write_->find(key);
  if (it != write_->end()) it->second = std::move(value);
  else write_->emplace(std::string(key), std::move(value));
}

}  // namespace vvz::tracing
