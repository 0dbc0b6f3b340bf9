#include "internal/adapter/tidekeep/tidekeep.h"

#include <fmt/format.h>

#include "internal/exec/stream.h"
#include "internal/executables/executables.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::tidekeep {

core::Result<Tidekeep> New(exec::CommandFactoryPtr factory) {
  if (!factory) return core::Fail(core::Errorw(ErrInvalidParam, "factory not set: {}", ErrInvalidParam));
  return Tidekeep(std::move(factory));
}

Tidekeep::Tidekeep(exec::CommandFactoryPtr factory) : factory_(std::move(factory)), log_(logger::silent::New()) {}

Tidekeep& Tidekeep::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Tidekeep& Tidekeep::WithS3ConfigPath(std::string path) {
  s3ConfigPath_ = std::move(path);
  return *this;
}

std::vector<std::string> Tidekeep::InstanceArgs(const std::string& backupPath) const {
  std::vector<std::string> args{"show", "-B", backupPath, "--format=JSON"};
  if (!s3ConfigPath_.empty()) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", s3ConfigPath_});
  return args;
}

std::vector<std::string> Tidekeep::ArchiveArgs(const std::string& backupPath, const std::string& instance) const {
  std::vector<std::string> args{"show", "-B", backupPath, "--format=JSON", "--archive"};
  if (!instance.empty()) args.push_back("--instance=" + instance);
  if (!s3ConfigPath_.empty()) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", s3ConfigPath_});
  return args;
}

core::Result<std::string> Tidekeep::execTidekeepShow(const core::Context& parent, std::vector<std::string> args) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const std::string program = executables::PgTidekeep();
  auto cmd = factory_->NewCommand(ctx, program, std::move(args));
  if (!cmd) {
    log_->Errorw("lookup cmd", "command", program, "error", cmd.error());
    return core::Fail(span->SetError(cmd.error()));
  }
  exec::BufferWriter out, errs;
  (*cmd)->WithStdout(out).WithStderr(errs);
  if (auto err = (*cmd)->Run()) {
    std::string stderrText = errs.String();
    log_->Errorw("execute", "command", program, "error", err, "stderr", stderrText);
    return core::Fail(span->SetError(core::Errorw(err, "execute {}: {}: stderr: {}", program, err, stderrText)));
  }
  return out.String();
}

template <class T>
core::Result<std::vector<T>> Tidekeep::show(const core::Context& parent, std::vector<std::string> args) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto out = execTidekeepShow(ctx, std::move(args));
  if (!out) {
    log_->Errorw("lookup cmd", "command", executables::PgTidekeep(), "error", out.error());
    return core::Fail(out.error());
  }
  auto value = FirstValue(*out);
  if (!value) return core::Fail(span->SetError(value.error()));
  std::vector<T> list;
  if (auto err = json::Decode(*value, list)) return core::Fail(span->SetError(err));
  return list;
}

core::Result<std::vector<TidekeepInstanceInfo>> Tidekeep::GetInstanceInfo(const core::Context& ctx,
                                                                          const std::string& backupPath) const {
  return show<TidekeepInstanceInfo>(ctx, InstanceArgs(backupPath));
}

core::Result<std::vector<TidekeepArchiveInfo>> Tidekeep::GetArchiveInfo(const core::Context& ctx,
                                                                        const std::string& backupPath,
                                                                        const std::string& instance) const {
  return show<TidekeepArchiveInfo>(ctx, ArchiveArgs(backupPath, instance));
}

core::Result<std::string_view> FirstValue(std::string_view text) {
  auto err = json::Validate(text);
  if (!err) return text;
  // The codec refuses text after a whole value with a fault at the first
  // byte past it; the text before that byte is then the first value.
  if (const auto* syntax = core::As<json::SyntaxError>(err); syntax && syntax->offset() > 1) {
    std::string_view head = text.substr(0, syntax->offset() - 1);
    if (!json::Validate(head)) return head;
  }
  return core::Fail(std::move(err));
}

}  // namespace vvz::adapter::tidekeep
