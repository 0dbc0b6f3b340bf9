#pragma once
// Carrying the trace position across processes in request headers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/tracing/span.h"

namespace vvz::tracing {

// Where a propagator reads and writes its headers.
class StringMap {
 public:
  virtual ~StringMap() = default;
  // The value of key, empty when absent.
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// A header set as a StringMap (names match without regard to case). Over
// a const header set, Set does nothing.
class HeadersCarrier final : public StringMap {
 public:
  explicit HeadersCarrier(Headers& headers) : read_(&headers), write_(&headers) {}
  explicit HeadersCarrier(const Headers& headers) : read_(&headers) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;

 private:
  const Headers* read_;
  Headers* write_ = nullptr;
};

class Propagator {
 public:
  virtual ~Propagator() = default;
  // ctx carrying the remote position read from carrier, or an error.
  virtual core::Result<core::Context> Extract(const core::Context& ctx, const StringMap& carrier) const = 0;
  // Writes ctx's position into carrier (nothing without one).
  virtual void Inject(const core::Context& ctx, StringMap& carrier) const = 0;
};
using PropagatorPtr = std::shared_ptr<const Propagator>;

}  // namespace vvz::tracing
