/*
 * Adapts the tidekeep runner to the InstanceReader interface, so that callers hold a shared reader
 * and do not depend on the runner's type. A runner that cannot be created is returned as an error.
 */
#include "internal/cases/backup/engine/engine.h"

namespace vvz::cases::backup::engine {

namespace {

// The utility's show through the one show runner.
class ShowReader final : public InstanceReader {
 public:
  explicit ShowReader(adapter::tidekeep::Tidekeep runner) : runner_(std::move(runner)) {}
  core::Result<std::vector<adapter::tidekeep::TidekeepInstanceInfo>> GetInstanceInfo(
      const core::Context& ctx, const std::string& backup_path) override {
    return runner_.GetInstanceInfo(ctx, backup_path);
  }

 private:
  adapter::tidekeep::Tidekeep runner_;
};

}  // namespace

core::Result<std::shared_ptr<InstanceReader>> NewShowReader(exec::CommandFactoryPtr factory,
                                                           std::string s3_config_path, logger::LoggerPtr log) {
  auto runner = adapter::tidekeep::New(std::move(factory));
  if (!runner) return core::Fail(runner.error());
  // Logger and S3 config path are set before the move, because ShowReader owns the runner
  // privately and offers no way to configure it later.
  runner->WithLogger(std::move(log)).WithS3ConfigPath(std::move(s3_config_path));
  return std::shared_ptr<InstanceReader>(std::make_shared<ShowReader>(std::move(*runner)));
}

}  // namespace vvz::cases::backup::engine
