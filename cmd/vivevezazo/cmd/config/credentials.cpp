// "config update credentials": a user's new password, or new SSL
// certificate and key, through the update engine.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/cases/config/credentials/credentials.h"
#include "internal/cases/update/update.h"
#include "internal/core/errno_text.h"
#include "internal/core/format.h"
#include "internal/docgen/docgen.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

using cases::config::credentials::User;

constexpr const char* kExample = R"md(Set a new password for the user "user", reading it from standard input
so that it shows neither in the process list nor in the shell's history:

```
$ vivevezazo config update credentials --user user --password - --yes
```
)md";

// What --password names to read the password from instead.
constexpr std::string_view kFromInput = "-";

// Returns an empty Error when the path is usable. Only absolute paths pass: "certs/server.crt"
// fails on its first character, before the file system is asked. stat follows symbolic links, so a
// link is judged by its target, and a link to a directory is refused like the directory itself.
core::Error validPathToFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return core::Errorf("path is not an absolute path: {}", core::Quote(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Errorf("path does not exist: {}", core::Quote(path));
    return core::New(fmt::format("stat {}: {}", path, core::ErrnoText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return core::Errorf("path is a directory: {}", core::Quote(path));
  return {};
}

// One line of standard input; on a terminal asked for without echo.
core::Result<std::string> readPassword() {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    // The copy leaves saved untouched for the restore below. Only ECHO is cleared, so the terminal
    // still delivers whole lines and backspace keeps working while the password is typed.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The prompt goes to standard error, so it does not mix with anything that captures standard
    // output.
    std::cerr << "Password: " << std::flush;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The result is kept rather than returned at once, because the terminal must get its echo back
  // before any return. getline fails only when it extracts nothing: input "secret" that ends
  // without a newline still counts as a line.
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::cerr << "\n";
  }
  if (!ok) return core::Fail(core::New("no password on standard input"));
  // Input with CRLF line ends arrives here as "secret\r", since getline removes only the newline.
  // A line holding just "\r" becomes empty and is refused by the next check.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return core::Fail(core::New("empty password on standard input"));
  return line;
}

// Bridges the credentials case to the update engine: the users it is handed become a JSON
// configuration patch, and the engine applies that patch with the force and wait settings given on
// the command line.
class Updater final : public cases::config::credentials::Updater {
 public:
  Updater(cluster::ClusterStorePtr cs, cases::update::VersionerPtr versioner,
          std::shared_ptr<const entities::cluster::ParamProvider> params, logger::LoggerPtr log, bool force,
          core::Duration wait)
      : cs_(std::move(cs)),
        versioner_(std::move(versioner)),
        params_(std::move(params)),
        log_(std::move(log)),
        force_(force),
        wait_(wait) {}

  core::Error Exec(const core::Context& ctx, const std::vector<User>& users) override {
    entities::cluster::ClusterSpecNew patch;
    // Only the version and the users are set; the other fields keep their defaults, so the encoded
    // text describes a change and not a whole configuration. That is why the engine below is
    // switched to patch mode.
    patch.ConfigVersion = entities::cluster::ConfigVersion1;
    patch.Users = users;
    auto text = json::TryEncode(patch);
    if (!text) return text.error();
    // The engine takes the patch as text and the store through a cluster view. The text is moved
    // out here and must not be used afterwards.
    auto engine = cases::update::New(cases::update::NewClusterView(cs_), versioner_, std::move(*text), params_);
    if (!engine) return engine.error();
    (*engine)->WithLogger(log_).WithForce(force_).WithWait(wait_).WithPatch();
    return (*engine)->Exec(ctx);
  }

 private:
  cluster::ClusterStorePtr cs_;
  cases::update::VersionerPtr versioner_;
  std::shared_ptr<const entities::cluster::ParamProvider> params_;
  logger::LoggerPtr log_;
  bool force_;
  core::Duration wait_;
};

// Narrows the full cluster store to the two calls the credentials case asks for, and shares
// ownership of the store so that it lives as long as the view.
class StoreView final : public cases::config::credentials::ClusterStore {
 public:
  explicit StoreView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    return cs_->GetClusterData(ctx);
  }
  std::string GetClusterName() const override { return cs_->GetClusterName(); }

 private:
  cluster::ClusterStorePtr cs_;
};

class CommandCredentials final : public ConfigCommand {
 public:
  explicit CommandCredentials(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "credentials", "update user credentials") {
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->add_option("-u,--user", user_, "user to update credentials on");
    srcCommand_->add_option("-p,--password", password_,
                            "password to update; '-' reads it from standard input (asked for without echo on a "
                            "terminal); VRK_PASSWORD gives it when the flag is absent");
    srcCommand_->add_option("-k,--ssl-key", sslKey_, "ssl-key to update");
    srcCommand_->add_option("-c,--ssl-cert", sslCert_, "ssl-certificate to update");
    srcCommand_->add_flag("--force", force_, "force update");
    srcCommand_->add_option("-w,--wait", waitText_,
                            "wait for postgresql configuration to be updated (default 60m. example: 2h45m, 1m30s, "
                            "5m, 10s)");
    docgen::AddCommandExample(srcCommand_.get(), "Changing a user's password", kExample);
    // The callback holds a bare this, so the command object has to stay alive until the command
    // has run.
    srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
  }

 private:
  // Settles password_ and then validates the combination of flags. The order matters: the
  // environment fills password_ first, so its value obeys the same rules as the flag. With
  // VRK_PASSWORD set, --ssl-key and --ssl-cert are refused, and a value of "-" also means standard
  // input.
  core::Error checks() {
    if (password_.empty()) {
      // Read here, on the command's own thread, before any task starts.
      if (const char* env = std::getenv("VRK_PASSWORD")) password_ = env;
    }
    if (user_.empty()) return core::New("you must specify a user to update");
    if (password_.empty() && sslKey_.empty() && sslCert_.empty()) return core::New("no credentials provided");
    if (!password_.empty() && (!sslKey_.empty() || !sslCert_.empty())) {
      return core::New("should specify either --password or --ssl-cert with --ssl-key");
    }
    // Unequal emptiness means exactly one of the two was given: a key without a certificate
    // compares false with true and is refused. Past this line the two path checks run both or not
    // at all.
    if (sslKey_.empty() != sslCert_.empty()) return core::New("ssl-key and ssl-cert must be both specified");
    if (!sslCert_.empty()) {
      if (auto err = validPathToFile(sslCert_)) {
        return core::Errorw(err, "invalid SSL cert path {}: {}", core::Quote(sslCert_), err);
      }
    }
    if (!sslKey_.empty()) {
      if (auto err = validPathToFile(sslKey_)) {
        return core::Errorw(err, "invalid SSL key path {}: {}", core::Quote(sslKey_), err);
      }
    }
    // Comes last so that a missing user or a bad flag is reported before anyone is asked for a
    // password. The comparison happens once, so a "-" typed as the password itself is taken
    // literally.
    if (password_ == kFromInput) {
      auto read = readPassword();
      if (!read) return read.error();
      password_ = std::move(*read);
    }
    return {};
  }

  core::Error exec(const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    // The user name goes into the trace; the password and the SSL paths are left out and should
    // stay out.
    span->AddAttrs({{"username", user_}, tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
    if (auto err = checks()) return span->SetError(err);
    // Parsed ahead of the confirmation, so a malformed --wait ends the command before the question
    // is put.
    auto wait = ParseWait();
    if (!wait) return span->SetError(wait.error());
    auto ok = Confirmed(yes_, "Change user credentials. Continue update?", log_);
    if (!ok) return span->SetError(ok.error());
    // A declined confirmation is a normal end, not an error, and the cluster is never contacted.
    if (!*ok) return {};
    // Everything that needs the store is built inside the callback, because the store exists only
    // there. SetError receives the outcome even on success, and what it returns is the command's
    // result.
    return span->SetError(InFrame(sctx, [this, w = *wait](const core::Context& c, const cluster::ClusterStorePtr& s) {
      auto versioner = BuildVersioner(s, log_);
      if (!versioner) return versioner.error();
      auto updater = std::make_shared<Updater>(s, *versioner, paramStore_, log_, force_, w);
      // checks() has run by now, so either password_ holds the real password or both SSL paths are
      // set, never a mixture.
      auto c2 = cases::config::credentials::New(std::make_shared<StoreView>(s), updater, user_, password_, sslCert_,
                                                sslKey_);
      if (!c2) return c2.error();
      (*c2)->WithLogger(log_);
      return (*c2)->Exec(c);
    }));
  }

  bool yes_ = false;
  bool force_ = false;
  std::string user_, password_, sslCert_, sslKey_;
};

}  // namespace

// Returns the base type, since the concrete class is local to this source file.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandCredentials(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandCredentials>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
