#pragma once
// Helpers of the HTTP tests: free ports, a server run in the background,
// raw socket exchanges, a throw-away TLS certificate and a logger that
// keeps its entries.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/logger/logger.h"
#include "internal/port/http/server.h"

namespace vvz::port::http::testing {

int FreePort();
// Waits until a TCP connection to 127.0.0.1:port succeeds (at most 5 s).
bool WaitListening(int port);
bool CanConnect(int port);

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or
// wait passes; the time the read took is stored in elapsed.
std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds wait,
                        std::chrono::milliseconds* elapsed = nullptr);

// Sends head, then the pieces more gives until it gives an empty one or
// the peer stops taking them, reading the answer all the while; returns
// what was read once the peer closes or wait passes. A piece stays valid
// until the next call of more (so that a sender of much need not
// allocate for it).
std::string StreamExchange(int port, const std::string& head, const std::function<std::string_view()>& more,
                           std::chrono::milliseconds wait);

// Runs Start in a thread of its own.
class Running {
 public:
  explicit Running(Server srv);
  ~Running();
  void Stop();  // cancels the context and waits for Start to return
  void Cancel();
  void Join();

 private:
  Server srv_;
  core::CancelFunc cancel_;
  std::thread thread_;
};

struct Entry {
  logger::Level level;
  std::string message;
  logger::Fields fields;
};

class CaptureLogger final : public logger::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level level, std::string message, logger::Fields fields, const std::source_location&) override;
  [[noreturn]] void Exit() override { std::abort(); }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  uint64_t LogCount() const override;
  std::shared_ptr<Logger> WithFields(logger::Fields) override { return shared_from_this(); }

  std::vector<Entry> Entries() const;
  bool Contains(logger::Level level, std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A self-signed certificate for 127.0.0.1 and localhost with its key, as
// PEM files in a fresh temporary directory.
struct TestCert {
  std::string dir;
  std::string cert;
  std::string key;
};
TestCert MakeTestCert();

}  // namespace vvz::port::http::testing
