/*
 * Turns typed arguments into velhactl word lists and runs the tool. InitLeader and AddFollower
 * each open a tracing span, build their words with InitCommandLine or AddCommandLine, and pass
 * them to run, which starts velhactl in executeDir_ and puts the command text in front of its
 * error. The two builders start no process, so their words can be compared as plain lists.
 */
#include "internal/adapter/velha/velha.h"

#include <sched.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/executables/executables.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::velha {
namespace {

// The backup utility's option word: "--threads=N" in double quotes, then
// written once more as a double-quoted string with backslash escapes.
std::string BackupOptions(int processors) {
  // Threads are capped at 10: 16 processors give 10, 4 give 4. There is no lower limit here;
  // AddFollower passes UsableProcessors(), which is at least 1.
  const std::string inner = fmt::format("\"--threads={}\"", std::min(processors, 10));
  std::string out = "\"";
  for (char c : inner) {
    // Only the two quotes of inner need the backslash: for 4 processors its 13 characters become
    // 17, with two backslashes and the new outer quotes.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts, not the machine: a process pinned to 2 of 16 processors gets 2. When
  // the mask can't be read, the answer is 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Adapter::Adapter(exec::CommandFactoryPtr factory, std::string execute_dir, std::string data_dir)
    : factory_(std::move(factory)), executeDir_(std::move(execute_dir)), dataDir_(std::move(data_dir)) {}

std::vector<std::string> Adapter::InitCommandLine(const InitArgs& a) const {
  std::vector<std::string> args = {"init",           "--convert",   "--velha-port", a.VelhaPort,
                                   "--velha-node-id", a.NodeID,     "--nquorum",    std::to_string(a.NQuorum),
                                   "--minnodes",     std::to_string(a.MinNodes), "--host", a.Host,
                                   "--port",         a.Port,        "-D",           dataDir_};
  // Presence decides, not the value: a stored 0 is still passed as "0", while an unset option adds
  // no words.
  if (a.SyncStandbysMin) {
    args.push_back("--sync-standbys-min");
    args.push_back(std::to_string(*a.SyncStandbysMin));
  }
  if (a.SyncStandbys) {
    args.push_back("--sync-standbys");
    args.push_back(std::to_string(*a.SyncStandbys));
  }
  return args;
}

std::vector<std::string> Adapter::AddCommandLine(const AddArgs& a, int processors) const {
  std::vector<std::string> args = {
      "add",          "--velha-port", a.VelhaPort, "--velha-node-id", a.NodeID, "--use-leader",
      fmt::format("host={} port={} velha-port={}", a.LeaderHost, a.LeaderPort, a.LeaderVelhaPort),
      "--host",       a.Host,         "--port",    a.Port,             "-D",     dataDir_};
  // Referee is tested first, so a referee gets no backup words even with WithTidekeep set. WithWal
  // matters only in this branch.
  if (a.Referee) {
    args.push_back("--mode");
    args.push_back(a.WithWal ? "referee_with_wal" : "referee");
  } else if (a.WithTidekeep) {
    args.push_back("--backup-method=pg_tidekeep");
    args.push_back("--backup-options");
    args.push_back(BackupOptions(processors));
  }
  return args;
}

core::Error Adapter::run(const core::Context& ctx, std::vector<std::string> args) {
  auto cmd = factory_->NewCommand(ctx, executables::Path("velhactl"), std::move(args));
  if (!cmd) return cmd.error();
  (*cmd)->WithDir(executeDir_);
  // The tool's output is dropped, so the returned error carries only the command text and err.
  auto [output, err] = (*cmd)->CombinedOutput();
  (void)output;
  if (err) return core::Errorw(err, "{} error: {}", (*cmd)->String(), err);
  return {};
}

core::Error Adapter::InitLeader(const core::Context& ctx, const InitArgs& args,
                                const std::vector<entities::cluster::User>& /*users*/) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"port", args.Port}, {"velHaNodeID", args.NodeID}, {"velHaPort", args.VelhaPort}});
  return span->SetError(run(sctx, InitCommandLine(args)));
}

core::Error Adapter::AddFollower(const core::Context& ctx, const AddArgs& args,
                                 const std::vector<entities::cluster::User>& /*users*/) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"port", args.Port},
                  {"velHaNodeID", args.NodeID},
                  {"velHaPort", args.VelhaPort},
                  {"referee", args.Referee},
                  {"withWal", args.WithWal},
                  {"leaderHost", args.LeaderHost},
                  {"leaderPort", args.LeaderPort}});
  // The processor count is read afresh on each call, but it changes the words only for a
  // non-referee with WithTidekeep.
  return span->SetError(run(sctx, AddCommandLine(args, UsableProcessors())));
}

}  // namespace vvz::adapter::velha
