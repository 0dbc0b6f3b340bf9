#pragma once
// ConnParams: how the keeper describes a connection to a server, a map
// from libpq keyword ("host", "port", "user", "dbname", "password",
// "sslmode", ...) to value. An absent map (a null pointer) is a value of
// its own: it equals only another absent map.

#include <map>
#include <string>
#include <string_view>

namespace vvz::keeper::pgmanager {

class ConnParams {
 public:
  ConnParams() = default;
  ConnParams(std::initializer_list<std::pair<const std::string, std::string>> entries) : entries_(entries) {}

  // Adds the keyword or replaces its value.
  void Set(const std::string& key, std::string value) { entries_[key] = std::move(value); }
  // The value, or the empty text when the keyword is absent.
  std::string Get(const std::string& key) const;
  // Removes the keyword; nothing when it is absent.
  void Del(const std::string& key) { entries_.erase(key); }
  // Whether the keyword is present, even with an empty value.
  bool Isset(const std::string& key) const { return entries_.count(key) != 0; }
  bool Equals(const ConnParams& other) const { return entries_ == other.entries_; }
  ConnParams Copy() const { return *this; }

  // A libpq keyword/value connection string: every entry with a non-empty
  // value as keyword=value, the value's blanks, quotes and backslashes
  // escaped with a backslash, the pieces sorted in byte order and joined by
  // one blank. The same map always gives the same string.
  std::string ConnString() const;

  const std::map<std::string, std::string>& Entries() const { return entries_; }
  bool operator==(const ConnParams&) const = default;

 private:
  std::map<std::string, std::string> entries_;
};

// A value as a keyword/value connection string holds it: blanks, every
// other white-space character, quotes and backslashes escaped with a
// backslash.
std::string EscapeConnValue(std::string_view value);

// The operations on a possibly absent map.
bool Equals(const ConnParams* a, const ConnParams* b);
// The copy of an absent map is an empty map.
ConnParams Copy(const ConnParams* p);

}  // namespace vvz::keeper::pgmanager
