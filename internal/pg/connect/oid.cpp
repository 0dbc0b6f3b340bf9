/*
 * Converts an object identifier between a column's text and a query argument, with NULL kept apart
 * from a value never set.
 */
#include "internal/pg/connect/oid.h"

namespace vvz::pg::connect {

core::Error OID::Scan(const DBValue& v) {
  if (v.null) {
    value_ = 0;
    status_ = Status::Null;
    return {};
  }
  if (!v.text.empty() && v.text[0] == '-') {
    // Negative text needs the signed decoder; the cast then wraps it, so "-1" becomes 4294967295.
    int64_t n = 0;
    if (auto err = detail::DecodeInt(v, n)) return err;
    value_ = static_cast<uint32_t>(n);
  } else {
    uint64_t n = 0;
    if (auto err = detail::DecodeUint(v, n)) return err;
    value_ = static_cast<uint32_t>(n);
  }
  status_ = Status::Present;
  return {};
}

core::Result<Arg> OID::Value() const {
  switch (status_) {
    case Status::Null:
      return Arg::Null();
    case Status::Present:
      // Widened to 64 bits so that identifiers above 2147483647 stay positive.
      return Arg(static_cast<int64_t>(value_));
    case Status::Undefined:
      break;
  }
  return core::Fail(core::New("cannot encode status undefined"));
}

}  // namespace vvz::pg::connect
