#include "internal/cases/backup/engine/engine.h"
#include "internal/json/json.h"

namespace vvz::cases::backup::engine {

namespace {

class ShowReader final : public InstanceReader {
 public:
  ShowReader(exec::CommandFactoryPtr factory, std::string s3) : factory_(std::move(factory)), s3_(std::move(s3)) {}
  core::Result<std::vector<entities::backup::TidekeepInstanceInfo>> GetInstanceInfo(
      const core::Context& ctx, const std::string& backup_path) override {
    std::vector<std::string> args{"show", "-B", backup_path, "--format=JSON"};
    if (!s3_.empty()) {
      for (auto& a : entities::backup::BackupS3Flags(s3_)) args.push_back(std::move(a));
    }
    auto cmd = factory_->NewCommand(ctx, TidekeepPath(), args);
    if (!cmd) return core::Fail(cmd.error());
    exec::BufferWriter err;
    (*cmd)->WithStderr(err);
    auto [out, runErr] = (*cmd)->Output();
    if (runErr) return core::Fail(core::Errorw(runErr, "pg_tidekeep show: {}: {}", runErr, err.String()));
    std::vector<entities::backup::TidekeepInstanceInfo> list;
    if (auto e = json::Decode(out, list)) return core::Fail(core::Errorw(e, "pg_tidekeep show: {}", e));
    return list;
  }

 private:
  exec::CommandFactoryPtr factory_;
  std::string s3_;
};

}  // namespace

std::shared_ptr<InstanceReader> NewShowReader(exec::CommandFactoryPtr factory, std::string s3_config_path) {
  return std::make_shared<ShowReader>(std::move(factory), std::move(s3_config_path));
}

}  // namespace vvz::cases::backup::engine
