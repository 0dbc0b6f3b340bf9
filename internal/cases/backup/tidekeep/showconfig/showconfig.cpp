/*
 * Builds a show-config command line from the fields of a case, runs it on this host and sends its
 * output straight to the caller's writer. Standard error is collected apart, so a failure can be
 * logged with the utility's own words while the returned error stays that of the run.
 */
#include "internal/cases/backup/tidekeep/showconfig/showconfig.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::showconfig {

std::vector<std::string> Case::Args() const {
  std::vector<std::string> args{"show-config", "-B", backupPath, "--instance", shard};
  if (!format.empty()) args.insert(args.end(), {"--format", format == "text" ? "plain" : format});
  if (!s3ConfigPath.empty()) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", s3ConfigPath});
  if (noScaleUnits) args.emplace_back("--no-scale-units");
  return args;
}

core::Error Case::Exec(const core::Context& parent) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const logger::LoggerPtr l = log ? log : logger::silent::New();
  const std::string program = executables::PgTidekeep();
  auto args = Args();
  // The text for the log is made here because args is moved into the command below.
  const std::string text = fmt::format("{} {}", program, fmt::join(args, " "));
  // The only field checked before the run; a missing logger or writer has a default.
  if (!factory) return span->SetError(core::New("command factory not set"));
  auto cmd = factory->NewCommand(ctx, program, std::move(args));
  if (!cmd) {
    l->Errorw("tidekeep command failed", "command", text, "error", cmd.error());
    return span->SetError(cmd.error());
  }
  exec::BufferWriter errs;
  (*cmd)->WithStdout(out ? *out : exec::Stdout()).WithStderr(errs);
  l->Debugw("run", "command", text);
  if (auto err = (*cmd)->Run()) {
    l->Errorw("tidekeep command failed", "command", text, "error", errs.String());
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cases::backup::tidekeep::showconfig
