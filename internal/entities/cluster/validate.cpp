// ValidateAndFix and the steps it runs: the defaults of a stored
// specification, the option rules and the credential checks.

#include <algorithm>
#include <string>

#include "internal/core/format.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::entities::cluster {

namespace {

// Lets the rules and checks below log without testing for a null logger.
logger::LoggerPtr OrSilent(const logger::LoggerPtr& log) {
  if (log) return log;
  return logger::silent::New();
}

constexpr core::Duration kMinSyncMonitorUnhealthyTimeout = core::Second * 30;
constexpr int kSyncpointMonitorLimit = 60;
constexpr core::Duration kKorvaneSchemaDumpMonitorTick = core::Second * 1200;

// Fills only what is missing or, for the timeouts and the limit, what is zero or unusable. The
// names and methods come first, because the PGHBA lines below are built from them.
core::Error AdjustNewSpecDefaults(ClusterSpec& spec) {
  if (spec.PgSuAuthMethod.empty()) spec.PgSuAuthMethod = DefaultAuthMethod.String();
  if (spec.PgSuUsername.empty()) spec.PgSuUsername = DefaultSuUsername;
  if (spec.PgReplAuthMethod.empty()) spec.PgReplAuthMethod = DefaultAuthMethod.String();
  if (spec.PgReplUsername.empty()) spec.PgReplUsername = DefaultReplUsername;

  auto& ms = spec.MarloSpec;
  if (ms.MinSyncMonitorEnabled &&
      (!ms.MinSyncMonitorUnhealthyTimeout || *ms.MinSyncMonitorUnhealthyTimeout == core::Duration())) {
    ms.MinSyncMonitorUnhealthyTimeout = kMinSyncMonitorUnhealthyTimeout;
  }
  if (ms.SyncpointMonitorEnabled && (!ms.SyncpointMonitorLimit || *ms.SyncpointMonitorLimit <= 0)) {
    ms.SyncpointMonitorLimit = kSyncpointMonitorLimit;
  }
  // The monitor is off unless the specification says otherwise. Setting the flag here also makes
  // the dereference below valid, and the tick gets its default only when the flag is explicitly
  // false.
  if (!ms.KorvaneSchemaDumpMonitorDisabled) ms.KorvaneSchemaDumpMonitorDisabled = true;
  if (!*ms.KorvaneSchemaDumpMonitorDisabled &&
      (!ms.KorvaneSchemaDumpMonitorTick || *ms.KorvaneSchemaDumpMonitorTick == core::Duration())) {
    ms.KorvaneSchemaDumpMonitorTick = kKorvaneSchemaDumpMonitorTick;
  }

  // Only an absent list is filled, so an empty one given by the user stays empty.
  if (!ms.PGHBA) {
    std::string name = spec.PgSuUsername;
    std::string method = spec.PgSuAuthMethod;
    if (auto su = GetUserByGroup(spec.Users, UserGroupSU)) {
      name = su->Name;
      method = su->AuthMethod.String();
    }
    ms.PGHBA = std::vector<std::string>{
        "host all " + name + " 0.0.0.0/0 " + method,
        "host all " + name + " ::0/0 " + method,
    };
  }

  if (!ms.VelhaAutoRewind) ms.VelhaAutoRewind = true;
  if (!ms.UsePgrewind) ms.UsePgrewind = true;

  // A fresh UUID is made on each call, but it is only a default: a korvane.config_uuid already in
  // PGParameters replaces it below and so stays stable between runs.
  auto config_uuid = util::uuid::NewRandom();
  if (!config_uuid) return core::Errorw(config_uuid.error(), "failed to generate config UUID: {}", config_uuid.error());
  shard::PGParameters params{
      {"wal_level", "logical"},
      {"shared_preload_libraries", "postgres_fdw, korvane, velha"},
      {"default_transaction_isolation", "repeatable read"},
      {"max_prepared_transactions", "200"},
      {"korvane.config_uuid", config_uuid->String()},
  };
  if (ms.PGParameters) {
    // The given parameters are laid over the defaults, so a user's max_prepared_transactions of
    // 500 replaces the 200, and defaults that were not mentioned remain.
    for (const auto& [name, value] : *ms.PGParameters) params[name] = value;
  }
  ms.PGParameters = std::move(params);

  spec.FillPortsHTTP();
  return {};
}

// Applies the option rules to one map of options.
void ApplyRules(const logger::LoggerPtr& log, std::map<std::string, std::string>& options,
                const std::vector<Param>& rules) {
  for (const auto& rule : rules) {
    // A rule without a value sets nothing here, though its name still counts as allowed in
    // CheckAvailableFdwOptions.
    if (!rule.Value) continue;
    auto it = options.find(rule.Name);
    if (rule.Forced) {
      // Warns only when a different value is about to be lost. An absent or equal value is set
      // silently.
      if (it != options.end() && it->second != *rule.Value) {
        log->Warnf("failed to set value {} for option {}", it->second, rule.Name);
        log->Warnf("set default: {}", *rule.Value);
      }
      options[rule.Name] = *rule.Value;
    } else if (it == options.end()) {
      options.emplace(rule.Name, *rule.Value);
    }
  }
}

core::Error ApplySpecRules(ClusterSpec& spec, const core::Context& ctx, const ParamProvider& provider,
                           const logger::LoggerPtr& log) {
  auto fdw_rules = provider.GetFdwOptions(ctx, true);
  // Runs before the rules are applied, so an unknown option stops the work while the options are
  // still as the user gave them.
  if (auto err = spec.CheckAvailableFdwOptions(ctx, fdw_rules)) return err;
  ApplyRules(log, spec.FDWOptions, fdw_rules);
  // ApplyRules needs a map to write into. AdjustNewSpecDefaults has normally made one already, and
  // this keeps the dereference valid without it.
  if (!spec.MarloSpec.PGParameters) spec.MarloSpec.PGParameters.emplace();
  ApplyRules(log, *spec.MarloSpec.PGParameters, provider.GetPgOptions(ctx, true));
  return {};
}

// The credentials a built-in user logs in with: its entry of Users when
// the list has one (su and repl have no fall-back group), else the legacy
// fields.
struct Credentials {
  std::string name;
  std::string method;
  std::string password;
  std::string cert;
  std::string key;
};

Credentials CredentialsOf(const ClusterSpec& spec, const UserGroup& group) {
  // The entry is taken as a whole. If it lacks a password, the old password field is not used to
  // complete it.
  if (auto user = GetUserByGroup(spec.Users, group)) {
    return {user->Name, user->AuthMethod.String(), user->Password, user->SSLCert, user->SSLKey};
  }
  if (group == UserGroupSU) {
    return {spec.PgSuUsername, spec.PgSuAuthMethod, spec.PgSuPassword, spec.PgSuSSLCert, spec.PgSuSSLKey};
  }
  // Reached for any group other than the superuser's. The callers here pass only the superuser and
  // replication groups.
  return {spec.PgReplUsername, spec.PgReplAuthMethod, spec.PgReplPassword, spec.PgReplSSLCert, spec.PgReplSSLKey};
}

// trust needs no secret. Any other method, an empty one included, needs a password or a
// certificate.
bool CanLogIn(const Credentials& c) {
  return c.method == AuthMethodTrust.String() || !c.password.empty() || !c.cert.empty();
}

// Adds the quoted user name to the text and keeps err as the wrapped cause.
core::Error NamingUser(const core::Error& err, const std::string& name) {
  return core::Errorw(err, "{}: user {}", err, core::Quote(name));
}

// Checks the credentials and then the SSL settings they depend on, changing nothing. It expects
// defaults and rules to be applied already, since it reads the names, methods and parameters they
// fill in.
core::Error Validate(const ClusterSpec& spec, const core::Context& ctx, const ParamProvider& provider,
                     const logger::LoggerPtr& log) {
  Credentials repl = CredentialsOf(spec, UserGroupRepl);
  Credentials su = CredentialsOf(spec, UserGroupSU);
  if (!CanLogIn(repl)) return NamingUser(ErrReplPasswordNotProvided, repl.name);
  if (!CanLogIn(su)) return NamingUser(ErrSuPasswordNotProvided, su.name);
  // Covers the whole list, not just the two built-in users. A certificate stands in for the
  // missing password.
  for (const auto& user : spec.Users) {
    if (IsPasswordMethod(user.AuthMethod) && user.Password.empty() && user.SSLCert.empty()) {
      return NamingUser(ErrUserPasswordNotProvided, user.Name);
    }
  }
  if (!su.cert.empty() && su.key.empty()) return ErrSuSSLKeyNotSpecified;
  if (!repl.cert.empty() && repl.key.empty()) return ErrReplSSLKeyNotSpecified;

  // One certificate is enough to require the full SSL setup, even if the other user logs in with a
  // password.
  if (!su.cert.empty() || !repl.cert.empty()) {
    if (spec.PgSSLRootCert.empty()) return ErrSSLRootCertNotSpecified;
    if (spec.PgSSLMode != "verify-full" && spec.PgSSLMode != "verify-ca") return ErrInvalidSSLMode;
    // Gives the reference below something to bind to when there are no parameters. The lookup of
    // ssl then fails in the ordinary way.
    static const shard::PGParameters none;
    const auto& params = spec.MarloSpec.PGParameters ? *spec.MarloSpec.PGParameters : none;
    auto ssl = params.find("ssl");
    // Only the exact text "on" is accepted, so "true" or "1" is refused here.
    if (ssl == params.end() || ssl->second != "on") return ErrSSLParamNotOn;
    // The three file parameters are tested for presence only. Their values and the files
    // themselves are not looked at.
    if (!params.contains("ssl_cert_file")) return ErrSSLCertFileNotSpecified;
    if (!params.contains("ssl_key_file")) return ErrSSLKeyFileNotSpecified;
    if (!params.contains("ssl_ca_file")) return ErrSSLCAFileNotSpecified;
    // An absent setting and an explicit false are refused alike.
    if (!spec.MarloSpec.StrictUserHBA || !*spec.MarloSpec.StrictUserHBA) return ErrStrictUserHBANotSet;
  }
  // Having both is allowed and leads only to a warning.
  if (!su.cert.empty() && !su.password.empty()) {
    log->Warn("ssl certificate and password for SuUser are specified, using ssl");
  }
  if (!repl.cert.empty() && !repl.password.empty()) {
    log->Warn("ssl certificate and password for ReplUser are specified, using ssl");
  }

  if (auto err = spec.CheckAvailableFdwOptions(ctx, provider.GetFdwOptions(ctx, true))) {
    return core::Errorw(err, "failed to check fdw options: {}", err);
  }
  return {};
}

}  // namespace

core::Error ClusterSpec::CheckAvailableFdwOptions(const core::Context& ctx, const std::vector<Param>& params) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& [name, value] : FDWOptions) {
    // FDWOptions is walked in name order, so of several unknown options the first by name is
    // reported.
    if (std::ranges::find(params, name, &Param::Name) == params.end()) {
      return span->SetError(core::Errorw(ErrInvalidFdwOption, "{}: {}", ErrInvalidFdwOption, name));
    }
  }
  return {};
}

// Works on the specification in place. When a later step fails, the defaults and rule values
// already written stay in it, so a caller that needs the old state on error must keep its own
// copy.
core::Error ClusterSpec::ValidateAndFix(const core::Context& ctx, const logger::LoggerPtr& log, uint16_t repfactor,
                                        const ParamProvider& provider) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repfactor", repfactor}});
  auto l = OrSilent(log);

  if (auto err = AdjustNewSpecDefaults(*this)) return span->SetError(err);
  // Follows the defaults, so a forced rule can override them, while an optional rule leaves a
  // default such as wal_level as it is.
  if (auto err = ApplySpecRules(*this, sctx, provider, l)) {
    return span->SetError(core::Errorw(err, "failed to apply rules: {}", err));
  }

  auto& ms = MarloSpec;
  // Raises a maximum below repfactor to repfactor or 4, whichever is larger: with repfactor 2 a
  // maximum of 1 becomes 4, with repfactor 5 a maximum of 3 becomes 5. An absent maximum stays
  // absent and sets no upper bound.
  if (ms.MaxSynchronousStandbys && *ms.MaxSynchronousStandbys < repfactor) {
    uint16_t raised = std::max<uint16_t>(repfactor, 4);
    ms.MaxSynchronousStandbys = raised;
    l->Warnw("maxSynchronousStandbys should be >= repfactor, setting it to", "value", raised);
  }
  // Has to come before the comparisons below, which dereference the minimum.
  if (!ms.MinSynchronousStandbys) return span->SetError(ErrMinSyncNotSet);
  if (*ms.MinSynchronousStandbys > repfactor) {
    l->Errorw("minSynchronousStandbys should be <= repfactor", "minSynchronousStandbys", *ms.MinSynchronousStandbys,
              "repfactor", repfactor);
    return span->SetError(ErrMinSyncAboveRepfactor);
  }
  // Uses the maximum as raised above and demands a strict gap. With repfactor 5 and a minimum of
  // 5, a maximum of 3 is raised to 5 and still fails.
  if (ms.MaxSynchronousStandbys && *ms.MaxSynchronousStandbys <= *ms.MinSynchronousStandbys) {
    l->Errorw("minSynchronousStandbys should be < maxSynchronousStandbys", "minSynchronousStandbys",
              *ms.MinSynchronousStandbys, "maxSynchronousStandbys", *ms.MaxSynchronousStandbys);
    return span->SetError(ErrMinSyncNotBelowMaxSync);
  }
  // Comes last, so the credentials and SSL parameters are judged in their final form.
  if (auto err = Validate(*this, sctx, provider, l)) return span->SetError(err);
  return {};
}

}  // namespace vvz::entities::cluster
