/*
 * Builds the "tables" command tree and prints the description of one sharded table. CommandTable
 * holds CommandSharded, which holds the five leaf commands; each constructor creates its children
 * first and then hangs their Command() under its own. The same settings pointer is passed down to
 * every level.
 */
#include "cmd/vivevezazo/cmd/table/table.h"

#include <fmt/format.h>

#include <ostream>

namespace vvz::cmd::vivevezazo::cmd {

CommandTable::CommandTable(::vvz::cmd::CommonSettings* settings)
    : sharded_(NewCommandSharded(settings)), srcCommand_(::vvz::cmd::NewCommand("tables", "Manage tables")) {
  srcCommand_->footer("Manage tables");
  srcCommand_->require_subcommand(1);
  srcCommand_->add_subcommand(sharded_->Command());
}

CommandSharded::CommandSharded(::vvz::cmd::CommonSettings* settings)
    : info_(NewCommandInfo(settings)),
      list_(std::make_shared<CommandList>(settings)),
      norebalance_(std::make_shared<CommanNoRebalance>(settings)),
      partmove_(NewCommandPartMove(settings)),
      rebalance_(NewCommanRebalance(settings)),
      srcCommand_(::vvz::cmd::NewCommand("sharded", "Manage sharded tables")) {
  srcCommand_->footer("Manage sharded tables");
  srcCommand_->require_subcommand(1);
  // The braced list compiles only because the five Command() calls return the same type, so a new
  // subcommand must return it too.
  for (const auto& c : {info_->Command(), list_->Command(), norebalance_->Command(), partmove_->Command(),
                        rebalance_->Command()})
    srcCommand_->add_subcommand(c);
}

void PrintTableInfo(std::ostream& out, const cases::tables::sharded::info::TableInfo& info) {
  out << fmt::format("Table {}\n\n", info.Name);
  if (!info.ColocatedWith.empty()) out << fmt::format("Colocated with {}\n\n", info.ColocatedWith);
  out << "Partitions:\n\n";
  out << "Partition    RgID     Shard                            Master\n";
  // Widths 12, 8 and 32 plus one blank match the heading: partition 0 prints as "0" and twelve
  // blanks. A longer shard name is not cut and pushes Master to the right.
  for (const auto& p : info.Partitions) out << fmt::format("{:<12d} {:<8d} {:<32s} {}\n", p.ID, p.RgID, p.RepGroup, p.Master);
  out.flush();
}

std::shared_ptr<CommandTable> NewCommandTable(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandTable>(settings);
}

std::shared_ptr<CommandSharded> NewCommandSharded(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandSharded>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
