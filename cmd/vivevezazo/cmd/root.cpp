#include "cmd/vivevezazo/cmd/root.h"

#include <algorithm>
#include <iostream>

#include "cmd/audit.h"
#include "cmd/cluster_work.h"
#include "cmd/common_flags.h"
#include "cmd/tracing.h"
#include "cmd/vivevezazo/cmd/cleanup.h"
#include "cmd/vivevezazo/cmd/forall.h"
#include "cmd/vivevezazo/cmd/getconnstr.h"
#include "cmd/vivevezazo/cmd/help.h"
#include "cmd/vivevezazo/cmd/history.h"
#include "cmd/vivevezazo/cmd/init.h"
#include "cmd/vivevezazo/cmd/nodes/nodes.h"
#include "cmd/vivevezazo/cmd/psql.h"
#include "cmd/vivevezazo/cmd/rebalance.h"
#include "cmd/vivevezazo/cmd/script.h"
#include "cmd/vivevezazo/cmd/shard.h"
#include "cmd/vivevezazo/cmd/status/status.h"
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

// Help listing the commands sorted by name, completions hidden.
class SortedFormatter : public CLI::Formatter {
 public:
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

  // A subcommand's help lists the global flags too, which it accepts.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
    if (!app->get_parent() || mode == CLI::AppFormatMode::Sub) return out;
    const CLI::App* root = app;
    while (root->get_parent()) root = root->get_parent();
    const CLI::Option* skip[] = {root->get_help_ptr(), root->get_help_all_ptr(), root->get_version_ptr()};
    std::vector<const CLI::Option*> global = root->get_options([&](const CLI::Option* o) {
      return o->nonpositional() && std::find(std::begin(skip), std::end(skip), o) == std::end(skip);
    });
    if (!global.empty()) out += make_group("Global Options", false, global);
    return out;
  }
};

bool KnownLevel(const std::string& level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

}  // namespace

const std::vector<Group>& Groups() {
  // One line per group, in this order: cleanup, cluster, daemon, forall,
  // getconnstr, init, intcheck, load, nodes, tidekeep, rebalance, restart,
  // status, set, store, tables, shard, upgrade, config, bench, script,
  // psql, schema, history, unset.
  static const std::vector<Group> groups{
      {"cleanup", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandCleanup(s); }},
      {"forall", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandForAll(s); }},
      {"getconnstr", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandGetConnStr(s); }},
      {"init", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandInit(s); }},
      {"nodes", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return nodes::NewCommandNodes(s); }},
      {"rebalance", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandRebalance(s); }},
      {"status", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return status::NewCommandStatus(s); }},
      {"tables", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandTable(s); }},
      {"shard", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandShard(s); }},
      {"script", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandScript(s); }},
      {"psql", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandPsql(s); }},
      {"history", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return NewCommandHistory(s); }},
  };
  return groups;
}

std::unique_ptr<CommandMain> NewCommandMain(MainOptions options) {
  std::unique_ptr<CommandMain> m(new CommandMain());
  if (options.DefaultsDir.empty()) options.DefaultsDir = global::DefaultsDir();
  if (options.OptionsTemplate.empty()) options.OptionsTemplate = global::KorvanePgOptionsPath();
  m->options_ = std::move(options);

  m->log_ = logger::structured::NewLogger();
  m->mid_ = util::uuid::NewV7();
  auto connector = pg::connect::NewConnector(m->log_);
  auto params = pg::params::New({pg::params::WithFile(m->options_.OptionsTemplate), pg::params::WithLogger(m->log_)});
  if (!params) m->log_->Fatal(params.error().Text());

  m->settings_ = frame::CommonSettings{m->log_, &m->cfg_, connector, *params};
  frame::SetResetErrors(adapter::reseterrors::ResetKeeperErrors);
  frame::SetSchemaDump(cases::schema::dump::DumpAfterCommand);

  m->srcCommand_ = frame::NewCommand("vivevezazo", kShort);
  CLI::App* root = m->srcCommand_.get();
  root->footer(kLong);
  root->set_version_flag("-v,--version", fmt::format("vivevezazo version {}", kVersion));
  root->set_help_all_flag();
  m->formatter_ = std::make_shared<SortedFormatter>();
  root->formatter(m->formatter_);

  for (const std::vector<Group>* list : {&Groups(), static_cast<const std::vector<Group>*>(&m->options_.ExtraGroups)}) {
    for (const auto& group : *list) {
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

void CommandMain::PrepareTree(CLI::App* app, bool isRoot) {
  app->formatter(formatter_);
  // A flag takes its own value only: the words after it are never added to
  // a list flag (they are positional arguments, or an error).
  for (CLI::Option* opt : app->get_options([](CLI::Option* o) { return o->nonpositional(); })) {
    opt->allow_extra_args(false);
  }
  if (!isRoot) {
    // The flags of the commands above (the global flags first of all) are
    // accepted after any subcommand.
    app->fallthrough();
    auto* c = dynamic_cast<frame::Command*>(app);
    if (!c || !c->Runnable()) app->allow_extras();
  } else {
    // Words that no command takes reach the root through the fall-through;
    // Run decides what they mean for the chosen command.
    app->allow_extras();
  }
  for (CLI::App* sub : app->get_subcommands({})) PrepareTree(sub, false);
}

std::string CommandMain::HelpOf(const CLI::App* command) const {
  // The usage line names the command with the commands above it.
  const CLI::App* parent = command->get_parent();
  return command->help(parent ? frame::CommandPath(parent) : std::string());
}

void CommandMain::PreRun(frame::Command* command, const std::vector<std::string>& args) {
  if (auto err = executables::CheckPresence()) log_->Fatal(err.Text());
  if (cfg_.ClusterName.empty()) log_->Fatal("cluster name required");

  auto [ctx, span] = tracing::Start(srcCommand_->Context());
  tracing::SpanEnd end(span);

  auto masked = flagutil::MaskArguments(args, command);
  adapter::etcd::SetRecordedCommandLine(masked);
  frame::WriteAuditLine(log_, mid_, masked);

  span->AddAttrs({{"command", frame::CommandPath(command)}});
  command->SetContext(frame::WithCommand(ctx, command));

  auto flags = flagutil::FullFlagSet(command);
  if (auto err = flagutil::SetFlagsFromEnv(flags, "VRK")) log_->Fatalf("{}", err.Text());
  if (auto err = flagutil::SetFlagsFromFile(flags, "VRK", options_.DefaultsDir)) log_->Warnf("{}", err.Text());

  if (KnownLevel(logLevel_)) log_->SetLevel(logLevel_);
  (void)log_->SetFormat(logFormat_ == "text" ? "text" : "json");
}

core::Error CommandMain::Run(const std::vector<std::string>& args) {
  CLI::App* root = srcCommand_.get();
  PrepareTree(root, true);
  flagutil::TakeOverRequired(root);

  // The parser reads "--name=" as a flag without a value and takes the
  // next word for it; an empty value is meant: hand it over as a word.
  std::vector<std::string> words;
  bool onlyPositionals = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") onlyPositionals = true;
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
    for (size_t i = 1; i < words.size() && !words[i].starts_with("-"); ++i) path.push_back(words[i]);
    CLI::App* target = FindHelpTopic(root, path);
    if (!target) return core::Errorf("unknown help topic {}", core::V(path));
    std::cout << HelpOf(target);
    return {};
  }
  std::vector<std::string> rest(words.rbegin(), words.rend());
  try {
    root->parse(rest);
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = root;
    while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
    std::cout << HelpOf(shown);
    return {};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root->help("", CLI::AppFormatMode::All);
    return {};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {};
  } catch (const CLI::ParseError& e) {
    return core::New(e.what());
  }

  CLI::App* chosen = root;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  auto* command = dynamic_cast<frame::Command*>(chosen);
  std::vector<std::string> extras = root->remaining();
  if (chosen != root) {
    auto own = chosen->remaining();
    extras.insert(extras.end(), own.begin(), own.end());
  }
  // The root refuses what it does not know; a group shows its help for a
  // word that names none of its commands; a command takes no word that
  // none of its arguments takes.
  if (chosen == root || !command || !command->Runnable()) {
    for (const auto& extra : extras) {
      if (extra.size() > 1 && extra[0] == '-') return core::Errorf("unknown flag: {}", extra);
    }
    if (chosen == root && !extras.empty()) return core::New(CLI::ExtrasError(extras).what());
    std::cout << HelpOf(chosen);
    return {};
  }
  if (!extras.empty()) return core::New(CLI::ExtrasError(extras).what());

  PreRun(command, args);
  if (auto err = flagutil::CheckRequired(flagutil::FullFlagSet(command))) return err;
  return command->Execute();
}

int CommandMain::Execute(int argc, const char* const* argv) {
  // A bad tracing setting leaves tracing off; the command runs all the same.
  if (auto err = frame::StartTracing(core::Context::Background(), "vivevezazo")) {
    log_->Warnw("tracing is off: bad setting", "error", err);
  }
  auto [ctx, span] = tracing::Start(core::Context::Background());
  srcCommand_->SetContext(ctx);

  std::vector<std::string> args(argv, argv + argc);
  core::Error err = Run(args);
  span->End();
  (void)frame::StopTracing(core::Context::Background());
  if (err) {
    log_->Errorf("{}", err.Text());
    return 1;
  }
  return 0;
}

}  // namespace vvz::cmd::vivevezazo::cmd
