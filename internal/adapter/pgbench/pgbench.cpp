/*
 * Runs the pgbench program to fill a database or to measure it, and turns the output of a run into
 * a result. The With... methods set up a runner, and WithScript also writes a script file and adds
 * it to the run flags. Init and RunOnHost then build the arguments in the same order, connection,
 * options, database, and start the program through the command factory with the connection's
 * environment variables. Script files live in a private directory that the destructor removes, so
 * the runner must outlive its runs.
 */
#include "internal/adapter/pgbench/pgbench.h"

#include <fcntl.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include <fmt/ranges.h>
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"

namespace vvz::adapter::pgbench {
namespace {

// Hands whole lines to the writer: a read of the child's output may end
// inside a line, and the progress collector takes each write for a line.
class LineWriter final : public exec::Writer {
 public:
  explicit LineWriter(exec::Writer& w) : w_(w) {}
  // Passes on everything up to the last newline and keeps the rest. Writes of "a\nb" and "c\n"
  // reach the target as "a\n" and "bc\n"; without a newline nothing is sent yet.
  core::Error Write(std::string_view data) override {
    buf_.append(data);
    auto end = buf_.rfind('\n');
    if (end == std::string::npos) return {};
    std::string lines = buf_.substr(0, end + 1);
    buf_.erase(0, end + 1);
    return w_.Write(lines);
  }
  // The last line, when it had no newline.
  core::Error Flush() {
    if (buf_.empty()) return {};
    std::string rest = std::move(buf_);
    // A moved-from string has no specified content, so it is emptied explicitly; a second Flush
    // then sends nothing.
    buf_.clear();
    return w_.Write(rest + "\n");
  }

 private:
  exec::Writer& w_;
  std::string buf_;
};

}  // namespace

// Zero stands for "not set": the option is left out and pgbench uses its own default.
std::vector<std::string> InitFlags::Parse() const {
  std::vector<std::string> args;
  if (NoVacuum) args.emplace_back("-n");
  if (Scale != 0) args.insert(args.end(), {"-s", std::to_string(Scale)});
  if (FillFactor != 0) args.insert(args.end(), {"-F", std::to_string(FillFactor)});
  return args;
}

std::vector<std::string> RunFlags::Parse() const {
  std::vector<std::string> args;
  if (Clients != 0) args.insert(args.end(), {"-c", std::to_string(Clients)});
  if (Connect) args.emplace_back("-C");
  if (Jobs != 0) args.insert(args.end(), {"-j", std::to_string(Jobs)});
  for (const auto& f : Files) args.insert(args.end(), {"-f", f});
  if (!Protocol.empty()) args.insert(args.end(), {"--protocol", Protocol});
  // pgbench accepts either a duration or a transaction count, not both, so the duration wins: 60
  // seconds with 100 transactions gives only "-T 60".
  if (TimeSeconds != 0) {
    args.insert(args.end(), {"-T", std::to_string(TimeSeconds)});
  } else if (Transactions != 0) {
    args.insert(args.end(), {"-t", std::to_string(Transactions)});
  }
  // Progress is requested on every run, at 5 second intervals unless set, so that there is
  // something to pass to the writer.
  args.insert(args.end(), {"-P", std::to_string(Progress == 0 ? 5 : Progress)});
  if (Rate != 0) args.insert(args.end(), {"-R", std::to_string(Rate)});
  return args;
}

std::vector<std::string> BuildEnvs(const pg::connect::Config& conn) {
  std::vector<std::string> envs;
  // The callback collects each variable as NAME=value into the local list and never fails, so
  // there is no result to check.
  conn.SetAccessEnvs({[&envs](const std::string& name, const std::string& value) -> core::Error {
    envs.push_back(name + "=" + value);
    return {};
  }});
  return envs;
}

std::vector<std::string> ConnArgs(const pg::connect::Config& conn) {
  return {"-h", conn.Host, "-U", conn.User, "-p", std::to_string(conn.Port)};
}

// The database is a positional argument and goes after the options. If it is empty, the choice is
// left to pgbench.
void AddDatabase(std::vector<std::string>& args, const pg::connect::Config& conn) {
  if (!conn.Database.empty()) args.push_back(conn.Database);
}

core::Result<std::string> MakePrivateDir(const std::string& dir, const std::string& prefix) {
  return os::NewManager()->MkdirTemp(dir, prefix + "*");
}

// O_EXCL refuses a name that already exists, even a link, so nothing is overwritten. The file is
// closed even after a failed write, and the write error takes precedence.
core::Error WriteNewFile(const std::string& path, const std::string& text) {
  auto f = os::NewManager()->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!f) return f.error();
  auto err = (*f)->WriteString(text).second;
  if (auto cerr = (*f)->Close(); !err) err = cerr;
  return err;
}

PGBench::PGBench()
    : log_(logger::silent::New()),
      factory_(exec::NewFactory()),
      writer_(&exec::Stderr()),
      program_(executables::Pgbench()) {}

// The error code overload keeps a failed removal from throwing out of the destructor.
PGBench::~PGBench() {
  if (scriptDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(scriptDir_, ec);
}

PGBench& PGBench::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// The writer is not owned and must stay alive through RunOnHost; null keeps the current one.
PGBench& PGBench::WithWriter(exec::Writer* w) {
  if (w) writer_ = w;
  return *this;
}

// Null is accepted here, unlike for the logger and writer, and turns into an error once a command
// is built.
PGBench& PGBench::WithCommandFactory(exec::CommandFactoryPtr factory) {
  factory_ = std::move(factory);
  return *this;
}

PGBench& PGBench::WithInitFlags(InitFlags flags) {
  initFlags_ = std::move(flags);
  return *this;
}

// Replaces the whole set, including script files added by WithScript, so it has to be called
// before that.
PGBench& PGBench::WithRunFlags(RunFlags flags) {
  runFlags_ = std::move(flags);
  return *this;
}

// Takes effect only before the first WithScript, which creates the directory and keeps it for
// later scripts.
PGBench& PGBench::WithTempDir(std::string dir) {
  tempDir_ = std::move(dir);
  return *this;
}

PGBench& PGBench::WithProgram(std::string path) {
  if (!path.empty()) program_ = std::move(path);
  return *this;
}

core::Error PGBench::WithScript(const std::string& text) {
  if (scriptDir_.empty()) {
    auto dir = MakePrivateDir(tempDir_, "vivevezazo-bench-");
    if (!dir) {
      log_->Errorw("write file error", "file", std::string("(private directory)"), "error", dir.error());
      return dir.error();
    }
    scriptDir_ = *dir;
  }
  std::string user = "temp";
  if (auto acc = os::CurrentAccount(); acc && !acc->Name.empty()) user = acc->Name;
  // Each script of this runner gets a file of its own.
  std::string name = fmt::format("{}_bench_script.psql", user);
  // The number is the count of files already in the flags, including those not written here. For
  // the user "bob" the first two scripts are bob_bench_script.psql and bob_bench_script_1.psql.
  if (!runFlags_.Files.empty()) name = fmt::format("{}_bench_script_{}.psql", user, runFlags_.Files.size());
  std::string path = (std::filesystem::path(scriptDir_) / name).lexically_normal().string();
  if (auto err = WriteNewFile(path, text)) {
    log_->Errorw("write file error", "file", path, "error", err);
    return err;
  }
  // Added only after the write succeeded, so a failed script never reaches the command line.
  runFlags_.Files.push_back(path);
  return {};
}

core::Result<exec::CommandPtr> PGBench::command(const core::Context& ctx, std::vector<std::string> args) const {
  log_->Debugw("exec", "command", fmt::format("{} {}", program_, fmt::join(args, " ")));
  if (!factory_) return core::Fail(core::New("command factory not set"));
  auto cmd = factory_->NewCommand(ctx, program_, std::move(args));
  if (!cmd) log_->Errorf("lookup {} with {}", program_, cmd.error());
  return cmd;
}

core::Error PGBench::Init(const core::Context& ctx, const pg::connect::Config& conn) const {
  auto args = ConnArgs(conn);
  // Limits initialisation to generating data and vacuuming. The tables are not created by these
  // steps, so they must exist beforehand.
  args.insert(args.end(), {"-i", "-I", "gv"});
  for (auto& a : initFlags_.Parse()) args.push_back(std::move(a));
  AddDatabase(args, conn);
  auto cmd = command(ctx, std::move(args));
  if (!cmd) return cmd.error();
  (*cmd)->WithEnvs(BuildEnvs(conn)).WithStdout(exec::Stdout()).WithStderr(exec::Stderr());
  if (auto err = (*cmd)->Run()) {
    log_->Errorf("pgbench init failed: {}", err);
    return core::Errorw(err, "pgbench init failed: {}", err);
  }
  return {};
}

core::Result<entities::bench::Result> PGBench::RunOnHost(const core::Context& ctx,
                                                         const pg::connect::Config& conn) const {
  auto args = ConnArgs(conn);
  // Skips the vacuum before the run, which expects pgbench's standard tables and would get in the
  // way of custom scripts.
  args.emplace_back("-n");
  for (auto& a : runFlags_.Parse()) args.push_back(std::move(a));
  AddDatabase(args, conn);
  auto cmd = command(ctx, std::move(args));
  if (!cmd) return core::Fail(cmd.error());
  // Standard output is collected whole for parsing at the end, while standard error, which carries
  // the progress lines, goes to the writer during the run.
  exec::BufferWriter out;
  LineWriter errors(*writer_);
  (*cmd)->WithEnvs(BuildEnvs(conn)).WithStdout(out).WithStderr(errors);
  // The flush comes before the error check, so that an unfinished last line, often the reason for
  // a failure, still reaches the writer.
  auto err = (*cmd)->Run();
  (void)errors.Flush();
  if (err) {
    log_->Errorf("pgbench run failed: {}", err);
    return core::Fail(err);
  }
  return entities::bench::NewResult(out.String());
}

}  // namespace vvz::adapter::pgbench
