/*
 * Learns the server's parameters by asking a real server: Load creates a temporary instance, runs
 * a fixed set of statements in single-user mode and parses the YAML text printed by the last one.
 * The steps depend on each other, as initdb must write postgresql.conf before the preload line can
 * be appended, and the server reads that line at start. Under root, both programs run through
 * setpriv as the owner of the data directory. The temporary directory is removed on success and
 * failure alike, and CachedLoader can keep a successful result for later calls.
 */
#include "internal/pg/params/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "internal/exec/stream.h"
#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/params/yaml_decode.h"
#include "internal/tracing/span.h"

namespace vvz::pg::params {
namespace {

namespace yd = yamldecode;

// Includes the opening quote, so the YAML text starts right after the marker.
constexpr std::string_view kMarker = "describe_config_yaml = \"";
constexpr std::string_view kPreload = "shared_preload_libraries = 'postgres_fdw, korvane, blockwatch, velha'";
// Single-user mode ends a command at a newline, so each statement has to stay on one line. The
// extensions come first because the last statement calls a function in the korvane schema.
constexpr std::string_view kStatements =
    "CREATE EXTENSION korvane CASCADE\n"
    "CREATE EXTENSION blockwatch CASCADE\n"
    "CREATE EXTENSION velha CASCADE\n"
    "SELECT korvane.describe_config_yaml()";

const core::Error ErrParseOutput = core::Sentinel("failed parse command output");

core::Result<ConfigParameter> DecodeParameter(const YAML::Node& node) {
  if (!node.IsMap()) return core::Fail(yd::ShapeError(node, "a parameter"));
  ConfigParameter p;
  auto name = yd::Text(node["name"], "text");
  if (!name) return core::Fail(name.error());
  p.Name = std::move(*name);
  auto vartype = yd::Text(node["vartype"], "text");
  if (!vartype) return core::Fail(vartype.error());
  p.Vartype = std::move(*vartype);
  // Pairs each key with the field it fills, so the three optional texts share one decoding and
  // error path.
  for (auto [key, field] : {std::pair{"minval", &p.MinVal}, {"maxval", &p.MaxVal}, {"unit", &p.Unit}}) {
    auto v = yd::OptionalText(node[key], "text");
    if (!v) return core::Fail(v.error());
    *field = std::move(*v);
  }
  auto enumvals = yd::OptionalTexts(node["enumvals"], "a list of texts");
  if (!enumvals) return core::Fail(enumvals.error());
  p.Enumvals = std::move(*enumvals);
  return p;
}

core::Result<std::vector<ConfigParameter>> DecodeParameters(std::string_view text) {
  YAML::Node doc;
  // yaml-cpp reports malformed text by throwing; here that becomes an ordinary error result.
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return core::Fail(core::New(e.what()));
  }
  std::vector<ConfigParameter> out;
  // An empty document is an empty list, not an error.
  if (doc.IsNull()) return out;
  if (!doc.IsSequence()) return core::Fail(yd::ShapeError(doc, "a list of parameters"));
  for (const auto& item : doc) {
    auto p = DecodeParameter(item);
    // One bad entry fails the whole list, so a partial catalogue is not returned.
    if (!p) return core::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

// log must not be null, as it is used directly on the failure paths.
core::Result<std::vector<ConfigParameter>> ParseYAMLConfig(const core::Context& ctx, std::string_view output,
                                                           const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  size_t start = output.find(kMarker);
  // The last quote in the output is taken as the closing one, so quotes inside the YAML do not cut
  // it short.
  size_t close = output.rfind('"');
  // With no closing quote, rfind finds the marker's own quote. For output that is just the
  // 24-character marker, close is 23, less than 0 + 24, and is refused; a close of 24 would mean
  // empty text, which is accepted.
  if (start == std::string_view::npos || close == std::string_view::npos || close < start + kMarker.size()) {
    log->Errorw("parse yaml config", "error", ErrParseOutput);
    return core::Fail(span->SetError(ErrParseOutput));
  }
  start += kMarker.size();
  auto params = DecodeParameters(output.substr(start, close - start));
  if (!params) {
    log->Errorw("parse yaml config", "error", params.error());
    return core::Fail(span->SetError(
        core::Errorw(params.error(), "invalid describe config yaml settings: {}", params.error())));
  }
  return params;
}

PostgresConfigLoader::PostgresConfigLoader(exec::CommandFactoryPtr factory, adapter::os::ManagerPtr osm)
    : factory_(std::move(factory)), osm_(std::move(osm)), log_(logger::silent::New()) {}

PostgresConfigLoader& PostgresConfigLoader::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, so log_ keeps the silent one and needs no check before use.
  if (log) log_ = std::move(log);
  return *this;
}

std::shared_ptr<PostgresConfigLoader> New(exec::CommandFactoryPtr factory, adapter::os::ManagerPtr osm) {
  return std::make_shared<PostgresConfigLoader>(std::move(factory), std::move(osm));
}

// PostgreSQL refuses to run as root. Then the throw-away instance runs as
// the account that owns the installation's data directory, the one the
// real instances run as.
core::Result<std::optional<PostgresConfigLoader::RunAs>> PostgresConfigLoader::ServerAccount(
    const std::string& dir) const {
  // No value means that the programs run directly, as the current user.
  if (::geteuid() != 0) return std::optional<RunAs>();
  const std::string data_dir = global::RezaradIataDir();
  auto info = osm_->Stat(data_dir);
  if (!info) {
    return core::Fail(core::Errorw(info.error(),
                                   "running as root: the server must run as the owner of the data directory: {}",
                                   info.error()));
  }
  const auto& st = info->Sys();
  if (st.st_uid == 0) {
    return core::Fail(core::Errorf(
        "running as root: the data directory {} belongs to root, and the server cannot run as root", data_dir));
  }
  // The directory was created by root, and the account must own it for initdb to set up a cluster
  // there.
  if (::chown(dir.c_str(), st.st_uid, st.st_gid) != 0) {
    return core::Fail(core::Errorf("chown {}: {}", dir, adapter::os::ErrnoText(errno)));
  }
  return std::optional<RunAs>(RunAs{.uid = st.st_uid, .gid = st.st_gid});
}

core::Result<exec::CommandPtr> PostgresConfigLoader::Command(const core::Context& ctx, const std::string& program,
                                                             std::vector<std::string> args,
                                                             const std::optional<RunAs>& run_as,
                                                             const std::string& dir) const {
  if (!run_as) return factory_->NewCommand(ctx, program, std::move(args));
  // The -- ends setpriv's own options, so arguments such as -D reach the program. Clearing the
  // groups keeps root's supplementary groups from being passed on.
  std::vector<std::string> wrapped = {"--reuid=" + std::to_string(run_as->uid),
                                      "--regid=" + std::to_string(run_as->gid), "--clear-groups", "--", program};
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto cmd = factory_->NewCommand(ctx, "setpriv", std::move(wrapped));
  // Our own working directory may be closed to that account.
  if (cmd) (*cmd)->WithDir(dir);
  return cmd;
}

core::Error PostgresConfigLoader::InitDB(const core::Context& ctx, const std::string& dir,
                                         const std::optional<RunAs>& run_as) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto cmd = Command(sctx, executables::Initdb(), {"-D", dir, "--no-tune"}, run_as, dir);
  if (!cmd) {
    log_->Errorw("create postgres command", "error", cmd.error());
    return span->SetError(cmd.error());
  }
  auto [output, err] = (*cmd)->CombinedOutput();
  if (err) {
    log_->Errorw("run postgres command", "error", err, "output", output);
    return span->SetError(core::Errorw(err, "{} error: {}", (*cmd)->String(), err));
  }
  // Appending keeps what initdb wrote, and PostgreSQL uses the last entry when a setting occurs
  // twice. Without O_CREAT, a missing file is reported as an error.
  auto conf = osm_->OpenFile(dir + "/postgresql.conf", O_WRONLY | O_APPEND, 0);
  if (!conf) {
    log_->Errorw("open config postgresql.conf", "error", conf.error());
    return span->SetError(conf.error());
  }
  auto [n, werr] = (*conf)->WriteString(kPreload);
  // Closed even after a failed write; the write error, being the earlier one, is then the one
  // reported.
  core::Error cerr = (*conf)->Close();
  if (!werr) werr = cerr;
  if (werr) {
    log_->Errorw("edit config postgresql.conf", "error", werr);
    return span->SetError(werr);
  }
  return {};
}

core::Result<Catalogue> PostgresConfigLoader::Load(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto dir = osm_->MkdirTemp("", "pgdata-");
  if (!dir) {
    log_->Errorw("make temp dir", "error", dir.error());
    return core::Fail(span->SetError(dir.error()));
  }
  // Set up right after the directory exists, so each later return removes it. A failed removal is
  // only logged and does not change the result of Load.
  struct Cleanup {
    PostgresConfigLoader* self;
    std::string path;
    ~Cleanup() {
      if (auto err = self->osm_->RemoveAll(path)) self->log_->Errorw("failed remove all", "error", err, "path", path);
    }
  } cleanup{this, *dir};

  auto run_as = ServerAccount(*dir);
  if (!run_as) {
    log_->Errorw("init db", "error", run_as.error());
    return core::Fail(span->SetError(run_as.error()));
  }
  if (auto err = InitDB(sctx, *dir, *run_as)) {
    log_->Errorw("init db", "error", err);
    return core::Fail(span->SetError(err));
  }
  // The final argument is the database to open, not a program name.
  auto cmd = Command(sctx, executables::Postgres(), {"--single", "-D", *dir, "postgres"}, *run_as, *dir);
  if (!cmd) {
    log_->Errorw("create postgres command", "error", cmd.error());
    return core::Fail(span->SetError(cmd.error()));
  }
  // The command is given these streams before Run, so they are locals that live until Load
  // returns.
  exec::StringReader in{std::string(kStatements)};
  exec::BufferWriter out, errout;
  (*cmd)->WithStdin(in).WithStdout(out).WithStderr(errout);
  if (auto err = (*cmd)->Run()) {
    log_->Errorw("run postgres command", "error", err);
    return core::Fail(span->SetError(core::Errorw(err, "run postgres: {}, stderr: {}", err, errout.String())));
  }
  auto params = ParseYAMLConfig(sctx, out.String(), log_);
  if (!params) {
    log_->Errorw("parse yaml config", "error", params.error());
    return core::Fail(span->SetError(params.error()));
  }
  Catalogue catalogue;
  for (auto& p : *params) {
    // Copied before p is moved into the map, so the key does not depend on a moved-from object. If
    // a name occurs twice, the later entry wins.
    std::string name = p.Name;
    catalogue.insert_or_assign(std::move(name), std::move(p));
  }
  return catalogue;
}

core::Result<Catalogue> CachedLoader::Load(const core::Context& ctx) {
  // Held during the inner load too, so callers arriving together wait for one instance instead of
  // each starting their own.
  std::lock_guard lock(mu_);
  if (cached_) return *cached_;
  auto catalogue = inner_->Load(ctx);
  // Only success is stored; after a failure the next call tries again.
  if (catalogue) cached_ = *catalogue;
  return catalogue;
}

LoaderPtr NewCachedLoader(LoaderPtr inner) { return std::make_shared<CachedLoader>(std::move(inner)); }

}  // namespace vvz::pg::params
