#pragma once
// The records of one output block, held whatever their type, and the
// operations the printer runs on them: ordering by a sort key, conversion
// into a table view and the JSON form.
//
// A block holds its records by value (std::vector<Row>) or by reference
// (std::vector<const Row*>, std::vector<std::shared_ptr<Row>>). Only
// records held by value are ever reordered; records held by reference are
// shown in the order given.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/json/json.h"
#include "internal/printer/record.h"
#include "internal/printer/value_text.h"

namespace vvz::printer {

inline const core::Error ErrInvalidDataFormat = core::Sentinel("invalid data format");

// One cell of a table view: the value's text and whether the value is a
// text at all (the "text" format shows only non-empty texts).
struct Cell {
  std::string text;
  bool isText = false;
  bool operator==(const Cell&) const = default;
};

// The intermediate form of one block: its title, the column titles in
// field order and one row of cells per record.
struct TableView {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// True when a comes before b under the sort key: the first field that
// declares the key decides, texts compared byte by byte. Fields that are
// not texts, and keys that no field declares, make all records equal.
template <Record T>
bool Less(const T& a, const T& b, std::string_view key) {
  bool decided = false, less = false;
  ForEachField<T>([&](const auto& decl) {
    if (decided || decl.tags.sort != key) return;
    decided = true;
    using M = typename std::remove_cvref_t<decltype(decl)>::member_type;
    if constexpr (std::is_same_v<M, std::string>) less = a.*decl.member < b.*decl.member;
  });
  return less;
}

namespace detail {

// What an element of a record list is: a record held by value, a record
// held by reference, or something else.
template <class E>
struct Element {
  static constexpr bool kByValue = Record<E>;
  using record_type = E;
  static const E* Get(const E& e) { return &e; }
};
template <class T>
struct Element<T*> {
  static constexpr bool kByValue = false;
  using record_type = std::remove_const_t<T>;
  static const record_type* Get(T* e) { return e; }
};
template <class T>
struct Element<std::shared_ptr<T>> {
  static constexpr bool kByValue = false;
  using record_type = std::remove_const_t<T>;
  static const record_type* Get(const std::shared_ptr<T>& e) { return e.get(); }
};

template <Record T>
std::vector<std::string> ColumnsOf() {
  std::vector<std::string> columns;
  ForEachField<T>([&](const auto& decl) { columns.emplace_back(decl.Title()); });
  return columns;
}

template <Record T>
std::vector<Cell> RowOf(const T& record) {
  std::vector<Cell> row;
  ForEachField<T>([&](const auto& decl) {
    using M = typename std::remove_cvref_t<decltype(decl)>::member_type;
    row.push_back(Cell{ValueText(record.*decl.member), std::is_same_v<M, std::string>});
  });
  return row;
}

// Whether an encoded field is left out under its omission rule.
template <class M>
bool OmitField(const json::ordered_json& encoded, json::Omit omit) {
  if (omit == json::Omit::Never || omit == json::Omit::Null) return false;
  if constexpr (json::Described<M> || Record<M>) {
    return false;  // records are never empty
  } else if (omit == json::Omit::Absent) {
    return kIsOptional<M> && encoded.is_null();
  } else {
    if (encoded.is_null()) return true;
    if (encoded.is_boolean()) return !encoded.get<bool>();
    if (encoded.is_number()) return encoded == 0;
    if (encoded.is_string()) return encoded.get_ref<const std::string&>().empty();
    if (encoded.is_array() || encoded.is_object()) return encoded.empty();
    return false;
  }
}

template <Record T>
json::ordered_json RecordJSON(const T& record) {
  json::ordered_json object = json::ordered_json::object();
  ForEachField<T>([&](const auto& decl) {
    using M = typename std::remove_cvref_t<decltype(decl)>::member_type;
    const M& member = record.*decl.member;
    json::ordered_json encoded;
    if constexpr (Record<M> && !json::Described<M>) {
      encoded = RecordJSON(member);
    } else {
      encoded = json::ToJSON(member);
    }
    if (OmitField<M>(encoded, decl.tags.omit)) return;
    if (decl.tags.omit == json::Omit::Null && encoded.is_structured() && encoded.empty()) encoded = nullptr;
    object[std::string(decl.JsonKey())] = std::move(encoded);
  });
  return object;
}

struct ListBase {
  virtual ~ListBase() = default;
  virtual std::size_t Size() const = 0;
  virtual void Sort(std::string_view key) = 0;
  virtual core::Result<TableView> View(std::string_view title) const = 0;
  virtual json::ordered_json JSON() const = 0;
};

template <class E>
struct List final : ListBase {
  using Traits = Element<E>;
  using R = typename Traits::record_type;
  std::vector<E> items;

  explicit List(std::vector<E> list) : items(std::move(list)) {}

  std::size_t Size() const override { return items.size(); }

  void Sort(std::string_view key) override {
    if constexpr (Traits::kByValue) {
      std::stable_sort(items.begin(), items.end(), [key](const E& a, const E& b) { return Less(a, b, key); });
    } else {
      (void)key;
    }
  }

  core::Result<TableView> View(std::string_view title) const override {
    TableView view{std::string(title), {}, {}};
    if constexpr (Record<R>) {
      for (const auto& e : items) {
        const R* record = Traits::Get(e);
        if (record == nullptr) return core::Fail(ErrInvalidDataFormat);
        view.columns = ColumnsOf<R>();
        view.rows.push_back(RowOf(*record));
      }
      return view;
    } else {
      if (items.empty()) return view;
      return core::Fail(ErrInvalidDataFormat);
    }
  }

  json::ordered_json JSON() const override {
    json::ordered_json array = json::ordered_json::array();
    for (const auto& e : items) {
      if constexpr (Record<R>) {
        const R* record = Traits::Get(e);
        array.push_back(record ? RecordJSON(*record) : json::ordered_json());
      } else {
        array.push_back(json::ToJSON(e));
      }
    }
    return array;
  }
};

}  // namespace detail

// The records of one block. A default-made list is absent (never filled):
// JSON writes it as null, an empty one as []. Copies share the list, so a
// Print that sorts reorders it for every copy.
class Records {
 public:
  Records() = default;
  template <class E>
  Records(std::vector<E> list)  // NOLINT: implicit, so that blocks read Item{"title", rows}
      : list_(std::make_shared<detail::List<E>>(std::move(list))) {}

  bool Absent() const { return list_ == nullptr; }
  std::size_t Size() const { return list_ ? list_->Size() : 0; }
  bool Empty() const { return Size() == 0; }

  // The list as given (reordered by a sorted Print), or null when it holds
  // elements of another type.
  template <class E>
  const std::vector<E>* As() const {
    auto* list = dynamic_cast<const detail::List<E>*>(list_.get());
    return list ? &list->items : nullptr;
  }

  // Orders records held by value under the sort key; anything else keeps
  // its order.
  void Sort(std::string_view key) {
    if (list_) list_->Sort(key);
  }
  // The table view of the block, or ErrInvalidDataFormat when an element
  // is not a record (a null reference included).
  core::Result<TableView> View(std::string_view title) const {
    if (!list_) return TableView{std::string(title), {}, {}};
    return list_->View(title);
  }
  json::ordered_json JSON() const { return list_ ? list_->JSON() : json::ordered_json(); }

 private:
  std::shared_ptr<detail::ListBase> list_;
};

// One titled block of output.
struct Item {
  std::string Title;
  Records Messages;
};

// The table view of one block (see Records::View).
inline core::Result<TableView> ToTableView(std::string_view title, const Records& records) {
  return records.View(title);
}

}  // namespace vvz::printer
