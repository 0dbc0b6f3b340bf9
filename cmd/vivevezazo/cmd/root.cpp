/*
 * Builds the command tree and carries one command line through it. NewCommandMain creates the
 * logger, the connection settings and the command groups that share them. Execute starts tracing
 * and calls Run, which prepares the tree, parses the words, answers help and version requests
 * itself and otherwise takes the chosen command through PreRun, the required-flag check and its
 * action. The shared settings point at cfg_, which parsing fills in, so a command can rely on the
 * connection values only once its action runs. Errors that Run returns are logged by Execute and
 * become exit status 1.
 */
#include "cmd/vivevezazo/cmd/root.h"

#include <algorithm>
#include <iostream>

#include "cmd/audit.h"
#include "cmd/cluster_work.h"
#include "cmd/common_flags.h"
#include "cmd/tracing.h"
#include "cmd/vivevezazo/cmd/bench/bench.h"
#include "cmd/vivevezazo/cmd/cleanup.h"
#include "cmd/vivevezazo/cmd/cluster/cluster.h"
#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/config.h"
#include "cmd/vivevezazo/cmd/daemon/daemon.h"
#include "cmd/vivevezazo/cmd/forall.h"
#include "cmd/vivevezazo/cmd/getconnstr.h"
#include "cmd/vivevezazo/cmd/help.h"
#include "cmd/vivevezazo/cmd/history.h"
#include "cmd/vivevezazo/cmd/init.h"
#include "cmd/vivevezazo/cmd/intcheck.h"
#include "cmd/vivevezazo/cmd/load.h"
#include "cmd/vivevezazo/cmd/nodes/nodes.h"
#include "cmd/vivevezazo/cmd/psql.h"
#include "cmd/vivevezazo/cmd/rebalance.h"
#include "cmd/vivevezazo/cmd/schema/schema.h"
#include "cmd/vivevezazo/cmd/restart.h"
#include "cmd/vivevezazo/cmd/script.h"
#include "cmd/vivevezazo/cmd/shard.h"
#include "cmd/vivevezazo/cmd/status/status.h"
#include "cmd/vivevezazo/cmd/store.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "cmd/vivevezazo/cmd/table/table.h"
#include "internal/core/format.h"
#include "internal/adapter/etcd/command_line.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/cases/schema/dump/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/executables/executables.h"
#include "internal/flagutil/flagutil.h"
#include "internal/flagutil/mask.h"
#include "internal/global/global.h"
#include "internal/logger/structured/structured.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/params/store.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

constexpr const char* kShort = "utility for managing a Korvane cluster.";
constexpr const char* kLong =
    "korvane command line client. Note: you must always run at most one instance of korvanectl at time.";

constexpr const char* kLongHelp =
    "**vivevezazo** manages a korvane cluster: one PostgreSQL database sharded over many hosts, whose metadata "
    "lives in etcd under \"korvane/\" and the cluster name.\n\n"
    "Every command finds the cluster through the global options **--cluster-name** and **--store-endpoints** "
    "(with **--store-ca-file**, **--store-cert-file** and **--store-key** for TLS), or through their VRK_ "
    "environment variables, or through the defaults file of the node daemon.\n\n"
    "Commands that change the cluster take the cluster's metadata lock, so that only one of them runs at a "
    "time, and are recorded in the command history, which **history** shows.\n\n"
    "Run only one instance of the tool at a time.";

// The match is exact and case-sensitive: "info" is accepted, "INFO" and "warning" are not, and
// PreRun then leaves the logger's level as it was.
bool KnownLevel(const std::string& level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

}  // namespace

// The table is built on the first call and shared afterwards. It holds constructors, not commands,
// so no group exists until NewCommandMain calls New with the settings. NewCommandMain does not
// read Name: the word typed by the user comes from the command object itself, as "restart" does in
// CommandRestart, so a rename has to be made in both places.
const std::vector<Group>& Groups() {
  // One line per group, in this order: cleanup, cluster, daemon, forall,
  // getconnstr, init, intcheck, load, nodes, tidekeep, rebalance, restart,
  // status, set, store, tables, shard, upgrade, config, bench, script,
  // psql, schema, history, unset.
  static const std::vector<Group> groups{
      {"cleanup", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandCleanup(s); }},
      {"cluster", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return clustercmd::NewCommandCluster(s); }},
      {"daemon", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return daemon::NewCommandDaemon(s); }},
      {"forall", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandForAll(s); }},
      {"getconnstr", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandGetConnStr(s); }},
      {"init", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandInit(s); }},
      {"intcheck", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandIntCheck(s); }},
      {"load", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandLoad(s); }},
      {"nodes", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return nodes::NewCommandNodes(s); }},
      {"tidekeep", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return tidekeep::NewCommandTidekeep(s); }},
      {"rebalance", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandRebalance(s); }},
      {"restart", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandRestart(s); }},
      {"status", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return status::NewCommandStatus(s); }},
      {"set", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return config::NewCommandSet(s); }},
      {"store", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandStore(s); }},
      {"tables", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandTable(s); }},
      {"shard", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandShard(s); }},
      {"upgrade", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return config::NewCommandUpgrade(s); }},
      {"config", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return config::NewCommandConfig(s); }},
      {"bench", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return bench::NewCommandBench(s); }},
      {"script", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandScript(s); }},
      {"psql", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandPsql(s); }},
      {"schema", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return schema::NewCommandSchema(s); }},
      {"history", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandHistory(s); }},
      {"unset", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return config::NewCommandUnset(s); }},
  };
  return groups;
}

// The order matters: the logger comes first because the connector and the parameters take it, the
// settings need all three, and the groups need the settings. The global flags are bound to fields
// of m, so m has to stay at one address; returning the unique_ptr moves only the pointer.
std::unique_ptr<CommandMain> NewCommandMain(MainOptions options) {
  // The constructor is private and open to this friend function only, so make_unique could not
  // call it.
  std::unique_ptr<CommandMain> m(new CommandMain());
  if (options.DefaultsDir.empty()) options.DefaultsDir = global::DefaultsDir();
  if (options.OptionsTemplate.empty()) options.OptionsTemplate = global::KorvanePgOptionsPath();
  // The argument is moved from here on; the code below reads m->options_ instead.
  m->options_ = std::move(options);

  m->log_ = logger::structured::NewLogger();
  m->mid_ = util::uuid::NewV7();
  auto connector = pg::connect::NewConnector(m->log_);
  auto params = pg::params::New({pg::params::WithFile(m->options_.OptionsTemplate), pg::params::WithLogger(m->log_)});
  // Fatal ends the process, so the dereference of params below is reached only when the template
  // was read.
  if (!params) m->log_->Fatal(params.error().Text());

  // Config is the address of cfg_, not a copy. The commands store that pointer while they are
  // being built, when cfg_ is still unset, and find the parsed values behind it later.
  m->settings_ = frame::CommonSettings{m->log_, &m->cfg_, connector, *params};
  frame::SetResetErrors(adapter::reseterrors::ResetKeeperErrors);
  frame::SetSchemaDump(cases::schema::dump::DumpAfterCommand);

  m->srcCommand_ = frame::NewCommand("vivevezazo", kShort);
  cli::Command* root = m->srcCommand_.get();
  root->footer(kLong);
  root->set_version_flag("-v,--version", fmt::format("vivevezazo version {}", kVersion));
  root->set_help_all_flag();

  // The built-in groups come first and the extra ones after them. The cast gives both list
  // elements the same pointer type; without it one would point to const and the other not, and the
  // element type could not be deduced.
  for (const std::vector<Group>* list : {&Groups(), static_cast<const std::vector<Group>*>(&m->options_.ExtraGroups)}) {
    for (const auto& group : *list) {
      // groups_ owns the command objects. Their actions capture this, so dropping an object here
      // would leave its action with a dangling pointer even though the command is still in the
      // tree.
      m->groups_.push_back(group.New(&m->settings_));
      root->add_subcommand(m->groups_.back()->Command());
    }
  }
  root->add_subcommand(NewCommandHelp(root));

  frame::AddCommonFlags(root, &m->cfg_, &m->logLevel_, &m->logFormat_);

  docgen::AddEnvHelp("VRK_FILE", "An alternative to setting the **--file** option for update");
  docgen::AddEnvHelp("VRK_NODES", "An alternative to setting the **--nodes** option for nodes add and nodes rm");
  docgen::AddEnvHelp("VRK_SPEC_FILE", "An alternative to setting the **--spec-file** option for init");
  docgen::AddEnvHelp("VRK_KEEP_CONFIG_REVISIONS",
                     "An alternative to setting the **--keep-config-revisions** option for init");
  docgen::Annotations(root)[docgen::LongHelpKey()] = kLongHelp;
  docgen::AddSeeAlso("rezaradi", 1);
  docgen::AddSeeAlso("vrknspec.json", 5);
  return m;
}

// Has to run on the whole tree before parsing, since it sets how each command treats words it does
// not know. Runnable commands below the root are not given allow_extras; groups and the root are,
// so that Run can look at the leftover words and choose between help and an error.
void CommandMain::PrepareTree(cli::Command* app, bool isRoot) {
  // A flag takes its own value only: the words after it are never added to
  // a list flag (they are positional arguments, or an error).
  for (cli::Flag* opt : app->get_options([](const cli::Flag* o) { return o->nonpositional(); })) {
    opt->allow_extra_args(false);
  }
  if (!isRoot) {
    // The flags of the commands above (the global flags first of all) are
    // accepted after any subcommand.
    app->fallthrough();
    auto* c = dynamic_cast<frame::Command*>(app);
    // A command that is not a frame::Command counts as a group here, just as Run treats it when it
    // decides whether to show help.
    if (!c || !c->Runnable()) app->allow_extras();
  } else {
    // Words that no command takes reach the root through the fall-through;
    // Run decides what they mean for the chosen command.
    app->allow_extras();
  }
  // The empty filter asks for the registered subcommands; Run calls get_subcommands without an
  // argument after parsing to follow the ones that were chosen.
  for (cli::Command* sub : app->get_subcommands({})) PrepareTree(sub, false);
}

std::string CommandMain::HelpOf(const cli::Command* command) const {
  // The usage line names the command with the commands above it.
  const cli::Command* parent = command->get_parent();
  // The root has no parent and gets an empty prefix; for "schema dump" the prefix is the path of
  // "schema".
  return command->help(parent ? frame::CommandPath(parent) : std::string());
}

// Called by Run after parsing and just before the required-flag check. Its order carries meaning:
// the installation and cluster name checks end the process before anything is recorded, the
// command line is recorded before the environment and the defaults file add values, and the log
// settings come last because those sources may supply them.
void CommandMain::PreRun(frame::Command* command, const std::vector<std::string>& args) {
  if (auto err = executables::CheckPresence()) log_->Fatal(err.Text());
  if (cfg_.ClusterName.empty()) log_->Fatal("cluster name required");

  auto [ctx, span] = tracing::Start(srcCommand_->Context());
  tracing::SpanEnd end(span);

  // The history and the audit line both get this masked copy. It is made from the arguments as
  // typed, program name included, not from the words Run rewrote for the parser.
  auto masked = flagutil::MaskArguments(args, command);
  adapter::etcd::SetRecordedCommandLine(masked);
  auto audit = frame::WriteAuditLine(log_, mid_, masked);

  span->AddAttrs({{"command", frame::CommandPath(command)}});
  // Set before Run calls Execute on the command, so that the context it carries names the command
  // and belongs to the trace started here.
  command->SetContext(frame::WithCommand(ctx, command));

  auto flags = flagutil::FullFlagSet(command);
  // A failure in the environment step ends the process, while a failure with the defaults file is
  // only a warning and the command goes on with the values it has.
  if (auto err = flagutil::SetFlagsFromEnv(flags, "VRK")) log_->Fatalf("{}", err.Text());
  if (auto err = flagutil::SetFlagsFromFile(flags, "VRK", options_.DefaultsDir)) log_->Warnf("{}", err.Text());

  // An unknown level is passed over without an error. The format has no such check: "text" selects
  // text and anything else, an empty value included, selects JSON.
  if (KnownLevel(logLevel_)) log_->SetLevel(logLevel_);
  (void)log_->SetFormat(logFormat_ == "text" ? "text" : "json");
  // Told once the level is known, so it shows at debug level only.
  if (audit) log_->Debug(audit.Text());
}

// Returns an empty error for success, which includes help and version output. Those paths return
// before PreRun, so they need neither the installation check nor a cluster name and leave no audit
// line. Required flags are taken over from the parser up front and checked after PreRun, so a
// value supplied by the environment or the defaults file can still satisfy them.
core::Error CommandMain::Run(const std::vector<std::string>& args) {
  cli::Command* root = srcCommand_.get();
  PrepareTree(root, true);
  flagutil::TakeOverRequired(root);

  // The parser reads "--name=" as a flag without a value and takes the
  // next word for it; an empty value is meant: hand it over as a word.
  std::vector<std::string> words;
  bool onlyPositionals = false;
  // Starts at 1 because args[0] is the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") onlyPositionals = true;
    // Only a long flag whose single "=" is its last character is split: "--message=" becomes
    // "--message" and an empty word. "--a=b=" stays whole because its first "=" comes earlier,
    // "--=" is too short, and words after a bare "--" are passed on unchanged.
    if (!onlyPositionals && a.starts_with("--") && a.size() > 3 && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      words.push_back(a.substr(0, a.size() - 1));
      words.emplace_back();
      continue;
    }
    words.push_back(a);
  }
  // "help" and the names of a command: that command's help. The parser
  // would take a name for a command of its own.
  if (!words.empty() && words[0] == "help") {
    std::vector<std::string> path;
    // The path ends at the first word that starts with "-": "help schema dump -x" looks up schema,
    // then dump.
    for (size_t i = 1; i < words.size() && !words[i].starts_with("-"); ++i) path.push_back(words[i]);
    cli::Command* target = FindHelpTopic(root, path);
    if (!target) return core::Errorf("unknown help topic {}", core::V(path));
    std::cout << HelpOf(target);
    return {};
  }
  auto parsed = root->parse(words);
  if (!parsed) return parsed.error();
  switch (parsed->kind) {
    case cli::Parsed::Kind::Help: {
      // Follows the chosen subcommands down to the deepest one, so that a help flag after "schema
      // dump" shows the help of dump and not of the root.
      cli::Command* shown = root;
      while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
      std::cout << HelpOf(shown);
      return {};
    }
    case cli::Parsed::Kind::HelpAll:
      std::cout << root->help("", cli::HelpMode::All);
      return {};
    case cli::Parsed::Kind::Version:
      std::cout << parsed->text << "\n";
      return {};
    case cli::Parsed::Kind::Run:
      break;
  }

  cli::Command* chosen = root;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  auto* command = dynamic_cast<frame::Command*>(chosen);
  // Leftover words may sit on the root, through the fall-through, or on the chosen command itself.
  // When the root is the chosen command its words are already here and must not be added twice.
  std::vector<std::string> extras = root->remaining();
  if (chosen != root) {
    auto own = chosen->remaining();
    extras.insert(extras.end(), own.begin(), own.end());
  }
  // The root refuses what it does not know; a group shows its help for a
  // word that names none of its commands; a command takes no word that
  // none of its arguments takes.
  if (chosen == root || !command || !command->Runnable()) {
    // No action to run. "schema foo" prints the help of schema and succeeds, "schema -x" is an
    // unknown flag, and "foo" alone is refused by the root. A single "-" is too short to count as
    // a flag. With no words at all the root help is printed.
    for (const auto& extra : extras) {
      if (extra.size() > 1 && extra[0] == '-') return core::Errorf("unknown flag: {}", extra);
    }
    if (chosen == root && !extras.empty()) return core::New(cli::ExtrasError(extras));
    std::cout << HelpOf(chosen);
    return {};
  }
  if (!extras.empty()) return core::New(cli::ExtrasError(extras));

  PreRun(command, args);
  if (auto err = flagutil::CheckRequired(flagutil::FullFlagSet(command))) return err;
  return command->Execute();
}

// Wraps one run in a root span. Fatal calls inside Run end the process directly and do not come
// back here.
int CommandMain::Execute(int argc, const char* const* argv) {
  // A bad tracing setting leaves tracing off; the command runs all the same.
  if (auto err = frame::StartTracing(core::Context::Background(), "vivevezazo")) {
    log_->Warnw("tracing is off: bad setting", "error", err);
  }
  auto [ctx, span] = tracing::Start(core::Context::Background());
  // PreRun takes its parent context from the root command, so this has to be set before Run.
  srcCommand_->SetContext(ctx);

  std::vector<std::string> args(argv, argv + argc);
  core::Error err = Run(args);
  // Ended before tracing is stopped, so that the root span is finished while tracing still runs.
  span->End();
  (void)frame::StopTracing(core::Context::Background());
  if (err) {
    log_->Errorf("{}", err.Text());
    return 1;
  }
  return 0;
}

}  // namespace vvz::cmd::vivevezazo::cmd
