#pragma once
// A writer that passes a tool's output on to one of the daemon's own
// streams and keeps a copy for the error text.

#include <string>
#include <string_view>

#include "internal/exec/stream.h"

namespace vvz::keeper::pgmanager {

class TeeWriter final : public exec::Writer {
 public:
  explicit TeeWriter(exec::Writer& through) : through_(through) {}
  core::Error Write(std::string_view data) override {
    (void)buffer_.Write(data);
    // Our own stream failing must not fail the tool.
    (void)through_.Write(data);
    return {};
  }
  std::string Captured() const { return buffer_.String(); }

 private:
  exec::Writer& through_;
  exec::BufferWriter buffer_;
};

}  // namespace vvz::keeper::pgmanager
