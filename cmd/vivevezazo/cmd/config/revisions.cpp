// "config revisions": the revision list, "rm" of one entry and "set" of
// the number kept.

#include <iostream>

#include <fmt/format.h>

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/adapter/interactive/list.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/printer/printer.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kChooseRevision = "Choose the config revision:\n\n";

// One line of the listing; the operation is not shown.
struct Message {
  std::string RevisionID;
  std::string Host;
  std::string User;
  std::string Command;
  // Columns of the text table. JsonFields below names the same four members for JSON, so a new
  // member has to be entered in both to appear in both formats.
  static constexpr auto PrinterFields() {
    return std::make_tuple(
        printer::Field("RevisionID", &Message::RevisionID, {.title = "REVISION ID", .json = "revision_id"}),
        printer::Field("Host", &Message::Host, {.title = "HOST", .json = "host"}),
        printer::Field("User", &Message::User, {.title = "USER", .json = "user"}),
        printer::Field("Command", &Message::Command, {.title = "COMMAND", .json = "command"}));
  }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("revision_id", &Message::RevisionID, json::OmitEmpty),
                           json::Field("host", &Message::Host, json::OmitEmpty),
                           json::Field("user", &Message::User, json::OmitEmpty),
                           json::Field("command", &Message::Command, json::OmitEmpty));
  }
};

class CommandRevisionsSet final : public ConfigCommand {
 public:
  explicit CommandRevisionsSet(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "set", "Set options for config revision history") {
    srcCommand_->footer("Set options for config revision history. For example, set --keep-config-revisions 20");
    srcCommand_->add_option("--keep-config-revisions", keep_, "keep config revision history limit")
        ->capture_default_str();
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, s); });
    });
  }

 private:
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    // Checked before the store is used. The message spells out 5, so it has to change together
    // with kMinHistoryLimit.
    if (keep_ < cases::config::revisions::kMinHistoryLimit) {
      return core::New("keep-config-revisions should not be less than 5");
    }
    auto revisions = cases::config::revisions::NewCase(cases::config::revisions::ViewOf(store));
    if (!revisions) return revisions.error();
    (*revisions)->WithLogger(log_).WithHistoryLimit(keep_);
    if (auto err = (*revisions)->UpdateHistoryLimit(ctx)) return err;
    log_->Infow("config revision history limit successfully set to", "limit", keep_);
    return {};
  }

  // Without the flag it stays 0, which the check in exec refuses under the limit of 5 that its
  // message names.
  int keep_ = 0;
};

class CommandRevisionsRM final : public ConfigCommand {
 public:
  explicit CommandRevisionsRM(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "rm", "Remove specified revision from config revision history") {
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->add_option("-r,--revision", revision_, "revision id");
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, s); });
    });
  }

 private:
  // Loads the whole history, drops one entry in memory and writes the whole history back. Nothing
  // is written when the choice or the question ends without a yes.
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    auto history = store->GetConfigHistory(ctx);
    // A missing history document is the one failure that gets past this line. The next line then
    // treats missing and empty alike, testing !history first because a failed result must not be
    // dereferenced.
    if (!history && !core::Is(history.error(), cluster::ErrNoData)) return history.error();
    if (!history || history->Revisions.empty()) return ErrNoRevisions;
    std::string revision = revision_;
    if (revision.empty()) {
      auto chosen = adapter::interactive::RunInteractiveList(ctx, kChooseRevision, history->Revisions);
      if (!chosen) return Logged(log_, "get revision to remove", chosen.error());
      // An empty ID stands for a list left without a choice.
      if (chosen->ID.empty()) return ::vvz::cmd::ErrNothingDone;
      revision = chosen->ID;
    }
    auto ok = Confirmed(yes_, fmt::format("Revision with id {} will be removed. Do you want to continue?", revision),
                        log_);
    if (!ok) return ok.error();
    // A refusal returns ErrNothingDone here, where the ip, set and unset commands return success.
    if (!*ok) return ::vvz::cmd::ErrNothingDone;
    // A reference into history, so the erase below changes the very object that PutConfigHistory
    // writes.
    auto& list = history->Revisions;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.ID == revision; });
    // erase must not be given end(), so the iterator is tested first.
    if (it != list.end()) list.erase(it);
    return store->PutConfigHistory(ctx, *history);
  }

  bool yes_ = false;
  std::string revision_;
};

class CommandRevisions final : public ConfigCommand {
 public:
  // Builds both subcommands in the initializer list, because the body attaches their commands to
  // this one. Options and callbacks are bound to members and this, so the object must stay at one
  // address; NewCommandRevisions creates it in place on the heap.
  explicit CommandRevisions(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "revisions", "Returns the korvane configuration revision list"),
        set_(std::make_shared<CommandRevisionsSet>(settings)),
        rm_(std::make_shared<CommandRevisionsRM>(settings)) {
    srcCommand_->add_option("--format", format_, "output format: 'text'|'json'")->capture_default_str();
    srcCommand_->add_subcommand(set_->Command());
    srcCommand_->add_subcommand(rm_->Command());
    srcCommand_->Run([this](const core::Context& ctx) {
      return InFrame(ctx, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, s); });
    });
  }

 private:
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    std::vector<entities::cluster::ConfigRevision> revisions;
    // A missing history leaves the list empty and the command goes on to print it, where rm stops
    // with ErrNoRevisions.
    if (auto history = store->GetConfigHistory(ctx)) {
      revisions = std::move(history->Revisions);
    } else if (!core::Is(history.error(), cluster::ErrNoData)) {
      return history.error();
    }
    // The option accepts whatever text is given, so the two formats are told apart from the rest
    // here.
    if (format_ != "text" && format_ != "json") return core::New("format must be either 'text' or 'json'");
    std::vector<Message> rows;
    // Initialisation goes by position, so the order has to follow the members of Message; two
    // swapped strings would still compile and end up under the wrong titles.
    for (const auto& r : revisions) rows.push_back({r.ID, r.Host, r.User, r.Command});
    if (format_ == "json") {
      auto text = json::TryEncodeIndent(rows, " ");
      if (!text) return text.error();
      std::cout << *text << "\n";
      std::cout.flush();
      return {};
    }
    auto p = printer::NewPrinter(printer::kFormatTextTable);
    if (!p) return p.error();
    p->WithLogger(log_);
    auto text = p->Print({printer::Item{"", std::move(rows)}});
    if (!text) return text.error();
    std::cout << *text;
    std::cout.flush();
    return {};
  }

  std::string format_ = "text";
  // The parent parser gets only the commands, while their callbacks point at these objects.
  // Holding both here keeps them alive for the time a callback runs.
  std::shared_ptr<CommandRevisionsSet> set_;
  std::shared_ptr<CommandRevisionsRM> rm_;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRevisions(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRevisions>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
