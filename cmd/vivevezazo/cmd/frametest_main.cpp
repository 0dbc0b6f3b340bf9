// vivevezazo with a hidden "frametest" group, built for the tests only
// (never installed): commands that succeed, fail, fault, hold the
// metadata lock, show the effective global settings, or carry secrets, so
// the process-level tests can drive the cluster-work frame. The defaults
// directory comes from VVZ_TEST_DEFAULTS_DIR here, nowhere else.

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/root.h"
#include "internal/flagutil/mask.h"

using namespace vvz;
namespace frame = ::vvz::cmd;

namespace {

class FrameTest final : public frame::CommandObject {
 public:
  explicit FrameTest(frame::CommonSettings* s) : settings_(s) {
    group_ = frame::NewCommand("frametest", "test commands of the cluster-work frame");
    group_->group("");  // hidden from the help
    Add("ok", [](const core::Context&, const cluster::ClusterStorePtr&) { return core::Error{}; });
    Add("fail", [](const core::Context&, const cluster::ClusterStorePtr&) { return core::New("work failed"); });
    Add("panic", [](const core::Context&, const cluster::ClusterStorePtr&) -> core::Error {
      throw std::runtime_error("boom");
    });
    // Holds the lock until a line arrives on standard input or the work is
    // cancelled.
    auto hold = Add("hold", [](const core::Context& ctx, const cluster::ClusterStorePtr&) -> core::Error {
      std::cout << "holding" << std::endl;
      std::string line;
      std::getline(std::cin, line);
      return ctx.Err();
    });
    hold->add_option("-p,--password", password_, "password");
    auto flags = frame::NewCommand("flags", "print the effective global settings");
    flags->Run([this](const core::Context&) {
      const auto& c = *settings_->Config;
      std::cout << "cluster-name=" << c.ClusterName << "\n"
                << "store-endpoints=" << c.StoreConnInfo.Endpoints << "\n"
                << "store-timeout=" << c.StoreTimeout.String() << "\n"
                << "retries=" << c.Retries << "\n"
                << "session-timeout=" << c.SessionTimeout << "\n"
                << "required=" << required_ << "\n";
      return core::Error{};
    });
    flags->add_option("--required-value", required_, "a required flag")->required();
    group_->add_subcommand(flags);

    auto secret = Add("secret", [](const core::Context&, const cluster::ClusterStorePtr&) { return core::Error{}; });
    secret->add_option("-p,--password", password_, "password");
    secret->add_option("--source-connstr", connstr_, "connection string");
    secret->add_option("-n,--name", name_, "a plain value");
    secret->add_option("spec", spec_, "specification");
  }
  ::vvz::cmd::CommandPtr Command() const override { return group_; }

 private:
  frame::Command* Add(const std::string& name, frame::WorkFunc work) {
    auto c = frame::NewCommand(name, name);
    c->Run([this, work](const core::Context& ctx) {
      return frame::ClusterWork(ctx, settings_->Config, settings_->Logger, work);
    });
    group_->add_subcommand(c);
    return c.get();
  }

  frame::CommonSettings* settings_;
  std::shared_ptr<frame::Command> group_;
  std::string required_, password_, connstr_, name_, spec_;
};

}  // namespace

int main(int argc, char** argv) {
  vvz::cmd::vivevezazo::cmd::MainOptions options;
  if (const char* dir = std::getenv("VVZ_TEST_DEFAULTS_DIR")) options.DefaultsDir = dir;
  options.ExtraGroups.push_back(
      {"frametest", [](frame::CommonSettings* s) -> frame::CommandObjectPtr { return std::make_shared<FrameTest>(s); }});
  return vvz::cmd::vivevezazo::cmd::NewCommandMain(std::move(options))->Execute(argc, argv);
}
