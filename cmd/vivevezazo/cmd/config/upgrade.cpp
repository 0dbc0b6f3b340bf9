// "upgrade": the server-side extensions of every group brought up to the
// installed versions, then the foreign-server options set anew.

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/cases/update/fdw/fdw.h"
#include "internal/cases/update/update.h"
#include "internal/cases/upgrade/upgrade.h"
#include "internal/core/clock.h"
#include "internal/global/global.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

// Lets the upgraded libraries settle before the foreign servers are set.
constexpr core::Duration kPause = core::Second * 5;

// Runs two cases in turn over the same store: the extension upgrade, then the foreign-server
// options. Each step returns its error at once, so a failed upgrade leaves the foreign servers as
// they were.
class CommandUpgrade final : public ConfigCommand {
 public:
  explicit CommandUpgrade(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "upgrade", "Upgrade korvane extension") {
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
  }

 private:
  core::Error exec(const core::Context& ctx) {
    auto ok = Confirmed(yes_, "Continue upgrade?", log_);
    if (!ok) return ok.error();
    // A declined confirmation is no error: the command ends with success and InFrame is not
    // entered.
    if (!*ok) return {};
    return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      cases::upgrade::Case upgrade(cases::upgrade::ViewOf(s), global::AvailableExtensions());
      upgrade.WithLogger(log_);
      if (auto err = upgrade.Exec(c)) return err;
      // The pause runs under the frame's context. When it returns an error, the command stops with
      // the extensions already upgraded and the options not yet set.
      if (auto err = core::RealClock().Sleep(c, kPause)) return err;
      cases::update::fdw::Case fdwCase(cases::update::NewClusterView(s), paramStore_);
      fdwCase.WithLogger(log_);
      return fdwCase.Exec(c);
    });
  }

  // The -y flag is bound to this field, so parsing writes it before exec hands it to Confirmed.
  bool yes_ = false;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandUpgrade(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandUpgrade>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
