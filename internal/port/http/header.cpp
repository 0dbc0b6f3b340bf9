/*
 * Stores header fields in a multimap ordered by CaseLess, so lookup, replacement and removal all
 * treat "Content-Type" and "content-type" as one field. Names keep the spelling they were added
 * with.
 */
#include "internal/port/http/header.h"

#include <algorithm>
#include <cctype>

namespace vvz::port::http {

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HeaderMap::Get(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? std::string() : it->second;
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  auto [lo, hi] = entries_.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

bool HeaderMap::Has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Deleting first removes every spelling of the name, so exactly one entry remains.
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  entries_.emplace(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  auto [lo, hi] = entries_.equal_range(name);
  entries_.erase(lo, hi);
}

}  // namespace vvz::port::http
