// Data-directory set-up, completeness, removal, version and identifier.

#include <fcntl.h>

#include <array>

#include "internal/executables/executables.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/tee.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

// The entries of a complete data directory, in the order they are checked.
constexpr std::array<const char*, 18> kDataDirEntries = {
    "PG_VERSION",  "base",       "global",      "pg_dynshmem",  "pg_logical", "pg_multixact",
    "pg_notify",   "pg_replslot", "pg_serial",  "pg_snapshots", "pg_stat",    "pg_stat_tmp",
    "pg_subtrans", "pg_tblspc",  "pg_twophase", "global/pg_control", "pg_xact", "pg_wal",
};

}  // namespace

// Runs initdb for the superuser found in users_, handing over the password through a temporary
// file. If initdb fails, what it left is deleted, unless the directory held something before.
core::Error Manager::Init(const core::Context& ctx, const InitConfig& config) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"locale", config.Locale}, {"encoding", config.Encoding}});

  auto su = entities::cluster::GetUserByGroup(users_, entities::cluster::UserGroupSU);
  if (!su) return span->SetError(su.error());

  auto pwfile = osm_->CreateTemp("", "pwfile");
  if (!pwfile) return span->SetError(pwfile.error());
  const std::string pwname = (*pwfile)->Name();
  // Runs on every return from here on, so removal of the password file is attempted even when
  // writing it or initdb fails.
  struct Cleanup {
    Manager* m;
    adapter::os::FilePtr& file;
    std::string name;
    ~Cleanup() {
      (void)file->Close();
      if (auto err = m->osm_->Remove(name)) m->log_->Warnw("failed to remove temporary file", "error", err);
    }
  } cleanup{this, *pwfile, pwname};
  if (auto [n, err] = (*pwfile)->WriteString(su->Password); err) return span->SetError(err);

  std::vector<std::string> args = {"-D", dataDir_, "-U", su->Name, "--no-tune"};
  // The password is passed only where the superuser logs in with one: md5 with an empty SSLCert
  // adds --pwfile, trust or a set SSLCert does not.
  if ((su->AuthMethod == "md5" || su->AuthMethod == "scram-sha-256") && su->SSLCert.empty()) {
    args.emplace_back("--pwfile");
    args.push_back(pwname);
  }
  if (!config.Locale.empty()) {
    args.emplace_back("--locale");
    args.push_back(config.Locale);
  }
  if (!config.Encoding.empty()) {
    args.emplace_back("--encoding");
    args.push_back(config.Encoding);
  }
  if (config.DataChecksums) args.emplace_back("--data-checksums");

  // A directory that already holds something is not ours to delete when
  // initdb refuses it (or cannot even look into it).
  bool keep_on_failure = false;
  // Must be settled before initdb runs, since initdb fills the directory itself. Absent or empty
  // leaves the flag false; a failed check, a failed listing or an existing entry sets it.
  if (auto exists = FileExists(*osm_, dataDir_); !exists) {
    keep_on_failure = true;
  } else if (*exists) {
    auto entries = osm_->ReadDir(dataDir_);
    keep_on_failure = !entries || !entries->empty();
  }

  // initdb runs to its end whatever happens to the caller.
  auto cmd = execFactory_->NewCommand(core::Context::Background(), executables::Initdb(), std::move(args));
  if (!cmd) return span->SetError(cmd.error());
  log_->Debugw("execing command", "command", (*cmd)->String());
  TeeWriter out(exec::Stdout()), errw(exec::Stderr());
  (*cmd)->WithStdout(out).WithStderr(errw);
  if (auto err = (*cmd)->Run()) {
    if (!keep_on_failure) {
      // A failed clean-up is only logged, so the caller still gets initdb's own error.
      if (auto rm = osm_->RemoveAll(dataDir_)) log_->Warnw("failed to remove all", "error", rm);
    }
    return span->SetError(core::Errorw(err, "{} error: {}: stdout: {}, stderr: {}", executables::Initdb(), err,
                                       out.Captured(), errw.Captured()));
  }
  return {};
}

// The first absent entry ends the walk, so a directory lacking just pg_wal, the last one, is not
// initialized. A failed check is an error rather than false, because RemoveAll takes false as
// leave to skip IsStarted.
core::Result<bool> Manager::IsInitialized(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  for (const char* entry : kDataDirEntries) {
    auto exists = FileExists(*osm_, path(entry));
    if (!exists) return core::Fail(span->SetError(exists.error()));
    if (!*exists) return false;
  }
  span->AddAttrs({{"initialized", true}});
  return true;
}

// Deletion comes after the refusals: first the hold, then a started server. Only a complete
// directory is asked about its server; an incomplete or absent one goes straight to deletion.
core::Error Manager::RemoveAll(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (VelhaHold()) return span->SetError(ErrHeldByVelha);
  auto initialized = IsInitialized(sctx);
  if (!initialized) {
    return span->SetError(core::Errorw(initialized.error(), "failed to retrieve instance state: {}", initialized.error()));
  }
  if (*initialized) {
    auto started = IsStarted(sctx);
    if (!started) {
      return span->SetError(core::Errorw(started.error(), "failed to retrieve instance state: {}", started.error()));
    }
    if (*started) return span->SetError(ErrInstanceActive);
  }
  return span->SetError(osm_->RemoveAll(dataDir_));
}

core::Result<std::pair<int, int>> Manager::PGDataVersion() {
  auto lines = ReadLines(*osm_, path("PG_VERSION"));
  if (!lines) return core::Fail(core::Errorw(lines.error(), "failed to read PG_VERSION: {}", lines.error()));
  // An empty file may yield no lines; ParseVersion then gets an empty text instead of an element
  // that does not exist.
  return ParseVersion(lines->empty() ? std::string() : (*lines)[0]);
}

// Gives, as decimal text, the database system identifier, which PostgreSQL keeps in the first
// eight bytes of pg_control.
core::Result<std::string> Manager::GetSystemdID() {
  auto file = osm_->Open(path("global/pg_control"));
  if (!file) return core::Fail(file.error());
  std::array<char, 8> buf{};
  size_t got = 0;
  core::Error err;
  // A read may return fewer bytes than asked, so this goes on until eight are in. A file that ends
  // sooner is an error, not an identifier padded with zeros.
  while (got < buf.size()) {
    auto [n, rerr] = (*file)->Read(std::span<char>(buf.data() + got, buf.size() - got));
    got += n;
    if (rerr) {
      err = rerr == adapter::os::ErrEOF ? core::New("unexpected EOF") : rerr;
      break;
    }
    if (n == 0) {
      err = core::New("unexpected EOF");
      break;
    }
  }
  (void)(*file)->Close();
  if (err) return core::Fail(err);
  uint64_t id = 0;
  // Lowest byte first: 01 02 and six zeros give 1 + 2 * 256 = 513. Going through unsigned char
  // keeps a byte of 0x80 or more from spreading its sign over the higher bits.
  for (size_t i = 0; i < buf.size(); ++i) id |= static_cast<uint64_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  return std::to_string(id);
}

}  // namespace vvz::keeper::pgmanager
