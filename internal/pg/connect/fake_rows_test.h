/*
 * Serves rows held in memory through the Rows interface, so scanning can be tested without a
 * server. Next steps an index through the rows, and Field turns an empty optional into NULL.
 */
#pragma once
// An in-memory result for tests of the scanner.

#include <optional>
#include <string>
#include <vector>

#include "internal/pg/connect/rows.h"

namespace vvz::pg::connect::testing {

class FakeRows : public Rows {
 public:
  FakeRows(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  core::Error Close() override { return {}; }
  core::Result<std::vector<std::string>> Columns() override { return columns_; }
  core::Error Err() override { return err_; }
  // The index starts at -1, so Next has to be called before the first Field.
  bool Next() override { return ++row_ < static_cast<int>(rows_.size()); }
  size_t FieldCount() const override { return columns_.size(); }
  DBValue Field(size_t i) const override {
    // Both lookups are bounds-checked: a row shorter than the column list throws instead of
    // reading past its end.
    const auto& v = rows_.at(row_).at(i);
    return v ? DBValue{*v, false, 0} : DBValue{{}, true, 0};
  }
  core::Error err_;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  int row_ = -1;
};

}  // namespace vvz::pg::connect::testing
