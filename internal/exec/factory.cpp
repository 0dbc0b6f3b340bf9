#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/exec/command.h"
#include "internal/exec/local.h"
#include "internal/exec/quote.h"
#include "internal/exec/remote.h"
#include "internal/tracing/span.h"

namespace vvz::exec {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

class Factory final : public CommandFactory {
 public:
  bool CheckExist(const core::Context& ctx, std::string_view name) const override {
    auto [cctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(std::string(name))});
    return LookPath(name).has_value();
  }

  core::Result<CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                      std::vector<std::string> args) const override {
    auto [cctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    std::vector<std::string> masked;
    for (const auto& a : args) masked.push_back(MaskSecrets(a));
    span->AddAttrs({tracing::CommandAttr(std::string(name)), {"args", masked}});
    auto path = LookPath(name);
    if (!path) return core::Fail(span->SetError(path.error()));
    return CommandPtr(std::make_unique<LocalCommand>(ctx, std::string(name), *path, std::move(args)));
  }

  core::Result<CommandPtr> NewRemoteCommand(const core::Context& ctx, std::string_view host, std::string_view command,
                                            std::vector<std::string> args) const override {
    auto cmd = RemoteCommand::Connect(ctx, settings_, host, RemoteCommandLine(command, args));
    if (!cmd) return core::Fail(cmd.error());
    return CommandPtr(std::move(*cmd));
  }

  CommandFactory& WithPort(int port) override {
    settings_.port = port;
    return *this;
  }

  core::Error WithPrivateKey(std::string_view path) override {
    auto key = LoadPrivateKey(path);
    if (!key) return key.error();
    settings_.signer = std::move(*key);
    return {};
  }

  CommandFactory& WithTimeout(core::Duration timeout) override {
    settings_.timeout = timeout;
    return *this;
  }

  CommandFactory& WithUser(std::string user) override {
    settings_.user = std::move(user);
    return *this;
  }

  CommandFactory& WithKnownHostsFile(std::string path) override {
    settings_.known_hosts = std::move(path);
    return *this;
  }

 private:
  SSHSettings settings_;
};

}  // namespace

CommandFactoryPtr NewFactory() { return std::make_shared<Factory>(); }

core::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return core::Fail(ErrNotFound);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return core::Fail(ErrNotFound);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element would mean the current directory; like the shell's
    // secure form, it is not searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + n;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Fail(ErrNotFound);
}

}  // namespace vvz::exec
