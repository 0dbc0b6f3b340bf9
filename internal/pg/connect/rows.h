#pragma once
// Results of a query: the cursor Rows and the single-row Row.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/pg/connect/errors.h"
#include "internal/pg/connect/value.h"

namespace vvz::pg::connect {

// A type-erased place one column is decoded into.
struct Target {
  void* ptr = nullptr;
  core::Error (*decode)(const DBValue&, void*) = nullptr;

  template <class T>
  static Target Of(T& dest) {
    return {&dest, [](const DBValue& v, void* p) { return Decode(v, *static_cast<T*>(p)); }};
  }
};

class Rows {
 public:
  virtual ~Rows() = default;
  // Ends the cursor; always returns no error.
  virtual core::Error Close() = 0;
  // The result's column names in order.
  virtual core::Result<std::vector<std::string>> Columns() = 0;
  // The error that ended the iteration, if any.
  virtual core::Error Err() = 0;
  // Moves to the next row; false after the last one.
  virtual bool Next() = 0;
  // The columns of the current row.
  virtual size_t FieldCount() const = 0;
  virtual DBValue Field(size_t i) const = 0;

  // Decodes the current row into one target per column.
  core::Error ScanTargets(std::span<const Target> targets);
  template <class... T>
  core::Error Scan(T&... dest) {
    Target targets[] = {Target::Of(dest)...};
    return ScanTargets(targets);
  }
  // The current row's values as text, NULL as no value.
  core::Result<std::vector<std::optional<std::string>>> Values();
};

using RowsPtr = std::unique_ptr<Rows>;

// The first row of a result, or the error that kept it from being read.
class Row {
 public:
  Row(core::Error err) : err_(std::move(err)) {}  // NOLINT: implicit
  Row(RowsPtr rows) : rows_(std::move(rows)) {}   // NOLINT: implicit

  // Fails with the query's error, or ErrRowNoRows when there is no row.
  template <class... T>
  core::Error Scan(T&... dest) {
    if (err_) return err_;
    if (!rows_ || !rows_->Next()) {
      if (rows_) rows_->Close();
      return ErrRowNoRows;
    }
    auto err = rows_->Scan(dest...);
    rows_->Close();
    return err;
  }

 private:
  core::Error err_;
  RowsPtr rows_;
};

}  // namespace vvz::pg::connect
