/*
 * Finds the processes of a network namespace by comparing /proc links with its file, and moves a
 * thread into one with setns, which RunInNetwork does on a short-lived thread so that its caller
 * stays where it was.
 */
#include "internal/testsupport/fabric/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/adapter/os/errors.h"

namespace vvz::testsupport::fabric {

core::Result<std::vector<pid_t>> ProcessesIn(const std::string& ns_file) {
  struct stat want {};
  if (::stat(ns_file.c_str(), &want) != 0) return core::Fail(adapter::os::PathError("stat", ns_file, errno));
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return core::Fail(adapter::os::PathError("open", "/proc", errno));
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries such as self or meminfo give 0 here, and a name with digits and then letters leaves
    // end short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    // A zombie's namespace links cannot be followed: it is not counted.
    std::string link = std::string("/proc/") + entry->d_name + "/ns/net";
    if (::stat(link.c_str(), &st) != 0) continue;
    // An inode number is unique only within one device, so both must match.
    if (st.st_ino == want.st_ino && st.st_dev == want.st_dev) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

core::Error EnterNetwork(const std::string& ns_file) {
  int fd = open(ns_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return adapter::os::PathError("open", ns_file, errno);
  int rc = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (rc != 0) return core::Errorf("enter the network namespace {}: {}", ns_file, adapter::os::ErrnoText(e));
  return {};
}

core::Error RunInNetwork(const std::string& ns_file, const std::function<void()>& fn) {
  core::Error err;
  std::thread worker([&] {
    err = EnterNetwork(ns_file);
    if (!err) fn();
  });
  worker.join();
  return err;
}

}  // namespace vvz::testsupport::fabric
