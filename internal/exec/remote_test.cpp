/*
 * Runs commands end to end against an SSH server started once for the whole suite. Each test
 * builds its own factory and connection, while the server and its key and known-hosts files are
 * shared through server_. The cases cover streams, exit codes, argument quoting, refused
 * connections and cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/exec/command.h"
#include "internal/testsupport/sshd/sshd.h"

namespace vvz::exec {
namespace {

using namespace std::chrono_literals;
using testsupport::sshd::Server;

class RemoteCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // The static raw pointer takes over ownership; TearDownTestSuite deletes it.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // An empty argument selects the file that matches the running server; the refusal tests pass
  // other files.
  CommandFactoryPtr Factory(const std::string& known_hosts = "") {
    auto f = NewFactory();
    f->WithUser(server_->User()).WithPort(server_->Port()).WithKnownHostsFile(
        known_hosts.empty() ? server_->KnownHostsPath() : known_hosts);
    // An error object is true when it holds an error, so false means the key was loaded.
    EXPECT_FALSE(f->WithPrivateKey(server_->PrivateKeyPath()));
    return f;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure yields null and
  // each caller asserts on the pointer.
  CommandPtr Connect(const core::Context& ctx, std::string_view command, std::vector<std::string> args) {
    auto cmd = Factory()->NewRemoteCommand(ctx, server_->Host(), command, std::move(args));
    EXPECT_TRUE(cmd.has_value()) << cmd.error().Text();
    return cmd ? std::move(*cmd) : nullptr;
  }

  static Server* server_;
};

Server* RemoteCommandTest::server_ = nullptr;

TEST_F(RemoteCommandTest, StreamsEnvironmentAndExitStatus) {
  auto ctx = core::Context::Background();
  // Each part proves one path: printenv the environment, cat the input and its end, echo the
  // separate error stream, exit the status.
  auto cmd = Connect(ctx, "printenv GREETING; cat; echo to-stderr >&2; exit 3", {});
  ASSERT_TRUE(cmd);
  StringReader input("from stdin\n");
  BufferWriter out, err_out;
  cmd->WithEnvs({"GREETING=hello 'quoted' world"}).WithStdin(input).WithStdout(out).WithStderr(err_out);
  auto err = cmd->Run();
  EXPECT_EQ(out.String(), "hello 'quoted' world\nfrom stdin\n");
  EXPECT_EQ(err_out.String(), "to-stderr\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Process exited with status 3");
  auto [code, status_err] = cmd->ExitStatus();
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(status_err);
  // The session is spent.
  EXPECT_TRUE(cmd->Run());
}

TEST_F(RemoteCommandTest, ArgumentsReachTheCommandAsWords) {
  auto ctx = core::Context::Background();
  // printf repeats its format for each argument, so every word prints on its own line in brackets.
  // A split word or a lost empty argument would change the lines.
  auto cmd = Connect(ctx, "printf '[%s]\\n'", {"two words", "$(echo injected)", "it's", ""});
  ASSERT_TRUE(cmd);
  auto [out, err] = cmd->Output();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "[two words]\n[$(echo injected)]\n[it's]\n[]\n");
  auto [code, status_err] = cmd->ExitStatus();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(status_err);
}

TEST_F(RemoteCommandTest, CombinedOutputAndLargeInput) {
  auto ctx = core::Context::Background();
  // 1 MiB is 32 times the block Exchange reads at once, so the input takes many passes. wc prints
  // its count only after the end of input has arrived.
  std::string big(1 << 20, 'y');
  StringReader input(big);
  auto cmd = Connect(ctx, "wc -c; echo done >&2", {});
  ASSERT_TRUE(cmd);
  cmd->WithStdin(input);
  auto [out, err] = cmd->CombinedOutput();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, std::to_string(big.size()) + "\ndone\n");
}

TEST_F(RemoteCommandTest, PemKeyAuthenticates) {
  auto f = Factory();
  ASSERT_FALSE(f->WithPrivateKey(server_->PemPrivateKeyPath()));
  auto cmd = f->NewRemoteCommand(core::Context::Background(), server_->Host(), "true", {});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Text();
  EXPECT_FALSE((*cmd)->Run());
}

TEST_F(RemoteCommandTest, RefusedConnections) {
  auto ctx = core::Context::Background();
  const std::string prefix = "ssh connect to 127.0.0.1 error: ";

  auto no_key = NewFactory();
  no_key->WithPort(server_->Port());
  auto r0 = no_key->NewRemoteCommand(ctx, server_->Host(), "true", {});
  ASSERT_FALSE(r0.has_value());
  // An exact match: the missing key is detected before dialling, so the host prefix is absent.
  EXPECT_EQ(r0.error().Text(), "private key not set");

  // A host key that differs from the known one, or an unknown host.
  for (const auto& known : {server_->WrongKnownHostsPath(), server_->EmptyKnownHostsPath()}) {
    auto r = Factory(known)->NewRemoteCommand(ctx, server_->Host(), "true", {});
    ASSERT_FALSE(r.has_value()) << known;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find("knownhosts"), std::string::npos) << r.error().Text();
  }

  // A key the server does not accept.
  auto stranger = Factory();
  ASSERT_FALSE(stranger->WithPrivateKey(server_->StrangerKeyPath()));
  auto r2 = stranger->NewRemoteCommand(ctx, server_->Host(), "true", {});
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().Text().find("unable to authenticate"), std::string::npos) << r2.error().Text();

  // Nothing listening.
  auto closed = Factory();
  // Relies on no service listening on port 1, so the dial itself fails.
  closed->WithPort(1);
  auto r3 = closed->NewRemoteCommand(ctx, server_->Host(), "true", {});
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().Text().rfind(prefix, 0), 0u) << r3.error().Text();

  // A bad key file leaves the factory's key in place.
  auto f = Factory();
  // The first file exists but is no private key, the second cannot be opened; the login afterwards
  // shows that the earlier key survived both failures.
  EXPECT_TRUE(f->WithPrivateKey(server_->KnownHostsPath()));
  EXPECT_TRUE(f->WithPrivateKey(server_->Dir() + "/missing"));
  auto r4 = f->NewRemoteCommand(ctx, server_->Host(), "true", {});
  ASSERT_TRUE(r4.has_value()) << r4.error().Text();
  EXPECT_FALSE((*r4)->Run());
}

TEST_F(RemoteCommandTest, CancellationKillsTheRemoteCommand) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::string marker = server_->Dir() + "/still-running";
  // The remote command would leave the marker if it were not killed.
  auto cmd = Connect(ctx, "sleep 2 && touch", {marker});
  ASSERT_TRUE(cmd);
  // Cancels from a second thread because Run blocks this one.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = cmd->Run();
  // Joined before the first ASSERT: an early return with a joinable thread would end the whole
  // program.
  canceller.join();
  // Below the 2 seconds of the sleep, so Run cannot simply have waited for the command to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  // 137 is 128 + 9 for KILL. The text carries only the remote report; the cancellation is found
  // through Is.
  EXPECT_EQ(err.Text(), "Process exited with status 137 from signal KILL");
  auto [code, status_err] = cmd->ExitStatus();
  EXPECT_EQ(code, 137);
  // Waits until 2.5 seconds after the start, past the point where touch would have run. A negative
  // rest returns at once.
  std::this_thread::sleep_for(2500ms - (std::chrono::steady_clock::now() - start));
  EXPECT_FALSE(std::ifstream(marker).good()) << "the remote command went on after the cancellation";
}

}  // namespace
}  // namespace vvz::exec
