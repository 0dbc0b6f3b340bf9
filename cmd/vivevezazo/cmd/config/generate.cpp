// "config generate" and "config verify".

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/cases/config/generate/generate.h"
#include "internal/cases/config/verify/verify.h"
#include "internal/core/errno_text.h"
#include "internal/docgen/docgen.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

// Shared by the config commands: work is called with a store, and its error comes back through
// ClusterWork.
core::Error ConfigCommand::InFrame(
    const core::Context& ctx,
    const std::function<core::Error(const core::Context&, const cluster::ClusterStorePtr&)>& work) {
  return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, work);
}

// Turns the text of --wait into a duration. Text that does not parse keeps its cause in the
// returned error, while a value that parses but lies below zero is refused separately. Zero
// passes.
core::Result<core::Duration> ConfigCommand::ParseWait() const {
  auto wait = core::Duration::Parse(waitText_);
  if (!wait) {
    return core::Fail(core::Errorw(wait.error(), "invalid argument {} for \"-w, --wait\" flag: {}",
                                   core::Quote(waitText_), wait.error()));
  }
  if (*wait < core::Duration()) {
    return core::Fail(
        core::Errorf("invalid argument {} for \"-w, --wait\" flag: negative duration", core::Quote(waitText_)));
  }
  return *wait;
}

namespace {

class CommandGenerate final : public ConfigCommand {
 public:
  explicit CommandGenerate(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "generate", "generate default korvane configuration") {
    srcCommand_
        ->add_option("-f,--file", file_,
                     "name of the file to write generated config to. Use '-' instead of filename to print data to "
                     "stdout")
        ->capture_default_str();
    docgen::SetFlagValueName(srcCommand_.get(), "file", "filename");
    srcCommand_->add_flag("--with-topology", withTopology_, "generate topology example description");
    // The store is left unnamed because generating defaults does not use it; the command still
    // runs inside the common frame.
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr&) { return exec(c); });
    });
  }

 private:
  core::Error exec(const core::Context& ctx) {
    // The file will hold the cluster's passwords once edited: only its
    // owner may read it.
    auto out = Output::Open(file_, file_ == "-", 0600);
    if (!out) return out.error();
    // The case borrows a plain pointer to the stream owned by out, so out must stay in scope until
    // Exec returns. Without a configured logger a silent one stands in, so the case always gets a
    // logger.
    cases::config::generate::Case c{.log = log_ ? log_ : logger::silent::New(),
                                    .out = &(*out)->Stream(),
                                    .withTopology = withTopology_,
                                    .provider = paramStore_};
    return c.Exec(ctx);
  }

  std::string file_ = "-";
  bool withTopology_ = false;
};

// Reads the whole specification into memory, from standard input for "-" and otherwise from the
// named file. Empty input is not an error here: it gives an empty string, and judging it is left
// to the verification.
core::Result<std::string> readSpec(const std::string& file) {
  if (file == "-") {
    // Inserting an empty buffer marks this string stream as failed, not std::cin, so the check
    // below looks at std::cin alone.
    std::ostringstream in;
    in << std::cin.rdbuf();
    if (std::cin.bad()) return core::Fail(core::New("read standard input: read error"));
    return in.str();
  }
  // Binary mode hands the bytes on unchanged, without translating line ends.
  std::ifstream f(file, std::ios::binary);
  if (!f) return core::Fail(core::New(fmt::format("open {}: {}", file, core::ErrnoText(errno))));
  std::string text(std::istreambuf_iterator<char>(f), {});
  if (f.bad()) return core::Fail(core::New(fmt::format("read {}: read error", file)));
  return text;
}

class CommandVerify final : public ConfigCommand {
 public:
  explicit CommandVerify(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "verify", "verify korvane specification") {
    srcCommand_
        ->add_option("-f,--file", file_,
                     "name of the file from which a config is read for verification. Use '-' instead of filename to "
                     "read data from stdin")
        ->capture_default_str();
    docgen::SetFlagValueName(srcCommand_.get(), "file", "filename");
    // Unlike generate, this callback passes the store on. It is dereferenced for the call, so exec
    // borrows it and must not keep it.
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, *s); });
    });
  }

 private:
  core::Error exec(const core::Context& ctx, cluster::ClusterStore& store) {
    // The input is read before anything else, so an unreadable file is reported without touching
    // the store.
    auto text = readSpec(file_);
    if (!text) return text.error();
    // This is the only use of the store here; the case below works on the text, the validator and
    // the parameters.
    UseLayoutDataDir(ctx, store);
    // The catalogue validator is wrapped to fit the interface the case expects. The text is moved
    // in and is empty or unspecified afterwards.
    cases::config::verify::Case c{
        .validator = std::make_shared<ValidatorAs<cases::config::verify::Validator>>(NewCatalogueValidator(log_)),
        .spec = std::move(*text),
        .log = log_,
        .provider = paramStore_};
    // The OK message is printed only after Exec has returned no error, so scripts can rely on
    // either the message or the failure.
    if (auto err = c.Exec(ctx)) return err;
    std::cout << "Korvane configuration file is OK\n";
    std::cout.flush();
    return {};
  }

  std::string file_ = "-";
};

}  // namespace

// The command class is hidden in the unnamed namespace, so callers get it through its base type.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandGenerate(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandGenerate>(settings);
}

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandVerify(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandVerify>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
