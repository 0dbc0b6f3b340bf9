#pragma once
// The row scanner: rows of a result into records, maps or single values.
//
// A record describes its columns once, in declaration order:
//
//   struct Table {
//     std::string SchemaName;            // column schema_name
//     int64_t Size = 0;                  // column srvsize (tagged)
//     Spec Nested;                       // columns nested, nested.name, ...
//     Common Base;                       // embedded: its columns count as ours
//     static constexpr auto DBFields() {
//       using namespace vvz::pg::connect;
//       return std::make_tuple(VVZ_DB_FIELD(Table, SchemaName), VVZ_DB_FIELD(Table, Size, "srvsize"),
//                              VVZ_DB_FIELD(Table, Nested), VVZ_DB_EMBED(Table, Base));
//     }
//   };
//
// (or specialize DBDescribe<Table> with `static constexpr auto fields`).
// Untagged fields take their name through the API's mapper (snake case by
// default); the tag "-" leaves a field out. Nested records (held directly or
// by unique_ptr/shared_ptr/optional) give dotted column names; null
// references along the way are filled with new records.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "internal/json/descriptor.h"
#include "internal/pg/connect/rows.h"
#include "internal/pg/connect/value.h"

namespace vvz::pg::connect {

template <class C, class M>
struct DBFieldDesc {
  using record_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  std::string_view tag;
  bool has_tag;
  bool embedded;
};

template <class C, class M>
constexpr DBFieldDesc<C, M> DBField(std::string_view name, M C::*member) {
  return {name, member, {}, false, false};
}
template <class C, class M>
constexpr DBFieldDesc<C, M> DBField(std::string_view name, M C::*member, std::string_view tag) {
  return {name, member, tag, true, false};
}
template <class C, class M>
constexpr DBFieldDesc<C, M> DBEmbed(std::string_view name, M C::*member) {
  return {name, member, {}, false, true};
}
template <class C, class M>
constexpr DBFieldDesc<C, M> DBEmbed(std::string_view name, M C::*member, std::string_view tag) {
  return {name, member, tag, true, true};
}

#define VVZ_DB_FIELD(Type, Member, ...) ::vvz::pg::connect::DBField(#Member, &Type::Member __VA_OPT__(, ) __VA_ARGS__)
#define VVZ_DB_EMBED(Type, Member, ...) ::vvz::pg::connect::DBEmbed(#Member, &Type::Member __VA_OPT__(, ) __VA_ARGS__)

template <class T>
struct DBDescribe {};
template <class T>
  requires requires { T::DBFields(); }
struct DBDescribe<T> {
  static constexpr auto fields = T::DBFields();
};

template <class T>
concept DBDescribed = requires { std::tuple_size<std::remove_cvref_t<decltype(DBDescribe<T>::fields)>>::value; };

// A record the scanner can fill: described for the database, or else for
// JSON, whose keys then name the columns (an embedded record adds no prefix).
template <class T>
concept DBRecord = DBDescribed<T> || json::Described<T>;

// SchemaName -> schema_name, UserID -> user_id, HTTPServer -> http_server.
std::string SnakeCaseMapper(std::string_view name);

// Scanner settings: the separator of nested column names and the mapper of
// untagged field names.
struct API {
  std::string separator = ".";
  std::function<std::string(std::string_view)> mapper = SnakeCaseMapper;

  API& WithColumnSeparator(std::string sep) {
    separator = std::move(sep);
    return *this;
  }
  API& WithFieldNameMapper(std::function<std::string(std::string_view)> fn) {
    mapper = std::move(fn);
    return *this;
  }
};

// The defaults: separator ".", SnakeCaseMapper.
core::Result<API> NewAPI();

inline const core::Error ErrNoRowFound = core::Sentinel("rowscan: no row was found");

namespace scan_detail {

template <class T>
constexpr std::string_view TypeName() {
  std::string_view s = __PRETTY_FUNCTION__;
  auto start = s.find("T = ");
  if (start == std::string_view::npos) return s;
  s.remove_prefix(start + 4);
  auto end = s.find_first_of(";]");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

struct RecordMeta;

struct FieldMeta {
  std::string name;
  std::string tag;
  bool has_tag = false;
  bool embedded = false;
  const RecordMeta& (*nested)() = nullptr;         // set for records and references to records
  std::function<void*(void* record)> enter;        // the nested record inside `record`, created if null
  std::function<Target(void* record)> target;      // the field itself as a decoding target
};

struct RecordMeta {
  std::string type_name;
  std::vector<FieldMeta> fields;
};

template <class M>
struct NestedOf {
  using type = void;
};
template <class M>
  requires DBRecord<M>
struct NestedOf<M> {
  using type = M;
  static void* Enter(M& m) { return &m; }
};
template <class R>
  requires DBRecord<R>
struct NestedOf<std::unique_ptr<R>> {
  using type = R;
  static void* Enter(std::unique_ptr<R>& m) {
    if (!m) m = std::make_unique<R>();
    return m.get();
  }
};
template <class R>
  requires DBRecord<R>
struct NestedOf<std::shared_ptr<R>> {
  using type = R;
  static void* Enter(std::shared_ptr<R>& m) {
    if (!m) m = std::make_shared<R>();
    return m.get();
  }
};
template <class R>
  requires DBRecord<R>
struct NestedOf<std::optional<R>> {
  using type = R;
  static void* Enter(std::optional<R>& m) {
    if (!m) m.emplace();
    return &*m;
  }
};

template <class T>
const RecordMeta& MetaOf();

inline core::Error NotDecodable(const DBValue&, void*) {
  return core::New("this field cannot be filled from one column");
}

template <class C, class M>
FieldMeta MakeFieldMeta(const DBFieldDesc<C, M>& d) {
  FieldMeta f;
  f.name = std::string(d.name);
  f.has_tag = d.has_tag;
  if (d.has_tag) f.tag = std::string(d.tag.substr(0, d.tag.find(',')));
  f.embedded = d.embedded;
  M C::*member = d.member;
  using N = NestedOf<M>;
  if constexpr (!std::is_void_v<typename N::type>) {
    f.nested = &MetaOf<typename N::type>;
    f.enter = [member](void* rec) { return N::Enter(static_cast<C*>(rec)->*member); };
  }
  f.target = [member](void* rec) -> Target {
    M& field = static_cast<C*>(rec)->*member;
    if constexpr (kDecodable<M>) {
      return Target::Of(field);
    } else {
      return Target{&field, &NotDecodable};
    }
  };
  return f;
}

template <class T>
RecordMeta BuildMeta() {
  RecordMeta meta;
  meta.type_name = std::string(TypeName<T>());
  if constexpr (DBDescribed<T>) {
    std::apply([&](const auto&... d) { (meta.fields.push_back(MakeFieldMeta(d)), ...); }, DBDescribe<T>::fields);
  } else {
    auto add = [&](const auto& entry) {
      using E = std::remove_cvref_t<decltype(entry)>;
      if constexpr (json::detail::kIsEmbed<E>) {
        meta.fields.push_back(MakeFieldMeta(DBEmbed("", entry.member)));
      } else {
        meta.fields.push_back(MakeFieldMeta(DBField(entry.key, entry.member, entry.key)));
      }
    };
    std::apply([&](const auto&... e) { (add(e), ...); }, json::Describe<T>::fields);
  }
  return meta;
}

template <class T>
const RecordMeta& MetaOf() {
  static const RecordMeta meta = BuildMeta<T>();
  return meta;
}

// Column name -> field path (one field index per nesting level).
using ColumnMap = std::unordered_map<std::string, std::vector<size_t>>;
ColumnMap BuildColumnMap(const RecordMeta& meta, const API& api);
// The target of the field at path inside record, creating nested records.
Target Resolve(const RecordMeta& meta, void* record, const std::vector<size_t>& path);
core::Error CheckDuplicates(const std::vector<std::string>& columns);

template <class T>
struct MapTraits {
  static constexpr bool kIsMap = false;
};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> {
  static constexpr bool kIsMap = true;
  using key_type = K;
  using mapped_type = V;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> {
  static constexpr bool kIsMap = true;
  using key_type = K;
  using mapped_type = V;
};

template <class T>
struct RefTraits {
  static constexpr bool kIsRef = false;
};
template <class R>
struct RefTraits<std::unique_ptr<R>> {
  static constexpr bool kIsRef = true;
  using type = R;
  static std::unique_ptr<R> Make() { return std::make_unique<R>(); }
};
template <class R>
struct RefTraits<std::shared_ptr<R>> {
  static constexpr bool kIsRef = true;
  using type = R;
  static std::shared_ptr<R> Make() { return std::make_shared<R>(); }
};

// A unique_ptr/shared_ptr to a record that does not read itself.
template <class E>
constexpr bool kRecordRef = [] {
  if constexpr (RefTraits<E>::kIsRef) return !Scannable<typename RefTraits<E>::type>;
  else return false;
}();

}  // namespace scan_detail

// Scans the rows of one result into destinations of type T. The first Scan
// reads the column names and fixes how each column reaches its field.
template <class T>
class RowScanner {
 public:
  RowScanner(const API& api, Rows& rows) : api_(api), rows_(rows) {}

  core::Error Scan(T& dest) {
    if (!started_) {
      if (auto err = Start()) {
        return Wrapped(core::Errorw(err, "rowscan: starting: {}", err));
      }
      started_ = true;
    }
    if (auto err = Step(dest)) return Wrapped(core::Errorw(err, "rowscan: scanFn: {}", err));
    return {};
  }

 private:
  enum class Kind { Single, Record, Map };

  static core::Error Wrapped(const core::Error& err) { return core::Errorw(err, "rowscan: doing scan: {}", err); }

  core::Error Start() {
    auto cols = rows_.Columns();
    if (!cols) return core::Errorw(cols.error(), "rowscan: get rows columns: {}", cols.error());
    if (auto err = scan_detail::CheckDuplicates(*cols)) return core::Errorw(err, "duplicate columns: {}", err);
    columns_ = std::move(*cols);
    paths_.clear();
    if constexpr (Scannable<T>) {
      if (columns_.size() == 1) {
        kind_ = Kind::Single;
        return {};
      }
    }
    if constexpr (DBRecord<T>) {
      const auto& meta = scan_detail::MetaOf<T>();
      auto map = scan_detail::BuildColumnMap(meta, api_);
      for (const auto& col : columns_) {
        auto it = map.find(col);
        if (it == map.end()) {
          return core::Errorf("rowscan: column: '{}': no corresponding field found, or it's unexported in {}", col,
                              meta.type_name);
        }
        paths_.push_back(it->second);
      }
      kind_ = Kind::Record;
      return {};
    } else if constexpr (scan_detail::MapTraits<T>::kIsMap) {
      using K = typename scan_detail::MapTraits<T>::key_type;
      if constexpr (!std::is_same_v<K, std::string>) {
        return core::Errorf("rowscan: invalid type {}: map must have string key, got: {}",
                            scan_detail::TypeName<T>(), scan_detail::TypeName<K>());
      } else {
        kind_ = Kind::Map;
        return {};
      }
    } else {
      if (columns_.size() != 1) {
        return core::Errorf("rowscan: to scan into a primitive type, columns number must be exactly 1, got: {}",
                            columns_.size());
      }
      kind_ = Kind::Single;
      return {};
    }
  }

  core::Error Step(T& dest) {
    switch (kind_) {
      case Kind::Record:
        if constexpr (DBRecord<T>) {
          const auto& meta = scan_detail::MetaOf<T>();
          std::vector<Target> targets;
          targets.reserve(paths_.size());
          for (const auto& path : paths_) targets.push_back(scan_detail::Resolve(meta, &dest, path));
          if (auto err = rows_.ScanTargets(targets)) {
            return core::Errorw(err, "rowscan: scan row into struct fields: {}", err);
          }
        }
        return {};
      case Kind::Map:
        if constexpr (scan_detail::MapTraits<T>::kIsMap) {
          if constexpr (std::is_same_v<typename scan_detail::MapTraits<T>::key_type, std::string>) {
            using V = typename scan_detail::MapTraits<T>::mapped_type;
            std::vector<V> values(columns_.size());
            std::vector<Target> targets;
            for (auto& v : values) targets.push_back(Target::Of(v));
            if (auto err = rows_.ScanTargets(targets)) return core::Errorw(err, "rowscan: scan rows into map: {}", err);
            for (size_t i = 0; i < columns_.size(); ++i) dest[columns_[i]] = std::move(values[i]);
          }
        }
        return {};
      case Kind::Single:
        if constexpr (kDecodable<T>) {
          Target t[] = {Target::Of(dest)};
          if (auto err = rows_.ScanTargets(t)) {
            return core::Errorw(err, "rowscan: scan row value into a primitive type: {}", err);
          }
          return {};
        } else {
          return core::Errorf("rowscan: {} cannot be filled from one column", scan_detail::TypeName<T>());
        }
    }
    return {};
  }

  const API& api_;
  Rows& rows_;
  bool started_ = false;
  Kind kind_ = Kind::Single;
  std::vector<std::string> columns_;
  std::vector<std::vector<size_t>> paths_;
};

// Every row of rows into a new element of dest (emptied first). Elements
// that are unique_ptr/shared_ptr to records get a new record per row.
template <class E>
core::Error ScanAll(const API& api, std::vector<E>& dest, Rows& rows) {
  dest.clear();
  using Ref = scan_detail::RefTraits<E>;
  if constexpr (scan_detail::kRecordRef<E>) {
    using R = typename Ref::type;
    RowScanner<R> scanner(api, rows);
    while (rows.Next()) {
      auto elem = Ref::Make();
      if (auto err = scanner.Scan(*elem)) {
        auto inner = core::Errorw(err, "rowscan: scanning: {}", err);
        return core::Errorw(inner, "rowscan: scanning: {}", inner);
      }
      dest.push_back(std::move(elem));
    }
  } else {
    RowScanner<E> scanner(api, rows);
    while (rows.Next()) {
      E elem{};
      if (auto err = scanner.Scan(elem)) {
        auto inner = core::Errorw(err, "rowscan: scanning: {}", err);
        return core::Errorw(inner, "rowscan: scanning: {}", inner);
      }
      dest.push_back(std::move(elem));
    }
  }
  if (auto err = rows.Err()) return core::Errorw(err, "rowscan: rows final error: {}", err);
  return {};
}

// Exactly one row into dest: ErrNoRowFound without rows, "expected 1 row,
// got: N" with more (dest then holds the last row).
template <class T>
core::Error ScanOne(const API& api, T& dest, Rows& rows) {
  RowScanner<T> scanner(api, rows);
  size_t n = 0;
  while (rows.Next()) {
    if (auto err = scanner.Scan(dest)) return core::Errorw(err, "rowscan: scanning: {}", err);
    ++n;
  }
  if (auto err = rows.Err()) return core::Errorw(err, "rowscan: rows final error: {}", err);
  if (n == 0) return ErrNoRowFound;
  if (n > 1) return core::Errorf("expected 1 row, got: {}", n);
  return {};
}

// The cursor's current row into dest, without moving the cursor.
template <class T>
core::Error ScanRow(const API& api, T& dest, Rows& rows) {
  RowScanner<T> scanner(api, rows);
  return scanner.Scan(dest);
}

}  // namespace vvz::pg::connect
