/*
 * Turns a backup's arguments and retention options into one run of the deletion case. The storage
 * type decides whether the object store is used, then the remote port and the private key are
 * checked while the command factory is built. The case gets its options only after that, so a bad
 * port or key ends Apply before Exec starts.
 */
#include "internal/cases/backup/tidekeep/retention/retention.h"

#include "internal/adapter/os/manager.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/exec/command.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::retention {

bool Requested(const entities::backup::RetentionOptions& opts) {
  return opts.DeleteExpired || opts.MergeExpired || opts.DeleteWal;
}

core::Error Apply(const core::Context& ctx, const entities::backup::TidekeepArgs& args,
                  const entities::backup::RetentionOptions& opts, adapter::s3::ObjectStorePtr s3,
                  logger::LoggerPtr log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const bool onS3 = args.StorageType == "S3";
  // With other storage types a store handed in by the caller is dropped, so DescriptionOf receives
  // null.
  if (!onS3) s3 = nullptr;
  auto fs = adapter::os::NewManager();
  auto c = del::NewCase(del::DescriptionOf(fs, s3, args.BackupPath), args.BackupPath);
  if (!c) return span->SetError(c.error());
  if (onS3) (*c)->WithS3Client(s3).WithS3ConfigPath(args.S3ConfigPath);
  // The port arrives as text and the factory needs a number, so it is parsed before the factory is
  // made.
  auto port = del::ParseDecimal(args.RemotePort);
  if (!port) {
    log->Errorw("value of remote port is incorrect", "error", port.error());
    return span->SetError(port.error());
  }
  auto factory = exec::NewFactory();
  factory->WithPort(*port).WithUser(args.RemoteUser).WithTimeout(args.RetryTimeout);
  // Kept out of the chain above because it returns an error that has to be checked.
  if (auto err = factory->WithPrivateKey(args.PrivateSSHKeyPath)) {
    log->Errorw("failed to create cmd factory", "error", err);
    return span->SetError(err);
  }
  (*c)->WithDeleteWal(opts.DeleteWal)
      .WithDeleteExpired(opts.DeleteExpired)
      .WithMergeExpired(opts.MergeExpired)
      .WithLogger(log)
      .WithCommandFactory(factory)
      .WithRetentionRedundancy(opts.RetentionRedundancy)
      .WithRetentionWindow(opts.RetentionWindow)
      .WithWalDepth(opts.WalDepth)
      .WithMaxTasks(args.MaxTasks)
      .WithJobs(args.BcpOpts.Jobs);
  return span->SetError((*c)->Exec(sctx));
}

}  // namespace vvz::cases::backup::tidekeep::retention
