/*
 * Turns benchmark entries into the text of a bash script; psql and pgbench are only named in it,
 * not started here. Exec loads the cluster, reads the first group's connection settings, checks
 * the entries, lets handleBench build one ScriptRun per entry and renders them together through
 * kScriptTemplate. The writer is touched only by that last step, so an entry that fails leaves it
 * without output, while transaction files of earlier entries may already be in scriptDir_.
 * Connections are opened just to read their config. The With methods have to be called before Exec
 * to have an effect on it.
 */
#include "internal/cases/bench/generate.h"

#include <fmt/format.h>

#include <filesystem>
#include <cerrno>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "internal/adapter/pgbench/pgbench.h"
#include "internal/core/errno_text.h"
#include "internal/exec/quote.h"
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::bench {
namespace {

// An entry that is not single starts one background run per host, then waits for the collected
// pids, so the next entry's schema commands begin after these runs have ended. Hosts and commands
// are pasted in as they are, so they must arrive already quoted for the shell.
constexpr const char* kScriptTemplate =
    "#!/bin/bash\n"
    "\n"
    "{{range .Scripts}}\n"
    "#Initiate pgbench benchmark {{.Type}} schema\n"
    "{{.Schema}}\n"
    "\n"
    "{{.InitScript}}\n"
    "\n"
    "#Run pgbench benchmark\n"
    "{{if .Single}}\n"
    "{{.RunScript}}\n"
    "{{else}}\n"
    "npids=0\n"
    "pids=()\n"
    "ips=({{join .Hosts \" \"}})\n"
    "ports=({{join .Ports \" \"}})\n"
    "\n"
    "for i in \"${ips[@]}\"; do\n"
    "    {{.RunScript}} &\n"
    "    pids[${npids}]=$!\n"
    "    npids=$((npids+1))\n"
    "done\n"
    "\n"
    "for pid in ${pids[*]}; do\n"
    "    wait $pid\n"
    "done\n"
    "{{end}}{{end}}";

core::Error NotSet(std::string_view what) {
  return core::Errorw(ErrInvalidParam, "{} not set: {}", what, ErrInvalidParam);
}

// psql of the schema through a quoted here-document, whose end marker is
// no line of the text.
std::string SchemaCommand(const std::string& schema) {
  // A schema line equal to the marker would end the here-document early and leave the rest to bash
  // as commands. If the schema has the line VIVEVEZAZO_SCHEMA, the loop below tries
  // VIVEVEZAZO_SCHEMA_1, then _2, until no line matches.
  std::string marker = "VIVEVEZAZO_SCHEMA";
  auto hasLine = [&schema](const std::string& m) {
    std::istringstream in(schema);
    for (std::string line; std::getline(in, line);)
      if (line == m) return true;
    return false;
  };
  for (int i = 1; hasLine(marker); ++i) marker = fmt::format("VIVEVEZAZO_SCHEMA_{}", i);
  std::string body = schema;
  // The end marker counts only on a line of its own, so text without a final newline gets one.
  if (!body.empty() && body.back() != '\n') body += '\n';
  // The quotes around the marker stop bash from expanding $ and backquotes in the schema. With -1
  // and ON_ERROR_STOP psql applies the schema as a whole or not at all.
  return fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -1 <<'{}'\n{}{}", marker, body, marker);
}

// Gives "yes" or an empty string. The blanks are part of the search, so the caller pads the flags
// to let a flag at either end match.
std::string FlagsContainFile(const std::string& flags) {
  return (flags.find(" --file ") != std::string::npos || flags.find(" -f ") != std::string::npos) ? "yes" : "";
}

// The keys must match the field names used in kScriptTemplate.
tmpl::Value ToValue(const ScriptRun& r) {
  return tmpl::Record{{"Type", r.Type},           {"Schema", r.Schema},   {"InitScript", r.InitScript},
                      {"Single", r.Single},       {"RunScript", r.RunScript}, {"Hosts", tmpl::Value(r.Hosts)},
                      {"Ports", tmpl::Value(r.Ports)}};
}

core::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: {}", path, core::ErrnoText(errno)));
  std::ostringstream s;
  // An empty file sets the fail bit on s, but str() still gives the empty text, so it is not an
  // error here.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Words are split at blanks alone; quotes inside the flags do not hold a word together. Plain
// words stay as they are: "-s 2;reboot" becomes -s '2;reboot'. Blank flags give an empty string.
std::string QuoteFlags(std::string_view flags) {
  std::string out;
  size_t i = 0;
  while (i < flags.size()) {
    while (i < flags.size() && std::isspace(static_cast<unsigned char>(flags[i]))) ++i;
    size_t start = i;
    while (i < flags.size() && !std::isspace(static_cast<unsigned char>(flags[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += exec::ShellQuote(flags.substr(start, i - start));
    }
  }
  return out;
}

core::Result<int> ScaleFromFlags(const std::string& flags) {
  static const std::regex re(R"((?:-s|--scale)\s+(\d+))");
  std::smatch m;
  // The same scale that kDefaultInitFlags asks for, so empty flags and their default agree.
  if (!std::regex_search(flags, m, re)) return 1000;
  try {
    long long v = std::stoll(m[1].str());
    // stoll throws by itself only beyond long long. 99999999999 still fits there but is above the
    // int limit of 2147483647, so it is thrown here to reach the same error.
    if (v > std::numeric_limits<int>::max()) throw std::out_of_range("scale");
    return static_cast<int>(v);
  } catch (const std::exception&) {
    auto cause = core::Errorf("strconv.Atoi: parsing \"{}\": value out of range", m[1].str());
    return core::Fail(core::Errorw(cause, "parse scale from input flags: {}", cause));
  }
}

// The writer is a borrowed pointer, standard output at first; one set through WithWriter must stay
// alive until Exec returns.
Generate::Generate(ClusterStorePtr cs, BenchSequence benches)
    : log_(logger::silent::New()),
      cs_(std::move(cs)),
      benches_(std::move(benches)),
      writer_(&exec::Stdout()),
      program_(executables::Pgbench()) {
  renderer_.WithTemplate("script", kScriptTemplate);
}

Generate& Generate::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, so log_ keeps the silent one and needs no check before use. The
  // renderer gets the same logger.
  if (log) {
    log_ = log;
    renderer_.WithLogger(std::move(log));
  }
  return *this;
}

Generate& Generate::WithWriter(exec::Writer* w) {
  if (w) writer_ = w;
  return *this;
}

Generate& Generate::WithScriptDir(std::string dir) {
  scriptDir_ = std::move(dir);
  return *this;
}

Generate& Generate::WithProgram(std::string path) {
  if (!path.empty()) program_ = std::move(path);
  return *this;
}

core::Result<std::shared_ptr<Generate>> NewGenerate(ClusterStorePtr cs, BenchSequence benches) {
  if (!cs) return core::Fail(NotSet("cluster store"));
  if (benches.Benches.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "config is empty: {}", ErrInvalidParam));
  return std::make_shared<Generate>(std::move(cs), std::move(benches));
}

core::Result<std::string> Generate::writeScript(size_t index, int scale) {
  // The directory is made once and remembered, so the files of later entries go into the same one.
  if (scriptDir_.empty()) {
    auto dir = adapter::pgbench::MakePrivateDir("", "vivevezazo-bench-");
    if (!dir) return dir;
    scriptDir_ = *dir;
  }
  std::string path =
      (std::filesystem::path(scriptDir_) / fmt::format("bench_script_{}.psql", index + 1)).lexically_normal().string();
  // Files are numbered by the entry's place from 1, not by how many were written: if only the
  // second entry needs one, it is bench_script_2.psql.
  if (auto err = adapter::pgbench::WriteNewFile(path, KorvaneScript(scale))) return core::Fail(err);
  return path;
}

// Builds the commands of one entry. Initialisation and a single run use first, the config of the
// first group; other runs go to the primaries of all groups.
core::Result<ScriptRun> Generate::handleBench(const core::Context& ctx, const Bench& b, size_t index,
                                              const RepGroups& groups, const ClusterData& data,
                                              const pg::connect::Config& first) {
  if (ValidateType(b.SchemaType)) return core::Fail(ErrSchemaNotValid);
  auto scale = ScaleFromFlags(b.InitFlags);
  if (!scale) return core::Fail(scale.error());

  ScriptRun run;
  run.Type = b.SchemaType;
  std::string schema;
  // Normalize maps an empty type to korvane, so only an explicit custom type reads a file.
  if (Normalize(b.SchemaType) == kSchemaCustom) {
    if (b.SchemaFile.empty()) return core::Fail(ErrSchemaFileNotSet);
    auto text = ReadWhole(b.SchemaFile);
    if (!text) return core::Fail(text.error());
    schema = std::move(*text);
  } else {
    schema = SchemaText(b.SchemaType, b.Partitions, *scale);
  }
  run.Schema = SchemaCommand(schema);
  const std::string program = exec::ShellQuote(program_);
  // The -I Gv steps only generate the rows on the server and vacuum. Dropping, creating and keys
  // are left out because the schema command before it has done them.
  run.InitScript = fmt::format("{} -U {} -p {} -i -I Gv {}", program, exec::ShellQuote(first.User), first.Port,
                               QuoteFlags(b.InitFlags.empty() ? kDefaultInitFlags : b.InitFlags));
  std::string flags = b.RunFlags.empty() ? kDefaultRunFlags : b.RunFlags;
  if (Normalize(b.SchemaType) == kSchemaSingle) {
    run.Single = true;
    run.RunScript = fmt::format("{} -U {} -p {} {}", program, exec::ShellQuote(first.User), first.Port,
                                QuoteFlags(flags));
    return run;
  }
  pg::connect::Config last;
  for (const auto& [id, group] : groups) {
    auto conn = cs_->GetConnection(ctx, group, data);
    if (!conn) {
      log_->Errorf("get connection: {}", conn.error());
      return core::Fail(core::Errorw(conn.error(), "get connection: {}", conn.error()));
    }
    // The config is copied before the close, so a failed close costs nothing but a log line.
    last = (*conn)->Config();
    if (auto err = (*conn)->Close(ctx)) log_->Errorw("failed to close conn", "error", err);
    // Hosts and Ports are filled in step, because the script pairs them by index.
    run.Hosts.push_back(exec::ShellQuote(last.Host));
    run.Ports.push_back(std::to_string(last.Port));
  }
  std::string words = QuoteFlags(flags);
  // A file named in the entry's own flags wins over a generated script. This compares the type as
  // given, so an entry without a type gets no generated script either.
  if (b.SchemaType == kSchemaKorvane && FlagsContainFile(" " + flags + " ").empty()) {
    auto path = writeScript(index, *scale);
    if (!path) return core::Fail(path.error());
    words += " -f " + exec::ShellQuote(*path);
  }
  // Each host with its own group's port: npids counts the hosts started.
  run.RunScript =
      fmt::format("{} -U {} -p \"${{ports[$npids]}}\" -h \"$i\" {}", program, exec::ShellQuote(last.User), words);
  return run;
}

core::Error Generate::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  ClusterData data;
  RepGroups groups;
  if (auto err = LoadCluster(sctx, *cs_, log_, data, groups)) return span->SetError(err);

  pg::connect::Config first;
  {
    // Needs at least one group, as begin() is dereferenced.
    auto conn = cs_->GetConnection(sctx, groups.begin()->second, data);
    if (!conn) {
      log_->Errorf("get connection: {}", conn.error());
      return span->SetError(core::Errorw(conn.error(), "get connection: {}", conn.error()));
    }
    first = (*conn)->Config();
    (void)(*conn)->Close(sctx);
  }

  // Every entry is checked before anything is written.
  for (const auto& b : benches_.Benches) {
    if (ValidateType(b.SchemaType)) return span->SetError(ErrSchemaNotValid);
    if (Normalize(b.SchemaType) == kSchemaCustom && b.SchemaFile.empty()) return span->SetError(ErrSchemaFileNotSet);
    if (auto s = ScaleFromFlags(b.InitFlags); !s) return span->SetError(s.error());
  }

  tmpl::List scripts;
  for (size_t i = 0; i < benches_.Benches.size(); ++i) {
    auto run = handleBench(sctx, benches_.Benches[i], i, groups, data, first);
    if (!run) return span->SetError(run.error());
    scripts.push_back(ToValue(*run));
  }
  // SetError hands the render result back, so it serves as the return value for success as well.
  return span->SetError(renderer_.Render("script", {{"Scripts", tmpl::Value(std::move(scripts))}}, *writer_));
}

}  // namespace vvz::cases::bench
