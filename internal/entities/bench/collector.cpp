/*
 * Turns progress lines from several concurrent runs into one line per round. Writers split their
 * data into lines and queue them; a background task takes them off, forwards errors directly and
 * merges every n_ progress lines. Close ends the queue and waits for that task.
 */
#include "internal/entities/bench/collector.h"

#include <cmath>
#include <cstdio>

#include "internal/logger/silent/silent.h"

namespace vvz::entities::bench {

bool ParseProgress(std::string_view line, Log& out) {
  // sscanf needs a terminated string, which a string_view does not guarantee.
  std::string text(line);
  Log l;
  if (std::sscanf(text.c_str(), "progress: %lf s, %lf tps, lat %lf ms stddev %lf", &l.progress, &l.tps, &l.lat,
                  &l.stdDev) != 4) {
    return false;
  }
  // The caller's value is touched only after all four numbers were read.
  out = l;
  return true;
}

Log MergeLogs(const std::vector<Log>& logs) {
  Log merged;
  if (logs.empty()) return merged;
  merged.progress = logs.front().progress;
  double lat_sum = 0;
  for (const auto& l : logs) {
    merged.tps += l.tps;
    lat_sum += l.lat;
  }
  double n = static_cast<double>(logs.size());
  merged.lat = lat_sum / n;
  double var = 0;
  // Each node adds its own variance plus its squared distance from the mean. Latencies 4 and 8
  // without deviation give (4 + 4) / 2 = 4, so the result is 2.
  for (const auto& l : logs) var += l.stdDev * l.stdDev + (l.lat - merged.lat) * (l.lat - merged.lat);
  merged.stdDev = std::sqrt(var / n);
  return merged;
}

std::string FormatProgress(const Log& l) {
  return fmt::format("progress: {:.1f} s, {:.1f} tps, lat {:.3f} ms stddev {:.3f}\n", l.progress, l.tps, l.lat,
                     l.stdDev);
}

Collector::Collector(const core::Context& ctx, int n, exec::Writer* w, logger::LoggerPtr log)
    : n_(n < 1 ? 1 : n),
      logs_(static_cast<size_t>(n < 1 ? 1 : n)),
      w_(w ? w : &exec::Stdout()),
      log_(log ? std::move(log) : logger::silent::New()),
      task_(ctx) {
  task_.Go([this](const core::Context& c) {
    Loop(c);
    return core::Error();
  });
}

Collector::~Collector() { Close(); }

core::Error Collector::Write(std::string_view data) {
  // A read of a pipe may carry several lines; each is its own message.
  while (!data.empty()) {
    auto end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (line.empty()) continue;
    if (logs_.Send(task_.ctx(), std::string(line))) return {};  // the collector has ended
  }
  return {};
}

void Collector::Close() {
  // A second concurrent caller waits here until the first has finished, so Close returns only
  // after the task has ended.
  std::call_once(once_, [this] {
    logs_.Close();
    (void)task_.Wait();
  });
}

void Collector::Loop(const core::Context& ctx) {
  auto write = [this](const std::string& text) {
    if (auto err = w_->Write(text)) log_->Errorf("write pg_bench log: {}", err);
  };
  std::vector<Log> round;
  for (;;) {
    auto msg = logs_.Recv(ctx);
    if (!msg) return;  // closed and drained, or the context ended; an incomplete round is dropped
    if (msg->find("FATAL") != std::string::npos || msg->find("ERROR") != std::string::npos) {
      write(*msg + "\n");
      continue;
    }
    Log l;
    if (!ParseProgress(*msg, l)) continue;
    round.push_back(l);
    // A round is counted by lines in order of arrival; their time stamps are not compared.
    if (static_cast<int>(round.size()) == n_) {
      write(FormatProgress(MergeLogs(round)));
      round.clear();
    }
  }
}

}  // namespace vvz::entities::bench
