#pragma once
// A nullable object identifier column value.

#include <cstdint>
#include <utility>

#include "internal/core/error.h"
#include "internal/pg/connect/value.h"

namespace vvz::pg::connect {

class OID {
 public:
  enum class Status { Undefined, Null, Present };

  OID() = default;
  explicit OID(uint32_t value) : value_(value), status_(Status::Present) {}
  static OID Null() {
    OID o;
    o.status_ = Status::Null;
    return o;
  }

  // Reads one column: NULL, or a decimal number (its low 32 bits).
  core::Error Scan(const DBValue& v);
  // SQL NULL, the number, or "cannot encode status undefined".
  core::Result<Arg> Value() const;
  std::pair<uint32_t, Status> OIDValue() const { return {value_, status_}; }
  bool IsNull() const { return status_ == Status::Null; }

 private:
  uint32_t value_ = 0;
  Status status_ = Status::Undefined;
};

}  // namespace vvz::pg::connect
