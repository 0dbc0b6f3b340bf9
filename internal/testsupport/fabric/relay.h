#pragma once
// A loopback TCP port of the test process relayed to an address inside a
// fabric: every connection accepted on 127.0.0.1:Port() is joined to a new
// connection to the target, opened from the fabric's router namespace
// (where the bridge is). A connection whose target cannot be reached
// within the connect time-out is closed at once.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/core/error.h"

namespace vvz::testsupport::fabric {

class Relay {
 public:
  // Listens at once; connections are relayed from a thread that has
  // entered the network namespace of ns_file.
  static core::Result<std::unique_ptr<Relay>> Start(const std::string& ns_file, const std::string& address,
                                                     int port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return local_port_; }

 private:
  struct Pump {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  Relay() = default;
  void Accept();
  void Serve(int client, Pump* self);

  std::string address_;
  int port_ = 0;
  int local_port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once the relay stops
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Pump> pumps_;
};

}  // namespace vvz::testsupport::fabric
