#include "cmd/vivevezazo/cmd/tidekeep/restore_time.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>

#include "internal/cases/backup/engine/engine.h"
#include "internal/exec/quote.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

core::Result<core::Time> ParseRecoveryTargetTime(std::string_view text) {
  static const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$)");
  auto fail = [&] {
    return core::Fail(core::Errorf(
        "parse recovery-target-time error. input: {}, correct format: 'yyyy-mm-dd hh:mm:ss'", text));
  };
  const std::string s(text);
  if (!std::regex_match(s, form)) return fail();
  std::string rfc = s;
  rfc[10] = 'T';
  auto t = core::Time::ParseRFC3339(rfc + "Z");
  if (!t) return fail();
  // The parser takes any day up to 31: a day the month does not have
  // comes back as another date.
  if (t->UTC().Date() != s.substr(0, 10)) return fail();
  return t->UTC();
}

std::string FormatUTC(const core::Time& t, bool fraction) {
  auto f = t.UTC().Fields();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute,
                                f.second);
  if (fraction && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

core::Result<int> ParsePort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {:?}: invalid syntax", text));
  }
  return port;
}

core::Error ValidateGroups(const core::Context& ctx, cluster::ClusterStore& store,
                           const entities::backup::BackupInfo& info, const entities::backup::TidekeepArgs& args,
                           const exec::CommandFactory& factory, const logger::LoggerPtr& log) {
  auto data = store.GetClusterData(ctx);
  if (!data) return core::Errorw(data.error(), "get cluster data error: {}", data.error());
  auto groups = store.GetRepGroups(ctx);
  if (!groups) return core::Errorw(groups.error(), "get repgroups error: {}", groups.error());
  if (groups->size() != info.ServerInfo.size()) return core::New("attempt to validate backup for incompatible cluster");
  core::Error last;
  for (const auto& [name, backup] : info.ServerInfo) {
    std::vector<std::string> argv = {"validate",       "--backup-path", args.BackupPath, "--instance", name,
                                     "--backup-id",    args.BackupID,   "--log-filename", fmt::format("pg_tidekeep-{}.log", name),
                                     "--log-rotation-size", "20MB"};
    if (args.SkipBlockValidation) argv.push_back("--skip-block-validation");
    if (!args.LogDirectory.empty()) argv.insert(argv.end(), {"--log-directory", args.LogDirectory});
    if (args.StorageType == "S3") {
      for (auto& w : entities::backup::BackupS3Flags(args.S3ConfigPath)) argv.push_back(w);
    }
    core::Result<exec::CommandPtr> cmd;
    std::string host;
    if (args.StorageType == "remote") {
      log->Infow("local exec " + cases::backup::engine::TidekeepPath(), "shard", name);
      cmd = factory.NewCommand(ctx, cases::backup::engine::TidekeepPath(), argv);
    } else {
      auto group = entities::cluster::RepGroupByName(*groups, name);
      if (!group) return core::Errorf("{} get connstring map error: {}", name, "no such replication group");
      auto params = store.GetSuConnstrMap(ctx, *group, *data);
      if (!params) return core::Errorw(params.error(), "{} get connstring map error: {}", name, params.error());
      host = params->first["host"];
      log->Infow("remote exec " + cases::backup::engine::TidekeepPath(), "shard", name, "host", host);
      cmd = factory.NewRemoteCommand(ctx, host, exec::ShellQuote(cases::backup::engine::TidekeepPath()), argv);
    }
    if (!cmd) {
      log->Errorw("failed", "shard", name, "error", cmd.error());
      return cmd.error();
    }
    auto [output, err] = (*cmd)->CombinedOutput();
    if (!err) continue;
    std::string text = args.StorageType == "remote"
                           ? fmt::format("backup validation shard={} failed: {}", name, err)
                           : fmt::format("backup validation shard={} host={} failed: {}", name, host, err);
    log->Errorw("backup validate", "shard", name, "error", text, "output", output);
    last = core::Errorf("backup validate: {}", text);
  }
  return last;
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
