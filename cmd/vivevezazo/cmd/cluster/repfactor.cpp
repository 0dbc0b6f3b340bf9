/*
 * Builds the parent command and hangs the set command under it. The parent gets no run callback
 * here, so the work happens in the child. One text serves as description, footer and long help.
 */
#include "cmd/vivevezazo/cmd/cluster/repfactor.h"

#include "internal/docgen/docgen.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

CommandRepfactor::CommandRepfactor(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("repfactor", "Manage repfactor")), set_(repfactor::NewCommandSet(settings)) {
  srcCommand_->footer("Manage repfactor");
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = "Manage repfactor";
  srcCommand_->add_subcommand(set_->Command());
}

std::shared_ptr<CommandRepfactor> NewCommandRepfactor(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRepfactor>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
