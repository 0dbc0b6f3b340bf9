#pragma once
// What the tidekeep commands share: option checks, the store views of the
// cases, and the run's documents.

#include <functional>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/tidekeep/archcmd/archcmd.h"
#include "internal/cluster/store.h"
#include "internal/entities/backup/tidekeep.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

// "/var/lib/zelto/vrk-17/data/s3.config"
std::string DefaultS3ConfigPath();
// The first failing rule of the storage type, jobs, compression and batch
// size options (the checks that backup and archive-command add share).
core::Error CheckStorageType(const std::string& type);
core::Error CheckJobsCompression(const entities::backup::TidekeepArgs& args);
// --compress, --compress-algorithm, --compress-level and -j/--jobs.
void AddCompressionOptions(::vvz::cmd::Command& c, entities::backup::BcpOpts& o);
// The cluster document, "The database cluster is not initialized" when
// the store has none.
core::Result<entities::cluster::ClusterData> ClusterDataOf(const core::Context& ctx, cluster::ClusterStore& store);
// The replication groups and the cluster document can be read (the error
// of ClusterDataOf without a document).
core::Error CheckClusterRead(const core::Context& ctx, cluster::ClusterStore& store);
// The -t/--timeout value; "invalid argument %q for "-t, --timeout" flag".
core::Result<core::Duration> TimeoutOf(const std::string& text);
// Runs the work inside the cluster-work frame under a span named by the
// command's path, once the options' check has passed and, when there is a
// confirmation, the user has agreed (a "no" logs "operation canceled" and
// ends with success).
void RunInFrame(::vvz::cmd::Command& c, entities::store::ClusterStoreConnInfo* cfg, logger::LoggerPtr log,
                std::function<core::Error(const core::Context&)> check,
                std::function<core::Error(const core::Context&, const cluster::ClusterStorePtr&)> work,
                std::function<core::Result<bool>(const core::Context&)> confirm = {});
// This host's address as the layout knows it, else its host name.
cases::backup::tidekeep::archcmd::AddressFunc HostAddress();

// The repository's objects named as the backup utility names them: a
// repository path ("/backup/backup_info") without its leading slashes, so
// that the description, the dumps and the undo of a run meet the
// utility's backups and WAL in the bucket. Null for a null client.
std::shared_ptr<adapter::s3::ObjectStore> RepositoryObjects(std::shared_ptr<adapter::s3::ObjectStore> client);

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
