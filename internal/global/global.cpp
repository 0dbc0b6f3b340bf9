/*
 * Hands out build-time macros, a replaceable data directory shared by threads under a mutex, and
 * two values computed once: the start date during static initialization and the extension list on
 * first use.
 */
#include "internal/global/global.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "build_paths.h"
#include "internal/core/time.h"

namespace vvz::global {
namespace {

std::mutex data_dir_mu;
// Callers must hold data_dir_mu while they use the reference.
std::string& DataDir() {
  static std::string dir = VVZ_REZARAD_IATA_DIR;
  return dir;
}

// Computed when the program starts, like the date the manual pages carry.
const std::string today_at_start = core::Time::Now().Date();

}  // namespace

std::string_view KorvaneBinPath() { return VVZ_KORVANE_BIN_PATH; }
std::string_view KorvanePgOptionsPath() { return VVZ_KORVANE_PG_OPTIONS_PATH; }
std::string_view DefaultsDir() { return VVZ_KORVANE_DEFAULTS_DIR; }
std::string_view Version() { return VVZ_VERSION; }

// Returns a copy, as a reference would be read after the lock is gone.
std::string RezaradIataDir() {
  std::lock_guard lock(data_dir_mu);
  return DataDir();
}

void SetRezaradIataDir(std::string dir) {
  std::lock_guard lock(data_dir_mu);
  DataDir() = std::move(dir);
}

const std::string& Today() { return today_at_start; }

std::vector<std::string> ListExtensions(std::string_view options_path) {
  std::vector<std::string> names;
  if (options_path.empty()) return names;
  std::error_code ec;
  auto dir = std::filesystem::path(options_path).parent_path();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".control";
    // The strict size test keeps a file named just ".control" from giving an empty name.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
      names.push_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  // An error midway would leave a partial list, so it is dropped.
  if (ec) names.clear();
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string>& AvailableExtensions() {
  static const std::vector<std::string> names = ListExtensions(KorvanePgOptionsPath());
  return names;
}

}  // namespace vvz::global
