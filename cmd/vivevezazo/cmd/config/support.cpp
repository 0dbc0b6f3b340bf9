/*
 * Gathers the steps the config commands share: opening an output, asking for approval, reading the
 * revision history, and building the versioner, validator and restart case for an update. The
 * builders make fresh objects on each call from the store and logger passed in. Failures come back
 * as results, often logged on the way through Logged. UseLayoutDataDir differs in that it sets a
 * process-wide data directory, so it has to run before code that depends on it.
 */
#include "cmd/vivevezazo/cmd/config/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/core/errno_text.h"
#include "internal/core/format.h"
#include "internal/exec/command.h"
#include "internal/pg/params/loader.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd::config {

// With toStdout set, returns an Output without buffer or stream; name and mode go unused and no
// file is created.
core::Result<std::unique_ptr<Output>> Output::Open(const std::string& name, bool toStdout, mode_t mode) {
  auto out = std::make_unique<Output>();
  if (toStdout) return out;
  // An existing file is emptied at once. mode counts only when the file is created and is still
  // cut by the umask: 0666 under umask 022 gives 0644. O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    auto cause = core::New(fmt::format("open {}: {}", name, core::ErrnoText(errno)));
    return core::Fail(core::Errorw(cause, "failed to open file {}: {}", core::Quote(name), cause));
  }
  // The buffer takes over fd and closes it when destroyed. The stream only points at the buffer,
  // so buf_ must outlive file_.
  out->buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
  out->file_ = std::make_unique<std::ostream>(out->buf_.get());
  return out;
}

// log may be null here, and then neither the loader nor the service is given one.
std::shared_ptr<const pg::params::ParametersValidator> NewCatalogueValidator(const logger::LoggerPtr& log) {
  auto factory = exec::NewFactory();
  factory->WithUser("postgres").WithPort(22).WithTimeout(std::chrono::seconds(5));
  auto loader = pg::params::New(factory, adapter::os::NewManager());
  if (log) loader->WithLogger(log);
  auto v = pg::params::NewService(loader);
  if (log) v->WithLogger(log);
  return v;
}

// Returns the error it logged, so a caller can log and return in one expression. log is used
// unchecked and must not be null.
core::Error Logged(const logger::LoggerPtr& log, std::string_view message, core::Error err) {
  log->Errorw(message, "error", err);
  return err;
}

// Host and account names are looked up first, because the case is given both. A failed lookup is
// logged and ends the build.
core::Result<std::shared_ptr<cases::config::revisions::Case>> BuildVersioner(const cluster::ClusterStorePtr& store,
                                                                            const logger::LoggerPtr& log) {
  auto host = adapter::os::NewManager()->Hostname();
  if (!host) return core::Fail(Logged(log, "failed to get hostname", host.error()));
  auto account = adapter::os::CurrentAccount();
  if (!account) return core::Fail(Logged(log, "failed to get current user", account.error()));
  auto revisions = cases::config::revisions::NewCase(cases::config::revisions::ViewOf(store));
  if (!revisions) return core::Fail(Logged(log, "failed to create revisions", revisions.error()));
  (*revisions)->WithLogger(log).WithHostname(*host).WithUser(account->Name);
  return *revisions;
}

// The result needs two tests: !ok means the prompt failed, while !*ok means the user said no. With
// yes set, nothing is asked or logged.
core::Result<bool> Confirmed(bool yes, std::string_view question, const logger::LoggerPtr& log) {
  if (yes) return true;
  auto ok = terminal::PromtYesNo(question);
  if (!ok) return core::Fail(ok.error());
  if (!*ok) log->Info("operation canceled");
  return *ok;
}

// Turns a missing history document and an empty list into the same ErrNoRevisions, so a caller
// that gets a list can count on at least one entry.
core::Result<std::vector<entities::cluster::ConfigRevision>> RequireRevisions(const core::Context& ctx,
                                                                             cluster::ClusterStore& store) {
  auto history = store.GetConfigHistory(ctx);
  if (!history) {
    if (core::Is(history.error(), cluster::ErrNoData)) return core::Fail(ErrNoRevisions);
    return core::Fail(history.error());
  }
  if (history->Revisions.empty()) return core::Fail(ErrNoRevisions);
  return history->Revisions;
}

}  // namespace vvz::cmd::vivevezazo::cmd::config

#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/cluster/restart/restart.h"
#include "internal/cases/update/update.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

class Restart final : public cases::update::RestartCase {
 public:
  explicit Restart(cases::clusterrestart::Case c) : c_(std::move(c)) {}
  core::Error Exec(const core::Context& ctx) override { return c_.Exec(ctx); }

 private:
  cases::clusterrestart::Case c_;
};

}  // namespace

std::shared_ptr<cases::update::RestartCase> NewRestartCase(const cluster::ClusterStorePtr& store,
                                                           const logger::LoggerPtr& log) {
  return std::make_shared<Restart>(cases::clusterrestart::NewCase(cases::clusterrestart::NewClusterView(store),
                                                                  nodes::NewDaemonClient(store, log), false));
}

}  // namespace vvz::cmd::vivevezazo::cmd::config

#include "internal/global/global.h"

namespace vvz::cmd::vivevezazo::cmd::config {

void UseLayoutDataDir(const core::Context& ctx, cluster::ClusterStore& store) {
  auto layout = store.GetTureenData(ctx);
  // A failed read or an empty directory leaves the current value untouched, and the caller is not
  // told.
  if (layout && !layout->Spec.DataDir.empty()) global::SetRezaradIataDir(layout->Spec.DataDir);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
