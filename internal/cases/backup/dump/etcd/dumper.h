#pragma once
// The backup's store dump: the store entries under a chosen list of
// prefixes written as one JSON array of {"Key", "Value" (base64),
// "LastIndex"} into a file (mode 0600) or an S3 object, and read back on
// restore under the current cluster's name.
//
//   auto d = etcd::NewDumper(store, log, clusterName);
//   (*d)->AddPrefix({"korvane/c1/data/"}).WithS3Client(s3);
//   if (auto err = (*d)->CreateEtcdDump(ctx, "dumps/SPDUO0/etcd_dump")) ...
//
// A restore writes every dumped entry first and only then deletes the
// current cluster's keys the dump does not hold, so a failure part-way
// (a lost store connection) never leaves the cluster with fewer keys than
// before. Lock entries (empty values under a lease's id) and the metadata
// lock's holder record are never written back: without their lease they
// would block every later lock holder; nor are the current ones deleted.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/etcd/store.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::dump::etcd {

using entities::store::KVPair;

// The store operations the dump needs.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual core::Error Delete(const core::Context& ctx, std::string_view key, bool prefix) = 0;
  virtual core::Result<std::optional<KVPair>> Get(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<std::vector<KVPair>> List(const core::Context& ctx, std::string_view prefix,
                                                 bool keysOnly) = 0;
  virtual core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// The object-store operations the dump needs.
class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error PutObject(const core::Context& ctx, const std::string& name, adapter::s3::Reader& body,
                                int64_t size) = 0;
};
using S3ClientPtr = std::shared_ptr<S3Client>;

// Adjusts the loaded entries in place before they are written back.
using Fixer = std::function<core::Error(std::vector<KVPair>& entries)>;

inline const core::Error ErrDumpNotValid = core::Sentinel("etcd dump is not valid");

class Dumper {
 public:
  Dumper& AddPrefix(const std::vector<std::string>& prefixes);
  Dumper& AddIgnoredKeys(const std::vector<std::string>& texts);
  Dumper& WithFixers(const std::vector<Fixer>& fixers);
  // An absent client leaves the setting as it was.
  Dumper& WithS3Client(S3ClientPtr client);
  // The file manager the dump file is written and read through (tests).
  Dumper& WithFileManager(adapter::os::ManagerPtr osm);

  core::Error CreateEtcdDump(const core::Context& ctx, const std::string& path);
  core::Error RestoreETCDDump(const core::Context& ctx, const std::string& path);
  // The name of the cluster the dump was taken from.
  core::Result<std::string> DumpClusterName(const core::Context& ctx, const std::string& path);

 private:
  friend core::Result<std::unique_ptr<Dumper>> NewDumper(StoragePtr, logger::LoggerPtr, std::string);
  Dumper() = default;
  bool ignored(std::string_view key) const;
  core::Result<std::vector<KVPair>> load(const core::Context& ctx, const std::string& path);
  core::Error writeBack(const core::Context& ctx, const std::vector<KVPair>& entries, const std::string& dumped);

  StoragePtr storage_;
  logger::LoggerPtr log_;
  std::vector<std::string> prefix_;
  S3ClientPtr s3Client_;
  std::vector<std::string> ignoredKeys_;
  adapter::os::ManagerPtr fileManager_;
  std::vector<Fixer> fixers_;
  std::string clusterName_;
};

// "invalid storage", "invalid logger", "empty cluster name", checked in
// this order.
core::Result<std::unique_ptr<Dumper>> NewDumper(StoragePtr storage, logger::LoggerPtr log, std::string clusterName);

// Views of the store and the object store as the dump needs them.
StoragePtr StorageOf(std::shared_ptr<adapter::etcd::Store> store);
S3ClientPtr S3ClientOf(std::shared_ptr<adapter::s3::ObjectStore> client);

}  // namespace vvz::cases::backup::dump::etcd
