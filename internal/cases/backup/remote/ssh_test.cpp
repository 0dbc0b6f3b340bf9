// The remote shell runner against a real sshd: the exported connection
// variables, the host-key check, a failing command and a cancelled run.

#include "internal/cases/backup/remote/ssh.h"
#include "internal/cases/backup/remote/dirs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/logger/silent/silent.h"
#include "internal/testsupport/sshd/sshd.h"

namespace vvz::cases::backup::remote {
namespace {

// One SSH server serves the whole suite, while the output buffers belong to the fixture object and
// so start empty in each test.
class SshExec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::sshd::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sshd_ = std::move(*s);
  }
  static void TearDownTestSuite() { sshd_.reset(); }

  // The default argument is evaluated at each call, after the suite's set-up has filled sshd_.
  core::Error Exec(const core::Context& ctx, const std::string& line, const pg::connect::Config& params,
                   const std::string& known_hosts = sshd_->KnownHostsPath()) {
    auto run = NewSshExec({.known_hosts = known_hosts, .stdout_writer = &out_, .stderr_writer = &err_});
    return run(ctx, sshd_->User(), sshd_->Host(), std::to_string(sshd_->Port()), core::Second * 5, line,
               sshd_->PrivateKeyPath(), params, logger::silent::New());
  }

  static std::unique_ptr<testsupport::sshd::Server> sshd_;
  // Nothing clears these between calls of Exec, so a test that runs two commands finds both
  // outputs one after the other.
  exec::BufferWriter out_, err_;
};
std::unique_ptr<testsupport::sshd::Server> SshExec::sshd_;

TEST_F(SshExec, ConnectionVariablesReachTheRemoteShellUnchanged) {
  pg::connect::Config params;
  params.Host = "198.18.0.12";
  params.Port = 6432;
  params.User = "o'brien";
  // A blank, both kinds of quotes, a dollar sign and backquotes: a value the remote shell would
  // split or expand if it were not quoted.
  params.Password = "a b'c\"$HOME`x`";
  auto ctx = core::Context::Background();
  // The form ${PGSSLCERT-unset} prints "unset" only if the variable does not exist, so an export
  // with an empty value would be noticed.
  auto err = Exec(ctx, R"(printf '%s|%s|%s|%s|%s' "$PGHOST" "$PGPORT" "$PGUSER" "$PGPASSWORD" "${PGSSLCERT-unset}")",
             params);
  ASSERT_FALSE(err) << err.Text() << err_.String();
  EXPECT_EQ(out_.String(), "198.18.0.12|6432|o'brien|a b'c\"$HOME`x`|unset");

  // The copy still has the password, yet with a certificate set PGPASSWORD must not be exported,
  // which the word "none" in the output shows.
  pg::connect::Config ssl = params;
  ssl.SSLCert = "/c/cert pem";
  ssl.SSLKey = "/c/key";
  ssl.SSLRootCert = "/c/root";
  ssl.SSLMode = "verify-full";
  err = Exec(ctx, R"(printf '%s|%s|%s|%s|%s' "${PGPASSWORD-none}" "$PGSSLCERT" "$PGSSLKEY" "$PGSSLROOTCERT" "$PGSSLMODE")",
             ssl);
  ASSERT_FALSE(err) << err.Text();
  // The buffer still holds the first command's output, so the expected text is that output joined
  // with the second one.
  EXPECT_EQ(out_.String(), "198.18.0.12|6432|o'brien|a b'c\"$HOME`x`|unset" "none|/c/cert pem|/c/key|/c/root|verify-full");
}

// The first case fails in the command itself. The other two run "true", which would succeed once
// connected, so their error can only come from the host-key check.
TEST_F(SshExec, FailuresBeforeAndAfterTheRun) {
  auto ctx = core::Context::Background();
  pg::connect::Config params;
  struct Case {
    const char* name;
    std::string known_hosts;
    std::string line;
  } cases[] = {
      {"command fails", sshd_->KnownHostsPath(), "false"},
      {"host key differs", sshd_->WrongKnownHostsPath(), "true"},
      {"host unknown", sshd_->EmptyKnownHostsPath(), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Exec(ctx, c.line, params, c.known_hosts));
  }
  // The missing key file ends the call before it connects, so the standard output chosen by the
  // unset writers is not used.
  auto run = NewSshExec({.known_hosts = sshd_->KnownHostsPath()});
  EXPECT_TRUE(run(ctx, sshd_->User(), sshd_->Host(), std::to_string(sshd_->Port()), core::Second * 5, "true",
                  sshd_->Dir() + "/no-such-key", params, logger::silent::New()));
}

// The remote shell writes its process ID to a file, and the cancel waits for that file so that it
// hits a running command. The ID then shows whether the shell is gone.
TEST_F(SshExec, CancelKillsTheRemoteShell) {
  const std::string pidfile = sshd_->Dir() + "/shell.pid";
  std::filesystem::remove(pidfile);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // Waits at most about 10 seconds, 100 rounds of 100 ms, and then cancels even without the
    // file, so the run below cannot block for good.
    for (int i = 0; i < 100 && !std::filesystem::exists(pidfile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // Without the kill the run would outlast the test's time limit.
  auto err = Exec(ctx, "echo $$ > " + pidfile + "; sleep 1000", {});
  stopper.join();
  EXPECT_TRUE(err);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // Signal 0 is not delivered; kill only reports whether the process can be found. The shell
    // gets about 5 seconds to disappear, as its end may come after Exec has returned.
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "remote shell " << pid << " still runs";
}

TEST_F(SshExec, ExternalDirectoriesAreCheckedOnTheHostOneWordEach) {
  auto ctx = core::Context::Background();
  // The blank and the quotes in the name make the check fail unless the directory reaches the
  // remote shell as one word.
  const std::string spaced = sshd_->Dir() + "/a dir 'q'";
  std::filesystem::create_directories(spaced);
  std::vector<std::string> lines;
  // Records each line before the command is made, so the number of lines tells how many entries
  // got past the check for an absolute path.
  auto make = [&](const std::string& line) {
    lines.push_back(line);
    auto f = exec::NewFactory();
    f->WithUser(sshd_->User()).WithPort(sshd_->Port()).WithKnownHostsFile(sshd_->KnownHostsPath());
    if (auto err = f->WithPrivateKey(sshd_->PrivateKeyPath())) return core::Result<exec::CommandPtr>(core::Fail(err));
    return f->NewRemoteCommand(ctx, sshd_->Host(), line, {});
  };
  auto log = logger::silent::New();
  EXPECT_FALSE(ValidateDirs(spaced + ":" + sshd_->Dir(), log, make));
  struct Case {
    std::string dirs;
    core::Error kind;
    // The relative entry and the empty one after the trailing colon are refused without a command,
    // so only the directory before them counts. The missing directory counts because its "ls" was
    // run and failed.
    size_t checked;  // directories tried on the host
  } cases[] = {
      {sshd_->Dir() + ":data/ext2", ErrExternalDirNotPath, 1},
      {sshd_->Dir() + ":", ErrExternalDirNotPath, 1},
      {sshd_->Dir() + "/missing", ErrExternalDirMissing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs);
    // The recorder is shared by all cases and still holds the lines of the call before.
    lines.clear();
    auto err = ValidateDirs(c.dirs, log, make);
    EXPECT_TRUE(core::Is(err, c.kind)) << err.Text();
    EXPECT_EQ(lines.size(), c.checked);
  }
}

}  // namespace
}  // namespace vvz::cases::backup::remote
