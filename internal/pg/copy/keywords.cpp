/*
 * Answers keyword lookups from a hash set built once, on first use, from a newline-separated word
 * list compiled into the program. Words are lowercased when stored and names when looked up, which
 * makes matching ignore case.
 */
#include "internal/pg/copy/keywords.h"

#include <cctype>
#include <string>
#include <unordered_set>

namespace vvz::pg::copy {
namespace {

constexpr std::string_view kWords =
#include "internal/pg/copy/keywords.inc"
    ;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::unordered_set<std::string>& Set() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    size_t start = 0;
    // After a last line without a newline, start becomes size + 1 and the loop ends.
    while (start <= kWords.size()) {
      size_t end = kWords.find('\n', start);
      if (end == std::string_view::npos) end = kWords.size();
      std::string word = Lower(kWords.substr(start, end - start));
      while (!word.empty() && word.back() == ' ') word.pop_back();
      size_t lead = word.find_first_not_of(' ');
      if (lead != std::string::npos) s.insert(word.substr(lead));
      start = end + 1;
    }
    return s;
  }();
  return set;
}

}  // namespace

bool IsKeyword(std::string_view name) { return Set().contains(Lower(name)); }

size_t KeywordCount() { return Set().size(); }

}  // namespace vvz::pg::copy
