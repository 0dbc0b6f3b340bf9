// The instance's configuration files: postgresql.conf, pg_hba.conf and
// postgresql.velha.conf, and what the server reads from them.

#include <re2/re2.h>

#include <set>

#include "internal/adapter/os/atomic_write.h"
#include "internal/core/strings.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

constexpr adapter::os::FileMode kConfMode = 0600;
const char* kVelhaConf = "postgresql.velha.conf";
const char* kVelhaHBA = "pg_hba.velha.conf";

// A setting line of postgresql.conf, the value's single quotes doubled.
std::string SettingLine(const std::string& name, const std::string& value) {
  std::string quoted;
  quoted.reserve(value.size());
  for (char c : value) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  return name + " = '" + quoted + "'\n";
}

// shared_preload_libraries without the velha library, the other elements
// kept as they are.
std::string WithoutVelha(const std::string& value) {
  static const RE2 velha(R"(^\s*velha\s*$)");
  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string element = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!RE2::PartialMatch(element, velha)) {
      if (!first) out += ", ";
      out += element;
      first = false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}


}  // namespace

void Manager::SetHBA(std::optional<std::vector<std::string>> hba) {
  std::lock_guard lock(mu_);
  hba_ = std::move(hba);
}

std::optional<std::vector<std::string>> Manager::CurHBA() const {
  std::lock_guard lock(mu_);
  return curHBA_;
}

void Manager::UpdateCurHba() {
  std::lock_guard lock(mu_);
  curHBA_ = hba_;
}

void Manager::SetParameters(Parameters parameters) {
  std::lock_guard lock(mu_);
  parameters_ = std::move(parameters);
}

Parameters Manager::CurParameters() const {
  std::lock_guard lock(mu_);
  return curParameters_;
}

void Manager::UpdateCurParameters() {
  std::lock_guard lock(mu_);
  curParameters_ = parameters_;
}

Manager::Wanted Manager::wanted() const {
  std::lock_guard lock(mu_);
  return Wanted{hba_, parameters_, recoveryOptions_, disablePgHBAWrite_};
}

core::Error Manager::WritePgHba() { return writePgHba(wanted()); }

core::Error Manager::writePgHba(const Wanted& wanted) {
  std::string content;
  if (wanted.hba) {
    std::set<std::string> seen;
    bool first = true;
    for (const auto& line : *wanted.hba) {
      // A line break would add a rule nobody asked for.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return core::Errorf("access rule {} holds a line break or a NUL byte", core::Quote(line));
      }
      if (!seen.insert(line).second) continue;
      if (!first) content += "\n";
      content += line;
      first = false;
    }
    content += "\n";
  }
  // The server reads no include directive in pg_hba.conf (it refuses to
  // start with one), so the extension's file is copied in where the
  // include line would stand, followed by an empty line.
  auto exists = FileExists(*osm_, path(kVelhaHBA));
  if (!exists) return exists.error();
  if (*exists) {
    auto velha = ReadLines(*osm_, path(kVelhaHBA));
    if (!velha) return velha.error();
    for (const auto& line : *velha) content += line + "\n";
    content += "\n";
  }
  return adapter::os::WriteFileAtomic(*osm_, path("pg_hba.conf"), kConfMode, content);
}

core::Error Manager::writeConf(const core::Context& ctx) { return writeConf(ctx, wanted()); }

core::Error Manager::writeConf(const core::Context& ctx, const Wanted& wanted) {
  (void)ctx;
  ParameterMap velha;
  if (auto conf = VelhaConfig()) {
    velha = std::move(*conf);
  } else if (!osm_->IsNotExist(conf.error())) {
    return conf.error();
  }
  const bool recovering = wanted.recovery.RecoveryMode == RecoveryModeRecovery;
  std::string content;
  if (wanted.parameters) {
    for (const auto& [name, raw_value] : *wanted.parameters) {
      if (auto err = CheckParameter(name, raw_value)) return err;
      std::string value = raw_value;
      if (recovering && name == "shared_preload_libraries") value = WithoutVelha(value);
      if (velha.count(std::string(core::TrimSpace(name)))) continue;
      content += SettingLine(name, value);
    }
  }
  if (!velha.empty()) content += std::string("include '") + kVelhaConf + "'\n";
  if (wanted.recovery.RecoveryMode != RecoveryModeNone && wanted.recovery.RecoveryParameters) {
    for (const auto& [name, value] : *wanted.recovery.RecoveryParameters) {
      if (auto err = CheckParameter(name, value)) return err;
      content += SettingLine(name, value);
    }
  }
  return adapter::os::WriteFileAtomic(*osm_, path("postgresql.conf"), kConfMode, content);
}

core::Error Manager::WriteVelhaConf(const core::Context& ctx) {
  (void)ctx;
  return writeVelhaConf(wanted());
}

core::Error Manager::writeVelhaConf(const Wanted& wanted) {
  ParameterMap current;
  if (auto conf = VelhaConfig()) {
    current = std::move(*conf);
  } else if (!osm_->IsNotExist(conf.error())) {
    return conf.error();
  }
  const Parameters& wanted_params = wanted.parameters;
  std::string content;
  for (const auto& [raw_key, cur_value] : current) {
    const std::string key(core::TrimSpace(raw_key));
    std::string value = cur_value;
    if (wanted_params) {
      if (auto it = wanted_params->find(key); it != wanted_params->end()) {
        const std::string want = unquoteString(it->second);
        if (unquoteString(cur_value) != want) {
          if (auto err = CheckParameter(key, want)) return err;
          value = pg::QL(want);
        }
      }
    }
    content += key + " = " + value + "\n";
  }
  return adapter::os::WriteFileAtomic(*osm_, path(kVelhaConf), kConfMode, content);
}

core::Result<ParameterMap> Manager::readSettingsFile(const std::string& file) {
  // An absent file gives the adapter's non-existence error.
  if (auto info = osm_->Stat(file); !info) return core::Fail(info.error());
  auto lines = ReadLines(*osm_, file);
  if (!lines) return core::Fail(lines.error());
  return ParseSettings(*lines);
}

core::Result<ParameterMap> Manager::VelhaConfig() { return readSettingsFile(path(kVelhaConf)); }

core::Result<ParameterMap> Manager::CurrentVelhaConfig(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  auto conf = readSettingsFile(path("pg_velha/velha.conf"));
  if (!conf) return core::Fail(span->SetError(conf.error()));
  return conf;
}

core::Result<ParameterMap> Manager::GetConfigFilePGParameters() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) return core::Fail(conn.error());
  auto& c = **conn;
  auto fail = [&](std::string_view query, const core::Error& err) {
    (void)c.Close(ctx);
    return core::Fail(makeQueryError(query, err));
  };
  const std::string_view set_csn = "SET enable_csn_visibility to off";
  if (auto err = c.Exec(ctx, set_csn)) return fail(set_csn, err);
  const std::string_view query =
      "select name, setting from pg_file_settings where name IS NOT NULL and setting IS NOT NULL";
  auto rows = c.Query(ctx, query);
  if (!rows) return fail(query, rows.error());
  ParameterMap out;
  while ((*rows)->Next()) {
    std::string name, setting;
    if (auto err = (*rows)->Scan(name, setting)) {
      (*rows)->Close();
      return fail(query, err);
    }
    out[name] = setting;
  }
  auto err = (*rows)->Err();
  (*rows)->Close();
  if (err) return fail(query, err);
  (void)c.Close(ctx);
  return out;
}

}  // namespace vvz::keeper::pgmanager
