/*
 * Fills the flags of a command from sources other than the command line and checks required flags
 * afterwards. The order of calls matters: TakeOverRequired before parsing, then the parse,
 * SetFlagsFromEnv, SetFlagsFromFile and at last CheckRequired. Both fill functions skip a flag
 * that already has a value, so the earlier source wins. They work on the list from FullFlagSet and
 * go through SetFlag, which words the errors. The required and persistent marks live in two
 * process-wide sets behind one mutex.
 */
#include "internal/flagutil/flagutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/core/errno_text.h"
#include "internal/core/format.h"
#include "internal/flagutil/dotenv.h"

namespace vvz::flagutil {
namespace {

// Function-local statics are built on first use, so marking a flag works even during static
// initialization. The sets hold plain pointers that are compared but not followed here; callers
// take this mutex around every access.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::set<const cli::Flag*>& RequiredFlags() {
  static std::set<const cli::Flag*> flags;
  return flags;
}
std::set<const cli::Flag*>& PersistentFlags() {
  static std::set<const cli::Flag*> flags;
  return flags;
}

bool IsSpecialFlag(const cli::Command* app, const cli::Flag* opt) {
  return opt == app->get_help_ptr() || opt == app->get_help_all_ptr() ||
         opt == const_cast<cli::Command*>(app)->get_version_ptr();
}

// Keeps an unset variable (nullopt) apart from an empty one; SetFlagsFromEnv then treats both as
// no value.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}


}  // namespace

bool MatchesDefaultsName(std::string_view name) {
  // "rezaradi-.*\.env$" anywhere in the name.
  auto p = name.find("rezaradi-");
  // "rezaradi-" has 9 characters and ".env" 4, so "rezaradi-.env" with 13 is the shortest match;
  // in "x-rezaradi-.env" p is 2 and the size 15.
  return p != std::string_view::npos && name.size() >= p + 9 + 4 && name.ends_with(".env");
}

// This name decides hiding, sort order and the variable: a flag declared "-y,--yes" is "yes" and
// is read from VRK_YES.
std::string FlagName(const cli::Flag* flag) {
  if (!flag->get_lnames().empty()) return flag->get_lnames().front();
  if (!flag->get_snames().empty()) return flag->get_snames().front();
  return flag->get_name(false, false);
}

FlagSet FullFlagSet(cli::Command* command) {
  FlagSet out;
  std::set<std::string> names;
  for (cli::Command* app = command; app != nullptr; app = app->get_parent()) {
    for (cli::Flag* opt : app->get_options()) {
      // Compared with the command that owns the flag, since each level is asked for its own help
      // and version flags.
      if (opt->get_positional() || IsSpecialFlag(app, opt)) continue;
      // A command's own flag hides one of the same name further up.
      if (!names.insert(FlagName(opt)).second) continue;
      out.push_back(opt);
    }
  }
  // The order also has an effect on errors: the fill functions report the last rejected flag in
  // this order, CheckRequired the first one missing.
  std::sort(out.begin(), out.end(),
            [](const cli::Flag* a, const cli::Flag* b) { return FlagName(a) < FlagName(b); });
  return out;
}

std::string VariableName(std::string_view prefix, std::string_view flagName) {
  std::string out(prefix);
  out += '_';
  for (char c : flagName) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Changed(const cli::Flag* flag) { return flag->count() > 0; }

// Hands the text to the flag and rewrites the error only for number types. A word gives "is not a
// number", a conversion error on well-formed digits gives "is out of range", and other rejections
// keep the parser's own text.
core::Error SetFlag(cli::Flag* flag, const std::string& text) {
  auto err = flag->Set(text);
  if (!err) return {};
  // For a number flag the parser's text does not say that a word is not
  // a number (its range check speaks first).
  // The type name, with the range of a range check after it.
  const std::string type = flag->get_type_name();
  const bool floating = type.starts_with("FLOAT");
  if (type.starts_with("UINT") || type.starts_with("INT") || floating) {
    std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // At least one digit must follow the sign, so "" and "-" are not numbers. For an integer flag
    // "1.5" is not one either.
    bool digits = text.size() > sign && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(sign), text.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    // A floating value counts only if strtod consumed the whole text, so trailing letters make it
    // no number.
    bool number = floating ? !text.empty() && end == text.c_str() + text.size() : digits;
    if (!number) return core::Errorf("{} is not a number", core::Quote(text));
    if (cli::Flag::Conversion(err)) return core::Errorf("{} is out of range", core::Quote(text));
  }
  return core::New(err.Text());
}

core::Error SetFlagsFromEnv(const FlagSet& flags, std::string_view prefix, const EnvLookup& lookup) {
  // An empty lookup falls back to the process environment. The reference keeps the temporary
  // function object alive until the function returns.
  const EnvLookup& get = lookup ? lookup : EnvLookup(ProcessEnv);
  core::Error last;
  for (cli::Flag* flag : flags) {
    if (Changed(flag)) continue;
    std::string name = VariableName(prefix, FlagName(flag));
    auto value = get(name);
    if (!value || value->empty()) continue;
    // A rejected value does not stop the loop; the remaining flags are still filled and a later
    // failure replaces this one.
    if (auto err = SetFlag(flag, *value)) {
      last = core::Errorw(err, "invalid value {} for {}: {} from env", core::Quote(*value), name, err);
    }
  }
  return last;
}

// Returns the content of the first regular file, by sorted name, that matches. Once such a file is
// found its result is final: a failed open, a read error or malformed text is returned and no
// later file is tried.
core::Result<std::map<std::string, std::string>> ConfigParamsFromFile(const std::string& dir,
                                                                      std::vector<std::string>* skipped) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Fail(core::Errorf("open {}: {}", dir, core::ErrnoText(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the choice of file repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    // A directory is dropped silently, unlike a pipe or device, which ends up in skipped.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!MatchesDefaultsName(n)) continue;
    // Opened without waiting, so that a pipe or a device by that name
    // cannot hold the tool up; only a regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::Errorf("open {}: {}", path, core::ErrnoText(errno)));
    // Looks at the opened descriptor, so the type checked is that of the very file read, even if
    // the path has changed since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      if (skipped) skipped->push_back(path);
      continue;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return core::Fail(core::Errorf("read {}: {}", path, core::ErrnoText(e)));
      }
      if (got == 0) break;
      text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ParseDotenv(text);
  }
  return core::Fail(core::New("not found"));
}

core::Error SetFlagsFromFile(const FlagSet& flags, std::string_view prefix, const std::string& dir) {
  std::vector<std::string> skipped;
  auto params = ConfigParamsFromFile(dir, &skipped);
  core::Error last;
  // Set before the flags are filled, so a rejected value further down takes the place of this
  // warning.
  for (const auto& path : skipped) last = core::Errorf("defaults file {} skipped: not a regular file", path);
  // The reason for the missing map is dropped here; only a warning about skipped entries can come
  // back.
  if (!params) return last;
  for (cli::Flag* flag : flags) {
    std::string flagName = FlagName(flag);
    if (flagName == "cluster-name" || Changed(flag)) continue;
    std::string name = VariableName(prefix, flagName);
    auto it = params->find(name);
    if (it == params->end()) continue;
    // Unlike the environment, an empty value from the file is passed on and, if accepted, counts
    // as set.
    if (auto err = SetFlag(flag, it->second)) {
      last = core::Errorw(err, "invalid value {} for {}: {} from file", core::Quote(it->second), name, err);
    }
  }
  return last;
}

// Has to run before the parse; otherwise the parser would refuse a missing flag before the
// environment and file are consulted.
void TakeOverRequired(cli::Command* root) {
  for (cli::Flag* opt : root->get_options()) {
    if (opt->get_required()) {
      opt->required(false);
      // Held only for the insert: the mutex is not recursive, so keeping it across the recursive
      // call would deadlock.
      std::lock_guard lock(RegistryMutex());
      RequiredFlags().insert(opt);
    }
  }
  for (cli::Command* sub : root->get_subcommands({})) TakeOverRequired(sub);
}

bool IsRequired(const cli::Flag* flag) {
  std::lock_guard lock(RegistryMutex());
  return RequiredFlags().contains(flag);
}

core::Error CheckRequired(const FlagSet& flags) {
  for (const cli::Flag* flag : flags) {
    if (IsRequired(flag) && !Changed(flag)) return core::Errorf("{} is required", flag->get_name());
  }
  return {};
}

// The callback keeps the raw target pointer, so target must outlive the flag. It is written only
// after the text has parsed and proved positive; "0s" or "-1s" leaves the old value.
cli::Flag* AddDurationFlag(cli::Command* app, const std::string& name, core::Duration* target,
                             const std::string& help) {
  auto* opt = app->add_option_function(
      name,
      [target](const std::string& text) -> core::Error {
        auto d = core::Duration::Parse(text);
        if (!d) return d.error();
        if (*d <= core::Duration{}) return core::New("time-out must be positive");
        *target = *d;
        return {};
      },
      help);
  // Taken from target at this moment, so the default must be in place before the call.
  opt->default_str(target->String());
  opt->type_name("duration");
  return opt;
}

// Only records the mark. FullFlagSet takes flags from the commands above whether or not they are
// marked.
void MarkPersistent(cli::Flag* flag) {
  std::lock_guard lock(RegistryMutex());
  PersistentFlags().insert(flag);
}

bool IsPersistent(const cli::Flag* flag) {
  std::lock_guard lock(RegistryMutex());
  return PersistentFlags().contains(flag);
}

}  // namespace vvz::flagutil
