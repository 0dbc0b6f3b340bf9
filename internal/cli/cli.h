#pragma once
// The command-line parser of the tree: commands with flags, positional
// arguments and nested subcommands. The parser library itself is compiled
// once, in cli.cpp; this header keeps it out of every command's source.
//
//   cli::Command root("vivevezazo", "utility for managing a cluster");
//   std::string name;
//   root.add_option("-n,--name", name, "the name")->capture_default_str();
//   auto* sub = root.add_subcommand("sub", "a subcommand");
//   auto parsed = root.parse({"sub", "--name", "x"});
//
// Flag names are written as "-s,--long" (a short and a long name) or
// "name" for a positional argument; a flag's value is written into the
// variable it is bound to as it is parsed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vvz::cli {

class Command;
using CommandPtr = std::shared_ptr<Command>;

// What to keep of a flag given more than once.
enum class MultiOptionPolicy { Throw, TakeLast, TakeFirst, Join, TakeAll };

// A check that a flag's value lies in [min, max] (of the flag's type).
struct Range {
  enum class Kind { Signed, Unsigned, Floating };
  template <typename T>
  Range(T min, T max) {
    if constexpr (std::is_floating_point_v<T>) {
      kind = Kind::Floating;
      dmin = static_cast<double>(min);
      dmax = static_cast<double>(max);
    } else if constexpr (std::is_signed_v<T>) {
      kind = Kind::Signed;
      smin = min;
      smax = max;
    } else {
      kind = Kind::Unsigned;
      umin = min;
      umax = max;
    }
  }
  Kind kind = Kind::Signed;
  long long smin = 0, smax = 0;
  unsigned long long umin = 0, umax = 0;
  double dmin = 0, dmax = 0;
};

// A flag or positional argument of a command.
class Flag {
 public:
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // Settings; each returns the flag for chaining.
  Flag* required(bool value = true);
  Flag* capture_default_str();           // help shows the bound variable's value as the default
  Flag* default_str(std::string text);   // help shows text as the default
  Flag* default_val(const std::string& text);  // parses text into the bound variable, shows it as the default
  template <typename T>
    requires std::is_arithmetic_v<T>
  Flag* default_val(T value) {
    return default_val(std::to_string(value));
  }
  Flag* expected(int count);             // values per occurrence
  Flag* allow_extra_args(bool value = true);
  Flag* multi_option_policy(MultiOptionPolicy policy);
  Flag* delimiter(char c);               // one word holds several values
  Flag* group(std::string name);         // "" hides the flag from the help
  Flag* type_name(std::string name);     // the value's name in the help
  Flag* check(const Range& range);
  // A check of each value: the error text, or "" when the value is good.
  Flag* check(std::function<std::string(const std::string&)> validator, std::string description = "");

  // Inspection.
  std::string get_name(bool positional = false, bool allOptions = false) const;
  const std::vector<std::string>& get_lnames() const;
  const std::vector<std::string>& get_snames() const;
  std::string get_description() const;
  std::string get_type_name() const;
  std::string get_default_str() const;
  bool get_positional() const;
  bool nonpositional() const;
  bool get_required() const;
  int get_expected_min() const;
  std::size_t count() const;  // values given so far
  std::vector<std::string> results() const;

  // Gives the flag a value as if text had been written on the command
  // line, replacing what it had; the parser's error when the flag refuses
  // it (Conversion() on the error tells a value of the wrong type).
  core::Error Set(const std::string& text);
  static bool Conversion(const core::Error& err);

  Command* parent() const { return parent_; }

 private:
  friend class Command;
  Flag(CLI::Option* option, Command* parent) : option_(option), parent_(parent) {}
  CLI::Option* option_;
  Command* parent_;
};

// What a successful parse asks for.
struct Parsed {
  enum class Kind { Run, Help, HelpAll, Version };
  Kind kind = Kind::Run;
  std::string text;  // Version: the version text
};

enum class HelpMode { Normal, All, Sub };

// A command of the tree: its flags, positional arguments and subcommands.
// Its help lists the subcommands sorted by name (hidden ones, with an
// empty group, left out), and a subcommand's help also lists the flags of
// the root, which it accepts.
class Command {
 public:
  Command(std::string name, std::string description);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Flags bound to a variable.
  Flag* add_option(std::string name, std::string& target, std::string description = "");
  Flag* add_option(std::string name, int& target, std::string description = "");
  Flag* add_option(std::string name, unsigned& target, std::string description = "");
  Flag* add_option(std::string name, long& target, std::string description = "");
  Flag* add_option(std::string name, unsigned long& target, std::string description = "");
  Flag* add_option(std::string name, long long& target, std::string description = "");
  Flag* add_option(std::string name, unsigned long long& target, std::string description = "");
  Flag* add_option(std::string name, double& target, std::string description = "");
  Flag* add_option(std::string name, std::vector<std::string>& target, std::string description = "");
  Flag* add_option(std::string name, std::vector<int>& target, std::string description = "");
  // A flag whose value is handed to fn (an error refuses the value).
  Flag* add_option_function(std::string name, std::function<core::Error(const std::string&)> fn,
                            std::string description = "");
  Flag* add_flag(std::string name, bool& target, std::string description = "");
  Flag* add_flag(std::string name, int& count, std::string description = "");

  // Subcommands. The parent keeps the subcommand for its own lifetime.
  Command* add_subcommand(CommandPtr sub);
  Command* add_subcommand(std::string name, std::string description = "");
  Command* get_subcommand(const std::string& name) const;  // nullptr when none
  // The subcommands chosen by the last parse.
  std::vector<Command*> get_subcommands() const;
  // Every subcommand that filter accepts (all without one).
  std::vector<Command*> get_subcommands(const std::function<bool(const Command*)>& filter) const;
  Command* get_parent() const { return parent_; }

  // Every flag that filter accepts (all without one), help flags included.
  std::vector<Flag*> get_options(const std::function<bool(const Flag*)>& filter = {}) const;
  Flag* get_help_ptr() const;
  Flag* get_help_all_ptr() const;
  Flag* get_version_ptr() const;

  const std::string& get_name() const { return name_; }
  std::string get_description() const;
  std::string get_group() const;
  std::string get_footer() const;

  // Settings; each returns the command for chaining.
  Command* footer(std::string text);
  Command* group(std::string name);  // "" hides the command from the help
  Command* fallthrough(bool value = true);  // flags of the commands above are accepted here
  Command* allow_extras(bool value = true);  // words no flag takes are kept, not refused
  Command* require_subcommand(int count = 1);
  Command* set_version_flag(std::string name, std::string text);
  Command* set_help_all_flag(std::string name = "", std::string description = "");

  // Parses the words after the program's name; the parse error as a value.
  core::Result<Parsed> parse(const std::vector<std::string>& args);
  // Parses argv (the program's name first); on a parse error or a request
  // for help or the version, prints as the parser does and returns the
  // exit status in exit.
  bool parse(int argc, const char* const* argv, int* exit);
  // Words of the last parse that nothing took.
  std::vector<std::string> remaining() const;
  // Forgets the results of the last parse.
  void clear();

  std::string help(const std::string& prev = "", HelpMode mode = HelpMode::Normal) const;

 private:
  friend class Flag;
  Flag* Wrap(CLI::Option* option);
  Flag* Find(const CLI::Option* option) const;

  std::string name_;
  std::shared_ptr<CLI::App> app_;
  Command* parent_ = nullptr;
  mutable std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<CommandPtr> subs_;
};

// The error text of words that no command takes.
std::string ExtrasError(const std::vector<std::string>& extras);

}  // namespace vvz::cli
