/*
 * Wraps CLI11 behind Command and Flag. A Command holds one CLI11 app, its subcommands and the Flag
 * handles it gives out, and a Flag forwards to one CLI11 option. Definitions go down through these
 * wrappers, while lookups translate the parser's pointers back through OwnerOf and Find. Errors
 * change form at the border: the vector form of parse and Flag::Set turn the parser's exceptions
 * into core errors, and add_option_function turns a core error into an exception.
 */
#include "internal/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

namespace vvz::cli {

namespace {

// Refused values of the wrong type (see Flag::Conversion).
const core::Error& ErrConversion() {
  // A single sentinel, made on first use, that Flag::Set wraps and Flag::Conversion looks for.
  static const core::Error err = core::Sentinel("conversion");
  return err;
}

// The parser's command, which knows the command it belongs to.
class App final : public CLI::App {
 public:
  App(std::string description, std::string name, Command* owner)
      : CLI::App(std::move(description), std::move(name)), owner_(owner) {}
  Command* Owner() const { return owner_; }

 private:
  // Not owned: the Command owns the app, and this is the way back.
  Command* owner_;
};

// Gives null for a null app and for one that was not made by a Command.
Command* OwnerOf(const CLI::App* app) {
  const auto* a = dynamic_cast<const App*>(app);
  return a ? a->Owner() : nullptr;
}

// Help listing the commands sorted by name, hidden ones left out; a
// subcommand's help lists the flags of the root too, which it accepts.
class SortedFormatter final : public CLI::Formatter {
 public:
  // Replaces the parser's listing by group with one sorted list. CLI11 hides a subcommand whose
  // group is empty, and its option groups are subcommands without a name, so both are filtered
  // out.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<const CLI::App*> subs = app->get_subcommands([](const CLI::App* s) {
      return !s->get_group().empty() && !s->get_name().empty();
    });
    if (subs.empty()) return {};
    std::sort(subs.begin(), subs.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    std::string out = "\nCommands:\n";
    for (const CLI::App* s : subs) {
      out += mode == CLI::AppFormatMode::All ? make_expanded(s) : make_subcommand(s);
    }
    return out;
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
    // The root's own help already shows its flags, and the Sub form gets no extra section either.
    if (!app->get_parent() || mode == CLI::AppFormatMode::Sub) return out;
    const CLI::App* root = app;
    while (root->get_parent()) root = root->get_parent();
    // The root's help and version flags are left out of the global list. A pointer is null when
    // the root lacks that flag, and null matches no option.
    const CLI::Option* skip[] = {root->get_help_ptr(), root->get_help_all_ptr(),
                                 const_cast<CLI::App*>(root)->get_version_ptr()};
    std::vector<const CLI::Option*> global = root->get_options([&](const CLI::Option* o) {
      return o->nonpositional() && std::find(std::begin(skip), std::end(skip), o) == std::end(skip);
    });
    if (!global.empty()) out += make_group("Global Options", false, global);
    return out;
  }
};

const std::shared_ptr<CLI::FormatterBase>& Formatter() {
  static const std::shared_ptr<CLI::FormatterBase> f = std::make_shared<SortedFormatter>();
  return f;
}

// A value outside the enum also ends up as Normal, through the return after the switch.
CLI::AppFormatMode ModeOf(HelpMode mode) {
  switch (mode) {
    case HelpMode::All:
      return CLI::AppFormatMode::All;
    case HelpMode::Sub:
      return CLI::AppFormatMode::Sub;
    case HelpMode::Normal:
      break;
  }
  return CLI::AppFormatMode::Normal;
}

}  // namespace

// Flags ---------------------------------------------------------------------

Flag* Flag::required(bool value) {
  option_->required(value);
  return this;
}

// CLI11 reads the bound variable at this moment, so it must already hold its default when this is
// called.
Flag* Flag::capture_default_str() {
  option_->capture_default_str();
  return this;
}

Flag* Flag::default_str(std::string text) {
  option_->default_str(std::move(text));
  return this;
}

// Unlike default_str, which changes only the text shown, this runs the text through conversion and
// checks and stores the result in a bound variable. A text that does not convert makes CLI11
// throw.
Flag* Flag::default_val(const std::string& text) {
  option_->default_val(text);
  return this;
}

// CLI11 reads a negative count as a minimum: -2 asks for at least two values.
Flag* Flag::expected(int count) {
  option_->expected(count);
  return this;
}

// With false, one occurrence of a list option takes a single value, so in "--x a b" the b is left
// for a positional argument.
Flag* Flag::allow_extra_args(bool value) {
  option_->allow_extra_args(value);
  return this;
}

// Maps by name, so the two enums need not share numeric values. A policy added without a case here
// would act as Throw.
Flag* Flag::multi_option_policy(MultiOptionPolicy policy) {
  CLI::MultiOptionPolicy p = CLI::MultiOptionPolicy::Throw;
  switch (policy) {
    case MultiOptionPolicy::Throw:
      p = CLI::MultiOptionPolicy::Throw;
      break;
    case MultiOptionPolicy::TakeLast:
      p = CLI::MultiOptionPolicy::TakeLast;
      break;
    case MultiOptionPolicy::TakeFirst:
      p = CLI::MultiOptionPolicy::TakeFirst;
      break;
    case MultiOptionPolicy::Join:
      p = CLI::MultiOptionPolicy::Join;
      break;
    case MultiOptionPolicy::TakeAll:
      p = CLI::MultiOptionPolicy::TakeAll;
      break;
  }
  option_->multi_option_policy(p);
  return this;
}

Flag* Flag::delimiter(char c) {
  option_->delimiter(c);
  return this;
}

// An empty name hides the flag from the help in CLI11.
Flag* Flag::group(std::string name) {
  option_->group(std::move(name));
  return this;
}

Flag* Flag::type_name(std::string name) {
  option_->type_name(std::move(name));
  return this;
}

// The kind decides which pair of bounds is read; the other pairs are ignored. Both ends are
// included, so 1 to 10 accepts 1 and 10 and refuses 0 and 11. Keeping the types apart lets an
// unsigned bound exceed the signed maximum.
Flag* Flag::check(const Range& range) {
  switch (range.kind) {
    case Range::Kind::Signed:
      option_->check(CLI::Range(range.smin, range.smax));
      break;
    case Range::Kind::Unsigned:
      option_->check(CLI::Range(range.umin, range.umax));
      break;
    case Range::Kind::Floating:
      option_->check(CLI::Range(range.dmin, range.dmax));
      break;
  }
  return this;
}

// The validator returns an empty string to accept and a message to refuse. CLI11 passes a string
// that may be changed, but the validator sees it as const and cannot rewrite the value.
Flag* Flag::check(std::function<std::string(const std::string&)> validator, std::string description) {
  option_->check(CLI::Validator(
      [validator = std::move(validator)](std::string& value) { return validator(value); }, std::move(description)));
  return this;
}

std::string Flag::get_name(bool positional, bool allOptions) const {
  return option_->get_name(positional, allOptions);
}
const std::vector<std::string>& Flag::get_lnames() const { return option_->get_lnames(); }
const std::vector<std::string>& Flag::get_snames() const { return option_->get_snames(); }
std::string Flag::get_description() const { return option_->get_description(); }
std::string Flag::get_type_name() const { return option_->get_type_name(); }
std::string Flag::get_default_str() const { return option_->get_default_str(); }
bool Flag::get_positional() const { return option_->get_positional(); }
bool Flag::nonpositional() const { return option_->nonpositional(); }
bool Flag::get_required() const { return option_->get_required(); }
int Flag::get_expected_min() const { return option_->get_expected_min(); }
std::size_t Flag::count() const { return option_->count(); }
std::vector<std::string> Flag::results() const { return option_->results(); }

// Sets the flag outside a parse. The old results are cleared first, as the new text would
// otherwise be added to them; run_callback then checks, converts and stores the value. After a
// failure the old results are gone.
core::Error Flag::Set(const std::string& text) {
  try {
    option_->clear();
    option_->add_result(text);
    option_->run_callback();
  } catch (const CLI::ConversionError& e) {
    return core::WrapText(e.what(), ErrConversion());
  } catch (const CLI::Error& e) {
    return core::New(e.what());
  } catch (const std::exception& e) {
    return core::New(e.what());
  }
  return {};
}

// Tells an error of the wrong type from Set's other errors; it works because Set wraps the
// sentinel instead of replacing it.
bool Flag::Conversion(const core::Error& err) { return core::Is(err, ErrConversion()); }

// Commands ------------------------------------------------------------------

Command::Command(std::string name, std::string description)
    : name_(name), app_(std::make_shared<App>(std::move(description), std::move(name), this)) {
  // The app is built on its own and attached later, so it inherits no formatter from a parent and
  // each command has to set the shared one.
  app_->formatter(Formatter());
}

Command::~Command() = default;

// Each handle is allocated separately, so a Flag pointer given out earlier stays valid when flags_
// grows.
Flag* Command::Wrap(CLI::Option* option) {
  flags_.push_back(std::unique_ptr<Flag>(new Flag(option, this)));
  return flags_.back().get();
}

// Searches by option pointer, so the same option gives the same handle each time. A null option
// gives null, which is how the pointer getters report a flag that is not set up. Despite being
// const, it can add to flags_.
Flag* Command::Find(const CLI::Option* option) const {
  if (!option) return nullptr;
  for (const auto& f : flags_) {
    if (f->option_ == option) return f.get();
  }
  // The parser's own flags (help, version) get their handle on first use.
  return const_cast<Command*>(this)->Wrap(const_cast<CLI::Option*>(option));
}

// Defines one overload per type. The target is bound by reference and written during parsing, so
// it must outlive the parsing. Another type needs a line in this list and a matching declaration
// in the class.
#define VVZ_CLI_BIND(T)                                                                    \
  Flag* Command::add_option(std::string name, T& target, std::string description) {        \
    return Wrap(app_->add_option(std::move(name), target, std::move(description)));        \
  }
VVZ_CLI_BIND(std::string)
VVZ_CLI_BIND(int)
VVZ_CLI_BIND(unsigned)
VVZ_CLI_BIND(long)
VVZ_CLI_BIND(unsigned long)
VVZ_CLI_BIND(long long)
VVZ_CLI_BIND(unsigned long long)
VVZ_CLI_BIND(double)
VVZ_CLI_BIND(std::vector<std::string>)
VVZ_CLI_BIND(std::vector<int>)
#undef VVZ_CLI_BIND

Flag* Command::add_option_function(std::string name, std::function<core::Error(const std::string&)> fn,
                                   std::string description) {
  return Wrap(app_->add_option_function<std::string>(
      std::move(name),
      [fn = std::move(fn)](const std::string& text) {
        // The exception is the way to refuse a value inside a CLI11 callback. Through Flag::Set it
        // comes back as a conversion error, through the vector form of parse as a plain one.
        if (auto err = fn(text)) throw CLI::ConversionError(err.Text());
      },
      std::move(description)));
}

Flag* Command::add_flag(std::string name, bool& target, std::string description) {
  return Wrap(app_->add_flag(std::move(name), target, std::move(description)));
}

// Counts the occurrences: -vvv stores 3.
Flag* Command::add_flag(std::string name, int& count, std::string description) {
  return Wrap(app_->add_flag(std::move(name), count, std::move(description)));
}

// The sub must not be null. CLI11 throws on a name already in use, before parent_ and subs_ are
// touched. The raw pointer is taken first because sub is moved from at the end.
Command* Command::add_subcommand(CommandPtr sub) {
  Command* raw = sub.get();
  app_->add_subcommand(sub->app_);
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return raw;
}

Command* Command::add_subcommand(std::string name, std::string description) {
  return add_subcommand(std::make_shared<Command>(std::move(name), std::move(description)));
}

// Looks at direct children only, by exact name, whether or not they were parsed; null when there
// is none.
Command* Command::get_subcommand(const std::string& name) const {
  for (const auto& s : subs_) {
    if (s->get_name() == name) return s.get();
  }
  return nullptr;
}

// Without a filter argument this gives only the subcommands met in the last parse, as CLI11 does.
std::vector<Command*> Command::get_subcommands() const {
  std::vector<Command*> out;
  for (CLI::App* a : app_->get_subcommands()) {
    if (Command* c = OwnerOf(a)) out.push_back(c);
  }
  return out;
}

// Unlike the overload above, this goes through all added subcommands in the order of adding; an
// empty filter accepts each of them.
std::vector<Command*> Command::get_subcommands(const std::function<bool(const Command*)>& filter) const {
  std::vector<Command*> out;
  for (const auto& s : subs_) {
    if (!filter || filter(s.get())) out.push_back(s.get());
  }
  return out;
}

std::vector<Flag*> Command::get_options(const std::function<bool(const Flag*)>& filter) const {
  std::vector<Flag*> out;
  // as_const picks the const overload, which hands out pointers to const. Find then makes handles
  // for the parser's own flags, so help and version are included.
  for (const CLI::Option* o : std::as_const(*app_).get_options()) {
    Flag* f = Find(o);
    if (!filter || filter(f)) out.push_back(f);
  }
  return out;
}

Flag* Command::get_help_ptr() const { return Find(app_->get_help_ptr()); }
Flag* Command::get_help_all_ptr() const { return Find(app_->get_help_all_ptr()); }
Flag* Command::get_version_ptr() const { return Find(app_->get_version_ptr()); }

std::string Command::get_description() const { return app_->get_description(); }
std::string Command::get_group() const { return app_->get_group(); }
std::string Command::get_footer() const { return app_->get_footer(); }

Command* Command::footer(std::string text) {
  app_->footer(std::move(text));
  return this;
}

Command* Command::group(std::string name) {
  app_->group(std::move(name));
  return this;
}

// When set on a subcommand, an option it does not know is offered to its parent.
Command* Command::fallthrough(bool value) {
  app_->fallthrough(value);
  return this;
}

// Unknown arguments then no longer fail the parse and can be read with remaining.
Command* Command::allow_extras(bool value) {
  app_->allow_extras(value);
  return this;
}

// CLI11 takes a positive count as exact, a negative one as an upper limit and 0 as no limit.
Command* Command::require_subcommand(int count) {
  app_->require_subcommand(count);
  return this;
}

Command* Command::set_version_flag(std::string name, std::string text) {
  app_->set_version_flag(std::move(name), std::move(text));
  return this;
}

Command* Command::set_help_all_flag(std::string name, std::string description) {
  app_->set_help_all_flag(std::move(name), description);
  return this;
}

core::Result<Parsed> Command::parse(const std::vector<std::string>& args) {
  // This CLI11 overload reads its vector from the back, so the arguments are copied in reverse:
  // run, --x, 1 becomes 1, --x, run. The program name must not be among them.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  try {
    app_->parse(rest);
  } catch (const CLI::CallForHelp&) {
    return Parsed{Parsed::Kind::Help, {}};
  } catch (const CLI::CallForAllHelp&) {
    return Parsed{Parsed::Kind::HelpAll, {}};
  } catch (const CLI::CallForVersion& e) {
    return Parsed{Parsed::Kind::Version, e.what()};
  } catch (const CLI::ParseError& e) {
    return core::Fail(core::New(e.what()));
  }
  return Parsed{};
}

// Skips argv[0], unlike the vector form. On false the parser has printed the help, version or
// error text and *exit holds the exit code, which is 0 for help; on true *exit is not written.
bool Command::parse(int argc, const char* const* argv, int* exit) {
  try {
    app_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    *exit = app_->exit(e);
    return false;
  }
  return true;
}

std::vector<std::string> Command::remaining() const { return app_->remaining(); }

// Drops the parse results, also those of the subcommands, but the bound variables keep their
// values.
void Command::clear() { app_->clear(); }

std::string Command::help(const std::string& prev, HelpMode mode) const { return app_->help(prev, ModeOf(mode)); }

// Builds the exception without throwing it, to get the parser's own wording for unexpected
// arguments.
std::string ExtrasError(const std::vector<std::string>& extras) { return CLI::ExtrasError(extras).what(); }

}  // namespace vvz::cli
