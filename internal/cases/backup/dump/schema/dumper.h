#pragma once
// The backup's schema dump of one replication group: one SQL file that
// recreates the installation's global objects and every database's schema
// (pg_dumpall --schema-only), empties the extension's five metadata tables
// and loads their rows (pg_dump --data-only --schema korvane). It lies at
// <backup path>/schema_dumps/<group>/<id>.sql, on a file system or as an S3
// object, mode 0600 (it holds the roles' password hashes). Replaying it
// first removes the group's own views, tables and sequences.
//
//   auto d = schema::NewDumper(backupPath, store, factory, fs);
//   (*d)->WithBackupID(id).WithLogger(log).WithS3Client(s3);
//   if (auto err = (*d)->CreateDump(ctx, {connstr, "shard-1"})) ...
//
// The tools get the password (or the TLS files) through their environment,
// never on their command line.

#include <memory>
#include <string>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::backup::dump::schema {

using entities::backup::DumpInfo;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

// The store operation the dumper needs.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
};

// The object-store operations the dumper needs.
class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Error PutObject(const core::Context& ctx, const std::string& name, adapter::s3::Reader& body,
                                int64_t size) = 0;
};

class Dumper {
 public:
  // An empty id changes nothing; set it before parallel dumps start.
  Dumper& WithBackupID(const std::string& id);
  Dumper& WithLogger(logger::LoggerPtr log);
  Dumper& WithS3Client(std::shared_ptr<S3Client> client);
  // Where a dump for object storage is made before its upload: TMPDIR (or
  // /tmp) when the dumper was made, unless set here.
  Dumper& WithTempDir(std::string base);

  core::Error CreateDump(const core::Context& ctx, const DumpInfo& group);
  core::Error RestoreFromDump(const core::Context& ctx, const DumpInfo& group);

  // <backup path>/schema_dumps/<group>/<file name>
  std::string DumpPath(const std::string& group) const;
  const std::string& FileName() const { return fileName_; }
  // <temporary directory>/schema_dumps-<group>
  std::string TempDir(const std::string& group) const;

 private:
  friend core::Result<std::unique_ptr<Dumper>> NewDumper(std::string, std::shared_ptr<ClusterStore>,
                                                         exec::CommandFactoryPtr, adapter::os::ManagerPtr);
  Dumper() = default;
  core::Error runTool(const core::Context& ctx, const pg::connect::Config& params, const char* tool,
                      std::vector<std::string> args, adapter::os::File& out);
  core::Error replay(const core::Context& ctx, pg::connect::Connect& conn, const DumpInfo& group,
                     const std::string& file);

  logger::LoggerPtr log_;
  std::string backupPath_;
  std::shared_ptr<ClusterStore> cs_;
  std::string fileName_ = "dump.sql";
  adapter::os::ManagerPtr fileManager_;
  exec::CommandFactoryPtr factory_;
  std::shared_ptr<S3Client> s3Client_;
  std::string tempBase_;
};

// "backup path not set: %w", "cluster store not set: %w", "command factory
// not set: %w" over ErrInvalidParam, checked in this order.
core::Result<std::unique_ptr<Dumper>> NewDumper(std::string backup_path, std::shared_ptr<ClusterStore> cs,
                                                exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs);

// The first line of psql's output reporting an error that a replay over an
// existing installation does not expect ("already exists" errors are
// expected: the roles, databases and extensions are there, and so are the
// objects the clean-up keeps); empty when there is none.
std::string FirstUnexpectedError(const std::string& psql_output);

// Views of the cluster store and the S3 client as the dumper needs them.
template <class Store>
std::shared_ptr<ClusterStore> ClusterStoreOf(std::shared_ptr<Store> store) {
  struct View final : ClusterStore {
    explicit View(std::shared_ptr<Store> s) : s_(std::move(s)) {}
    pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
    std::shared_ptr<Store> s_;
  };
  return store ? std::make_shared<View>(std::move(store)) : nullptr;
}
std::shared_ptr<S3Client> S3ClientOf(std::shared_ptr<adapter::s3::ObjectStore> client);

}  // namespace vvz::cases::backup::dump::schema
