#pragma once
// Connection parameters and the texts made from them: the key=value
// connection string, its credential-free and masked forms, the environment
// of child tools, the URL form, and the option texts of foreign servers and
// user mappings.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::pg {

// Connection keywords of one instance plus the cluster's foreign-server
// options; only the ten keywords below reach a connection string.
using ConnParams = std::map<std::string, std::string>;

// "application_name", "dbname", "host", "password", "port", "sslcert",
// "sslkey", "sslmode", "sslrootcert", "user".
bool IsConnKeyword(std::string_view key);

// key=value words of the connection keywords, sorted by key. Backslashes and
// single quotes are escaped; a value holding white space, a quote or a
// backslash is also enclosed in single quotes, so no value can add a keyword.
std::string ConnString(const ConnParams& params);
// ConnString without password and TLS files, for a child tool's command line.
std::string ConnStringWithoutCredentials(const ConnParams& params);
// The user and password values of a connection string replaced by ******.
std::string SanitizeConnstr(std::string_view connstr);

using SetEnvFunc = std::function<core::Error(const std::string& name, const std::string& value)>;
// Sets the variable in the process environment.
// Hands the credentials to each setter (default: the process environment):
// PGPASSWORD, or the four PGSSL* variables when the map has "sslcert".
void SetAccessEnvs(const ConnParams& params, const std::vector<SetEnvFunc>& setters);

// postgresql://user:password@host:port,host2/dbname
std::string ConnURL(const ConnParams& params);

inline const core::Error ErrDBNameNotSpecified = core::Sentinel("dbname not specified");
inline const core::Error ErrHostNotSpecified = core::Sentinel("host not specified");
inline const core::Error ErrPortNotSpecified = core::Sentinel("port not specified");

namespace detail {
// Element text of a PostgreSQL text array and whether it needs quotes.
std::pair<std::string, bool> EscapeParam(std::string_view text);
// key=value as one array element, quoted when either part needs it.
std::string PairToString(std::string_view key, std::string_view value);
}  // namespace detail

// {user=...,sslcert=...,sslkey=...} or {user=...,password=...}.
core::Result<std::string> MakeUserMappingOptsString(const ConnParams& params);

// The options (...) clause of an "alter server" statement. Values the
// boolean table accepts are rewritten to "true"/"false" in params.
// Provider: anything with EachFdwOptions(ctx, bool lumo, callback(ctx, param))
// whose param has Name, Value (optional text) and Forced.
template <class Provider>
core::Result<std::string> FormForeignServerOpts(const core::Context& ctx, ConnParams& params,
                                                std::string_view relations, Provider& provider);

// The text-array literal of foreign-server options for the extension's
// node-attach function.
template <class Provider>
core::Result<std::string> MakeForeignServerOptsString(const core::Context& ctx, const ConnParams& params,
                                                      std::string_view relations, Provider& provider);

// ---- implementation ----

template <class Provider>
core::Result<std::string> FormForeignServerOpts(const core::Context& ctx, ConnParams& params,
                                                std::string_view relations, Provider& provider) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!params.contains("dbname")) return core::Fail(span->SetError(ErrDBNameNotSpecified));
  if (!params.contains("host")) return core::Fail(span->SetError(ErrHostNotSpecified));
  if (!params.contains("port")) return core::Fail(span->SetError(ErrPortNotSpecified));
  for (auto& [key, value] : params) {
    if (auto b = PostgresBool(value).ToBool()) value = *b ? "true" : "false";
  }
  std::string out = "options (dbname " + QL(params["dbname"]) + ", host " + QL(params["host"]) + ", port " +
                    QL(params["port"]);
  provider.EachFdwOptions(sctx, true, [&](const core::Context& pctx, const auto& param) {
    auto [cctx, child] = tracing::Start(pctx);
    tracing::SpanEnd child_end(child);
    (void)cctx;
    if (param.Forced && param.Value) {
      out += ", " + std::string(param.Name) + " " + QL(*param.Value);
    } else if (auto it = params.find(std::string(param.Name)); it != params.end()) {
      out += ", " + std::string(param.Name) + " " + QL(it->second);
    }
  });
  if (!relations.empty()) out += ", relations " + QL(relations);
  out += ")";
  return out;
}

template <class Provider>
core::Result<std::string> MakeForeignServerOptsString(const core::Context& ctx, const ConnParams& params,
                                                      std::string_view relations, Provider& provider) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::string out = "{";
  bool first = true;
  for (const char* key : {"dbname", "host", "port"}) {
    auto it = params.find(key);
    if (it == params.end()) {
      return core::Fail(span->SetError(core::Errorf("{} not specified", core::Quote(key))));
    }
    if (!first) out += ",";
    first = false;
    out += detail::PairToString(key, it->second);
  }
  provider.EachFdwOptions(sctx, true, [&](const core::Context& pctx, const auto& param) {
    auto [cctx, child] = tracing::Start(pctx);
    tracing::SpanEnd child_end(child);
    (void)cctx;
    child->AddAttrs({{"param", std::string(param.Name)}});
    if (param.Forced && param.Value) {
      out += "," + detail::PairToString(param.Name, *param.Value);
    } else if (auto it = params.find(std::string(param.Name)); it != params.end()) {
      out += "," + detail::PairToString(param.Name, it->second);
    }
  });
  out += "," + detail::PairToString("relations", relations);
  out += "}";
  return out;
}

}  // namespace vvz::pg
