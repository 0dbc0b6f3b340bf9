// Shell-style patterns, matched byte by byte: "*" any run of bytes but
// "/", "?" one byte but "/", "[...]" a class of bytes or ranges ("^"
// negates), "\" takes the next byte literally.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"

namespace vvz::adapter::os {
namespace {

// One step of a pattern: whether stars came first, the star-free piece after them, and what is
// still to be scanned. "*.c*x" gives true, ".c" and "*x".
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  // A star inside brackets is an ordinary byte and must not end the chunk: "[*]a*" yields the
  // chunk "[*]a".
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped byte, so "\*" stays within the chunk. A lone "\" at the end is kept for
      // MatchChunk to reject.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One byte of a class, "\" escapes included.
bool GetEsc(std::string_view& chunk, char& out) {
  // A bare "-" or "]" can't stand for itself in a class, which makes "[]" and "[a-]" malformed.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  out = chunk[0];
  chunk.remove_prefix(1);
  // A class still needs its "]", so running out of bytes here is an error. Success also promises
  // the caller a non-empty chunk, which its look at chunk[0] relies on.
  return !chunk.empty();
}

// Matches chunk at the start of s; after a mismatch the rest of the chunk
// is still checked for being well formed. Returns false with bad set for a
// malformed chunk.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  bool failed = false;
  bad = false;
  while (!chunk.empty()) {
    // Must come before the switch: the cases read s[0] whenever failed is not set.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        unsigned char r = 0;
        if (!failed) {
          r = static_cast<unsigned char>(s[0]);
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char lo, hi;
          if (!GetEsc(chunk, lo)) {
            bad = true;
            return false;
          }
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) {
              bad = true;
              return false;
            }
          }
          // Compared as unsigned, so bytes from 0x80 up sort after ASCII. A reversed range such as
          // "z-a" matches nothing.
          if (static_cast<unsigned char>(lo) <= r && r <= static_cast<unsigned char>(hi)) match = true;
          ++nrange;
        }
        // Fails when the byte is in a negated class or outside a plain one: "[^a]" against "a" has
        // both flags true.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// The backslash counts too, since an escaped name has to go through Match and can't be given to
// the file system as it stands.
bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

std::string Join(const std::string& dir, const std::string& name) {
  // Entries of the working directory are listed by bare name, "a.c" and not "./a.c".
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Adds the entries of dir matching the pattern, in name order.
core::Error GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a link to a directory is searched. A path that is missing, not a
  // directory or unreadable adds nothing and is no error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto matched = Match(pattern, n);
    if (!matched) return matched.error();
    if (*matched) out.push_back(Join(dir, n));
  }
  return {};
}

core::Error GlobInto(std::string_view pattern, std::vector<std::string>& out, int depth) {
  if (depth > 10000) return ErrBadPattern;
  std::string p(pattern);
  if (!HasMeta(p)) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as found.
    if (::lstat(p.c_str(), &st) == 0) out.push_back(p);
    return {};
  }
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
  // Drops the trailing slash, "a/" becoming "a", but the root has to stay "/".
  if (slash != std::string::npos && dir != "/") dir.pop_back();
  if (!HasMeta(dir)) return GlobDir(dir, file, out);
  if (dir == p) return ErrBadPattern;
  std::vector<std::string> dirs;
  if (auto err = GlobInto(dir, dirs, depth + 1)) return err;
  for (const auto& d : dirs) {
    if (auto err = GlobDir(d, file, out)) return err;
  }
  return {};
}

}  // namespace

// Works chunk by chunk, each star taking the shortest run that lets its chunk fit, with no return
// to an earlier star. For "a*c" and "abbc", "a" leaves "bbc"; "c" then fits only after the star
// has taken "bb", and nothing is left over.
core::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    auto [star, chunk, rest_pattern] = ScanChunk(pattern);
    pattern = rest_pattern;
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool bad = false;
    bool ok = MatchChunk(chunk, name, t, bad);
    // The star has taken nothing so far. A fit counts unless this is the last chunk and part of
    // the name remains.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return core::Fail(ErrBadPattern);
    bool advanced = false;
    if (star) {
      // Lets the star take i + 1 bytes, stopping before it would have to swallow a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ok = MatchChunk(chunk, name.substr(i + 1), t, bad);
        if (ok) {
          // The last chunk has to end the name: "*ab" on "abab" passes over the first "ab" and
          // takes the second.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (bad) return core::Fail(ErrBadPattern);
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      auto next = ScanChunk(pattern);
      pattern = next.rest;
      std::string_view ignored;
      // With an empty name nothing can match, so this only checks syntax.
      MatchChunk(next.chunk, "", ignored, bad);
      if (bad) return core::Fail(ErrBadPattern);
    }
    return false;
  }
  return name.empty();
}

core::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // Checks the whole pattern up front; otherwise a malformed one would pass for "no match"
  // wherever no directory entry gets compared with it.
  if (auto valid = Match(pattern, ""); !valid) return core::Fail(valid.error());
  std::vector<std::string> out;
  if (auto err = GlobInto(pattern, out, 0)) return core::Fail(err);
  return out;
}

}  // namespace vvz::adapter::os
