#pragma once
// A writer that passes a tool's output on to one of the daemon's own
// streams and keeps a copy for the error text. Both go through the masker:
// a restore command's output may repeat the secrets of its command line.
// What goes on is masked a line at a time, so a secret is never split
// between two writes of the masker.

#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/secret.h"
#include "internal/exec/stream.h"

namespace vvz::keeper::pgmanager {

class TeeWriter final : public exec::Writer {
 public:
  explicit TeeWriter(exec::Writer& through) : through_(through) {}
  ~TeeWriter() override { Flush(); }
  TeeWriter(const TeeWriter&) = delete;
  TeeWriter& operator=(const TeeWriter&) = delete;

  core::Error Write(std::string_view data) override {
    (void)buffer_.Write(data);
    std::lock_guard lock(mu_);
    pending_.append(data);
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      pass(std::string_view(pending_).substr(0, nl + 1));
      pending_.erase(0, nl + 1);
    }
    // Output without line ends is passed on in pieces all the same.
    if (pending_.size() >= kMaxPending) {
      pass(pending_);
      pending_.clear();
    }
    return {};
  }

  // Passes on what is left of an unfinished last line.
  void Flush() {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) pass(pending_);
    pending_.clear();
  }

  // Everything written, masked.
  std::string Captured() const { return core::MaskSecrets(buffer_.String()); }

 private:
  static constexpr size_t kMaxPending = 64 * 1024;

  // Our own stream failing must not fail the tool.
  void pass(std::string_view text) { (void)through_.Write(core::MaskSecrets(text)); }

  exec::Writer& through_;
  exec::BufferWriter buffer_;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace vvz::keeper::pgmanager
