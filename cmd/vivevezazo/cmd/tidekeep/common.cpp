/*
 * Gives the backup commands their shared option checks, cluster reads and run sequence, and adapts
 * object names for the bucket. A command's constructor registers its options and hands callbacks
 * to RunInFrame, which stores them; nothing runs until the command is invoked. Then the check, the
 * optional confirmation and the cluster work follow in that order under one tracing span, and the
 * first error ends the run. The object store wrapper is separate from that path and holds nothing
 * but the client it forwards to.
 */
#include "cmd/vivevezazo/cmd/tidekeep/common.h"

#include "cmd/cluster_work.h"
#include "internal/tracing/span.h"

#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/global/global.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

std::string DefaultS3ConfigPath() { return "/var/lib/zelto/vrk-17/data/s3.config"; }

// IsStorageType decides what passes, while the list in the message is fixed text, so a new type
// needs a change in both places.
core::Error CheckStorageType(const std::string& type) {
  if (!entities::backup::IsStorageType(type)) return core::New("invalid storage type (possible values: remote,mount,S3)");
  return {};
}

// The first failing rule is the one reported: jobs, then algorithm, then level, then batch size.
core::Error CheckJobsCompression(const entities::backup::TidekeepArgs& args) {
  if (args.BcpOpts.Jobs < 1) return core::New("invalid amount of jobs, it should be greater than or equal to 1");
  const auto& alg = args.BcpOpts.CompressAlgorithm;
  // With no algorithm named, the level is not looked at either.
  if (!alg.empty()) {
    if (!entities::backup::SupportedCompressions()->Set.contains(alg)) return core::New("invalid compress algorithm");
    // The cast lets one upper bound reject negative levels too: with a 32-bit int, -1 becomes
    // 4294967295, which is above 12, 9 and 22 alike.
    auto level = static_cast<unsigned>(args.BcpOpts.CompressLevel);
    if (alg == "lz4" && level > 12) return core::New("invalid compress level, it should be between 0 and 12");
    // pglz takes exactly one level, so 0 is refused as well as 2. A supported algorithm without a
    // line of its own here passes with whatever level was given.
    if (alg == "pglz" && level != 1) return core::New("invalid compress level, it should be equal 1");
    if (alg == "zlib" && level > 9) return core::New("invalid compress level, it should be between 0 and 9");
    if (alg == "zstd" && level > 22) return core::New("invalid compress level, it should be between 0 and 22");
  }
  if (args.BatchSize < 0) return core::New("invalid value of --batch-size");
  return {};
}

// The options write into o by reference, so it must outlive parsing, and its defaults must be set
// before this call to show in the help. Values are not validated here; that is left to
// CheckJobsCompression.
void AddCompressionOptions(::vvz::cmd::Command& c, entities::backup::BcpOpts& o) {
  c.add_flag("--compress", o.Compress, "use compression");
  c.add_option("--compress-algorithm", o.CompressAlgorithm,
               "define compression algorithm: " + entities::backup::SupportedCompressions()->Help())
      ->capture_default_str();
  c.add_option("--compress-level", o.CompressLevel, "define compression level: 0-9")->capture_default_str();
  c.add_option("-j,--jobs", o.Jobs, "define amount of parallel pg_tidekeep jobs")->capture_default_str();
}

core::Result<entities::cluster::ClusterData> ClusterDataOf(const core::Context& ctx, cluster::ClusterStore& store) {
  auto data = store.GetClusterData(ctx);
  // Only the missing document gets the readable message. Other store errors are returned
  // unchanged, so a failed read is not mistaken for an uninitialized cluster.
  if (!data && core::Is(data.error(), cluster::ErrNoData)) {
    return core::Fail(core::New("The database cluster is not initialized"));
  }
  return data;
}

// The groups are read first, so their error wins when both reads would fail. The data itself is
// dropped; only readability counts.
core::Error CheckClusterRead(const core::Context& ctx, cluster::ClusterStore& store) {
  auto groups = store.GetRepGroups(ctx);
  if (!groups) return groups.error();
  auto data = ClusterDataOf(ctx, store);
  return data ? core::Error() : data.error();
}

core::Result<core::Duration> TimeoutOf(const std::string& text) {
  auto timeout = core::Duration::Parse(text);
  // The parser's own reason is replaced by the flag message: abc gives invalid argument "abc" for
  // "-t, --timeout" flag.
  if (!timeout) return core::Fail(core::Errorf("invalid argument {:?} for \"-t, --timeout\" flag", text));
  return *timeout;
}

cases::backup::tidekeep::archcmd::AddressFunc HostAddress() {
  // The resolver is created on each call of the returned function, not when HostAddress is called.
  return [](const entities::cluster::TureenData& layout) -> core::Result<std::string> {
    auto address = adapter::resolver::New().CurrentAddress(layout);
    // The host name stands in only when the layout has no matching address. Another resolver error
    // is returned, so that it does not hide behind a host name.
    if (address || !core::Is(address.error(), adapter::resolver::ErrNodeIPNotFound)) return address;
    return adapter::os::NewManager()->Hostname();
  };
}

void RunInFrame(::vvz::cmd::Command& c, entities::store::ClusterStoreConnInfo* cfg, logger::LoggerPtr log,
                std::function<core::Error(const core::Context&)> check,
                std::function<core::Error(const core::Context&, const cluster::ClusterStorePtr&)> work,
                std::function<core::Result<bool>(const core::Context&)> confirm) {
  // Arguments that match no option are left over instead of failing the parse.
  c.allow_extras();
  // The callback holds c by reference, so the command must still exist at the same address when it
  // runs. The other values are captured by copy.
  c.Run([&c, cfg, log, check, work, confirm](const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    // Held until the callback returns, so the span also covers the wait for the user's answer.
    tracing::SpanEnd end(span);
    span->AddAttrs({{"command", ::vvz::cmd::CommandPath(&c)}});
    if (auto err = check(sctx)) return span->SetError(err);
    // An empty function means that no confirmation is wanted. Asking after the check spares the
    // user a question about options that would be refused anyway.
    if (confirm) {
      auto agreed = confirm(sctx);
      if (!agreed) return span->SetError(agreed.error());
      if (!*agreed) {
        log->Info("operation canceled");
        return core::Error();
      }
    }
    return span->SetError(::vvz::cmd::ClusterWork(sctx, cfg, log, work));
  });
}

namespace {

// Strips leading slashes only: "//backup/x" becomes "backup/x", "/backup/" keeps its last slash,
// and "/" becomes empty. A name without a leading slash comes back unchanged, so applying it twice
// does no harm.
std::string Key(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

// Each call passes its names through Key and forwards the rest untouched. A method added to
// ObjectStore needs the same treatment, or it would address different objects than its siblings.
// The client must not be null, which RepositoryObjects ensures.
class RepositoryObjectStore final : public adapter::s3::ObjectStore {
 public:
  explicit RepositoryObjectStore(std::shared_ptr<adapter::s3::ObjectStore> c) : c_(std::move(c)) {}
  core::Result<adapter::s3::ObjectAttrs> StatObject(const core::Context& ctx, const std::string& name) override {
    return c_->StatObject(ctx, Key(name));
  }
  core::Result<std::unique_ptr<adapter::s3::ObjectReader>> GetObject(const core::Context& ctx,
                                                                     const std::string& name) override {
    return c_->GetObject(ctx, Key(name));
  }
  core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) override {
    return c_->GetFullObject(ctx, Key(name));
  }
  core::Error PutObject(const core::Context& ctx, const std::string& name, adapter::s3::Reader& body,
                        int64_t size) override {
    return c_->PutObject(ctx, Key(name), body, size);
  }
  core::Error RemoveObject(const core::Context& ctx, const std::string& name) override {
    return c_->RemoveObject(ctx, Key(name));
  }
  core::Error RemoveAll(const core::Context& ctx, std::string_view prefix) override {
    return c_->RemoveAll(ctx, Key(prefix));
  }
  // Only the prefix is rewritten. The listed objects are returned as the client reports them, with
  // no leading slash put back.
  core::Result<std::vector<adapter::s3::ObjectInfo>> GetObjectsMetadata(const core::Context& ctx,
                                                                        std::string_view prefix) override {
    return c_->GetObjectsMetadata(ctx, Key(prefix));
  }
  // Both names lie in the repository, so both are converted.
  core::Error CopyObject(const core::Context& ctx, const std::string& destination, const std::string& source) override {
    return c_->CopyObject(ctx, Key(destination), Key(source));
  }

 private:
  std::shared_ptr<adapter::s3::ObjectStore> c_;
};

}  // namespace

std::shared_ptr<adapter::s3::ObjectStore> RepositoryObjects(std::shared_ptr<adapter::s3::ObjectStore> client) {
  // Without this test a null client would be hidden inside a non-null wrapper, and callers testing
  // the pointer would go on to a call through null.
  if (!client) return nullptr;
  return std::make_shared<RepositoryObjectStore>(std::move(client));
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
