/*
 * Turns a record's field descriptions into a lookup from column name to field path, and turns such
 * a path back into a decoding target inside a live record. On the scanner's first Scan,
 * CheckDuplicates runs on the column names and BuildColumnMap then supplies the paths; Resolve
 * follows them again for each row. A path is a list of indexes into RecordMeta::fields, so both
 * functions must walk the same metadata.
 */
#include "internal/pg/connect/scan.h"

#include <cctype>
#include <deque>
#include <unordered_set>

namespace vvz::pg::connect {

core::Result<API> NewAPI() { return API{}; }

std::string SnakeCaseMapper(std::string_view name) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // (.)([A-Z][a-z]+) -> $1_$2, left to right without overlaps.
  std::string first;
  size_t i = 0;
  while (i < name.size()) {
    // Splits before a capital followed by a lowercase letter: "HTTPServer" matches at 'P' and
    // becomes "HTTP_Server". "UserID" has no such spot and is left to the second pass.
    if (i + 2 < name.size() + 0 && upper(name[i + 1]) && i + 2 < name.size() && lower(name[i + 2])) {
      size_t j = i + 2;
      while (j < name.size() && lower(name[j])) ++j;
      first.push_back(name[i]);
      first.push_back('_');
      first.append(name.substr(i + 1, j - i - 1));
      i = j;
      continue;
    }
    first.push_back(name[i]);
    ++i;
  }
  // ([a-z0-9])([A-Z]) -> $1_$2
  std::string second;
  for (size_t k = 0; k < first.size(); ++k) {
    second.push_back(first[k]);
    if ((lower(first[k]) || digit(first[k])) && k + 1 < first.size() && upper(first[k + 1])) {
      second.push_back('_');
      second.push_back(first[k + 1]);
      ++k;
    }
  }
  for (auto& c : second) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return second;
}

namespace scan_detail {
namespace {

std::string Join(const std::string& prefix, const std::string& part, const std::string& sep) {
  if (prefix.empty()) return part;
  if (part.empty()) return prefix;
  return prefix + sep + part;
}

}  // namespace

ColumnMap BuildColumnMap(const RecordMeta& root, const API& api) {
  struct Entry {
    const RecordMeta* meta;
    std::vector<size_t> path;
    std::string prefix;
  };
  ColumnMap out;
  std::deque<Entry> queue;
  queue.push_back({&root, {}, ""});
  while (!queue.empty()) {
    Entry e = std::move(queue.front());
    queue.pop_front();
    for (size_t i = 0; i < e.meta->fields.size(); ++i) {
      const FieldMeta& f = e.meta->fields[i];
      if (f.has_tag && f.tag == "-") continue;
      std::vector<size_t> path = e.path;
      path.push_back(i);
      std::string part = f.has_tag ? f.tag : api.mapper(f.name);
      if (!f.embedded) {
        std::string col = Join(e.prefix, part, api.separator);
        // The queue visits shallower records first and try_emplace keeps the first path, so an
        // outer field beats an embedded one of the same name, whatever their declaration order.
        out.try_emplace(col, path);
      }
      if (f.nested) {
        // An untagged embedded record contributes an empty part, so Join hands the parent's prefix
        // on unchanged.
        std::string prefix = Join(e.prefix, f.embedded ? (f.has_tag ? f.tag : "") : part, api.separator);
        queue.push_back({&f.nested(), path, prefix});
      }
    }
  }
  return out;
}

Target Resolve(const RecordMeta& meta, void* record, const std::vector<size_t>& path) {
  const RecordMeta* m = &meta;
  void* rec = record;
  // Stops one short of the end: for path {4, 0} it enters field 4, then takes field 0 there as the
  // target. The path must not be empty.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const FieldMeta& f = m->fields[path[k]];
    rec = f.enter(rec);
    m = &f.nested();
  }
  return m->fields[path.back()].target(rec);
}

core::Error CheckDuplicates(const std::vector<std::string>& columns) {
  std::unordered_set<std::string> seen;
  for (const auto& c : columns) {
    if (!seen.insert(c).second) return core::Errorf("rowscan: rows contain a duplicate column '{}'", c);
  }
  return {};
}

}  // namespace scan_detail
}  // namespace vvz::pg::connect
