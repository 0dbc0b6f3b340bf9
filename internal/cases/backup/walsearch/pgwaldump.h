#pragma once
// The WAL dump runner: the installation's pg_waldump over segments of one
// directory, run on this host, its output held in memory.

#include <memory>
#include <string>

#include "internal/cases/backup/walsearch/walsearch.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::walsearch::pgwaldump {

inline const core::Error ErrFactoryNotSet = core::Sentinel("factory not set");

class Command final : public WalReader {
 public:
  // An absent logger leaves the setting as it was.
  Command& WithLogger(logger::LoggerPtr log);
  // pg_waldump -p dir first last; a failed run gives "execute %s: %w:
  // stderr: %s".
  core::Result<std::string> Exec(const core::Context& ctx, const std::string& dir, const std::string& first,
                                 const std::string& last) override;

 private:
  friend core::Result<std::shared_ptr<Command>> NewCommand(exec::CommandFactoryPtr factory);
  Command() = default;
  exec::CommandFactoryPtr factory_;
  logger::LoggerPtr log_;
};

// "factory not set" without a factory.
core::Result<std::shared_ptr<Command>> NewCommand(exec::CommandFactoryPtr factory);

}  // namespace vvz::cases::backup::walsearch::pgwaldump
