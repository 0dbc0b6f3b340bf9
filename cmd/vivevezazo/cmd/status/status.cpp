/*
 * Prints the cluster's status report and, as a subcommand, the unresolved distributed
 * transactions. Both commands enter ClusterWork from their run callback and pass the store on to
 * their own clusterWork with standard output as the target. For the report, a collector gathers
 * the sections that the filters leave, and a status case joins it to a printer for the chosen
 * format. Text leaves through Write, which turns a failed stream into an error.
 */
#include "cmd/vivevezazo/cmd/status/status.h"

#include <iostream>

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/status/status.h"
#include "internal/cases/status/transactions/transactions.h"
#include "internal/docgen/docgen.h"
#include "internal/logger/silent/silent.h"
#include "internal/printer/printer.h"
#include "internal/status/collector.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd::status {
namespace {

constexpr const char* kLong =
    "Cluster status can be presented in groups: store, metadata, korvaned, replication group, master, dictionary, "
    "keeper, restart required params and Velha. Some tables may be abscent with message \"no data to display\" due "
    "to the current cluster configuration. If that is expected, you may want to use --filter or --exclude options";

constexpr const char* kTransactionsLong =
    "Shows distributed transactions that the Korvane built-in monitoring tools could not resolve.\n"
    "The cluster administrator can use this command to view the list of transactions and decide what\n"
    "to do with them. Transactions shown are older than 3 * korvane.monitor_dxact_timeout.";

// The daemons' request time-out for the report.
constexpr core::Duration kDaemonTimeout = core::Second * 2;

// Compares exactly, including case: "textTable" is accepted, "xml" is not.
bool KnownFormat(const std::string& f) {
  return f == printer::kFormatTable || f == printer::kFormatJSON || f == printer::kFormatText ||
         f == printer::kFormatTextTable;
}

// Flushing before the check matters: text still sitting in the buffer would hide a full disk or a
// closed output until after success had been reported.
core::Error Write(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return core::New("write status: output failed");
  return {};
}

}  // namespace

CommandStatus::CommandStatus(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("status", "Show korvane cluster status")),
      cfg_(settings->Config),
      log_(settings->Logger),
      paramStore_(settings->ParamStore) {
  srcCommand_->footer(kLong);
  // The default shown in the help is captured from the field's current value, so the initial
  // values in the class are the one place to change it.
  srcCommand_->add_option("-f,--format", format, "output format - table (\"table\"), json (\"json\") or text (\"text\")")
      ->capture_default_str();
  srcCommand_->add_option("-s,--sort", sort,
                          "status sorting order - by node (\"node\"), replication group (\"rg\") or status (\"status\")")
      ->capture_default_str();
  // Names are split at commas and not checked during parsing; a wrong one comes to light when data
  // is collected.
  srcCommand_
      ->add_option("--filter", filter,
                   "filter which sections to output: store (\"store\"), metadata (\"metadata\"), korvaned "
                   "(\"rezaradi\"), replication group (\"rg\"), master (\"master\"), dictionary (\"dictionary\"),"
                   "keeper (\"keeper\"), restart required params (\"restart_required_params\") and/or Velha status "
                   "(\"velha\")")
      ->delimiter(',');
  srcCommand_
      ->add_option("--exclude", exclude,
                   "filter which sections not to output: store (\"store\"), metadata (\"metadata\"), korvaned "
                   "(\"rezaradi\"), replication group (\"rg\", master (\"master\"), dictionary (\"dictionary\"),"
                   "keeper (\"keeper\"),restart required params  (\"restart_required_params\") and/or Velha status "
                   "(\"velha\")")
      ->delimiter(',');
  docgen::SetFlagValueName(srcCommand_.get(), "format", "table|json|text");
  docgen::SetFlagValueName(srcCommand_.get(), "sort", "node|rg|status");
  docgen::SetFlagValueName(srcCommand_.get(), "filter",
                           "store|metadata|korvaned|rg|master|dictionary|keeper|restart_required_params|velha");
  srcCommand_->Run([this](const core::Context& ctx) {
    // Format and sort order are checked before the cluster is contacted. Nothing returns after
    // Fatalf, so the code relies on it to end the process.
    if (!KnownFormat(format)) log_->Fatalf("{} output format is not supported", format);
    if (sort != "status" && sort != "rg" && sort != "node") log_->Fatalf("sorting status by {} is not supported", sort);
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, s, std::cout);
    });
  });

  // The subcommand is built from the same settings, so it reaches the same cluster configuration
  // and logger as its parent.
  auto transactions = std::make_shared<CommandTransactions>(settings);
  srcCommand_->add_subcommand(transactions->Command());
  // The subcommand's callback holds a bare this. Without this reference the object would be
  // destroyed at the end of the constructor and the callback would be left dangling.
  children_.push_back(transactions);
}

// Works in stages, and the first error ends it: stopped check, collector, printer, then the case
// that runs them. The target is a parameter, so the report can go to a stream other than standard
// output.
core::Error CommandStatus::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                       std::ostream& out) const {
  // Stands in for a missing logger, as the client, collector, printer and case below are all
  // handed one.
  logger::LoggerPtr log = log_ ? log_ : logger::silent::New();
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log, adapter::reseterrors::ConfigView(store)));
  // Set before the collector receives the client, so its requests to the daemons already run under
  // the two-second limit.
  client->WithTimeout(kDaemonTimeout);

  // Holds either an error or a yes or no: the first test below is for a failed lookup, the second
  // for the answer itself.
  auto stopped = store->IsClusterStopped(ctx);
  if (!stopped) return stopped.error();
  // A stopped cluster is a valid answer, not a failure. The line is plain text whatever format was
  // chosen, and filters, daemons and sections are not looked at.
  if (*stopped) return Write(out, "Cluster is STOPPED.\n");

  // Both lists become one option, whose result is not tested here: "--filter bogus" ends later as
  // "failed to collect data: unknown filter option: bogus".
  auto option = vvz::status::MakeFilterOption(ctx, filter, exclude);
  // The collector gets the configuration and the parameter provider as bare pointers; this
  // object's members keep the provider alive during the call.
  auto collector = vvz::status::NewCollector(ctx, log, vvz::status::StoreView(store),
                                             vvz::status::RezaradiView(client), cfg_, paramStore_.get(), {option});
  if (!collector) return core::Errorw(collector.error(), "error creating collector: {}", collector.error());
  auto p = printer::NewPrinter(format);
  if (!p) return core::Errorw(p.error(), "error creating printer: {}", p.error());
  // Highlighted titles only on a terminal.
  p->WithLogger(log)
      .WithConfig({.Widths = std::vector<double>{0.1, 0.4, 0.2, 0.2}})
      .WithSort(sort)
      .WithColors(terminal::IsTerminal());

  // The collector and printer are moved into the case and must not be used after this line. The
  // writer refers to out by reference, which holds because Exec finishes before the function
  // returns.
  cases::status::Case c{cases::status::CollectorOf(std::move(*collector)), cases::status::PrinterOf(std::move(*p)),
                        log, [&out](std::string_view text) { return Write(out, text); }};
  return c.Exec(ctx);
}

CommandTransactions::CommandTransactions(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("transactions", "Shows unresolved distributed transactions")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->footer(kTransactionsLong);
  srcCommand_->add_option("-r,--repgroup", repgroup,
                          "the name of specific replication group for which transaction list is displayed.\n"
                          "if not specified view transactions on all replication groups.");
  docgen::SetFlagValueName(srcCommand_.get(), "repgroup", "replication_group_name");
  // The group name is not checked here; a wrong one is reported once the cluster's groups are
  // known.
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, s, std::cout);
    });
  });
}

core::Error CommandTransactions::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                             std::ostream& out) const {
  // An empty repgroup selects all groups: on a cluster of shard-1 and shard-2 the output has both
  // keys, while "-r shard-2" leaves one.
  cases::status::transactions::Case c(log_, cases::status::transactions::StoreView(store), repgroup);
  return c.Exec(ctx, [&out](std::string_view text) { return Write(out, text); });
}

std::shared_ptr<CommandStatus> NewCommandStatus(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStatus>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::status
