// Which settings the keeper runs its instance with: the configuration
// check, the placeholders of the shard's parameters, the complete
// parameter set and the update that carries changes into the instance.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <re2/re2.h>

#include "internal/core/strings.h"
#include "internal/entities/cluster/shard_name.h"
#include "internal/global/global.h"
#include "internal/keeper/keeper.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {

using entities::cluster::User;

bool IsIPLiteral(const std::string& text) {
  in6_addr buf6;
  in_addr buf4;
  return inet_pton(AF_INET, text.c_str(), &buf4) == 1 || inet_pton(AF_INET6, text.c_str(), &buf6) == 1;
}

// The first address the name resolves to, and whether it is a loopback one.
core::Result<bool> ResolvesToLoopback(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Fail(core::Errorf("lookup {}: {}", name, gai_strerror(rc)));
  bool loopback = false;
  if (res) {
    if (res->ai_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    } else if (res->ai_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
  }
  freeaddrinfo(res);
  return loopback;
}

bool IsTrust(const User& u) { return u.AuthMethod == entities::cluster::AuthMethodTrust; }

}  // namespace

core::Error PreprocessParams(Config& cfg, logger::Logger& log) {
  if (cfg.PgListenAddress.empty()) return core::New("PgListenAddress not specified");
  if (cfg.PgAdvertiseAddress.empty()) cfg.PgAdvertiseAddress = cfg.PgListenAddress;
  if (cfg.PgAdvertisePort.empty()) cfg.PgAdvertisePort = cfg.PgPort;
  if (!IsIPLiteral(cfg.PgAdvertiseAddress)) {
    log.Warnf(
        "{} is not an ip address but a hostname. This will be advertised to the other components and may have "
        "undefined behaviors if resolved differently by other hosts",
        core::Quote(cfg.PgAdvertiseAddress));
  }
  if (auto loopback = ResolvesToLoopback(cfg.PgAdvertiseAddress); !loopback) {
    log.Warnf("cannot resolve provided {}: {}", core::Quote(cfg.PgAdvertiseAddress), loopback.error());
  } else if (*loopback) {
    log.Warnf(
        "provided {} is a loopback ip. This will be advertised to the other components and communication will "
        "fail if they are on different hosts",
        core::Quote(cfg.PgAdvertiseAddress));
  }

  auto repl = entities::cluster::GetUserByGroup(cfg.Users, entities::cluster::UserGroupRepl);
  if (!repl) {
    log.Errorw("get repl user error", "error", repl.error());
    return repl.error();
  }
  static const std::vector<std::string> kReplMethods = {"trust", "md5", "scram-sha-256"};
  if (std::find(kReplMethods.begin(), kReplMethods.end(), repl->AuthMethod.String()) == kReplMethods.end()) {
    return core::New("PgReplAuthMethod must be one of: scram-sha-256, md5, trust");
  }
  if (repl->Name.empty()) return core::New("PgReplUsername is required");
  if (IsTrust(*repl)) {
    log.Warn("not utilizing a password or ssl options for replication between hosts is extremely dangerous");
    if (!repl->Password.empty()) {
      return core::New("can not utilize PgReplAuthMethod trust together with PgReplPassword or PgReplPasswordfile");
    }
  }
  auto su = entities::cluster::GetUserByGroup(cfg.Users, entities::cluster::UserGroupSU);
  if (!su) {
    log.Errorw("get su user error", "error", su.error());
    return su.error();
  }
  if (IsTrust(*su)) {
    log.Warn("not utilizing a password for superuser is extremely dangerous");
    if (!su->Password.empty()) {
      return core::New("can not utilize PgSuAuthMethod trust together with PgSuPassword or PgSuPasswordFile");
    }
  }
  if (!IsTrust(*repl) && repl->Password.empty() && repl->SSLCert.empty()) {
    return core::New("one of PgReplPassword, PgReplPasswordfile or PgReplSSLCert is required");
  }
  if (!IsTrust(*su) && su->Password.empty() && su->SSLCert.empty()) {
    return core::New("one of PgSuPassword, PgSuPasswordfile or PgSuSSLCert is required");
  }
  // The passwords themselves stay as configured: the roles, the connection
  // sets and the password file use what the control tool connects with.
  const std::string su_password = std::string(core::TrimRight(su->Password, "\r\n"));
  if (su_password.size() != su->Password.size()) {
    log.Warn("superuser password contain trailing new line, removing");
    if (su_password.empty()) return core::New("superuser password is empty after removing trailing new line");
  }
  const std::string repl_password = std::string(core::TrimRight(repl->Password, "\r\n"));
  if (repl_password.size() != repl->Password.size()) {
    log.Warn("replication user password contain trailing new line, removing");
    if (repl_password.empty()) {
      return core::New("replication user password is empty after removing trailing new line");
    }
  }
  if (su->Name == repl->Name) {
    log.Warn("superuser name and replication user name are the same. Different users are suggested.");
    if (su->AuthMethod != repl->AuthMethod) {
      return core::New("do not support different auth methods when utilizing superuser for replication.");
    }
    if (!IsTrust(*su) && su_password != repl_password) {
      return core::New("provided superuser name and replication user name are the same but provided passwords are "
                       "different");
    }
  }
  static const RE2 kUIDPattern("^[a-z0-9_]+$");
  if (!cfg.UID.empty() && !RE2::FullMatch(cfg.UID, kUIDPattern)) {
    return core::Errorf(
        "keeper uid {} not valid. It can contain only lower-case letters, numbers and the underscore character",
        core::Quote(cfg.UID));
  }
  return {};
}

ParameterMap Keeper::PreprocessPgParams(const core::Context& ctx, ParameterMap params) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  const auto cfg = config();
  std::string host;
  if (auto h = osm_->Hostname()) {
    host = *h;
  } else {
    log_->Errorw("get hostname error", "error", h.error());
    (void)span->SetErrorf(h.error(), "get hostname error: {}", h.error());
  }
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"{{cluster}}", cfg->ClusterName},   {"{{shard}}", rg_.MarloName},         {"{{dataDir}}", global::RezaradIataDir()},
      {"{{keeperName}}", cfg->Name},       {"{{keeperDir}}", cfg->DataDir},      {"{{keeperID}}", cfg->UID},
      {"{{host}}", host},
  };
  if (auto id = entities::cluster::RgID(rg_.MarloName)) pairs.emplace_back("{{shardID}}", std::to_string(*id));
  for (auto& [name, value] : params) {
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
      bool replaced = false;
      for (const auto& [from, to] : pairs) {
        if (value.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(value[i++]);
    }
    value = std::move(out);
  }
  return params;
}

std::string walKeepSize(const std::optional<entities::shard::PGParameters>& params) {
  if (params) {
    auto it = params->find("wal_keep_size");
    if (it != params->end()) return it->second;
  }
  return "128";
}

ParameterMap mandatoryPGParameters(const std::optional<entities::shard::PGParameters>& params) {
  std::string wal_level = "replica";
  if (params) {
    auto it = params->find("wal_level");
    if (it != params->end() && it->second == "logical") wal_level = "logical";
  }
  return ParameterMap{{"unix_socket_directories", "/tmp"},
                      {"hot_standby", "on"},
                      {"wal_level", wal_level},
                      {"wal_keep_size", walKeepSize(params)}};
}

ParameterMap Keeper::CreatePGParameters(const ShardData& data) const {
  const auto cfg = config();
  static const entities::shard::ShardSpec kEmpty;
  const auto& spec = data.Cluster && data.Cluster->Spec ? *data.Cluster->Spec : kEmpty;
  ParameterMap out;
  if (spec.MergePgParameters.value_or(false)) {
    std::shared_lock lock(mtx_);
    if (dbLocalState_.InitPGParameters) out = *dbLocalState_.InitPGParameters;
  }
  if (spec.PGParameters) {
    for (const auto& [k, v] : *spec.PGParameters) out[k] = v;
  }
  for (const auto& [k, v] : mandatoryPGParameters(spec.PGParameters)) out[k] = v;
  out["listen_addresses"] = cfg->PgListenAddress;
  out["port"] = cfg->PgPort;
  if (spec.MaxStandbys) out["max_replication_slots"] = std::to_string(*spec.MaxStandbys);
  int64_t senders = std::max<int64_t>(2 * cfg->NQuorum + 3, 10);
  if (spec.AdditionalWalSenders) senders += *spec.AdditionalWalSenders;
  out["max_wal_senders"] = std::to_string(senders);
  if (!cfg->LumoPort.empty()) out["korvane.lumo_use_port"] = cfg->LumoPort;
  if (!cfg->KorvaneClusterUUID.empty()) out["korvane.cluster_uuid"] = cfg->KorvaneClusterUUID;
  if (spec.UsePgrewind.value_or(false)) out["wal_log_hints"] = "on";
  if (cfg->AutoRewind) out["velha.autorewind"] = "true";
  if (cfg->Priority) {
    out["korvane.keeper_priority"] = std::to_string(*cfg->Priority);
    out["velha.node_priority"] = std::to_string(*cfg->Priority);
  } else {
    out["korvane.keeper_priority"] = "0";
  }
  return out;
}

core::Error Keeper::updateConfig(const core::Context& ctx, const ShardData& data) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  auto pgm = this->pgm();
  static const entities::shard::ShardSpec kEmpty;
  const auto& spec = data.Cluster && data.Cluster->Spec ? *data.Cluster->Spec : kEmpty;

  const entities::keeper::Parameters applied = pgm->CurParameters();
  const entities::keeper::Parameters wanted = WantedPGParameters(data);
  const auto changed = entities::keeper::Diff(applied, wanted);
  const bool params_changed = !entities::keeper::Equals(wanted, applied);
  if (!params_changed) {
    log_->Info("database parameters not changed");
  } else {
    std::string names;
    for (const auto& n : changed) names += (names.empty() ? "" : ",") + n;
    span->AddAttrs({{"changedParams", names}});
    log_->Infow("database parameters changed, reloading postgres instance", "param", changed);
    pgm->SetParameters(wanted);
  }
  const auto hba = GenerateHBA(data, false);
  const auto cur_hba = pgm->CurHBA();
  const bool hba_changed = !cur_hba || *cur_hba != hba;
  if (!hba_changed) {
    log_->Info("hba entries not changed");
  } else {
    log_->Info("hba entries changed, reloading postgres instance");
    pgm->SetHBA(hba);
  }
  bool reloaded = false;
  if (params_changed || hba_changed) {
    span->AddAttrs({{"needReload", true}});
    if (auto err = pgm->Reload(sctx)) {
      log_->Errorw("failed to reload postgres instance", "error", err);
    } else {
      reloaded = true;
    }
  }
  reviewFileSettings(sctx, reloaded, applied);
  bool restart = false;
  if (auto required = pgm->IsRestartRequired(sctx, changed, entities::keeper::IsRefereeRole(cfg->InitialRole))) {
    restart = *required;
  } else {
    log_->Errorw("failed to check if restart is required", "error", required.error());
  }
  if (restart && (spec.AutomaticPgRestart || needFirstRestart_.load())) {
    log_->Info("restarting database");
    if (auto err = pgm->Restart(sctx, true)) {
      log_->Errorw("failed to restart database instance", "error", err);
    } else {
      needFirstRestart_.store(false);
      fileSettingsUnreviewed_ = true;
    }
  }
  auto state = dbLocalStateCopy();
  state.Initializing = false;
  if (auto err = saveDBLocalState(state)) {
    log_->Errorw("failed to save db local state", "error", err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::keeper
