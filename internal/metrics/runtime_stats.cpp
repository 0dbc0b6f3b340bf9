/*
 * Takes a fresh snapshot of the process's memory, context switches and thread count and renders it
 * as exposition text. Each call reads procfs and the allocator's counters again and puts the
 * values into short-lived Family objects, so nothing is carried over between scrapes. A source
 * that cannot be read shows up as 0 rather than as an error.
 */
#include "internal/metrics/runtime_stats.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/metrics/exposition.h"
#include "internal/metrics/meter.h"

namespace vvz::metrics {

const std::vector<std::string>& RuntimeStems() {
  // In the order tried: garbage collection, memory, scheduler, threads,
  // tasks; this platform has the middle three.
  static const std::vector<std::string> stems = {"runtime_memory_", "runtime_sched_", "runtime_threads"};
  return stems;
}

namespace {

struct ProcStatus {
  double threads = 0;
  double voluntary = 0;
  double involuntary = 0;
};

ProcStatus ReadStatus() {
  ProcStatus s;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number parser skips leading whitespace, so "Threads:\t8" gives 8.
    auto value = [&](std::string_view key) -> double {
      return std::stod(line.substr(key.size()));
    };
    // A malformed number leaves its field unchanged and the remaining lines are still read.
    try {
      if (line.rfind("Threads:", 0) == 0) s.threads = value("Threads:");
      else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = value("voluntary_ctxt_switches:");
      else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = value("nonvoluntary_ctxt_switches:");
    } catch (...) {
    }
  }
  return s;
}

void Gauge(std::string& out, const std::string& name, const std::string& help, double v) {
  Family f(name, help, Kind::FloatGauge, {});
  f.Set({}, v);
  f.WriteText(out);
}

}  // namespace

std::string RuntimeExposition() {
  std::string out;
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  double size = 0, resident = 0;
  {
    std::ifstream statm("/proc/self/statm");
    // The first two fields are counted in pages, hence the factor below: 2500 pages of 4096 bytes
    // are 10240000 bytes.
    statm >> size >> resident;
  }
  struct mallinfo2 mi = mallinfo2();
  Gauge(out, "runtime_memory_heap_in_use_bytes", "Bytes of allocated heap objects.", static_cast<double>(mi.uordblks));
  Gauge(out, "runtime_memory_resident_bytes", "Resident memory size in bytes.", resident * page);
  Gauge(out, "runtime_memory_virtual_bytes", "Virtual memory size in bytes.", size * page);
  ProcStatus st = ReadStatus();
  // Built anew on each call: the kernel's figures are already running totals, and adding them to a
  // kept counter would count them repeatedly.
  Family switches("runtime_sched_context_switches_total", "Context switches of the process's threads.",
                  Kind::FloatCounter, {});
  switches.Add({{"kind", "involuntary"}}, st.involuntary);
  switches.Add({{"kind", "voluntary"}}, st.voluntary);
  switches.WriteText(out);
  Gauge(out, "runtime_threads", "Number of OS threads in the process.", st.threads);
  return out;
}

}  // namespace vvz::metrics
