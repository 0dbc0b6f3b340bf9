/*
 * Collects the state of the cluster's instances and prints it in the chosen format and order. The
 * run callback checks both options, then ClusterWork supplies the store and clusterWork does the
 * rest: collector, blocks, printer items, text, stream. The Describe specialisation tells the
 * printer which Message fields become columns and which sort names they answer to. The report is
 * written in one piece after printing has succeeded, so a failed collection or print leaves the
 * output stream untouched.
 */
#include "cmd/vivevezazo/cmd/cluster/topology.h"

#include <iostream>
#include <set>

#include "cmd/cluster_work.h"
#include "internal/cluster/topology/topology.h"
#include "internal/docgen/docgen.h"
#include "internal/printer/printer.h"
#include "internal/tracing/span.h"

namespace vvz::printer {

// The topology rows as the printer shows them: four sortable columns,
// every field left out of JSON when empty.
template <>
struct Describe<cluster::topology::Message> {
  using M = cluster::topology::Message;
  // The order here is the column order, and the widths given in clusterWork follow it. Priority
  // has no sort name, so it cannot be sorted by.
  static constexpr auto fields = std::make_tuple(
      Field("Host", &M::Host, {.title = "HOST", .sort = "host", .omit = json::OmitEmpty}),
      Field("Port", &M::Port, {.title = "PORT", .sort = "port", .omit = json::OmitEmpty}),
      Field("Keeper", &M::Keeper, {.title = "KEEPER", .sort = "keeper", .omit = json::OmitEmpty}),
      Field("Status", &M::Status, {.title = "STATUS", .sort = "status", .omit = json::OmitEmpty}),
      Field("Priority", &M::Priority, {.title = "PRIORITY", .omit = json::OmitEmpty}));
};

}  // namespace vvz::printer

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

namespace {

constexpr const char* kLong =
    "Show cluster topology. If instance is available but has some database errors, status will be ERROR; if it is "
    "not available at all, status would show the last time it was online; if even that information is missing, "
    "status would be UNKNOWN.";

// These must stay equal to the sort names in Describe above. A new sortable column needs its name
// in both places, and in the --sort help text.
const std::set<std::string>& SortKeys() {
  static const std::set<std::string> keys{"host", "port", "status", "keeper"};
  return keys;
}

bool KnownFormat(const std::string& f) {
  return f == printer::kFormatTable || f == printer::kFormatJSON || f == printer::kFormatText ||
         f == printer::kFormatTextTable;
}

}  // namespace

CommandTopology::CommandTopology(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("topology", "Show cluster topology")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->footer(kLong);
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kLong;
  srcCommand_->add_option("-f,--format", format, "output format - table (\"table\"), json (\"json\") or text (\"text\")")
      ->capture_default_str();
  srcCommand_
      ->add_option("-s,--sort", sort,
                   "topology sorting order - by host (\"host\"), port (\"port\"), keeper (\"keeper\") or status "
                   "(\"status\")")
      ->capture_default_str();
  docgen::SetFlagValueName(srcCommand_.get(), "format", "table|json|text");
  docgen::SetFlagValueName(srcCommand_.get(), "sort", "host|port|keeper|status");
  srcCommand_->Run([this](const core::Context& ctx) {
    // Both options are checked before the span and the cluster work begin, so a bad value is
    // reported without touching the store.
    if (!KnownFormat(format)) log_->Fatalf("{} output format is not supported", format);
    if (!SortKeys().contains(sort)) log_->Fatalf("sorting topology by {} is not supported", sort);
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
    return span->SetError(::vvz::cmd::ClusterWork(
        sctx, cfg_, log_,
        [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, std::cout); }));
  });
}

core::Error CommandTopology::clusterWork(const core::Context& parent, const cluster::ClusterStorePtr& store,
                                         std::ostream& out) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto collector = cluster::topology::NewCollector(ctx, log_, cluster::topology::StoreView(store));
  if (!collector) {
    return span->SetError(core::Errorw(collector.error(), "error collecting data: {}", collector.error()));
  }
  auto [blocks, errors] = collector->GetTopologyData(ctx);
  // One error is enough to withhold the whole report, even if some blocks were collected. Each
  // error is logged first, because the returned one only points back to them.
  if (!errors.empty()) {
    for (const auto& e : errors) log_->Error(e);
    return span->SetError(core::New("failed to get topology info: see information above"));
  }
  // An empty topology is not a failure: the hint goes to the log, nothing is written to out and
  // the command succeeds.
  if (blocks.empty()) {
    log_->Info(
        "the cluster configuration may not have been initialized or nodes may not have been added to the cluster");
    return {};
  }
  auto p = printer::NewPrinter(format);
  if (!p) return span->SetError(p.error());
  // Five widths for the five fields of Describe, first to last. They add up to 0.9.
  p->WithConfig({.Widths = std::vector<double>{0.1, 0.2, 0.2, 0.2, 0.2}}).WithLogger(log_).WithSort(sort);
  std::vector<printer::Item> items;
  items.reserve(blocks.size());
  for (auto& b : blocks) {
    printer::Item item{b.Title, {}};
    // A block without messages still becomes an item, so its title is printed with no rows. The
    // messages are moved out, so blocks must not be read after this loop.
    if (b.Messages) item.Messages = std::move(*b.Messages);
    items.push_back(std::move(item));
  }
  auto text = p->Print(items);
  if (!text) return span->SetError(text.error());
  out << *text;
  out.flush();
  // Checked after the flush, since buffered text may fail only when it is really written, for
  // example on a full disk.
  if (!out) return span->SetError(core::New("write topology: output failed"));
  return {};
}

std::shared_ptr<CommandTopology> NewCommandTopology(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandTopology>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
