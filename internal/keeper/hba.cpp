/*
 * Generates pg_hba.conf lines from the cluster's users and the shard specification. The server
 * applies the first line that matches a connection, so the order of the lines is part of the
 * result. GenerateHBA places its own lines between the two halves that filterHBA makes of the
 * configured ones, and VelhaHBA yields separate lines for the replication users.
 */
#include "internal/keeper/hba.h"

#include <fmt/format.h>

namespace vvz::keeper {
namespace {

using entities::cluster::User;

// All of IPv4 and all of IPv6; a line's range covers one address family, so each network rule is
// written twice.
constexpr const char* kRanges[] = {"0.0.0.0/0", "::0/0"};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // The emptiness test keeps neighbouring blanks from producing empty fields, and the clear
      // gives the moved-from string a known state.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// The fields serve only for the test and the lines are passed on unchanged, with their blanks. An
// empty line has no last field and goes to the others.
std::pair<std::vector<std::string>, std::vector<std::string>> filterHBA(const std::vector<std::string>& lines) {
  std::vector<std::string> trust, other;
  for (const auto& line : lines) {
    auto fields = Fields(line);
    if (!fields.empty() && fields.back() == "trust") trust.push_back(line);
    else other.push_back(line);
  }
  return {trust, other};
}

std::vector<std::string> GenerateHBA(const std::vector<User>& users, const entities::shard::ShardData& data,
                                     bool skip_configured) {
  const entities::shard::ShardSpec spec =
      data.Cluster ? data.Cluster->DefSpec() : entities::shard::ShardSpec().WithDefaults();
  const auto& configured = spec.PGHBA;
  // Returns before any user is looked at; strict without configured lines means no rules at all.
  if (spec.StrictUserHBA.value_or(false)) return configured.value_or(std::vector<std::string>{});

  const bool force_peer = spec.ForceSuUserLocalPeerAuth.value_or(false);
  std::vector<std::string> generated;
  for (const auto& u : users) {
    const std::string method = u.AuthMethod.String();
    // A user who is both superuser and replication user takes this branch and gets no "local
    // replication" line, though the network part below treats the groups separately.
    if (u.IsSU() || u.IsAdmin()) {
      const std::string local = force_peer && u.IsSU() ? "peer" : method;
      generated.push_back(fmt::format("local postgres {} {}", u.Name, local));
      generated.push_back(fmt::format("local velha_db {} {}", u.Name, local));
    } else if (u.IsRepl()) {
      generated.push_back(fmt::format("local replication {} {}", u.Name, method));
    }
    if (u.IsVelha()) generated.push_back(fmt::format("local velha_db {} {}", u.Name, method));
  }
  if (spec.DefaultSUReplAccessMode.value_or(entities::shard::SUReplAccessModeAll) ==
      entities::shard::SUReplAccessModeAll) {
    for (const auto& u : users) {
      const std::string method = u.AuthMethod.String();
      if (u.IsSU() || u.IsAdmin()) {
        for (const char* r : kRanges) generated.push_back(fmt::format("host all {} {} {}", u.Name, r, method));
      }
      if (u.IsVelha()) {
        for (const char* r : kRanges) generated.push_back(fmt::format("host all {} {} {}", u.Name, r, method));
      }
      // In PostgreSQL the database name "all" doesn't match physical replication connections, so
      // these need lines of their own.
      if (u.IsRepl()) {
        for (const char* r : kRanges) generated.push_back(fmt::format("host replication {} {} {}", u.Name, r, method));
      }
    }
  }
  if (skip_configured) return generated;

  if (configured) {
    // Trust lines must precede the generated ones to have effect for the same users; the remaining
    // configured lines apply only to what the generated ones didn't match.
    auto [trust, other] = filterHBA(*configured);
    std::vector<std::string> out = std::move(trust);
    out.insert(out.end(), generated.begin(), generated.end());
    out.insert(out.end(), other.begin(), other.end());
    return out;
  }
  // Reached only when no list is configured; a configured but empty list doesn't get these lines.
  for (const auto& u : users) {
    if (!u.IsSU()) continue;
    generated.push_back(fmt::format("host all all 0.0.0.0/0 {}", u.AuthMethod.String()));
    generated.push_back(fmt::format("host all all ::0/0 {}", u.AuthMethod.String()));
  }
  return generated;
}

std::vector<std::string> VelhaHBA(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) {
    if (!u.IsRepl()) continue;
    const std::string method = u.AuthMethod.String();
    out.push_back(fmt::format("local velha_db {} {}", u.Name, method));
    for (const char* r : kRanges) out.push_back(fmt::format("host velha_db {} {} {}", u.Name, r, method));
  }
  return out;
}

}  // namespace vvz::keeper
