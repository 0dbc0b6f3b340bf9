#include "internal/adapter/tidekeep/testcatalog/testcatalog.h"

#include <filesystem>

#include "internal/exec/command.h"
#include "internal/exec/stream.h"
#include "internal/executables/executables.h"

namespace vvz::adapter::tidekeep::testcatalog {

std::string Run(std::vector<std::string> args, const std::vector<std::string>& envs) {
  auto cmd = exec::NewFactory()->NewCommand(core::Context::Background(), executables::PgTidekeep(), std::move(args));
  if (!cmd) return cmd.error().Text();
  exec::BufferWriter out;
  (*cmd)->WithEnvs(envs).WithStdout(out).WithStderr(out);
  if (auto err = (*cmd)->Run()) return err.Text() + ": " + out.String();
  return "";
}

std::string AddFullBackup(const std::string& catalog, const std::string& instance,
                          const testsupport::postgres::Server& pg, long startTime) {
  if (!std::filesystem::exists(catalog)) {
    if (auto err = Run({"init", "-B", catalog}); !err.empty()) return err;
  }
  if (auto err = Run({"add-instance", "-B", catalog, "--instance", instance, "-D", pg.DataDir()}); !err.empty()) {
    return err;
  }
  std::vector<std::string> args{"backup", "-B", catalog, "--instance", instance, "-b", "FULL", "--stream",
                                "-D", pg.DataDir(), "--pghost", pg.Host(), "-p", std::to_string(pg.Port()),
                                "-U", pg.User()};
  if (startTime > 0) args.insert(args.end(), {"--start-time", std::to_string(startTime)});
  return Run(std::move(args), {"PGPASSWORD=" + pg.Password()});
}

}  // namespace vvz::adapter::tidekeep::testcatalog
