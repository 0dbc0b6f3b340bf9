// Appends command-history entries from a separate process:
//   history_appender ENDPOINTS CLUSTER TAG THREADS COUNT
// Each of THREADS threads appends COUNT entries "TAG-thread-i".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/client.h"
#include "internal/adapter/etcd/etcd_v3_store.h"
#include "internal/adapter/etcd/retrier.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"

using namespace vvz;

// Exits with 2 on a wrong argument count, 1 when setup or at least one append failed, and 0
// otherwise. The parallel append test relies on 0 to know that this process lost nothing.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: history_appender ENDPOINTS CLUSTER TAG THREADS COUNT\n");
    return 2;
  }
  auto ctx = core::Context::Background();
  adapter::etcd::ClientConfig config;
  std::string endpoints = argv[1];
  // Splits at commas. The last piece has no comma after it, so it runs to the end of the text and
  // moves start past the size, which ends the loop: "a:1,b:2" gives "a:1" with start 4, then "b:2"
  // with start 8.
  for (size_t start = 0; start <= endpoints.size();) {
    auto end = endpoints.find(',', start);
    if (end == std::string::npos) end = endpoints.size();
    config.Endpoints.push_back(endpoints.substr(start, end - start));
    start = end + 1;
  }
  auto client = adapter::etcd::Client::New(ctx, config);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  auto retrier = adapter::etcd::NewStoreRetrier(core::Second * 2, core::Millisecond * 100, 3);
  auto store = adapter::etcd::NewEtcdV3Store(*client, argv[2], retrier, nullptr);
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = argv[2];
  auto cs = cluster::NewClusterStore(info, logger::silent::New(), store);
  if (!cs) {
    std::fprintf(stderr, "%s\n", cs.error().Text().c_str());
    return 1;
  }
  const std::string tag = argv[3];
  const int threads = std::atoi(argv[4]), count = std::atoi(argv[5]);
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference, which
    // holds because main joins the workers before returning.
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        // Tag, thread and index make each command unique within a run, as in "p1-0-3", so a reader
        // can spot a lost or doubled entry.
        cluster::CommandResult entry{.Command = tag + "-" + std::to_string(t) + "-" + std::to_string(i),
                                     .Time = "2026-01-01T00:00:00", .Host = "h", .User = "u", .Error = {}};
        // A failed append is counted and the thread goes on with its next entry.
        if (auto err = (*cs)->AddCommandResult(ctx, entry)) {
          std::fprintf(stderr, "append: %s\n", err.Text().c_str());
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return failed ? 1 : 0;
}
