// Promotion of this instance in the sharded cluster: the other groups'
// primaries are told, in parallel, that the local group is now reached
// here; then the instance leaves pre-promote mode.

#include <atomic>
#include <charconv>

#include "internal/core/task_group.h"
#include "internal/json/json.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

// Repoints the foreign server that stands for the local group on the other groups' primaries, and
// switches pre-promote mode off once that has succeeded for all of them. KorvanePromote drives it:
// GetFdwServersList reads the other groups from the local catalogue, the caller's masters map
// corrects their hosts and ports, and one task per group builds a connection string and runs the
// remote update. A single failed group keeps the mode on; at the next call the groups already
// repointed are recognised and left alone. The mode itself is a line in postgresql.auto.conf,
// which the server picks up at the reload that follows the write.
constexpr auto kRemoteExchangeTimeout = core::Second * 65;
// A primary that is up answers a connection at once; one whose host is
// cut off would hold the whole exchange's time, while the group elects
// another primary that the next attempt, a few seconds later, finds.
constexpr auto kRemoteConnectTimeout = core::Second * 5;
// Handed to the remote procedure as its last argument, a bare number and not a Duration. What
// bounds the wait on this side is kRemoteExchangeTimeout.
constexpr int kRemoteProcedureTimeout = 60;
constexpr const char* kAutoConf = "postgresql.auto.conf";
// Matched from the first character of a line and with exactly these blanks, the form ALTER SYSTEM
// writes; a line spelled without them is not recognised as the setting.
constexpr std::string_view kPrePromoteLine = "korvane.pre_promote_mode =";

// Builds one JSON object per server out of its options: each option becomes its own object, loses
// its braces, and the pieces are joined inside a new pair, as in {"host" : "h2", "port" : "5433"}.
// Braces inside a value survive the trim because the value is quoted. The inner join drops the
// local group, whose srvid is null.
const char* kFdwServersQuery =
    "SELECT r.id, f.srvname,\n"
    "CASE\n"
    "  WHEN f.srvoptions IS NULL THEN ''\n"
    "  ELSE '{' ||\n"
    "    pg_catalog.array_to_string(ARRAY(SELECT trim(both '{}' from "
    "json_build_object(option_name,option_value)::TEXT)\n"
    "    FROM pg_catalog.pg_options_to_table(f.srvoptions)),', ') || '}'\n"
    "END AS \"fdw\"\n"
    "FROM pg_catalog.pg_foreign_server f\n"
    "JOIN korvane.repgroups r on r.srvid = f.oid";

// Whether the remote's server of the local group carries the three options
// already; the option texts are bound, never spliced.
const char* kSrvOptionsCheck =
    "SELECT count(*) = 3\n"
    "FROM korvane.repgroups r\n"
    "JOIN pg_catalog.pg_foreign_server f ON f.oid = r.srvid,\n"
    "     pg_catalog.unnest(f.srvoptions) AS o(opt)\n"
    "WHERE r.id = $1 AND o.opt IN ($2, $3, $4)";

// Accepts a decimal number only if it fills the whole text: "5432" gives 5432, while "54x" stops
// at the x and fails, as do an empty text, a leading blank and a value beyond 64 bits.
core::Result<int64_t> ParseInt(const std::string& text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: invalid syntax", core::Quote(text)));
  }
  return v;
}

// An absent option reads as empty, so in KorvanePromote it counts as different from any non-empty
// host or port of the known primary.
std::string Opt(const FdwServerRecord& r, const std::string& name) {
  auto it = r.Srvopts.find(name);
  return it == r.Srvopts.end() ? std::string() : it->second;
}

}  // namespace

// Returns the other groups' servers keyed by group id. One row that cannot be scanned or decoded
// fails the whole call, so KorvanePromote does not go on with a partial list and leave a group out
// unnoticed.
core::Result<std::map<int64_t, FdwServerRecord>> Manager::GetFdwServersList() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) return core::Fail(conn.error());
  // Declared after cancel_at_end and therefore destroyed before it: the connection is closed while
  // its context is still live. It holds references, so ctx and conn must stay declared above it.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  auto rows = (*conn)->Query(ctx, kFdwServersQuery);
  if (!rows) return core::Fail(makeQueryError(kFdwServersQuery, rows.error()));
  std::map<int64_t, FdwServerRecord> out;
  while ((*rows)->Next()) {
    int64_t id = 0;
    FdwServerRecord r;
    std::string options;
    if (auto err = (*rows)->Scan(id, r.Srvname, options)) {
      log_->Errorw("scan foreign servers", "error", err);
      (void)(*rows)->Close();
      return core::Fail(makeQueryError(kFdwServersQuery, err));
    }
    // A server without options has no options: an empty object.
    if (!options.empty()) {
      if (auto err = json::Decode(options, r.Srvopts)) {
        log_->Errorw("unmarshal foreign servers", "error", err);
        (void)(*rows)->Close();
        return core::Fail(makeQueryError(kFdwServersQuery, err));
      }
    }
    out[id] = std::move(r);
  }
  // Next() returning false can mean the end of the rows or a broken read; the error tells them
  // apart before the list is taken as complete.
  auto err = (*rows)->Err();
  (void)(*rows)->Close();
  if (err) {
    log_->Errorw("get rows", "error", err);
    return core::Fail(makeQueryError(kFdwServersQuery, err));
  }
  return out;
}

// The local group is the row of korvane.repgroups without a foreign server. Its id is what the
// remote primaries know this group by, and it is passed to them as the key of the row to change.
core::Result<int64_t> Manager::GetLocalReplGroupId() {
  log_->Info("connecting to the local instance");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) {
    cancel();
    return core::Fail(conn.error());
  }
  int64_t id = 0;
  auto err = (*conn)->QueryRow(ctx, "select id from korvane.repgroups where srvid is null").Scan(id);
  (void)(*conn)->Close(ctx);
  cancel();
  if (err) return core::Fail(err);
  return id;
}

// A failed connection or query gives false, the same answer as a server with SSL off;
// getFdwConnString then asks for an unencrypted connection if the server's options name no
// sslmode.
bool Manager::HasSSLEnabled() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) {
    cancel();
    return false;
  }
  bool on = false;
  auto err = (*conn)
                 ->QueryRow(ctx,
                            "select case when setting = 'on' then true else false end as sslmode from "
                            "pg_catalog.pg_settings where name='ssl'")
                 .Scan(on);
  (void)(*conn)->Close(ctx);
  cancel();
  return !err && on;
}

// Joins key=value items with blanks, each value escaped: first the server's own connection
// options, then the superuser and the credentials. The options come in the fixed order of the list
// below, and others, such as lumo_port, are left out because they are not connection parameters.
core::Result<std::string> Manager::getFdwConnString(const FdwServerRecord& record) {
  auto su = entities::cluster::GetUserByGroup(users_, entities::cluster::UserGroupSU);
  if (!su) return core::Fail(su.error());
  std::vector<std::string> items;
  auto add = [&](const std::string& key, const std::string& value) {
    items.push_back(key + "=" + EscapeConnValue(value));
  };
  for (const char* name : {"dbname", "host", "port", "sslmode", "sslcert", "sslkey", "sslpassword", "sslrootcert"}) {
    auto it = record.Srvopts.find(name);
    if (it != record.Srvopts.end()) add(name, it->second);
  }
  add("user", su->Name);
  // The password goes in only where it can be used: not for an empty one, not with trust, and not
  // when a client certificate identifies the user.
  if (!su->Password.empty() && su->AuthMethod != entities::cluster::AuthMethodTrust && su->SSLCert.empty()) {
    add("password", su->Password);
  }
  if (!su->SSLCert.empty()) {
    // An empty value is left out: libpq would take the next item as it.
    const ConnParams local = connectInfo_->GetLocalSUConnParams();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"sslmode", local.Get("sslmode")},
             {"sslkey", su->SSLKey},
             {"sslcert", su->SSLCert},
             {"sslrootcert", local.Get("sslrootcert")}}) {
      if (!value.empty()) add(key, value);
    }
  } else if (!record.Srvopts.contains("sslmode") && !HasSSLEnabled()) {
    // Reached only without a client certificate and without an sslmode on the server, so a mode
    // chosen in the catalogue is not overridden here.
    add("sslmode", "disable");
  }
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

// Two endpoints meet here: connstr leads to the other group's primary, while address, port and
// lumo_port describe the local instance and are what gets stored there. The parameter server is
// used for the log alone.
core::Error Manager::UpdateRemoteForeignServer(const std::string& connstr, int64_t local_group,
                                               const std::string& address, int64_t port, int64_t lumo_port,
                                               const std::string& server) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRemoteExchangeTimeout);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto conn = [&] {
    // Derived from ctx, so connecting takes the shorter of five seconds and what is left of the
    // exchange. The statements below run under ctx, not under this context.
    auto [cctx, ccancel] = core::WithTimeout(ctx, kRemoteConnectTimeout);
    auto c = connector_->Connect(cctx, connstr);
    ccancel();
    return c;
  }();
  if (!conn) return conn.error();
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  // The check yields a row even if the remote has no server for the group: a count over nothing is
  // 0, 0 = 3 is false, and the procedure is called.
  bool current = false;
  if (auto err = (*conn)
                     ->QueryRow(ctx, kSrvOptionsCheck,
                                {local_group, "host=" + address, "port=" + std::to_string(port),
                                 "lumo_port=" + std::to_string(lumo_port)})
                     .Scan(current)) {
    return core::Errorw(err, "failed to check srvoptions: {}", err);
  }
  // Makes a repeated promotion cheap: a group repointed by an earlier attempt costs one query and
  // no procedure call.
  if (current) return {};
  log_->Debugw("korvane.update_foreign_server", "rgid", local_group, "destrg", server, "host", address, "port", port,
               "lumoPort", lumo_port, "timeout", kRemoteProcedureTimeout);
  if (auto err = (*conn)->Exec(ctx, "CALL korvane.update_foreign_server($1, $2, $3, $4, $5)",
                               {local_group, address, port, lumo_port, kRemoteProcedureTimeout})) {
    return core::Errorw(err, "failed to update foreign server {}", err);
  }
  return {};
}

// Everything that can fail locally (server list, group id, both port numbers) is settled before
// the first task starts, so a malformed number changes nothing on any remote. Pre-promote mode is
// left only after all tasks have ended without a failure.
core::Error Manager::KorvanePromote(const core::Context& ctx, const std::string& lumo_port,
                                    const std::string& address, const std::map<int64_t, KorvaneMasters>& masters) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"lumoPort", lumo_port}});
  log_->Info("preparing to promote database");
  auto servers = GetFdwServersList();
  if (!servers) {
    log_->Errorw("get fwd servers error", "error", servers.error());
    return span->SetError(servers.error());
  }
  if (servers->empty()) {
    // No other group reaches this one (a single group, or one not yet
    // joined to a cluster): nothing to repoint.
    log_->Info("no foreign servers to update");
    return span->SetError(DisablePrePromoteMode(sctx));
  }
  auto local_group = GetLocalReplGroupId();
  if (!local_group) return span->SetError(local_group.error());
  log_->Infow("local replication group id", "id", *local_group);
  auto port = ParseInt(connectInfo_->GetLocalSUConnParams().Get("port"));
  if (!port) return span->SetError(port.error());
  auto lumo = ParseInt(lumo_port);
  if (!lumo) return span->SetError(lumo.error());

  // The tasks hold this by reference, so nothing may return between the first Go and Wait.
  std::atomic<int> failures{0};
  // The tasks report their failures themselves, so none cancels another.
  core::TaskGroup tasks(core::Context::Background());
  for (auto& [group, record] : *servers) {
    log_->Infow("updating foreign server", "fdw_server", record.Srvname);
    auto master = masters.find(group);
    const bool known = master != masters.end();
    if (known && (Opt(record, "host") != master->second.Host || Opt(record, "port") != master->second.Port)) {
      log_->Debugw("old shard master host port", "old_host", Opt(record, "host"), "old_port", Opt(record, "port"));
      // Changes only the copy in memory, from which the connection string is built; the local
      // catalogue keeps its old values. With host 'old' in the catalogue and '/tmp' in masters,
      // the task connects to '/tmp'.
      record.Srvopts["host"] = master->second.Host;
      record.Srvopts["port"] = master->second.Port;
      log_->Debugw("set new shard master host port", "new_host", master->second.Host, "new_port",
                   master->second.Port);
    }
    // Each task has its own deadline for the remote exchange; the caller's
    // cancellation does not stop it and the promotion waits for all.
    tasks.Go([this, known, record = record, local = *local_group, address, port = *port, lumo = *lumo,
              &failures](const core::Context&) -> core::Error {
      core::Error err;
      // A group missing from masters counts as a failure and is not tried at its catalogue
      // address, which may belong to a former primary.
      if (!known) {
        err = core::New("no primary known for the group");
      } else if (auto connstr = getFdwConnString(record); !connstr) {
        err = connstr.error();
      } else {
        err = UpdateRemoteForeignServer(*connstr, local, address, port, lumo, record.Srvname);
      }
      if (err) {
        log_->Errorw("failed to update foreign server", "fdw_server", record.Srvname, "error", err);
        failures.fetch_add(1);
        return {};
      }
      log_->Infow("foreign server was updated", "fdw_server", record.Srvname);
      return {};
    });
  }
  (void)tasks.Wait();
  if (failures.load() > 0) return span->SetError(core::New("update foreign server errors"));
  log_->Info("all foreign servers successfully updated");
  log_->Info("proceeding with database promotion");
  return span->SetError(DisablePrePromoteMode(sctx));
}

// Rewrites the file as a whole, keeping its other lines. Turning the mode off changes a line that
// is there but adds none; turning it on appends one if needed. A missing file is a success and is
// not created.
core::Error Manager::setPrePromoteFlagPostgresqlAutoConf(bool on) {
  const std::string file = path(kAutoConf);
  auto info = osm_->Stat(file);
  if (!info) {
    if (osm_->IsNotExist(info.error())) return {};
    return core::Errorw(info.error(), "error opening postgresql.auto.conf file: {}", info.error());
  }
  auto content = osm_->ReadFile(file);
  if (!content) return core::Errorw(content.error(), "error opening postgresql.auto.conf file: {}", content.error());
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    // The text after the last newline becomes a line too, empty if the file ends in one: "a\nb\n"
    // gives "a", "b" and "", which the join below turns back into the same text.
    size_t nl = content->find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(content->substr(start));
      break;
    }
    lines.push_back(content->substr(start, nl - start));
    start = nl + 1;
  }
  const std::string wanted = on ? "korvane.pre_promote_mode = 'on'" : "korvane.pre_promote_mode = 'off'";
  bool found = false;
  for (auto& line : lines) {
    // Goes on after a match, so repeated lines all get the same value and no later one can
    // override it.
    if (line.starts_with(kPrePromoteLine)) {
      line = wanted;
      found = true;
    }
  }
  // The newline belongs to the appended line alone: "a\n" becomes "a", a blank line and the
  // setting, ended by a newline.
  if (on && !found) lines.push_back(wanted + "\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  log_->Infow(" -> postgresql.auto.conf", "conf", out);
  if (auto err = osm_->WriteFile(file, out, 0600)) {
    return core::Errorw(err, "error writing postgresql.auto.conf file: {}", err);
  }
  return {};
}

core::Error Manager::DisablePrePromoteMode(const core::Context& ctx) {
  log_->Info("disable pre-promote mode");
  // The write has to come first, as the reload is what makes the server read the file. If the
  // reload fails, the file already says off.
  if (auto err = setPrePromoteFlagPostgresqlAutoConf(false)) return err;
  if (auto err = Reload(ctx)) return core::Errorw(err, "failed to reset promote_trigger_file parameter: {}", err);
  return {};
}

}  // namespace vvz::keeper::pgmanager
