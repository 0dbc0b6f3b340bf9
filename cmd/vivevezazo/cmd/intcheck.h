#pragma once
// "intcheck": the checksum utility run on every node (or one) by its
// daemon, over the node's PostgreSQL instances.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/json/descriptor.h"

namespace vvz::cmd::vivevezazo::cmd {

// The parameters of "pg_fixity_audit", all four always sent.
struct IntCheckParams {
  bool IsSystem = false;
  bool IsUser = false;
  bool IsCatalog = false;
  bool IsWrite = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("system", &IntCheckParams::IsSystem),
                           json::Field("user", &IntCheckParams::IsUser),
                           json::Field("catalog", &IntCheckParams::IsCatalog),
                           json::Field("output", &IntCheckParams::IsWrite));
  }
};

class CommandIntCheck final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandIntCheck(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  // The flag rules, checked before anything is read or sent.
  core::Error validate() const;

  std::string node;
  bool system = false;
  bool user = false;
  bool catalog = false;
  bool output = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettings* settings_;
};

std::shared_ptr<CommandIntCheck> NewCommandIntCheck(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
