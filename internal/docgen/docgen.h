#pragma once
// Documentation of the command tree beyond the help texts: worked examples,
// the placeholder names of flag values, the long overview on the root, the
// environment variables that stand in for flags and the related manual
// pages. A documentation generator reads them from the built tree; nothing
// in how commands run depends on them.
//
// The annotations live beside the tree under keys made once per process
// (two random UUIDs joined by "-"), so only code of the same process finds
// them.

#include "internal/cli/cli.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/json.h"

namespace vvz::docgen {

struct Example {
  std::string Title;
  std::string Text;  // Markdown
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &Example::Title), json::Field("text", &Example::Text));
  }
  bool operator==(const Example&) const = default;
};

// A new annotation key.
std::string MakeKey();
const std::string& LongHelpKey();
const std::string& ExamplesKey();
const std::string& ValueNameKey();

// The annotation map of a command (created empty on first use).
std::map<std::string, std::string>& Annotations(const cli::Command* command);
// The annotation map of a flag; values are lists.
std::map<std::string, std::vector<std::string>>& FlagAnnotations(const cli::Flag* flag);

void AddCommandExample(const cli::Command* command, const std::string& title, const std::string& text);
std::vector<Example> GetCommandExample(const cli::Command* command);

// The value name of one of the command's own flags, or of one of its
// persistent ones; an unknown name changes nothing.
void SetFlagValueName(cli::Command* command, const std::string& flag, const std::string& valueName);
void SetPersistentFlagValueName(cli::Command* command, const std::string& flag, const std::string& valueName);
std::optional<std::string> FlagValueName(const cli::Flag* flag);

// Environment variable -> explanation, in the order added.
void AddEnvHelp(const std::string& variable, const std::string& text);
std::vector<std::pair<std::string, std::string>> EnvHelp();
// Manual page -> section.
void AddSeeAlso(const std::string& page, int section);
std::map<std::string, int> SeeAlso();

// Manual-page settings of the generator.
struct ManualSettings {
  std::string Source = "Korvane Documentation";
  std::string Manual = "Application";
  int Section = 1;
  std::string Date;  // the run's date, YYYY-MM-DD
};
ManualSettings Manual();
// Escapes text for manual-page source: "\" -> "\\", "." -> "\&.", "-" -> "\-".
std::string EscapeManText(const std::string& text);
// Text for a quoted manual-page argument: CR dropped, LF -> blank, '"' -> '\"'.
std::string EscapeManArg(const std::string& text);

}  // namespace vvz::docgen
