#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/exec/command.h"
#include "internal/exec/local.h"

namespace vvz::exec {
namespace {

using namespace std::chrono_literals;

CommandPtr MustCommand(const core::Context& ctx, std::string_view name, std::vector<std::string> args) {
  auto cmd = NewFactory()->NewCommand(ctx, name, std::move(args));
  EXPECT_TRUE(cmd.has_value()) << cmd.error().Text();
  return std::move(*cmd);
}

TEST(LocalCommand, MissingProgramFailsAtCreation) {
  auto f = NewFactory();
  auto ctx = core::Context::Background();
  for (std::string_view name : {"no-such-program-xyz", "/no/such/dir/prog", "/tmp"}) {
    auto cmd = f->NewCommand(ctx, name, {});
    ASSERT_FALSE(cmd.has_value()) << name;
    EXPECT_EQ(cmd.error().Text(), "executable file not found in $PATH");
    EXPECT_TRUE(core::Is(cmd.error(), ErrNotFound));
    EXPECT_FALSE(f->CheckExist(ctx, name));
  }
  EXPECT_TRUE(f->CheckExist(ctx, "sh"));
  EXPECT_TRUE(f->CheckExist(ctx, "/bin/sh"));
}

TEST(LocalCommand, EnvironmentIsExactlyTheGivenEntries) {
  auto ctx = core::Context::Background();
  // An entry the test process has, which a command given no entries inherits.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);

  auto with_envs = MustCommand(ctx, "/usr/bin/env", {});
  with_envs->WithEnvs({"PGPASSWORD=s3cret", "A=1"}).WithEnvs({"A=2"});
  auto [out, err] = with_envs->Output();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "PGPASSWORD=s3cret\nA=2\n");  // no PATH, no HOME, the later A wins

  auto inherit = MustCommand(ctx, "/usr/bin/env", {});
  auto [out2, err2] = inherit->Output();
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_NE(out2.find("PATH=" + std::string(path) + "\n"), std::string::npos);
}

TEST(LocalCommand, StreamsDirectoryAndExitStatus) {
  auto ctx = core::Context::Background();

  auto before = MustCommand(ctx, "true", {});
  auto [code0, err0] = before->ExitStatus();
  EXPECT_EQ(code0, -1);
  EXPECT_EQ(err0.Text(), "process state is nil");

  // Output returns standard output only; standard error reaches its writer.
  BufferWriter errors;
  StringReader input("line one\nline two\n");
  auto cmd = MustCommand(ctx, "sh", {"-c", "pwd; cat; echo oops >&2; exit 3"});
  cmd->WithDir("/tmp").WithStdin(input).WithStderr(errors);
  auto [out, err] = cmd->Output();
  EXPECT_EQ(out, "/tmp\nline one\nline two\n");
  EXPECT_EQ(errors.String(), "oops\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exit status 3");
  ASSERT_NE(core::As<ExitError>(err), nullptr);
  auto [code, status_err] = cmd->ExitStatus();
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(status_err);

  // A command runs once.
  EXPECT_TRUE(core::Is(cmd->Run(), ErrAlreadyStarted));

  // Combined output interleaves both streams in the order written.
  auto both = MustCommand(ctx, "sh", {"-c", "echo a; echo b >&2; echo c"});
  auto [combined, cerr] = both->CombinedOutput();
  EXPECT_FALSE(cerr);
  EXPECT_EQ(combined, "a\nb\nc\n");

  auto bad_dir = MustCommand(ctx, "true", {});
  bad_dir->WithDir("/no/such/dir");
  EXPECT_EQ(bad_dir->Run().Text(), "chdir /no/such/dir: no such file or directory");
}

TEST(LocalCommand, LargeInputAndOutputDoNotDeadlock) {
  auto ctx = core::Context::Background();
  std::string big(4 << 20, 'x');
  StringReader input(big);
  auto cmd = MustCommand(ctx, "cat", {});
  cmd->WithStdin(input);
  auto [out, err] = cmd->Output();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.size(), big.size());
}

TEST(LocalCommand, CancellationKillsTheChild) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto cmd = MustCommand(ctx, "sleep", {"30"});
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = cmd->Run();
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "signal: killed");
  EXPECT_TRUE(core::Is(err, core::ErrCanceled));
  auto [code, status_err] = cmd->ExitStatus();
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(status_err);
}

TEST(LocalCommand, CancellationDoesNotWaitForGrandchildrenHoldingThePipes) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Millisecond * 200);
  auto cmd = MustCommand(ctx, "sh", {"-c", "sleep 5 & sleep 30"});
  BufferWriter errors;  // keeps the grandchild off the test's own streams
  cmd->WithStderr(errors);
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = cmd->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded));
  cancel();
}

TEST(LocalCommand, StringShowsPathAndArgumentsWithSecretsMasked) {
  auto cmd = MustCommand(core::Context::Background(), "sh",
                         {"-c", "true", "PGPASSWORD=hunter2", "host=h password=hunter2 user=u"});
  auto text = cmd->String();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find(' ')), *LookPath("sh"));
  EXPECT_NE(text.find(" -c true PGPASSWORD=****** host=h password=****** user=u"), std::string::npos) << text;
}

}  // namespace
}  // namespace vvz::exec
