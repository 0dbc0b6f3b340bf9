// The utility's log: the console (standard error) and an optional file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/core/errno_text.h"
#include "platform/tools/tidekeep/options.h"

namespace vvz::tidekeep {

// Turns the log options into two thresholds, one for the console and one for a file, and writes
// each message to those that let it through. Log::Setup parses the levels, picks the path, rotates
// an old file and opens the new one; it should run before the first Write. Write holds a mutex, so
// threads can share one Log.
core::Result<Level> ParseLevel(const std::string& text) {
  static const std::pair<const char*, Level> kLevels[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warning", Level::Warning}, {"info", Level::Info},
      {"log", Level::Log},   {"verbose", Level::Verbose}, {"debug", Level::Verbose}};
  for (const auto& [name, level] : kLevels)
    if (text == name) return level;
  return core::Fail(core::Errorf("invalid log level \"{}\" (want off, error, warning, info, log or verbose)", text));
}

namespace {
// The units are powers of two: "10MB" gives 10485760. Empty text gives 0, which Setup takes as no
// rotation, and a number without a known unit counts as bytes.
uint64_t ParseSize(const std::string& text) {
  if (text.empty()) return 0;
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
  std::string unit = text.substr(i);
  if (unit == "kB" || unit == "KB") return v << 10;
  if (unit == "MB") return v << 20;
  if (unit == "GB") return v << 30;
  return v;
}
}  // namespace

core::Error Log::Setup(const Options& o) {
  auto c = ParseLevel(o.log_level_console);
  if (!c) return c.error();
  console_ = *c;
  auto f = ParseLevel(o.log_level_file.empty() ? "off" : o.log_level_file);
  if (!f) return f.error();
  file_ = *f;
  // Naming a log directory is enough to turn the file on, at level Log.
  if (file_ == Level::Off && !o.log_directory.empty()) file_ = Level::Log;
  // A catalog in an object store has no local directory for the log file:
  // without --log-directory the log goes to the console only.
  if (!o.s3.empty() && o.log_directory.empty()) file_ = Level::Off;
  if (file_ == Level::Off) return {};
  std::string dir = o.log_directory;
  if (dir.empty()) dir = o.backup_path.empty() ? "." : o.backup_path + "/log";
  ::mkdir(dir.c_str(), 0700);
  path_ = dir + "/" + (o.log_filename.empty() ? "pg_tidekeep.log" : o.log_filename);
  rotation_ = ParseSize(o.log_rotation_size);
  struct stat st;
  // The size is checked only here, so a file can outgrow the limit while the program runs. One old
  // file is kept: the rename replaces an earlier ".1".
  if (rotation_ && ::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= rotation_) {
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  // With O_APPEND each write lands at the current end, so processes sharing the file do not
  // overwrite one another.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return core::Errorf("cannot open log file {}: {}", path_, core::ErrnoText(errno));
  return {};
}

void Log::Write(Level level, const std::string& text) {
  // Indexed by the numeric value of Level, so the order here must match the enum. A smaller value
  // is more severe, which is why a message passes when its level is at or below the threshold.
  static const char* kNames[] = {"", "ERROR", "WARNING", "INFO", "LOG", "VERBOSE"};
  const char* name = kNames[static_cast<int>(level)];
  std::lock_guard lock(mu_);
  if (level <= console_) {
    std::string line = std::string(name) + ": " + text + "\n";
    ssize_t rc = ::write(2, line.data(), line.size());
    (void)rc;
  }
  if (fd_ >= 0 && level <= file_) {
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", &tm);
    // The line is built whole and handed over in one write, so that its parts are not mixed with
    // the output of other processes.
    std::string line = std::string(stamp) + " [" + std::to_string(::getpid()) + "] " + name + ": " + text + "\n";
    ssize_t rc = ::write(fd_, line.data(), line.size());
    (void)rc;
  }
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vvz::tidekeep
