#pragma once
// What the config commands share: the output file, the server-parameter
// validator over the catalogue of the installed server, the host and user
// that revisions record, and the yes/no question.

#include <sys/types.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ext/stdio_filebuf.h>

#include "cmd/cluster_work.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/pg/params/validator.h"

namespace vvz::cmd::vivevezazo::cmd::config {

// Standard output, or a file created with mode (kept when it exists) and
// emptied; closed when the output goes.
class Output {
 public:
  // "failed to open file %q: %w".
  static core::Result<std::unique_ptr<Output>> Open(const std::string& name, bool toStdout, mode_t mode);
  std::ostream& Stream() { return file_ ? *file_ : std::cout; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
  std::unique_ptr<std::ostream> file_;
};

// The parameter validator over the catalogue the server tools of this
// machine give (run as "postgres", port 22, 5 seconds).
std::shared_ptr<const pg::params::ParametersValidator> NewCatalogueValidator(const logger::LoggerPtr& log);

// A parameter validator seen through a case's own validator interface.
template <class Interface>
class ValidatorAs final : public Interface {
 public:
  explicit ValidatorAs(std::shared_ptr<const pg::params::ParametersValidator> v) : v_(std::move(v)) {}
  core::Error ValidatePgParameters(const core::Context& ctx, const std::map<std::string, std::string>& params) override {
    return v_->ValidatePgParameters(ctx, params);
  }

 private:
  std::shared_ptr<const pg::params::ParametersValidator> v_;
};

// The revisions case recording this host and this user; a failure is
// logged with the message of the step that failed.
core::Result<std::shared_ptr<cases::config::revisions::Case>> BuildVersioner(const cluster::ClusterStorePtr& store,
                                                                            const logger::LoggerPtr& log);

// Asks unless yes; false (after logging "operation canceled") for a no.
core::Result<bool> Confirmed(bool yes, std::string_view question, const logger::LoggerPtr& log);

// Logs message with the key "error" at error level and returns err.
core::Error Logged(const logger::LoggerPtr& log, std::string_view message, core::Error err);

// The revisions of the history: "no cluster data revisions found" when
// there is none.
core::Result<std::vector<entities::cluster::ConfigRevision>> RequireRevisions(const core::Context& ctx,
                                                                             cluster::ClusterStore& store);

inline const core::Error ErrNoRevisions = core::Sentinel("no cluster data revisions found");

}  // namespace vvz::cmd::vivevezazo::cmd::config

namespace vvz::cases::update {
class RestartCase;
}

namespace vvz::cmd::vivevezazo::cmd::config {

// The cluster restart an update offers, through the node daemons, with
// the final wait for the standbys.
std::shared_ptr<cases::update::RestartCase> NewRestartCase(const cluster::ClusterStorePtr& store,
                                                           const logger::LoggerPtr& log);

}  // namespace vvz::cmd::vivevezazo::cmd::config

namespace vvz::cmd::vivevezazo::cmd::config {

// The layout's data directory as the process's, where the parameter
// validator makes its throw-away instance (as the update engine does when
// it reads the layout); the default stays when the layout has none.
void UseLayoutDataDir(const core::Context& ctx, cluster::ClusterStore& store);

}  // namespace vvz::cmd::vivevezazo::cmd::config
