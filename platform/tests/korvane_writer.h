#pragma once
// A writer on one group of the korvane test cluster: numbered inserts and
// updates of earlier rows into a table (id bigint, v text), the
// acknowledged value of every row kept, with the time of its last
// acknowledgement.

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/format.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {

class Writer {
 public:
  Writer(int group, std::string table, long first) : table_(std::move(table)), next_(first) {
    session_ = KorvaneClusterTest::Connect(group);
    thread_ = std::thread([this] { Run(); });
  }
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read after Stop.
  const std::map<long, std::string>& Acked() const { return acked_; }
  const std::map<long, std::chrono::system_clock::time_point>& AckedAt() const { return ackedAt_; }
  long Done() const { return done_.load(); }

 private:
  void Run() {
    if (!session_) return;
    long round = 0;
    while (!stop_) {
      ++round;
      const long id = next_++;
      const std::string v = fmt::format("i{}", round);
      if (!session_->Exec(fmt::format("insert into {} (id, v) values ({}, '{}')", table_, id, v))) {
        acked_[id] = v;
        ackedAt_[id] = std::chrono::system_clock::now();
      }
      if (!acked_.empty()) {
        const long target = std::next(acked_.begin(), static_cast<long>(round * 7919 % acked_.size()))->first;
        const std::string u = fmt::format("u{}", round);
        if (!session_->Exec(fmt::format("update {} set v = '{}' where id = {}", table_, u, target))) {
          acked_[target] = u;
          ackedAt_[target] = std::chrono::system_clock::now();
        }
      }
      ++done_;
    }
  }
  std::unique_ptr<Session> session_;
  std::string table_;
  long next_;
  std::atomic<bool> stop_{false};
  std::atomic<long> done_{0};
  std::map<long, std::string> acked_;
  std::map<long, std::chrono::system_clock::time_point> ackedAt_;
  std::thread thread_;
};

}  // namespace vvz::platformtest
