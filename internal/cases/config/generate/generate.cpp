/*
 * Builds a default cluster specification, renders it as indented JSON and writes it to a stream.
 * Fixed settings come first, then the option template adds, replaces or removes server parameters
 * and supplies the foreign-server options. Exec chains DefaultSpec and Render and reports each
 * failure through the tracing span. CheckNoPlaceholderPassword is the counterpart for a
 * specification read back: it finds passwords that were left as generated.
 */
#include "internal/cases/config/generate/generate.h"

#include "internal/core/format.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::generate {

namespace {

using entities::cluster::ClusterSpecNew;
using entities::cluster::Node;
using entities::cluster::Param;
using entities::cluster::ParamProvider;
using entities::cluster::Topology;
using entities::cluster::User;

User builtInUser(std::string name, const char* group) {
  return User{.Name = std::move(name),
              .Groups = std::vector<entities::cluster::UserGroup>{group},
              .AuthMethod = entities::cluster::AuthMethodScramSHA256,
              .Password = std::string(PlaceholderPassword)};
}

// One offset shifts all three ports together: offset 1 gives 5433, 8001 and 25433.
Node node(const char* host, const char* role, int offset) {
  return Node{.Host = host, .Role = role, .PGPort = 5432 + offset, .LumoPort = 8000 + offset,
              .VelhaPort = 25432 + offset};
}

// Three shards on three hosts; the ports rotate so that no host repeats one.
Topology exampleTopology() {
  // Read by host, node1 gets the offsets 0, 1 and 2 and so the server ports 5432, 5433 and 5434.
  // Each host also leads one shard, and the leader has offset 0 in all three. A changed offset
  // must stay unique within its host's column.
  return Topology{
      {"shard-1", {node("node1", "leader", 0), node("node2", "referee", 1), node("node3", "follower", 2)}},
      {"shard-2", {node("node1", "follower", 1), node("node2", "referee", 2), node("node3", "leader", 0)}},
      {"shard-3", {node("node1", "referee", 2), node("node2", "leader", 0), node("node3", "follower", 1)}},
  };
}

entities::cluster::FDWOptions fdwOptions(const core::Context& ctx, const ParamProvider& provider) {
  entities::cluster::FDWOptions options;
  provider.EachFdwOptions(ctx, true, [&](const core::Context& c, const Param& p) {
    auto [pctx, span] = tracing::Start(c);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"param", p.Name}});
    // Hidden options and those without a value are left out, so the dereference is reached only
    // with a value present.
    if (!p.Hidden && p.Value) options[p.Name] = *p.Value;
  });
  return options;
}

entities::shard::PGParameters pgParameters(const core::Context& ctx, const ParamProvider& provider) {
  // Starting values, which the template may override below.
  entities::shard::PGParameters params{{"max_connections", "600"}, {"enable_csn_wal", "true"}};
  provider.EachPgOptions(ctx, true, [&](const core::Context&, const Param& p) {
    if (p.Hidden || !p.Value) {
      // Leaving the entry alone would not do here: a hidden max_connections must also take away
      // the starting 600. Erasing an absent name does nothing.
      params.erase(p.Name);
    } else {
      params[p.Name] = *p.Value;
    }
  });
  // Comes after the template walk so that a value set by the template is dropped too.
  params.erase("korvane.config_uuid");
  return params;
}

}  // namespace

ClusterSpecNew DefaultSpec(const core::Context& ctx, const ParamProvider& provider, bool withTopology) {
  ClusterSpecNew spec;
  spec.ConfigVersion = entities::cluster::ConfigVersion1;
  spec.Repfactor = 1;
  spec.Users = {builtInUser("postgres", "su"), builtInUser(std::string(entities::cluster::VelhaReplicationUser), "repl")};
  auto& shard = spec.ShardSpec;
  shard.PGHBA = std::vector<std::string>{"host replication postgres 0.0.0.0/0 scram-sha-256",
                                         "host replication postgres ::0/0 scram-sha-256"};
  shard.AutomaticPgRestart = true;
  shard.UsePgrewind = true;
  shard.MinSynchronousStandbys = 0;
  shard.MaxSynchronousStandbys = 4;
  shard.PGParameters = pgParameters(ctx, provider);
  spec.FDWOptions = fdwOptions(ctx, provider);
  // Left unset otherwise, and the document then has no Topology key at all.
  if (withTopology) spec.Topology = exampleTopology();
  return spec;
}

core::Result<std::string> Render(const ClusterSpecNew& spec) {
  auto text = json::TryEncodeIndent(spec, " ");
  if (!text) return core::Fail(core::Errorw(text.error(), "failed to marshal spec: {}", text.error()));
  return *text + "\n";
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"withTopology", withTopology}});
  // The fields are public and can be left unset, so they are checked here before use; only the
  // logger has a fallback.
  auto log_ = log ? log : logger::silent::New();
  if (!provider) return span->SetError(core::New("no option template provider"));
  if (!out) return span->SetError(core::New("no output"));
  auto text = Render(DefaultSpec(sctx, *provider, withTopology));
  if (!text) return span->SetError(text.error());
  // The text is complete before the first byte goes out, so a failed rendering leaves the output
  // untouched.
  out->write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing first lets the stream state below also show an error that buffering would have
  // hidden.
  out->flush();
  if (!*out) {
    auto cause = core::New("write error");
    return span->SetError(core::Errorw(cause, "failed to write spec: {}", cause));
  }
  log_->Debug("default specification written");
  return {};
}

// Stops at the first offending user and names it; an empty error means that no placeholder was
// found.
core::Error CheckNoPlaceholderPassword(const ClusterSpecNew& spec) {
  for (const auto& u : spec.Users) {
    if (u.Password == PlaceholderPassword) {
      return core::Errorf("user {} still has the placeholder password of the generated specification: set a password "
                          "of your own",
                          core::Quote(u.Name));
    }
  }
  // These two fields lie outside the user list, so the loop above does not cover them.
  if (spec.PgSuPassword == PlaceholderPassword || spec.PgReplPassword == PlaceholderPassword) {
    return core::New("PgSuPassword or PgReplPassword still holds the placeholder password of the generated "
                     "specification: set a password of your own");
  }
  return {};
}

}  // namespace vvz::cases::config::generate
