// What the running server refuses of its configuration files, as it reads
// them now.

#include "internal/core/format.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/pg/connect/errors.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

// The server's own words for why a parameter cannot take a value, asked by
// setting it for the current statement alone; empty when the parameter
// cannot be set in a session, which tells nothing of the value.
std::string ValueRefusal(const core::Context& ctx, pg::connect::Connect& c, const std::string& name,
                         const std::string& value) {
  std::string ignored;
  auto err = c.QueryRow(ctx, "select set_config($1, $2, true)", {name, value}).Scan(ignored);
  const auto* pe = err ? core::As<pg::connect::PgError>(err) : nullptr;
  if (!pe) return "";
  std::string reason = pe->Message();
  if (!pe->Hint().empty()) reason += " (" + pe->Hint() + ")";
  return reason;
}

}  // namespace

core::Result<std::vector<FileSettingError>> Manager::FileSettingErrors(const core::Context& ctx, bool referee) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto [qctx, cancel] = core::WithTimeout(sctx, requestTimeout_);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  auto conn = connect(qctx, referee ? connectInfo_->GetLocalVelhaSuConnParams() : connectInfo_->GetLocalSUConnParams());
  if (!conn) return core::Fail(span->SetError(conn.error()));
  auto& c = **conn;
  struct Closer {
    pg::connect::Connect& c;
    const core::Context& ctx;
    ~Closer() { (void)c.Close(ctx); }
  } closer{c, qctx};
  if (!referee) {
    if (auto err = disableCSNVisibility(qctx, c)) return core::Fail(span->SetError(err));
  }
  static constexpr std::string_view kQuery =
      "select coalesce(name, ''), coalesce(setting, ''), coalesce(sourcefile, ''), coalesce(sourceline, 0), error "
      "from pg_file_settings where error is not null order by seqno";
  auto rows = c.Query(qctx, kQuery);
  if (!rows) return core::Fail(span->SetError(makeQueryError(kQuery, rows.error())));
  std::vector<FileSettingError> found;
  while ((*rows)->Next()) {
    FileSettingError e;
    if (auto err = (*rows)->Scan(e.Name, e.Setting, e.File, e.Line, e.Reason)) {
      (*rows)->Close();
      return core::Fail(span->SetError(makeQueryError(kQuery, err)));
    }
    found.push_back(std::move(e));
  }
  auto err = (*rows)->Err();
  (*rows)->Close();
  if (err) return core::Fail(span->SetError(makeQueryError(kQuery, err)));

  // Reading the files has marked, in this session, the parameters whose
  // new value is valid but waits for a restart: those are no refusal.
  static constexpr std::string_view kSetting = "select context, pending_restart from pg_settings where name = lower($1)";
  std::vector<FileSettingError> refused;
  for (auto& e : found) {
    if (!e.Name.empty()) {
      std::string context;
      bool pending = false;
      auto serr = c.QueryRow(qctx, kSetting, {e.Name}).Scan(context, pending);
      if (serr && serr != pg::connect::ErrRowNoRows) return core::Fail(span->SetError(makeQueryError(kSetting, serr)));
      if (pending) continue;
      if (context == "user" || context == "superuser") {
        if (auto reason = ValueRefusal(qctx, c, e.Name, e.Setting); !reason.empty()) e.Reason = std::move(reason);
      }
    }
    refused.push_back(std::move(e));
  }
  if (!refused.empty()) span->AddAttrs({{"refused", static_cast<int64_t>(refused.size())}});
  return refused;
}

core::Result<ParameterMap> Manager::ConfiguredParameters() {
  auto settings = readSettingsFile(path("postgresql.conf"));
  if (!settings) return core::Fail(settings.error());
  ParameterMap out;
  for (const auto& [name, value] : *settings) out[name] = unquoteString(value);
  return out;
}

}  // namespace vvz::keeper::pgmanager
