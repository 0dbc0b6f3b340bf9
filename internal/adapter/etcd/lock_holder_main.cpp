// A second process for the lock tests: takes the cluster metadata lock and
// holds it until told otherwise on standard input.
//
//   etcd_lock_holder ENDPOINTS CLUSTER SESSION_TTL
//
// Prints "locked" once it holds the lock; then reads commands: "release"
// unlocks and exits 0, "close" closes the store while the lock is held.

#include <cstdio>
#include <iostream>
#include <string>

#include "internal/adapter/etcd/connect.h"

using namespace vvz;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ENDPOINTS CLUSTER SESSION_TTL\n", argv[0]);
    return 2;
  }
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = argv[2];
  info.StoreConnInfo.Endpoints = argv[1];
  info.StoreTimeout = core::Second * 2;
  info.Retries = 2;
  info.SessionTimeout = std::stoll(argv[3]);
  auto ctx = core::Context::Background();
  auto store = adapter::etcd::NewStoreFromConnInfo(ctx, info, nullptr);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 3;
  }
  auto lock = (*store)->MetaLock(ctx);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().Text().c_str());
    return 4;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "close") {
      (*store)->Close();
    } else if (line == "release") {
      (*lock)->Unlock(ctx);
      std::printf("released\n");
      std::fflush(stdout);
      return 0;
    }
  }
  // Standard input closed: hold on until the process is ended.
  for (;;) ctx.Sleep(core::Second);
}
