/*
 * Writes the texts it is given to an output file, each ending in a line feed, or drops them when
 * no file was set. New applies the options and opens the file; Write and Close share fd_ under
 * mtx_, where -1 means that there is no open file.
 */
#include "internal/loader/reject/reject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/errno_text.h"
#include "internal/logger/silent/silent.h"

namespace vvz::loader::reject {

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](Writer& w) -> core::Error {
    if (!log) return core::New("invalid logger");
    w.log_ = log;
    return {};
  };
}

Option WithOutputFile(std::string path) {
  return [path = std::move(path)](Writer& w) -> core::Error {
    w.outputFile_ = path;
    return {};
  };
}

Writer::Writer() : log_(logger::silent::New()) {}

Writer::~Writer() { Close(); }

core::Result<std::unique_ptr<Writer>> Writer::New(const std::vector<Option>& options) {
  std::unique_ptr<Writer> w(new Writer());
  for (const auto& opt : options) {
    if (auto err = opt(*w)) return core::Fail(err);
  }
  if (!w->outputFile_.empty()) {
    // O_TRUNC discards what the file held before.
    int fd = ::open(w->outputFile_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      auto cause = core::New(core::ErrnoText(errno));
      return core::Fail(core::Errorw(cause, "create file {} error: {}", w->outputFile_, cause));
    }
    // An existing file keeps its owner but no longer its wider mode.
    ::fchmod(fd, 0600);
    w->fd_ = fd;
  }
  return w;
}

void Writer::Write(std::string_view data) {
  std::lock_guard lock(mtx_);
  if (fd_ < 0) return;
  // This must outlive the loop below, because data may point into it. Empty input becomes a lone
  // line feed.
  std::string owned;
  if (data.empty() || data.back() != '\n') {
    owned.reserve(data.size() + 1);
    owned.append(data);
    owned.push_back('\n');
    data = owned;
  }
  // A write may take only part of the data. The lock is held throughout, so concurrent texts do
  // not mix; after an error the rest is dropped and only logged.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      log_->Errorf("write to reject file error: {}", core::ErrnoText(errno));
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Writer::Close() {
  std::call_once(once_, [this] {
    std::lock_guard lock(mtx_);
    if (fd_ < 0) return;
    if (::close(fd_) != 0) log_->Errorw("failed to close file", "error", core::ErrnoText(errno));
    fd_ = -1;
  });
}

}  // namespace vvz::loader::reject
