/*
 * Turns the operator's text for a restore into a UTC time or a port number, and writes a time back
 * as UTC text. The functions share no mutable state, and refused input comes back as an error that
 * quotes it.
 */
#include "cmd/vivevezazo/cmd/tidekeep/restore_time.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>


namespace vvz::cmd::vivevezazo::cmd::tidekeep {

core::Result<core::Time> ParseRecoveryTargetTime(std::string_view text) {
  static const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$)");
  auto fail = [&] {
    return core::Fail(core::Errorf(
        "parse recovery-target-time error. input: {}, correct format: 'yyyy-mm-dd hh:mm:ss'", text));
  };
  const std::string s(text);
  if (!std::regex_match(s, form)) return fail();
  std::string rfc = s;
  // The pattern has fixed the layout, so index 10 exists and is the blank between date and time.
  rfc[10] = 'T';
  auto t = core::Time::ParseRFC3339(rfc + "Z");
  if (!t) return fail();
  // The parser takes any day up to 31: a day the month does not have
  // comes back as another date.
  if (t->UTC().Date() != s.substr(0, 10)) return fail();
  return t->UTC();
}

std::string FormatUTC(const core::Time& t, bool fraction) {
  auto f = t.UTC().Fields();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute,
                                f.second);
  // Nine padded digits keep leading zeros: 250000000 ns gives "25", 5000000 ns gives "005". The
  // nonzero test also guarantees that the trimming loop stops.
  if (fraction && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

core::Result<int> ParsePort(const std::string& text) {
  int port = 0;
  // A number too large for int sets ec and is refused like any other bad text.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {:?}: invalid syntax", text));
  }
  return port;
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
