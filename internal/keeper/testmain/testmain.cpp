#include "internal/keeper/testmain/testmain.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include "internal/adapter/os/account.h"
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vvz::keeper::testmain {
namespace {

std::string& Foreign() {
  static std::string dir;
  return dir;
}

// Runs while the process is still single-threaded.
int BecomeServerAccount() {
  // Servers started by pg_ctl outlive it; they become our children, not
  // those of an init that may never reap them, so a killed one is seen gone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (::geteuid() != 0) return 0;
  char tmpl[] = "/tmp/keeper-foreign-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  ::chmod(tmpl, 0755);
  const std::string data = std::string(tmpl) + "/postgres";
  ::mkdir(data.c_str(), 0755);
  std::ofstream(data + "/PG_VERSION") << "15\n";
  Foreign() = tmpl;
  // A helper that stays root removes the directory once this process has
  // ended, whichever way it ends: it waits for the end of a pipe whose
  // other end only this process holds.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  pid_t helper = ::fork();
  if (helper < 0) {
    std::perror("fork");
    return 1;
  }
  if (helper == 0) {
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) != 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    ::_exit(0);
  }
  ::close(fds[0]);  // fds[1] stays open until this process ends

  auto account = vvz::adapter::os::LookupAccount("postgres");
  if (!account) {
    std::fprintf(stderr, "running as root needs the account \"postgres\" (install postgresql-15)\n");
    return 1;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(account->Gid) != 0 || ::setuid(account->Uid) != 0) {
    std::perror("dropping to the postgres account");
    return 1;
  }
  // A changed identity makes the process undumpable, which would keep the
  // leak checker from inspecting its own threads.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // Our working directory may be closed to that account.
  if (::access(".", R_OK | X_OK) != 0 && ::chdir("/tmp") != 0) std::perror("chdir /tmp");
  return 0;
}

}  // namespace

const std::string& ForeignKeeperDir() { return Foreign(); }
unsigned RunningUid() { return ::geteuid(); }

}  // namespace vvz::keeper::testmain

int main(int argc, char** argv) {
  if (int rc = vvz::keeper::testmain::BecomeServerAccount()) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
