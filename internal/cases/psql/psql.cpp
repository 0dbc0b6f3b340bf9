/*
 * Runs psql against one group's primary after a connection of its own has succeeded. Exec reads
 * the groups, lets getConnStrMap pick one and fetch its parameters, connects with them, and only
 * then creates the command. The order matters because the child's credential variables are taken
 * from the configuration of the open connection, not from the parameters. Each failing step ends
 * the run with its own prefix in the error, and psql is not started after a failure.
 */
#include "internal/cases/psql/psql.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vvz::cases::psql {

namespace {

// The variables through which psql could be handed credentials or TLS
// settings other than the ones the tool checked.
constexpr std::array<std::string_view, 5> kCredentialVars = {"PGPASSWORD", "PGSSLCERT", "PGSSLKEY",
                                                             "PGSSLROOTCERT", "PGSSLMODE"};

// An entry without '=' is its own name: find returns npos and substr then takes the whole text.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string Value(const pg::ConnParams& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// SetAccessEnvs decides which variables apply and calls back for each; the callback only collects
// them and never returns an error.
std::vector<std::string> Envs(const pg::connect::Config& config) {
  std::vector<std::string> out;
  config.SetAccessEnvs({[&](const std::string& name, const std::string& value) -> core::Error {
    out.push_back(fmt::format("{}={}", name, value));
    return {};
  }});
  return out;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& credentials) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + credentials.size());
  for (const auto& entry : inherited) {
    auto name = NameOf(entry);
    // The whole name is compared, not a prefix: PGPASSWORD=old is dropped, while PGPASSWORDX=kept
    // passes.
    if (std::find(kCredentialVars.begin(), kCredentialVars.end(), name) != kCredentialVars.end()) continue;
    out.push_back(entry);
  }
  // Appended after the filter, so the credential entries themselves are not dropped by it.
  out.insert(out.end(), credentials.begin(), credentials.end());
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself may be null, for instance after
  // clearenv.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Case::Case(ClusterStorePtr store, exec::CommandFactoryPtr factory)
    : store_(std::move(store)),
      factory_(std::move(factory)),
      log_(logger::silent::New()),
      program_(std::string(global::KorvaneBinPath()) + "/psql"),
      in_(&exec::Stdin()),
      out_(&exec::Stdout()),
      err_(&exec::Stderr()) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithShardName(std::string name) {
  shard_ = std::move(name);
  return *this;
}

Case& Case::WithProgram(std::string path) {
  if (!path.empty()) program_ = std::move(path);
  return *this;
}

Case& Case::WithEnvironment(std::vector<std::string> env) {
  env_ = std::move(env);
  return *this;
}

Case& Case::WithStreams(exec::Reader& in, exec::Writer& out, exec::Writer& err) {
  // Only the addresses are kept, so the three streams must outlive Exec.
  in_ = &in;
  out_ = &out;
  err_ = &err;
  return *this;
}

core::Result<pg::ConnParams> Case::getConnStrMap(const core::Context& ctx, const RepGroups& groups) {
  auto data = store_->GetClusterData(ctx);
  if (!data) return core::Fail(core::Errorw(data.error(), "failed to get cluster data: {}", data.error()));

  const std::pair<const int, RepGroup>* chosen = nullptr;
  for (const auto& entry : groups) {
    // Without a shard name the first group in the map's order matches at once; with one, the
    // search goes on until the name is equal.
    if (shard_.empty() || entry.second.MarloName == shard_) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) {
    if (!shard_.empty()) return core::Fail(core::Errorf("shard {} not found", shard_));
    return core::Fail(core::New("no repgroups"));
  }
  auto params = store_->GetConnstrMap(ctx, chosen->second, *data);
  if (!params) {
    return core::Fail(
        core::Errorw(params.error(), "failed to get su connstrmap of rgid {}: {}", chosen->first, params.error()));
  }
  // Without this, psql would announce itself to the server under the store's application name
  // instead of its own.
  params->erase("application_name");
  // Only host and port are logged, as the same map also holds the password.
  log_->Debugf("host: {}, port: {}", Value(*params, "host"), Value(*params, "port"));
  return params;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);

  auto groups = store_->GetRepGroups(sctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  // Checked before the cluster data is read, so a mistyped shard gets this short message without
  // the "failed get connstr mapping" prefix that getConnStrMap's own refusal would carry.
  if (!shard_.empty() && !entities::cluster::RepGroupByName(*groups, shard_)) {
    return span->SetError(core::Errorf("shard {} not found", shard_));
  }
  span->AddAttrs({{"shard", shard_}});

  auto params = getConnStrMap(sctx, *groups);
  if (!params) {
    return span->SetError(core::Errorw(params.error(), "failed get connstr mapping: {}", params.error()));
  }

  // The tool's own connection proves the credentials; it stays open, idle,
  // while psql runs.
  auto connector = store_->GetConnector();
  if (!connector) return span->SetError(core::New("failed connect: no connector"));
  auto conn = connector->Connect(sctx, pg::ConnString(*params));
  if (!conn) return span->SetError(core::Errorw(conn.error(), "failed connect: {}", conn.error()));
  // Closes the connection on every return below. It uses a background context because the caller's
  // may already be cancelled by then, for example when the cancellation is what ended psql.
  struct Closer {
    pg::connect::ConnectPtr c;
    ~Closer() { (void)c->Close(core::Context::Background()); }
  } closer{*conn};

  // A process's arguments can be read by other users of the machine, so the credentials are left
  // out here and go through the environment.
  auto cmd = factory_->NewCommand(sctx, program_, {"-d", pg::ConnStringWithoutCredentials(*params)});
  if (!cmd) return span->SetError(core::Errorw(cmd.error(), "failed create psql: {}", cmd.error()));

  // An environment that was set but is empty counts as set: psql then gets the credential entries
  // alone. Only an unset one falls back to that of the tool.
  auto env = ChildEnvironment(env_ ? *env_ : ProcessEnvironment(), Envs((*conn)->Config()));
  (*cmd)->WithEnvs(std::move(env)).WithStdin(*in_).WithStdout(*out_).WithStderr(*err_);
  // Blocks for the whole session. A non-zero exit of psql is an error too, such as "failed exec
  // psql: exit status 3" when a script stops on an error.
  if (auto err = (*cmd)->Run()) return span->SetError(core::Errorw(err, "failed exec psql: {}", err));
  return {};
}

core::Result<CasePtr> NewCase(ClusterStorePtr store, exec::CommandFactoryPtr factory) {
  if (!store) return core::Fail(core::New("cluster store is not set"));
  if (!factory) return core::Fail(core::New("command factory is not set"));
  return std::make_shared<Case>(std::move(store), std::move(factory));
}

}  // namespace vvz::cases::psql
