#include "cmd/vivevezazo/cmd/history.h"

#include <algorithm>
#include <iostream>
#include <ostream>

#include "cmd/cluster_work.h"
#include "internal/json/json.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

// One output row.
struct message {
  std::string Time;
  std::string User;
  std::string Host;
  std::string Command;
  std::string Result;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("time", &message::Time, json::OmitEmpty),
                           json::Field("user", &message::User, json::OmitEmpty),
                           json::Field("host", &message::Host, json::OmitEmpty),
                           json::Field("command", &message::Command, json::OmitEmpty),
                           json::Field("result", &message::Result, json::OmitEmpty));
  }
};

// The borderless tab-separated table: an empty title line, the header,
// one line per row.
std::string TextTable(const std::vector<message>& rows) {
  const std::vector<std::string> titles{"TIME", "USER", "HOST", "COMMAND", "RESULT"};
  auto cells = [](const message& m) { return std::vector<std::string>{m.Time, m.User, m.Host, m.Command, m.Result}; };
  std::vector<size_t> widths;
  for (const auto& t : titles) widths.push_back(t.size());
  for (const auto& r : rows) {
    auto c = cells(r);
    for (size_t i = 0; i < c.size(); ++i) widths[i] = std::max(widths[i], c[i].size());
  }
  auto pad = [](const std::string& s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  std::string out = "\n";
  for (size_t i = 0; i < titles.size(); ++i) out += pad(titles[i], widths[i]) + (i + 1 < titles.size() ? "\t" : " ");
  out += "\n";
  for (const auto& r : rows) {
    auto c = cells(r);
    for (size_t i = 0; i < c.size(); ++i) out += pad(c[i], widths[i]) + "\t";
    out += "\n";
  }
  return out;
}

}  // namespace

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
  if (auto read = store.GetCommandHistory(ctx)) {
    history = std::move(read->first);
  } else if (!core::Is(read.error(), cluster::ErrNoData)) {
    return read.error();
  }
  if (format != "text" && format != "json") return core::New("format must be either 'text' or 'json'");

  std::vector<message> rows;
  rows.reserve(history.size());
  for (const auto& entry : history) {
    rows.push_back({entry.Time, entry.User, entry.Host, entry.Command, entry.Error.empty() ? "OK" : entry.Error});
  }
  if (!reverse) std::reverse(rows.begin(), rows.end());
  if (limit != 0 && limit < rows.size()) rows.resize(limit);

  if (format == "json") {
    auto text = json::TryEncodeIndent(rows, " ");
    if (!text) return text.error();
    out << *text << "\n";
    return {};
  }
  if (rows.empty()) return {};
  out << TextTable(rows);
  out.flush();
  return {};
}

std::shared_ptr<CommandHistory> NewCommandHistory(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandHistory>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
