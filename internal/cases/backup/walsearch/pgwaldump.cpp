/*
 * Runs pg_waldump for a range of segments and returns its whole standard output as one string.
 * NewCommand sets the factory and a silent logger before handing the object out, and Exec relies
 * on both without a null check.
 */
#include "internal/cases/backup/walsearch/pgwaldump.h"

#include "internal/exec/stream.h"
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::backup::walsearch::pgwaldump {

core::Result<std::shared_ptr<Command>> NewCommand(exec::CommandFactoryPtr factory) {
  if (!factory) return core::Fail(ErrFactoryNotSet);
  // The constructor is private, so make_shared could not call it; this friend can.
  std::shared_ptr<Command> c(new Command());
  c->factory_ = std::move(factory);
  c->log_ = logger::silent::New();
  return c;
}

Command& Command::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::string> Command::Exec(const core::Context& ctx, const std::string& dir, const std::string& first,
                                        const std::string& last) {
  const std::string program = executables::PgWaldump();
  auto cmd = factory_->NewCommand(ctx, program, {"-p", dir, first, last});
  if (!cmd) return core::Fail(cmd.error());
  log_->Debugw("pg_waldump", "segment", first);
  exec::BufferWriter out, err;
  (*cmd)->WithStdout(out).WithStderr(err);
  if (auto run = (*cmd)->Run()) {
    // The run error is wrapped as the cause, and the captured stderr goes into the text.
    return core::Fail(core::Errorw(run, "execute {}: {}: stderr: {}", program, run, err.String()));
  }
  return out.String();
}

}  // namespace vvz::cases::backup::walsearch::pgwaldump
