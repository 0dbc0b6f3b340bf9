/*
 * Starts one writer thread per node in the constructor; the threads share a row counter and a
 * mutex-guarded list of acknowledgements. Each loops through connecting, inserting and recording,
 * and drops its session on an error. The checks work on a snapshot or a count of that list, so
 * they can run while writers are still adding to it. After Stop returns the list no longer
 * changes.
 */
#include "internal/testsupport/hosts/write_probe.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/context.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/hosts/hosts.h"

namespace vvz::testsupport::hosts {

using namespace std::chrono_literals;

WriteProbe::WriteProbe(std::map<int, std::string> connstrs, logger::LoggerPtr log) : log_(std::move(log)) {
  for (auto& [node, cs] : connstrs) threads_.emplace_back([this, node, cs] { Run(node, cs); });
}

// Joining waits for a statement in flight, as writers look at the flag only between rounds. A
// second call finds nothing joinable, so the destructor may follow an explicit Stop.
void WriteProbe::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<WriteProbe::Ack> WriteProbe::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

size_t WriteProbe::AckCount(int node) const {
  std::lock_guard lock(mu_);
  return std::count_if(acks_.begin(), acks_.end(), [&](const Ack& a) { return a.node == node; });
}

bool WriteProbe::Reaches(int node, size_t n, std::chrono::seconds limit, std::string& why) const {
  return Eventually(
      [&](std::string& w) {
        const size_t have = AckCount(node);
        w = std::to_string(have);
        return have >= n;
      },
      limit, why);
}

std::string WriteProbe::TwoWritable() const {
  auto acks = Acks();
  std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.sent < b.sent; });
  std::map<int, const Ack*> latest;
  for (const auto& a : acks) {
    for (const auto& [node, b] : latest) {
      // Sent at 10 and answered at 30 on one node overlaps sent at 20 on another, since 30 > 20;
      // an answer at exactly 20 does not.
      if (node != a.node && b->answered > a.sent) {
        return fmt::format("row {} acknowledged by node {} while row {} was being acknowledged by node {}", a.n, a.node,
                           b->n, b->node);
      }
    }
    auto& cur = latest[a.node];
    if (!cur || cur->answered < a.answered) cur = &a;
  }
  return "";
}

std::string WriteProbe::CountAckedQuery() const {
  std::string acked;
  for (const auto& a : Acks()) acked += (acked.empty() ? "" : ",") + std::to_string(a.n);
  // Rows 3 and 7 give '{3,7}'; with none acknowledged, '{}' matches nothing and the count is 0.
  return fmt::format("SELECT count(*)::text FROM probe WHERE n = ANY('{{{}}}'::bigint[])", acked);
}

void WriteProbe::Run(int node, const std::string& connstr) {
  const auto bg = core::Context::Background();
  std::shared_ptr<pg::connect::Conn> c;
  while (!stop_.load()) {
    if (!c) {
      auto [ctx, cancel] = core::WithTimeout(bg, core::Second * 3);
      auto conn = pg::connect::New(ctx, connstr, log_);
      cancel();
      // No statement time-out: a cancelled synchronous commit would be
      // answered as a success.
      if (!conn || (*conn)->Exec(bg, "SET statement_timeout = 0")) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      c = *conn;
    }
    // Taken before the insert, so a failed one leaves a gap and no number is used twice across
    // nodes.
    const long n = next_++;
    const auto sent = Clock::now();
    auto err = c->Exec(bg, fmt::format("INSERT INTO probe (n, node) VALUES ({}, {})", n, node));
    const auto answered = Clock::now();
    if (err) {
      // Read-only, in recovery, or the session ended.
      (void)c->Close(bg);
      c.reset();
      std::this_thread::sleep_for(20ms);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      acks_.push_back({n, node, sent, answered});
    }
    std::this_thread::sleep_for(5ms);
  }
  if (c) (void)c->Close(bg);
}

}  // namespace vvz::testsupport::hosts
