/*
 * Holds the extra help data for commands, flags, variables and related pages in one registry for
 * the whole process, and escapes text for manual pages. Commands and flags are keyed by address,
 * and their examples and value names are stored as annotations under generated keys. The
 * registry's mutex covers each lookup; the lists of variables and pages are handed out as copies,
 * annotations as references.
 */
#include "internal/docgen/docgen.h"

#include <mutex>

#include "internal/core/time.h"
#include "internal/flagutil/flagutil.h"
#include "internal/json/json.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::docgen {

namespace {

struct Registry {
  std::mutex mu;
  std::map<const cli::Command*, std::map<std::string, std::string>> commands;
  std::map<const cli::Flag*, std::map<std::string, std::vector<std::string>>> flags;
  // A list, so variables keep the order they were added in, while the pages below are sorted by
  // name.
  std::vector<std::pair<std::string, std::string>> envHelp;
  std::map<std::string, int> seeAlso;
};

Registry& R() {
  // Built on first use, so code that runs during static initialisation can already register help.
  static Registry r;
  return r;
}

void SetValueName(cli::Command* command, const std::string& name, const std::string& valueName, bool persistent) {
  for (cli::Flag* opt : command->get_options()) {
    // Only the first flag with this name and persistence gets the value name; with no match
    // nothing changes.
    if (opt->get_positional() || flagutil::IsPersistent(opt) != persistent) continue;
    if (flagutil::FlagName(opt) != name) continue;
    FlagAnnotations(opt)[ValueNameKey()] = {valueName};
    return;
  }
}

}  // namespace

// The value differs in each run, so a key must be taken from its function and not stored.
std::string MakeKey() { return util::uuid::New().String() + "-" + util::uuid::New().String(); }

const std::string& LongHelpKey() {
  static const std::string key = MakeKey();
  return key;
}
const std::string& ExamplesKey() {
  static const std::string key = MakeKey();
  return key;
}
const std::string& ValueNameKey() {
  static const std::string key = MakeKey();
  return key;
}

std::map<std::string, std::string>& Annotations(const cli::Command* command) {
  std::lock_guard lock(R().mu);
  // A first lookup creates an empty entry. References into a std::map stay valid when other
  // entries are added, but the lock ends with this call and doesn't cover later use.
  return R().commands[command];
}

std::map<std::string, std::vector<std::string>>& FlagAnnotations(const cli::Flag* flag) {
  std::lock_guard lock(R().mu);
  return R().flags[flag];
}

std::vector<Example> GetCommandExample(const cli::Command* command) {
  auto& ann = Annotations(command);
  std::vector<Example> list;
  auto it = ann.find(ExamplesKey());
  if (it == ann.end()) return {};
  // Examples that can't be decoded count as none, and the next one added then replaces them.
  if (json::Decode(it->second, list)) return {};
  return list;
}

void AddCommandExample(const cli::Command* command, const std::string& title, const std::string& text) {
  // The whole list is decoded, extended and written back as JSON, so examples keep their order.
  auto list = GetCommandExample(command);
  list.push_back({title, text});
  Annotations(command)[ExamplesKey()] = json::Encode(list) + "\n";
}

void SetFlagValueName(cli::Command* command, const std::string& flag, const std::string& valueName) {
  SetValueName(command, flag, valueName, false);
}

void SetPersistentFlagValueName(cli::Command* command, const std::string& flag, const std::string& valueName) {
  SetValueName(command, flag, valueName, true);
}

std::optional<std::string> FlagValueName(const cli::Flag* flag) {
  auto& ann = FlagAnnotations(flag);
  auto it = ann.find(ValueNameKey());
  if (it == ann.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

void AddEnvHelp(const std::string& variable, const std::string& text) {
  std::lock_guard lock(R().mu);
  for (auto& [name, t] : R().envHelp) {
    if (name == variable) {
      // A known variable gets the new text but keeps its place.
      t = text;
      return;
    }
  }
  R().envHelp.emplace_back(variable, text);
}

std::vector<std::pair<std::string, std::string>> EnvHelp() {
  std::lock_guard lock(R().mu);
  return R().envHelp;
}

void AddSeeAlso(const std::string& page, int section) {
  std::lock_guard lock(R().mu);
  R().seeAlso[page] = section;
}

std::map<std::string, int> SeeAlso() {
  std::lock_guard lock(R().mu);
  return R().seeAlso;
}

ManualSettings Manual() {
  ManualSettings m;
  m.Date = core::Time::Now().Date();
  return m;
}

std::string EscapeManText(const std::string& text) {
  std::string out;
  // One pass, so added backslashes aren't escaped again: a-b.c becomes a\-b\&.c. The \& has no
  // width and keeps a point at the start of a line from being read as a request.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '.') out += "\\&.";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

std::string EscapeManArg(const std::string& text) {
  std::string out;
  for (char c : text) {
    // An argument has to stay on one line: a carriage return is dropped and a newline becomes a
    // blank, so the pair leaves just one.
    if (c == '\r') continue;
    if (c == '\n') out += ' ';
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace vvz::docgen
