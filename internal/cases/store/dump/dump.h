#pragma once
// The store dump: every entry of one cluster's key space, with its value,
// as one canonical JSON object (the store dump file). Members are the full
// keys in ascending byte order; a value that is one JSON text is written
// as that value with the members of every object sorted; other bytes are
// written as a base64 string, and an empty value as null. One blank per
// nesting level, a line feed at the end.
//
//   auto c = dump::NewCase(dump::StoreOf(cs), dump::ClusterOf(cs), out);
//   if (auto err = (*c)->WithLogger(log).WithCheck(true).Exec(ctx)) ...

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::cases::store::dump {

inline const core::Error ErrStoreNotSet = core::Sentinel("store not set");
inline const core::Error ErrWriterNotSet = core::Sentinel("writer not set");
inline const core::Error ErrNoKeysToDump = core::Sentinel("no keys to dump found");

class Store {
 public:
  virtual ~Store() = default;
  virtual core::Result<std::vector<entities::store::KVPair>> List(const core::Context& ctx, std::string_view prefix,
                                                                  bool keysOnly) = 0;
};
using StorePtr = std::shared_ptr<Store>;

class Cluster {
 public:
  virtual ~Cluster() = default;
  // "korvane/<cluster>", no separator after it.
  virtual std::string CalcClusterPrefix() const = 0;
  // The main document's key: "<prefix>/data/<name>".
  virtual std::string DataKey(const std::string& name) const = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// Views of the cluster store.
StorePtr StoreOf(const cluster::ClusterStorePtr& cs);
ClusterPtr ClusterOf(const cluster::ClusterStorePtr& cs);

// The file's text for stored values by key: each value as the dump writes
// it (JSON re-encoded canonically, other bytes in base64, empty as null).
std::string EncodeDumpFile(const std::map<std::string, std::string>& stored);

class Case {
 public:
  Case& WithLogger(logger::LoggerPtr log);
  // Demand the cluster, layout and replication-group documents.
  Case& WithCheck(bool check);
  // Writes the whole document to the writer in one write.
  core::Error Exec(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(StorePtr store, ClusterPtr cluster, std::ostream* out);
  Case() = default;
  logger::LoggerPtr log_;
  StorePtr store_;
  ClusterPtr cluster_;
  std::ostream* out_ = nullptr;
  bool checkKeys_ = false;
};

// ErrStoreNotSet, then ErrWriterNotSet.
core::Result<std::unique_ptr<Case>> NewCase(StorePtr store, ClusterPtr cluster, std::ostream* out);

}  // namespace vvz::cases::store::dump
