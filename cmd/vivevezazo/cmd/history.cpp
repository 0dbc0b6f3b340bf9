/*
 * Reads the recorded commands from the cluster store and prints them as a text table or as JSON.
 * The callback reaches clusterWork through ClusterWork; there the entries are turned into message
 * rows, put in order, cut to the limit and only then formatted. The two field lists of message
 * tell the table printer and the JSON encoder how to show the same row.
 */
#include "cmd/vivevezazo/cmd/history.h"

#include <algorithm>
#include <iostream>
#include <ostream>

#include "cmd/cluster_work.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/printer/printer.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

// One output row.
struct message {
  std::string Time;
  std::string User;
  std::string Host;
  std::string Command;
  std::string Result;
  static constexpr auto PrinterFields() {
    return std::make_tuple(printer::Field("Time", &message::Time, {.title = "TIME", .json = "time"}),
                           printer::Field("User", &message::User, {.title = "USER", .json = "user"}),
                           printer::Field("Host", &message::Host, {.title = "HOST", .json = "host"}),
                           printer::Field("Command", &message::Command, {.title = "COMMAND", .json = "command"}),
                           printer::Field("Result", &message::Result, {.title = "RESULT", .json = "result"}));
  }
  // OmitEmpty leaves a key out of the JSON object when its string is empty. This does not happen
  // to result, because clusterWork fills it with "OK" when the entry has no error.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("time", &message::Time, json::OmitEmpty),
                           json::Field("user", &message::User, json::OmitEmpty),
                           json::Field("host", &message::Host, json::OmitEmpty),
                           json::Field("command", &message::Command, json::OmitEmpty),
                           json::Field("result", &message::Result, json::OmitEmpty));
  }
};

}  // namespace

// The defaults shown in the help come from the member initialisers through capture_default_str, so
// changing a default in the class changes the help too.
CommandHistory::CommandHistory(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("history", "Returns the history of cluster modification commands")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_option("-f,--format", format, "output format: 'text'|'json'")->capture_default_str();
  srcCommand_->add_option("-l,--limit", limit, "limit number of showed commands (maximum - 200)")
      ->capture_default_str();
  srcCommand_->add_flag("-r,--reverse", reverse, "reverse order");
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, *s, std::cout);
    });
  });
}

core::Error CommandHistory::clusterWork(const core::Context& ctx, cluster::ClusterStore& store,
                                        std::ostream& out) const {
  std::vector<cluster::CommandResult> history;
  // ErrNoData means that no history exists yet and is treated as an empty list; other read errors
  // end the command.
  if (auto read = store.GetCommandHistory(ctx)) {
    history = std::move(read->first);
  } else if (!core::Is(read.error(), cluster::ErrNoData)) {
    return read.error();
  }
  // The format is checked before anything is written, but after the read, so a failing store is
  // reported ahead of a wrong format.
  if (format != "text" && format != "json") return core::New("format must be either 'text' or 'json'");

  std::vector<message> rows;
  rows.reserve(history.size());
  for (const auto& entry : history) {
    rows.push_back({entry.Time, entry.User, entry.Host, entry.Command, entry.Error.empty() ? "OK" : entry.Error});
  }
  // The order is settled before the cut, so it decides which rows survive. With 30 stored entries
  // and a limit of 20, the default run shows entries 30 down to 11, and --reverse shows entries 1
  // to 20. A limit of 0 turns the cut off.
  if (!reverse) std::reverse(rows.begin(), rows.end());
  if (limit != 0 && limit < rows.size()) rows.resize(limit);

  // JSON is written even for an empty history, so a reader still gets a document, whereas the text
  // format prints nothing at all in that case.
  if (format == "json") {
    auto text = json::TryEncodeIndent(rows, " ");
    if (!text) return text.error();
    out << *text << "\n";
    return {};
  }
  if (rows.empty()) return {};
  auto p = printer::NewPrinter(printer::kFormatTextTable);
  if (!p) return p.error();
  // The silent logger keeps the printer's own messages out of the command's output.
  p->WithLogger(logger::silent::New());
  auto text = p->Print({printer::Item{"", std::move(rows)}});
  if (!text) return text.error();
  out << *text;
  out.flush();
  return {};
}

std::shared_ptr<CommandHistory> NewCommandHistory(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandHistory>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
