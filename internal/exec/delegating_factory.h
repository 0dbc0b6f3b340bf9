#pragma once
// A command factory for tests that hands every call to the system's own
// factory; a test overrides the calls it watches or changes.

#include <string>
#include <string_view>
#include <vector>

#include "internal/exec/command.h"

namespace vvz::exec {

class DelegatingFactory : public CommandFactory {
 public:
  bool CheckExist(const core::Context& ctx, std::string_view name) const override {
    return real_->CheckExist(ctx, name);
  }
  core::Result<CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                      std::vector<std::string> args) const override {
    return real_->NewCommand(ctx, name, std::move(args));
  }
  core::Result<CommandPtr> NewRemoteCommand(const core::Context& ctx, std::string_view host, std::string_view command,
                                            std::vector<std::string> args) const override {
    return real_->NewRemoteCommand(ctx, host, command, std::move(args));
  }
  CommandFactory& WithPort(int) override { return *this; }
  core::Error WithPrivateKey(std::string_view) override { return {}; }
  CommandFactory& WithTimeout(core::Duration) override { return *this; }
  CommandFactory& WithUser(std::string) override { return *this; }
  CommandFactory& WithKnownHostsFile(std::string) override { return *this; }

 protected:
  CommandFactoryPtr real_ = NewFactory();
};

}  // namespace vvz::exec
