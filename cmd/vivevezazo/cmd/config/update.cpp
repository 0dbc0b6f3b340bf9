/*
 * Turns the command line of `config update` into one run of the update engine. The constructor
 * ties the flags to members, exec parses the wait and fetches the specification text, and only
 * then is the store work started with clusterWork. That step checks that the text decodes, gathers
 * host, account, validators and the stored cluster data, and hands them to the engine, which makes
 * the actual change. Errors in exec itself are returned through the span, while clusterWork also
 * logs each one with the step that failed.
 */
#include "cmd/vivevezazo/cmd/config/update.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cases/update/update.h"
#include "internal/core/errno_text.h"
#include "internal/docgen/docgen.h"
#include "internal/exec/command.h"
#include "internal/json/json.h"
#include "internal/pg/params/loader.h"
#include "internal/pg/params/validator.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kShort =
    "Update Marlo's or full Korvane's spec at all repgroups and in the store (for new repgroups)";
constexpr const char* kLong =
    "Update Marlo's or full Korvane's spec at all repgroups and in the store (for new repgroups). Spec type is "
    "determined automatically. This is not atomic, so should be retried in case of any failures.";

constexpr const char* kExample = R"md(Write a shard specification file whose `pgParameters` set `max_connections`
to "200":

```
$ cat max_connections.json
{"pgParameters": {"max_connections": "200"}}
```

Then apply it as a patch to the current specification:

```
$ vivevezazo config update --patch --file max_connections.json
```

Since `max_connections` needs a restart to take effect, the instances are restarted after the update.
)md";

// Takes the place of the store's ErrNoData in clusterWork, so the caller gets a statement about
// the cluster instead of a store error.
const core::Error ErrClusterNotInitialized = core::Sentinel("The database cluster is not initialized");

// The server-parameter validators as the engine's validators.
using ValidatorView = ValidatorAs<cases::update::Validator>;

// Runs the server tools as the postgres account with a 5 second limit; the parameter loader in
// clusterWork gets its commands from here.
exec::CommandFactoryPtr ToolFactory() {
  auto f = exec::NewFactory();
  f->WithUser("postgres").WithPort(22).WithTimeout(std::chrono::seconds(5));
  return f;
}

// Hands back the same error it logged, so a call can sit inside span->SetError and one statement
// logs, marks the span and returns.
core::Error logged(const logger::LoggerPtr& log, std::string_view message, core::Error err) {
  log->Errorw(message, "error", err);
  return err;
}

}  // namespace

// The flags write straight into opts_, waitText_ and args_, and the run callback keeps `this`, so
// the object must stay at one address for as long as the command can be parsed or run.
CommandUpdate::CommandUpdate(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("update", kShort)),
      cfg_(settings->Config),
      log_(settings->Logger),
      paramProvider_(settings->ParamStore),
      fdw_(NewCommandFDW(settings)) {
  srcCommand_->footer(kLong);
  srcCommand_->add_flag("-p,--patch", opts_.patch, "patch the current cluster specification instead of replacing it");
  srcCommand_->add_option("-f,--file", opts_.file,
                          "file containing a complete cluster specification or a patch to apply to the current "
                          "cluster specification. if '-', read from stdin");
  srcCommand_->add_flag("-y,--yes", opts_.yes, "approve operation");
  srcCommand_->add_flag("--force", opts_.force, "force update");
  srcCommand_->add_flag("--repair", opts_.repairMode, "repair mode");
  srcCommand_->add_option("-w,--wait", waitText_,
                          "wait for postgresql configuration to be updated (default 60m. example: 2h45m, 1m30s, 5m, "
                          "10s)");
  docgen::SetFlagValueName(srcCommand_.get(), "file", "shard_spec_file");
  docgen::AddCommandExample(srcCommand_.get(), "Updating PostgreSQL Configuration Settings", kExample);
  // The positional specification is collected in a vector, which lets readInput count the
  // arguments and word the error itself; the empty group keeps it out of the help text.
  srcCommand_->add_option("spec", args_)->group("");
  srcCommand_->add_subcommand(fdw_->Command());
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

// Yields the raw text from exactly one source: the argument, standard input for "-", or the named
// file. The checks come first, so a wrong combination fails before anything is read. For example,
// one argument together with `-f a.json` is refused, and so is giving neither.
core::Result<std::string> CommandUpdate::readInput() const {
  if (args_.size() > 1) return core::Fail(core::Errorf("accepts at most {} arg(s), received {}", 1, args_.size()));
  if (opts_.file.empty() && args_.empty()) {
    return core::Fail(core::New("no cluster spec provided as argument and no file provided (--file/-f option)"));
  }
  if (!opts_.file.empty() && !args_.empty()) {
    return core::Fail(core::New(
        "cluster spec must be provided as direct argument or as file to read (--file/-f option), but not both"));
  }
  if (!args_.empty()) return args_.front();
  if (opts_.file == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    // Only a broken stream counts as a failure. Empty input is no error here: the result is an
    // empty string, which goes on to the decode in clusterWork.
    if (std::cin.bad()) {
      auto cause = core::New("read error");
      return core::Fail(core::Errorw(cause, "failed to read from stdin: {}", cause));
    }
    return in.str();
  }
  std::ifstream f(opts_.file, std::ios::binary);
  if (!f) {
    auto cause = core::New(fmt::format("open {}: {}", opts_.file, core::ErrnoText(errno)));
    return core::Fail(core::Errorw(cause, "failed to read file: {}", cause));
  }
  // Stream buffer iterators copy every byte, where formatted extraction would drop whitespace.
  std::string text(std::istreambuf_iterator<char>(f), {});
  if (f.bad()) {
    auto cause = core::New(fmt::format("read {}", opts_.file));
    return core::Fail(core::Errorw(cause, "failed to read file: {}", cause));
  }
  return text;
}

core::Error CommandUpdate::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // The wait is kept as text until now so that a bad value is reported with the flag's name and
  // the quoted input. "1m30s" becomes 90 seconds.
  auto wait = core::Duration::Parse(waitText_);
  if (!wait) {
    return span->SetError(core::Errorw(wait.error(), "invalid argument {} for \"-w, --wait\" flag: {}",
                                       core::Quote(waitText_), wait.error()));
  }
  // A parsed duration may carry a sign, so "-5m" gets this far and is refused here; zero passes.
  if (*wait < core::Duration()) {
    return span->SetError(core::Errorf("invalid argument {} for \"-w, --wait\" flag: negative duration",
                                       core::Quote(waitText_)));
  }
  opts_.wait = *wait;
  auto input = readInput();
  if (!input) return span->SetError(input.error());
  // The callback borrows the local input, so it must not be kept beyond this call.
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_,
      [this, &input](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, *input); }));
}

// Relies on exec having set opts_.wait. The decode at the start is a check only: its result is
// dropped and the engine receives the original text.
core::Error CommandUpdate::clusterWork(const core::Context& parent, const cluster::ClusterStorePtr& store,
                                       const std::string& spec) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Any JSON object passes (unknown keys ignored); the engine decides the
  // kind itself.
  if (auto err = json::Decode(spec, *std::make_unique<entities::cluster::ClusterSpecNew>())) {
    return span->SetError(logged(log_, "failed to unmarshal cluster spec", err));
  }
  // Host and account name are looked up before the store is read, because the revisions case needs
  // both to record where an update came from and who ran it.
  auto host = adapter::os::NewManager()->Hostname();
  if (!host) return span->SetError(logged(log_, "failed to get hostname", host.error()));
  auto account = adapter::os::CurrentAccount();
  if (!account) return span->SetError(logged(log_, "failed to get current user", account.error()));

  auto loader = pg::params::New(ToolFactory(), adapter::os::NewManager());
  auto params = pg::params::NewService(loader);
  params->WithLogger(log_);

  auto revisions = cases::config::revisions::NewCase(cases::config::revisions::ViewOf(store));
  if (!revisions) return span->SetError(logged(log_, "failed to create config versioner", revisions.error()));
  (*revisions)->WithLogger(log_).WithHostname(*host).WithUser(account->Name);

  // Must come before the engine is built, since the second validator is made from the stored
  // specification. A missing document is told apart from other read failures and gets its own
  // message.
  auto data = store->GetClusterData(ctx);
  if (!data) {
    if (core::Is(data.error(), cluster::ErrNoData)) {
      return span->SetError(logged(log_, "cluster not initialized", ErrClusterNotInitialized));
    }
    return span->SetError(logged(log_, "failed to get cluster data", data.error()));
  }
  auto noDecreasing = pg::params::NewNoDecreasingValidator(data->Spec.MarloSpec);

  // Both validators go in through the same adapter type, the catalogue-based one first and the one
  // made from the current specification second.
  auto engine = cases::update::New(cases::update::NewClusterView(store), *revisions, spec,
                                   paramProvider_,
                                   {std::make_shared<ValidatorView>(params), std::make_shared<ValidatorView>(noDecreasing)});
  if (!engine) return span->SetError(logged(log_, "failed to create update case", engine.error()));
  (*engine)->WithLogger(log_).WithWait(opts_.wait).WithRepairMode(opts_.repairMode).WithForce(opts_.force);
  // Patch mode is only ever switched on; without the flag the engine keeps its own default.
  if (opts_.patch) (*engine)->WithPatch();
  (*engine)->WithRestartCase(NewRestartCase(store, log_)).WithYes(opts_.yes);
  if (auto err = (*engine)->Exec(ctx)) return span->SetError(logged(log_, "failed to execute update case", err));
  return {};
}

std::shared_ptr<CommandUpdate> NewCommandUpdate(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandUpdate>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
