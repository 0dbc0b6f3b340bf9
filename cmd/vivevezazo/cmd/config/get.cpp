// "config get": the configuration in force or of a revision, as a
// specification file.

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/adapter/interactive/list.h"
#include "internal/cases/config/get/get.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kChooseRevision = "Choose the config revision:\n\n";

// Settles which revision is wanted, opens the output, then lets the get case write the
// specification to it.
class CommandGet final : public ConfigCommand {
 public:
  explicit CommandGet(::vvz::cmd::CommonSettings* settings) : ConfigCommand(settings, "get", "get korvane configuration") {
    srcCommand_->footer("get current korvane configuration or configuration of specific revision id");
    srcCommand_->add_flag("-c,--choose-revision", chooseRevision_,
                          "enable interactive mode to choose configuration of specific revision");
    srcCommand_->add_option("-r,--revision", revision_, "revision id of configuration");
    srcCommand_->add_option("-f,--file", file_,
                            "name of the file to write config to. if not specified writes config to stdout");
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, s); });
    });
  }

 private:
  // Choosing comes before opening the output, so a failed choice or a missing revision list leaves
  // an existing file alone.
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    std::string revision = revision_;
    // With neither flag the list is not fetched and the revision stays empty. With -r the list
    // must still be obtainable, although the given id is not compared with it here.
    if (!revision_.empty() || chooseRevision_) {
      auto revisions = RequireRevisions(ctx, *store);
      if (!revisions) return revisions.error();
      // An explicit -r wins over -c: with "-r abc -c" the revision is already "abc" and no list is
      // shown.
      if (revision.empty()) {
        auto chosen = adapter::interactive::RunInteractiveList(ctx, kChooseRevision, std::move(*revisions));
        if (!chosen) return Logged(log_, "get revision", chosen.error());
        revision = chosen->ID;
      }
    }
    // Credentials are part of the output: only the owner may read the file.
    auto out = Output::Open(file_, file_.empty(), 0600);
    if (!out) return out.error();
    // The case writes through a pointer into out, so out has to outlive the Exec call. Here an
    // empty file name selects standard output, whereas generate uses "-".
    auto c = cases::config::get::NewCase(&(*out)->Stream(), cases::config::get::ViewOf(store));
    if (!c) return c.error();
    (*c)->WithLogger(log_).WithRevision(revision);
    return (*c)->Exec(ctx);
  }

  bool chooseRevision_ = false;
  std::string revision_;
  std::string file_;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandGet(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandGet>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
