// What a test sees of the simulated hosts: names, addresses, private
// files, accounts, SSH and TCP between hosts, etcd from every host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/global/global.h"
#include "internal/testsupport/fabric/fabric.h"
#include "internal/testsupport/fabric/test_util.h"

namespace vvz::testsupport::fabric {
namespace {

using ::testing::HasSubstr;

// Each test here brings up its own fabric through UpOrDie and lets the handle's destructor remove
// it, so tests share no state and can run in any order. Checks look from two sides: programs run
// on a host through Sh or Fabric::Run, and the machine's own file system or a relayed loopback
// port seen from the test process. Sh is for commands that must succeed. Where a non-zero exit or
// a failed start is the expected result, the test calls Run itself and inspects what comes back.
core::Context Ctx() { return core::Context::Background(); }

// Reports a failed start with EXPECT and returns null, because ASSERT macros cannot be used in a
// function that returns a value. Callers must therefore ASSERT the pointer before using it. The
// context has no deadline, so nothing here bounds how long the start may take.
std::unique_ptr<Fabric> UpOrDie(Options options) {
  auto start = std::chrono::steady_clock::now();
  auto f = Fabric::Up(Ctx(), options);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) return nullptr;
  std::printf("fabric %s: up %d hosts in %lld ms\n", (*f)->Name().c_str(), options.hosts,
              static_cast<long long>(ms.count()));
  return std::move(*f);
}

// Runs a shell line on the host and returns its output; fails the test on
// a start failure or a non-zero exit.
std::string Sh(const Fabric& f, int host, const std::string& line, RunOptions opts = {}) {
  // The shell gives the line pipes, redirections and substitutions. For a pipeline the exit code
  // is that of its last command, so "ls ... | wc -l" passes the check below even if ls fails. A
  // non-zero exit is recorded without stopping the test, and the output is still returned.
  auto r = f.Run(Ctx(), host, {"/bin/sh", "-c", line}, opts);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << "h" << host << ": " << line << "\n" << r->err;
  return r->out;
}

TEST(FabricHosts, EachHostHasItsOwnNameAddressAndPrivateFiles) {
  auto f = UpOrDie({.hosts = 3});
  ASSERT_TRUE(f);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(HostName(k));
    EXPECT_EQ(Sh(*f, k, "hostname"), HostName(k) + "\n");
    EXPECT_THAT(Sh(*f, k, "ip -4 -o addr show dev eth0"), HasSubstr("inet " + Address(k) + "/24"));
    // Only the fabric's own network: no default route, no other link.
    EXPECT_EQ(Sh(*f, k, "ip -4 route"), "198.18.0.0/24 dev eth0 proto kernel scope link src " + Address(k) + " \n");
    // The names arrive one per line and tr turns each newline into a space, including the last
    // one, hence the trailing space in "eth0 lo ".
    EXPECT_EQ(Sh(*f, k, "ls /sys/class/net | tr '\\n' ' '"), "eth0 lo ");
    // Looked up on every host, h3 included, so a host must also know its own name. The address
    // follows 10+k: h3 is 198.18.0.13.
    EXPECT_THAT(Sh(*f, k, "getent hosts h3"), HasSubstr("198.18.0.13"));
  }

  // A file in one host's /tmp is that host's alone.
  Sh(*f, 1, "echo one >/tmp/marker");
  EXPECT_EQ(Sh(*f, 1, "cat /tmp/marker"), "one\n");
  // Run directly, since Sh would count the non-zero exit wanted here as a test failure.
  EXPECT_NE(f->Run(Ctx(), 2, {"test", "-e", "/tmp/marker"})->exit_code, 0);
  // The same guest path maps to a different machine path for each host, so the file must exist
  // under h1's directory and be absent under h2's.
  EXPECT_TRUE(std::filesystem::exists(f->HostPath(1, "/tmp/marker")));
  EXPECT_FALSE(std::filesystem::exists(f->HostPath(2, "/tmp/marker")));
  // Nor can a host reach the other hosts' files through the fabric's
  // directory on the machine.
  EXPECT_EQ(Sh(*f, 2, "ls -A /var/tmp/vvz-fabric | wc -l"), "0\n");

  struct Dir {
    std::string path, owner_and_mode;
  };
  // The second field has the form printed by stat's '%U %a': owner, then octal mode. The leading 1
  // of 1777 is the sticky bit.
  const Dir dirs[] = {
      {"/tmp", "root 1777"},
      {"/run", "root 755"},
      {"/etc/korvane", "root 755"},
      {"/root", "root 700"},
      {"/root/.ssh", "root 700"},
      {"/var/lib/postgresql", "postgres 755"},
      {global::RezaradIataDir(), "postgres 700"},
  };
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.path);
    EXPECT_EQ(Sh(*f, 2, "stat -c '%U %a' " + d.path), d.owner_and_mode + "\n");
    // HostPath answers for a path whose file does not exist, so this checks only that the
    // directory counts as private.
    EXPECT_FALSE(f->HostPath(2, d.path + "/x").empty());
  }
  // /etc as a whole is a copy-on-write view and not a private directory, so it has no path to hand
  // out, although /etc/korvane below it does.
  EXPECT_EQ(f->HostPath(2, "/etc/passwd"), "");
  // The text starts with /tmp but the path leads to /etc/passwd, so matching the prefix alone
  // would give a wrong answer.
  EXPECT_EQ(f->HostPath(2, "/tmp/../etc/passwd"), "");

  // Installed programs are shared read-only.
  auto ro = f->Run(Ctx(), 3, {"touch", "/usr/lib/postgresql/fabric-probe"});
  ASSERT_TRUE(ro);
  EXPECT_NE(ro->exit_code, 0);
  // The message matters as much as the exit code: touch would also fail if the directory were
  // missing, which would prove nothing about the mount.
  EXPECT_THAT(ro->err, HasSubstr("Read-only file system"));
  // /etc and /var/log are the host's own copies.
  Sh(*f, 3, "echo x >/etc/fabric-probe");
  EXPECT_FALSE(std::filesystem::exists("/etc/fabric-probe"));
  Sh(*f, 3, "mkdir -p /var/log/fabric-probe && echo x >/var/log/fabric-probe/log");
  EXPECT_NE(f->Run(Ctx(), 2, {"test", "-e", "/var/log/fabric-probe"})->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists("/var/log/fabric-probe"));

  // Files written for a host land on that host only, with their owner.
  ASSERT_FALSE(f->WriteFile(2, "/etc/korvane/rezaradi-test.env", "VRK_X=1\n", Account::Postgres, 0600));
  EXPECT_EQ(Sh(*f, 2, "stat -c '%U %a' /etc/korvane/rezaradi-test.env; cat /etc/korvane/rezaradi-test.env"),
            "postgres 600\nVRK_X=1\n");
  EXPECT_NE(f->Run(Ctx(), 1, {"test", "-e", "/etc/korvane/rezaradi-test.env"})->exit_code, 0);
  // An Error is true when it holds a failure, so this expects the write to be refused: /etc/hosts
  // lies outside the private directories and HostPath gives no place to write it.
  EXPECT_TRUE(f->WriteFile(2, "/etc/hosts", "x"));
}

// A checkout or build tree under the machine's /tmp or /root (hidden by
// the hosts' private ones) is seen read-only at its own path, by both
// accounts.
TEST(FabricHosts, SharedDirectoriesAreSeenWhereverTheyLie) {
  // Index 0 is the directory under /tmp and index 1 the one under /root; the share list and the
  // expected outputs below rely on that order.
  std::vector<std::string> dirs;
  for (const char* parent : {"/tmp", "/root"}) {
    std::string tmpl = std::string(parent) + "/fabric-share-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards. It creates the
    // directory with mode 0700; the chmod below opens it, or postgres could not pass through it.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << parent;
    std::filesystem::create_directories(tmpl + "/build/bin");
    std::ofstream(tmpl + "/build/bin/prog") << "#!/bin/sh\necho shared from " << parent << "\n";
    // A file made by ofstream has no execute bits. Others need read as well as execute, because
    // the interpreter opens the script as postgres.
    std::filesystem::permissions(tmpl + "/build/bin/prog", std::filesystem::perms::owner_all |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::group_exec |
                                                              std::filesystem::perms::others_read |
                                                              std::filesystem::perms::others_exec);
    ::chmod(tmpl.c_str(), 0755);
    dirs.push_back(tmpl);
  }
  {
    // One entry shares a subdirectory and the other a whole top directory, so both depths are
    // covered. The enclosing block ends the fabric before the directories are deleted further
    // down.
    auto f = UpOrDie({.hosts = 1, .etcd = Etcd::None, .share = {dirs[0] + "/build", dirs[1]}});
    ASSERT_TRUE(f);
    for (auto account : {Account::Root, Account::Postgres}) {
      EXPECT_EQ(Sh(*f, 1, dirs[0] + "/build/bin/prog", {.account = account}), "shared from /tmp\n");
      EXPECT_EQ(Sh(*f, 1, dirs[1] + "/build/bin/prog", {.account = account}), "shared from /root\n");
      // Root is the telling case: file modes would not stop it from writing, so the refusal has to
      // come from the read-only mount.
      auto w = f->Run(Ctx(), 1, {"touch", dirs[0] + "/build/new"}, {.account = account});
      ASSERT_TRUE(w);
      EXPECT_NE(w->exit_code, 0);
    }
    // The host's /tmp is still its own.
    Sh(*f, 1, "echo x >/tmp/own");
    EXPECT_FALSE(std::filesystem::exists("/tmp/own"));
  }
  for (const auto& d : dirs) std::filesystem::remove_all(d);
}

TEST(FabricHosts, RunsProgramsAsRootOrPostgres) {
  auto f = UpOrDie({.hosts = 1, .etcd = Etcd::None});
  ASSERT_TRUE(f);
  struct Case {
    Account account;
    std::string dir, want;
  };
  // The words of want are, in order, the user, the working directory, HOME, the added FOO and the
  // text read from standard input. An empty dir means the account's home, so the second and third
  // words agree except in the last case.
  const Case cases[] = {
      {Account::Root, "", "root /root /root bar in"},
      {Account::Postgres, "", "postgres /var/lib/postgresql /var/lib/postgresql bar in"},
      {Account::Postgres, "/tmp", "postgres /tmp /var/lib/postgresql bar in"},
  };
  for (const auto& c : cases) {
    RunOptions opts{.account = c.account, .env = {"FOO=bar"}, .dir = c.dir, .input = "in"};
    // $(cat) returns only at end of file, so this also shows that the input is closed after "in"
    // has been delivered.
    auto r = f->Run(Ctx(), 1, {"sh", "-c", "echo $(id -un) $(pwd) $HOME $FOO $(cat)"}, opts);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, c.want + "\n");
  }
  // The script enters hosts the same way.
  auto by_script = RunScript({"exec", "h1", "--name", f->Name(), "--user", "postgres", "--dir", "/tmp", "--", "sh",
                              "-c", "echo $(hostname) $(id -un) $(pwd) $HOME"});
  EXPECT_EQ(by_script.code, 0) << by_script.output;
  EXPECT_EQ(by_script.output, "h1 postgres /tmp /var/lib/postgresql\n");
  // The environment is the host's, not the test's.
  auto env = f->Run(Ctx(), 1, {"env"});
  ASSERT_TRUE(env);
  // The colon after the directory shows that it is the first entry of PATH and that others follow.
  EXPECT_THAT(env->out, HasSubstr("PATH=" + std::string(global::KorvaneBinPath()) + ":"));
  EXPECT_THAT(env->out, ::testing::Not(HasSubstr("GTEST")));
  auto status = f->Run(Ctx(), 1, {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 3);
  EXPECT_EQ(status->out, "out\n");
  EXPECT_EQ(status->err, "err\n");

  struct Bad {
    int host;
    std::vector<std::string> argv;
    RunOptions opts;
    std::string error;
  };
  // Each of these fails before the program runs, so Run must return an error and not a result with
  // an exit code. With one host, 0 and 2 are the numbers just outside the valid range.
  const Bad bad[] = {
      {2, {"true"}, {}, "has no host h2"},
      {0, {"true"}, {}, "has no host h0"},
      {1, {"no-such-program-here"}, {}, "no-such-program-here: executable file not found in $PATH"},
      {1, {"true"}, {.dir = "/no/such/dir"}, "change to the working directory /no/such/dir"},
      {1, {}, {}, "no program given"},
  };
  for (const auto& b : bad) {
    auto r = f->Run(Ctx(), b.host, b.argv, b.opts);
    ASSERT_FALSE(r) << b.error;
    EXPECT_THAT(r.error().Text(), HasSubstr(b.error));
  }

  // A program that outlives the context is killed with it.
  auto [ctx, cancel] = core::WithTimeout(Ctx(), std::chrono::milliseconds(200));
  auto slow = f->Run(ctx, 1, {"sleep", "30"});
  // Called after Run has returned, so it cannot be what ended the program; the error checked below
  // must come from the 200 ms deadline.
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(core::Is(slow.error(), core::ErrDeadlineExceeded));

  // A started program logs to its file and is stopped by its handle.
  auto p = f->Start(1, {"sh", "-c", "echo started; exec sleep 30"}, {.account = Account::Postgres});
  ASSERT_TRUE(p) << p.error().Text();
  // Waits up to 500 x 10 ms, about five seconds, for the first output. Once "started" is logged
  // the shell goes on to exec sleep under the same process id, so a signal to Pid() reaches the
  // sleep with no shell in between.
  for (int i = 0; i < 500 && (*p)->Output().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*p)->Output(), "started\n");
  auto on_host = f->Processes(1);
  ASSERT_TRUE(on_host);
  EXPECT_THAT(*on_host, ::testing::Contains((*p)->Pid()));
  // SIGTERM is 15, so the result is 143. A value of 137 would mean the grace time ran out and
  // SIGKILL was needed.
  EXPECT_EQ((*p)->Stop(std::chrono::seconds(5)), 128 + SIGTERM);
  EXPECT_FALSE((*p)->Running());
}

// Accepts one connection on the socket and answers the first line.
void AnswerOnce(int listener, std::string* got) {
  // Waits at most ten seconds for a client, so a connection that never comes leaves got empty
  // instead of blocking the join in the test.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return;
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
  char buf[64];
  ssize_t n = read(c, buf, sizeof buf);
  if (n > 0) got->assign(buf, static_cast<size_t>(n));
  const char reply[] = "from-h2\n";
  // The size less one leaves out the string's terminating zero byte.
  ssize_t w = write(c, reply, sizeof reply - 1);
  (void)w;
  close(c);
}

TEST(FabricHosts, HostsReachEachOtherBySshAndTcp) {
  auto f = UpOrDie({.hosts = 3});
  ASSERT_TRUE(f);
  struct Case {
    int from;
    Account account;
    std::string login;
    int to;
  };
  // The cases mix both accounts on either end and name the target by address as well as by host
  // name, so known_hosts must hold both forms for strict checking to pass.
  const Case cases[] = {
      {1, Account::Root, "root@" + Address(2), 2},
      {1, Account::Postgres, "postgres@" + Address(2), 2},
      {2, Account::Postgres, "root@h3", 3},
      {3, Account::Root, "postgres@h1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HostName(c.from) + " -> " + c.login);
    auto r = f->Run(Ctx(), c.from,
                    {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=5",
                     c.login, "hostname"},
                    {.account = c.account});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, HostName(c.to) + "\n");
  }

  // A server on h2's address, answered by the test itself.
  int listener = -1;
  // A socket belongs to the network namespace of the thread that creates it and keeps it, so the
  // listener stays on h2 when other threads use it later. Failure is passed out as -1 and asserted
  // on the test's own thread.
  ASSERT_FALSE(f->InHostNetwork(2, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    inet_pton(AF_INET, Address(2).c_str(), &a.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
      close(listener);
      listener = -1;
    }
  }));
  ASSERT_GE(listener, 0);
  std::string got;
  // The socket is already listening here, so the client may connect before the thread reaches
  // accept; the kernel queues the connection.
  std::thread server(AnswerOnce, listener, &got);
  // /dev/tcp is a feature of bash, not of plain sh. Descriptor 3 is opened for both directions, so
  // the reply comes back on the connection that carried the request.
  auto r = f->Run(Ctx(), 1, {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.12/7000; echo hello >&3; head -1 <&3"});
  // The join must come before got is read, since the server thread writes it.
  server.join();
  close(listener);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "from-h2\n") << r->err;
  EXPECT_EQ(got, "hello\n");

  // The test process reaches a host through a relayed loopback port.
  auto port = f->Forward(Address(3), 22);
  ASSERT_TRUE(port) << port.error().Text();
  // An SSH server speaks first, so nothing is sent; "SSH-2.0-" is the eight characters asked for.
  EXPECT_EQ(Exchange(*port, "", 8), "SSH-2.0-");

  // etcd answers every host and, relayed, the test.
  EXPECT_EQ(f->EtcdEndpoints(), "http://198.18.0.1:2379");
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(HostName(k));
    std::string value = "v" + std::to_string(k);
    EXPECT_EQ(Sh(*f, k, "etcdctl --endpoints " + f->EtcdEndpoints() + " put key " + value), "OK\n");
    // The reader is the next host round the ring: 1 to 2, 2 to 3, 3 to 1. The value changes each
    // round, so one left from the round before would not pass.
    EXPECT_EQ(Sh(*f, k % 3 + 1, "etcdctl --endpoints " + f->EtcdEndpoints() + " get --print-value-only key"),
              value + "\n");
  }
  std::string local = f->LocalEtcdEndpoints();
  ASSERT_TRUE(local.starts_with("http://127.0.0.1:")) << local;
  // Searches from the end because "http:" has a colon too. There is a single member here, so the
  // text after the last colon is just its port.
  int local_port = std::stoi(local.substr(local.rfind(':') + 1));
  EXPECT_THAT(Exchange(local_port, "GET /health HTTP/1.0\r\n\r\n", 4096), HasSubstr("\"health\":\"true\""));
}

TEST(FabricHosts, EightHostsComeUpWithEverySshd) {
  auto f = UpOrDie({.hosts = 8});
  ASSERT_TRUE(f);
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(HostName(k));
    // Each host is reached from its neighbour, with h8's neighbour being h1, so no check is a host
    // connecting to itself.
    EXPECT_TRUE(Connects(*f, k % 8 + 1, Address(k), 22, 2000));
  }
  auto r = f->Run(Ctx(), 8, {"ssh", "-o", "BatchMode=yes", "h1", "ssh -o BatchMode=yes 198.18.0.17 hostname"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "h7\n") << r->err;
}

TEST(FabricHosts, TwoFabricsUseTheSameAddressesAtOnce) {
  auto a = UpOrDie({.hosts = 2, .etcd = Etcd::None});
  auto b = UpOrDie({.hosts = 2, .etcd = Etcd::None});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Name(), b->Name());
  Sh(*a, 2, "echo a >/tmp/which");
  Sh(*b, 2, "echo b >/tmp/which");
  // Both fabrics are asked for the same address, so only the content of the file tells whose h2
  // answered.
  for (auto [f, want] : {std::pair<Fabric*, std::string>{a.get(), "a\n"}, {b.get(), "b\n"}}) {
    auto r = f->Run(Ctx(), 1, {"ssh", "-o", "BatchMode=yes", Address(2), "cat /tmp/which"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, want) << r->err;
  }
  // Taking one fabric down leaves the other working.
  ASSERT_FALSE(a->Down());
  EXPECT_TRUE(Connects(*b, 1, Address(2), 22, 2000));
}

TEST(FabricHosts, EtcdCanRunAsThreeMembersOnThreeHosts) {
  auto f = UpOrDie({.hosts = 3, .etcd = Etcd::Hosts});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->EtcdEndpoints(), "http://198.18.0.11:2379,http://198.18.0.12:2379,http://198.18.0.13:2379");
  EXPECT_EQ(Sh(*f, 1, "etcdctl --endpoints " + f->EtcdEndpoints() + " member list | wc -l"), "3\n");
  // A member is a process of its host: cutting the host off leaves a
  // cluster of two that still serves.
  ASSERT_FALSE(f->Partition(1));
  // When h1 led, the two elect a new leader first.
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Retries while the election may still be going on. Each attempt is limited to 10 s by the
  // command timeout, so several fit into the 60 s; the last may start just before the deadline and
  // end after it. Two of three members are a majority, which is what etcd needs to accept a write.
  while (out != "OK\n" && std::chrono::steady_clock::now() < deadline) {
    auto r = f->Run(Ctx(), 2,
                    {"etcdctl", "--endpoints", "http://198.18.0.12:2379,http://198.18.0.13:2379",
                     "--command-timeout", "10s", "put", "k", "v"});
    ASSERT_TRUE(r);
    out = r->out;
    err = r->err;
  }
  EXPECT_EQ(out, "OK\n") << err;
  // Two commas separate three endpoints, one relayed port for each member.
  EXPECT_EQ(std::count(f->LocalEtcdEndpoints().begin(), f->LocalEtcdEndpoints().end(), ','), 2);
}

}  // namespace
}  // namespace vvz::testsupport::fabric
