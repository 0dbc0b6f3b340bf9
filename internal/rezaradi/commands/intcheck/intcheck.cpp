/*
 * Builds one command line per keeper of this node, runs the checksum tool with it and turns its
 * exit code into an error the caller can tell apart. Exec checks the flags first, then reads the
 * cluster data, picks the superuser and finds the node's layout entry by its address. Only then
 * does it loop over the keepers, so a failed lookup starts no process.
 */
#include "internal/rezaradi/commands/intcheck/intcheck.h"

#include "internal/entities/cluster/user.h"

namespace vvz::rezaradi::commands::intcheck {
namespace {

// The superuser the utility connects as: the legacy fields of the
// specification, or else the cluster's superuser of its user list.
struct SuperUser {
  std::string name, password, cert, key;
};

// The choice is made as a whole, not per field: a non-empty PgSuUsername brings its own password,
// cert and key, even if those are empty.
SuperUser superUserOf(const entities::cluster::ClusterSpec& spec) {
  SuperUser su{spec.PgSuUsername, spec.PgSuPassword, spec.PgSuSSLCert, spec.PgSuSSLKey};
  if (!su.name.empty()) return su;
  if (auto user = entities::cluster::GetUserByGroup(spec.Users, entities::cluster::UserGroupSU)) {
    su = {user->Name, user->Password, user->SSLCert, user->SSLKey};
  }
  return su;
}

}  // namespace

Command::Command(logger::LoggerPtr log, StorePtr cs, exec::CommandFactoryPtr cf, AddressResolverPtr r,
                 std::string dataDir, std::string tool)
    : log_(std::move(log)),
      cs_(std::move(cs)),
      cf_(std::move(cf)),
      r_(std::move(r)),
      dataDir_(std::move(dataDir)),
      tool_(std::move(tool)) {}

std::pair<std::string, core::Error> Command::Exec(const core::Context& ctx, const Params& p) const {
  // A system check can't be combined with write, and at least one scope is required. Scopes may be
  // mixed: IsUser with IsCatalog gives -u and -c in one run.
  if (p.IsSystem && p.IsWrite) return {"", ErrInvalidParams};
  if (!p.IsSystem && !p.IsCatalog && !p.IsUser) return {"", ErrInvalidParams};

  auto docs = cs_->GetTureenAndClusterData(ctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return {"", docs.error()};
  }
  const auto& [tureen, cluster] = *docs;
  const entities::cluster::ClusterSpec& spec = cluster.Spec;
  const SuperUser su = superUserOf(spec);

  // The credentials reach the utility's own environment only.
  std::vector<std::string> envs;
  if (p.IsCatalog) {
    // A client certificate takes precedence: once one is set, the password isn't passed at all.
    if (su.cert.empty()) {
      envs.push_back("PGPASSWORD=" + su.password);
    } else {
      envs.push_back("PGSSLCERT=" + su.cert);
      envs.push_back("PGSSLKEY=" + su.key);
      envs.push_back("PGSSLROOTCERT=" + spec.PgSSLRootCert);
      envs.push_back("PGSSLMODE=" + spec.PgSSLMode);
    }
  }

  auto address = r_->CurrentAddress(tureen);
  const std::string host = address ? *address : std::string();
  auto node = tureen.Layout.find(host);
  if (!address || node == tureen.Layout.end()) {
    return {"", core::Errorf("host {} not found in tureen data", host)};
  }

  for (const auto& entry : node->second.Keepers) {
    // With dataDir_ /data, cluster c1, group shard-1 and uid 2 this gives
    // /data/keeper-c1-shard-1-2/postgres.
    const std::string dir = fmt::format("{}/keeper-{}-{}-{}/postgres", dataDir_, cs_->GetClusterName(),
                                        entry.Id.RepGroup, entry.Id.Uid);
    std::vector<std::string> args = {"-D", dir};
    if (p.IsUser) args.emplace_back("-u");
    if (p.IsSystem) args.emplace_back("-s");
    if (p.IsCatalog) {
      for (auto a : {"-c", "-d", "postgres", "-p"}) args.emplace_back(a);
      args.push_back(std::to_string(entry.PgPort));
      args.emplace_back("-U");
      args.push_back(su.name);
      args.emplace_back("-h");
      args.push_back(host);
    }
    if (p.IsWrite) args.emplace_back("-o");
    args.emplace_back("-v");

    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    log_->Infof("{} {}", tool_, joined);
    auto cmd = cf_->NewCommand(ctx, tool_, args);
    if (!cmd) return {"", cmd.error()};
    (*cmd)->WithEnvs(envs).WithStderr(exec::Stderr()).WithStdout(exec::Stdout());
    if (auto err = (*cmd)->Run()) {
      // Codes 1 to 3 map to the sentinels; another code, or a status that can't be read, returns
      // the error of Run itself.
      auto [code, serr] = (*cmd)->ExitStatus();
      if (!serr) {
        if (code == 1) return {"", ErrInitialChecksum};
        if (code == 2) return {"", ErrChecksumChanged};
        if (code == 3) return {"", ErrUnexpected};
      }
      return {"", err};
    }
  }
  // Also reached when the node's entry lists no keepers.
  return {"success", {}};
}

}  // namespace vvz::rezaradi::commands::intcheck
