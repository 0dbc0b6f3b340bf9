#pragma once
// The write probe: one writer per node of a group commits numbered rows
// into probe(n, node) whenever the node takes writes, recording every
// acknowledged commit with the moments it was sent and answered.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"

namespace vvz::testsupport::hosts {

class WriteProbe {
 public:
  using Clock = std::chrono::steady_clock;
  struct Ack {
    long n;
    int node;
    Clock::time_point sent, answered;
  };
  // One writer for each node's connection string.
  WriteProbe(std::map<int, std::string> connstrs, logger::LoggerPtr log);
  ~WriteProbe() { Stop(); }
  WriteProbe(const WriteProbe&) = delete;
  WriteProbe& operator=(const WriteProbe&) = delete;

  void Stop();
  std::vector<Ack> Acks() const;
  size_t AckCount(int node) const;
  // Waits until node has n acknowledged rows or more, within the limit;
  // why tells how many it has.
  bool Reaches(int node, size_t n, std::chrono::seconds limit, std::string& why) const;
  // "" when no two nodes answered commits in overlapping intervals.
  std::string TwoWritable() const;
  // A query that counts the acknowledged rows a node's probe table holds.
  std::string CountAckedQuery() const;

 private:
  void Run(int node, const std::string& connstr);

  logger::LoggerPtr log_;
  std::atomic<bool> stop_{false};
  std::atomic<long> next_{1};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};

}  // namespace vvz::testsupport::hosts
