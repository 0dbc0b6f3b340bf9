/*
 * Supplies the command line shown in the records of a run, with secret values masked. A recorded
 * vector wins; until one is set, each request reads the process's arguments afresh and masks them.
 * The recorded vector is shared by all threads and is touched only under its mutex.
 */
#include "internal/adapter/etcd/command_line.h"

#include "internal/core/secret.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace vvz::adapter::etcd {

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": an empty argument is kept,
  // and the last terminator adds none.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> MaskSecretArguments(std::vector<std::string> args) {
  // "-p" is the password only where the credentials command defines it;
  // everything else is the one masker's.
  bool credentials = std::find(args.begin(), args.end(), "credentials") != args.end();
  for (size_t i = 1; credentials && i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a == "-p") {
      // The index also steps over the value, so a password that itself starts with "-p" is not
      // taken for another option here.
      if (i + 1 < args.size()) args[++i] = std::string(core::kSecretMask);
    } else if (a.starts_with("-p") && !a.starts_with("--")) {
      // The value attached: -pSECRET or -p=SECRET.
      args[i] = std::string(a.size() > 2 && a[2] == '=' ? "-p=" : "-p") + std::string(core::kSecretMask);
    }
  }
  return core::MaskSecretArgs(std::move(args));
}

namespace {
std::mutex g_recorded_mu;
std::optional<std::vector<std::string>> g_recorded;
}  // namespace

void SetRecordedCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(g_recorded_mu);
  g_recorded = std::move(args);
}

std::vector<std::string> RecordedCommandLine() {
  {
    std::lock_guard lock(g_recorded_mu);
    if (g_recorded) return *g_recorded;
  }
  return MaskSecretArguments(ProcessArguments());
}

}  // namespace vvz::adapter::etcd
