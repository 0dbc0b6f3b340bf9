// The texts the search reads: the syncpoint marker of the WAL dump, the
// backup's control file and WAL positions.

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/cases/backup/walsearch/walsearch.h"

namespace vvz::cases::backup::walsearch {
namespace {

// A text without sep gives one piece, and an empty text gives one empty piece, so callers check
// the count and never see an empty vector. Pieces between adjacent separators are kept as empty
// ones. The views point into s, whose text must outlive them, and sep must not be empty or the
// loop would not advance.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// Digits of exactly n characters at text[at...].
bool Digits(std::string_view text, size_t at, size_t n, int& out) {
  // out is written only after every character has passed. Signs and blanks are refused, which a
  // general number parser might let through.
  if (at + n > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD hh:mm:ss" at the start of text, as seconds since the epoch
// of that wall-clock time read as UTC; the rest of the text after it.
bool CivilSeconds(std::string_view text, int64_t& secs, std::string_view& rest) {
  int y, mo, d, h, mi, s;
  // The length test comes first, since the fixed positions after it are read without a check of
  // their own.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return false;
  if (!Digits(text, 0, 4, y) || !Digits(text, 5, 2, mo) || !Digits(text, 8, 2, d) || !Digits(text, 11, 2, h) ||
      !Digits(text, 14, 2, mi) || !Digits(text, 17, 2, s))
    return false;
  // Hour 24 and second 60 are refused, so a leap second does not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  int64_t cy;
  unsigned cm, cd;
  // The day test above allows up to 31 in any month. Converting to a day count and back shows
  // whether the month really has that day.
  const int64_t days = core::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  core::CivilFromDays(days, cy, cm, cd);
  if (cd != static_cast<unsigned>(d)) return false;  // 31 February
  // 2026-12-18 00:10:00 is day 20805, so secs is 20805 * 86400 + 600 = 1797552600.
  secs = days * 86400 + h * 3600 + mi * 60 + s;
  rest = text.substr(19);
  return true;
}

// The offset of this host's zone when its abbreviation at about that
// instant is zone; 0 (UTC) otherwise.
int32_t LocalOffsetOf(std::string_view zone, int64_t around) {
  if (zone == "UTC") return 0;
  const time_t t = static_cast<time_t>(around);
  // The abbreviation depends on the date: on a host in Central European time a December instant
  // carries CET, so the text CEST does not match then and counts as UTC.
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return 0;
  if (zone != tm.tm_zone) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string_view Trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<core::Time> parseSyncPointTime(std::string_view text) {
  int64_t secs = 0;
  std::string_view rest;
  int frac = 0;
  auto fail = [&] { return core::Fail(core::Errorf("failed to parse korvane syncpoint timestamp: {}", text)); };
  if (!CivilSeconds(text, secs, rest)) return fail();
  // For ".123456 UTC" the dot is at 0, six digits follow at 1 to 6, the blank is at 7 and the zone
  // starts at 8. The minimum of 9 leaves room for at least one zone character.
  if (rest.size() < 9 || rest[0] != '.' || !Digits(rest, 1, 6, frac) || rest[7] != ' ') return fail();
  const std::string_view zone = rest.substr(8);
  if (zone.empty() || zone.find(' ') != std::string_view::npos) return fail();
  const int32_t offset = LocalOffsetOf(zone, secs);
  // The wall clock was read as UTC, so the offset is subtracted to get the real instant: 00:10:00
  // with an offset of 3600 is 23:10:00 UTC of the day before. The fraction is in microseconds and
  // becomes nanoseconds, 123456 to 123456000.
  return core::Time::Unix(secs - offset, int64_t{frac} * 1000).In(offset);
}

core::Result<SyncPoint> parseSyncPoint(std::string_view text) {
  // The lazy group ends the time at the first ", ", and the greedy last group takes the remaining
  // pairs. From " csn 17 ts: 2026-12-18 00:10:00.123456 UTC, 1 0/3000EE0, 2 0/2FFF100" the pairs
  // are "1 0/3000EE0, 2 0/2FFF100", which the loop below turns into entries 1 and 2.
  static const RE2 pattern(R"(.* csn (\d+) ts: (.*?), (.*)$)");
  std::string csn, ts, pairs;
  if (!RE2::PartialMatch(text, pattern, &csn, &ts, &pairs)) {
    return core::Fail(core::New("input does not match the expected format"));
  }
  auto time = parseSyncPointTime(ts);
  if (!time) return core::Fail(time.error());
  SyncPoint sp;
  sp.CSN = csn;
  sp.Time = *time;
  for (auto piece : SplitAll(pairs, ", ")) {
    const auto fields = SplitAll(piece, " ");
    if (fields.size() != 2) return core::Fail(core::Errorf("failed to parse LSN part: {}", piece));
    int id = 0;
    const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
    // from_chars stops at the first character that is no digit, so the end is compared too;
    // otherwise "1x" would pass as 1.
    if (ec != std::errc() || end != fields[0].data() + fields[0].size()) {
      auto cause = core::Errorf("not a decimal number: \"{}\"", fields[0]);
      return core::Fail(core::Errorw(cause, "failed to convert LSN key to integer: {}", cause));
    }
    sp.LSNs[id] = std::string(fields[1]);
  }
  return sp;
}

// When a key occurs more than once, the last value wins. Lines are picked by their beginning
// alone, and other keys are passed over.
core::Result<std::pair<std::string, core::Time>> getBackupLsnAndTime(std::string_view control) {
  std::string lsn;
  std::optional<std::string> recovery;
  for (auto line : SplitAll(control, "\n")) {
    // An overlong line ends the reading; values taken from earlier lines still count.
    if (line.size() > 64 * 1024) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool is_lsn = line.starts_with("stop-lsn");
    if (!is_lsn && !line.starts_with("recovery-time")) continue;
    const auto parts = SplitAll(line, "=");
    if (parts.size() != 2) {
      return core::Fail(core::New(is_lsn ? "invalid stop-lsn in backup.control" : "invalid recovery-time in backup.control"));
    }
    // The blanks around "=" and the quotes go together: " '2026-12-18 00:10:00+00'" becomes
    // 2026-12-18 00:10:00+00.
    const std::string value(Trim(parts[1], " '"));
    if (is_lsn) {
      lsn = value;
    } else {
      recovery = value;
    }
  }
  // An empty stop-lsn is reported as missing, while an empty recovery-time gets past the next test
  // and fails as a parse error.
  if (lsn.empty()) return core::Fail(core::New("stop-lsn not found in backup.control"));
  if (!recovery) return core::Fail(core::New("recovery-time not found in backup.control"));
  int64_t secs = 0;
  std::string_view rest;
  // Nothing but "+00" may follow the seconds, so a fraction or another offset is an error.
  if (!CivilSeconds(*recovery, secs, rest) || rest != "+00") {
    return core::Fail(core::Errorf("failed to parse {}: {}", "recovery-time", *recovery));
  }
  return std::make_pair(lsn, core::Time::Unix(secs).UTC());
}

core::Result<int> compareLSN(std::string_view a, std::string_view b) {
  // Each half is read as a hexadecimal number, because comparing text would go wrong on different
  // lengths: 0/9000000 is before 0/10000000 although '9' sorts after '1'.
  auto parse = [](std::string_view text, uint64_t& hi, uint64_t& lo) {
    const auto parts = SplitAll(text, "/");
    if (parts.size() != 2) return false;
    uint64_t* out[2] = {&hi, &lo};
    for (int i = 0; i < 2; ++i) {
      const auto p = parts[i];
      if (p.empty()) return false;
      const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *out[i], 16);
      if (ec != std::errc() || end != p.data() + p.size()) return false;
    }
    return true;
  };
  uint64_t ahi, alo, bhi, blo;
  if (!parse(a, ahi, alo) || !parse(b, bhi, blo)) return core::Fail(ErrParseLSN);
  // The high half decides first, so 1/0 is after 0/FFFFFFFF.
  if (ahi != bhi) return ahi > bhi ? 1 : -1;
  if (alo != blo) return alo > blo ? 1 : -1;
  return 0;
}

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    // Joining as text keeps what came before when a later part starts with "/"; the path type's
    // own operator would replace it. Normalising then folds the doubled separator.
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  if (joined.empty()) return "";
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string ObjectKey(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace vvz::cases::backup::walsearch
