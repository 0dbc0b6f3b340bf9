/*
 * Writes and edits the files that give a node its identity and group, and brings a running
 * leader's quorum and sync settings in line with the wanted values. Edits of existing files split
 * the text into lines, replace whole lines and join them again; the node files are also signed and
 * padded, while postgresql.velha.conf is written as plain text. The two settings functions reach
 * the server through VelhaGroup, change nothing unless the node leads, and write only when a value
 * differs or is not set yet.
 */
#include "internal/keeper/velha_node.h"

#include <charconv>
#include <cstring>

#include <re2/re2.h>

#include "internal/tracing/span.h"
#include "platform/velha/nodefile.h"

namespace vvz::keeper {
namespace {

// A final newline yields an empty last element, so "a\nb\n" gives "a", "b" and "", and empty text
// gives one empty line. JoinLines relies on this to restore the text exactly.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Forwards each call to the manager unchanged, so the settings functions below depend on the
// VelhaGroup interface alone.
class ManagerGroup final : public VelhaGroup {
 public:
  explicit ManagerGroup(pgmanager::ManagerPtr pgm) : pgm_(std::move(pgm)) {}
  core::Result<InstantStatus> GetVelhaStatus(const core::Context& ctx, int64_t node_id) override {
    return pgm_->GetVelhaStatus(ctx, node_id);
  }
  core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context& ctx, const std::string& host,
                                                  const std::string& port) override {
    return pgm_->GetVelhaStatusConfig(ctx, host, port);
  }
  core::Result<Membership> GetVelhaMembership(const core::Context& ctx, const std::string& host,
                                              const std::string& port, int64_t node_id) override {
    return pgm_->GetVelhaMembership(ctx, host, port, node_id);
  }
  core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context& ctx) override {
    return pgm_->GetVelhaFollowersStatuses(ctx);
  }
  core::Error SetNQuorumAndMinNodes(const core::Context& ctx, int64_t nquorum, int64_t minnodes) override {
    return pgm_->SetNQuorumAndMinNodes(ctx, nquorum, minnodes);
  }
  core::Error SetVelhaSyncStandbysMin(const core::Context& ctx, int64_t min) override {
    return pgm_->SetVelhaSyncStandbysMin(ctx, min);
  }
  core::Result<ParameterMap> CurrentVelhaConfig(const core::Context& ctx) override {
    return pgm_->CurrentVelhaConfig(ctx);
  }

 private:
  pgmanager::ManagerPtr pgm_;
};

// The whole text must be a number from 0 to 65535. "25432x" stops before the end, "-1" and "65536"
// miss the range, and empty text does not parse; each gives an error naming the value and which
// port it was.
core::Result<int> Port(const std::string& what, const std::string& value) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 || port > 65535) {
    return core::Fail(core::Errorf("invalid {} {}", what, core::Quote(value)));
  }
  return port;
}

}  // namespace

// Builds the member list of a group whose only member is this node. Address and ports are checked
// before formatting, so a bad configuration gives an error and no text.
core::Result<std::string> GroupOfOneText(const Config& cfg) {
  VelhaConfig group{};
  group.nmembers = 1;
  VelhaMember& m = group.members[0];
  m.id = static_cast<int>(cfg.ID);
  // The size must stay below the buffer's, leaving room for the terminating zero; a longer address
  // is refused rather than cut short by snprintf.
  if (cfg.Address.empty() || cfg.Address.size() >= sizeof(m.host)) {
    return core::Fail(core::Errorf("invalid address {}", core::Quote(cfg.Address)));
  }
  std::snprintf(m.host, sizeof(m.host), "%s", cfg.Address.c_str());
  auto vport = Port("velha port", cfg.VelhaPort);
  if (!vport) return core::Fail(vport.error());
  auto pgport = Port("port", cfg.PgPort);
  if (!pgport) return core::Fail(pgport.error());
  m.velha_port = *vport;
  m.pg_port = *pgport;
  m.kind = VELHA_KIND_REGULAR;
  std::string out(VELHA_CONFIG_TEXT_LEN, '\0');
  // The buffer starts at its maximum length and shrinks to the length the formatter reports, so no
  // unused zero bytes reach the signature.
  out.resize(velha_format_config(&group, false, out.data(), out.size()));
  return out;
}

std::unique_ptr<VelhaGroup> ManagerVelhaGroup(pgmanager::ManagerPtr pgm) {
  return std::make_unique<ManagerGroup>(std::move(pgm));
}

// The layout is the extension's own (platform/velha/nodefile.c), which
// velhactl shares too.
std::string signVelhaData(const std::string& text) {
  std::string out(velha_signed_length(text.data(), text.size()), '\0');
  out.resize(velha_sign(text.data(), text.size(), out.data(), out.size()));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The padding is worked out from the length of the signed text, so it has to come after signing.
// writeVelhaFile calls this itself; callers pass text that is signed but not padded.
std::string padVelhaData(const std::string& signed_text) {
  return signed_text + std::string(velha_padding(signed_text.size()), '\0');
}

core::Error VelhaNodeFiles::writeVelhaFile(const std::string& path, const std::string& text) {
  if (auto err = osm_->WriteFile(path, padVelhaData(text), 0600)) {
    log_->Errorw("write file error", "file", path, "error", err);
    return err;
  }
  return {};
}

// The text is built before anything is written, so an invalid address or port leaves an existing
// file as it was.
core::Error VelhaNodeFiles::WriteVelhaConf(const Config& cfg) {
  const std::string path = dataDir_ + "/pg_velha/velha.conf";
  auto text = GroupOfOneText(cfg);
  if (!text) {
    log_->Errorw("write file error", "file", path, "error", text.error());
    return text.error();
  }
  return writeVelhaFile(path, signVelhaData(*text));
}

// Makes the node its own leader in an existing state file: both ids become cfg.ID and the other
// lines are kept.
core::Error VelhaNodeFiles::UpdateVelhaState(const Config& cfg) {
  const std::string path = dataDir_ + "/pg_velha/velha.state";
  auto content = osm_->ReadFile(path);
  if (!content) {
    log_->Errorw("read file error", "file", path, "error", content.error());
    return content.error();
  }
  // Everything from the checksum line on is dropped, padding included, because the edit makes the
  // old checksum stale. A file without that line is rejected untouched.
  const size_t crc = content->find("\ncrc=");
  if (crc == std::string::npos) {
    log_->Errorw("read file error", "file", path, "error", "invalid file format");
    return core::New("invalid file format");
  }
  auto lines = SplitLines(content->substr(0, crc));
  for (auto& line : lines) {
    if (line.starts_with("node_id=")) line = fmt::format("node_id={}", cfg.ID);
    else if (line.starts_with("leader_id=")) line = fmt::format("leader_id={}", cfg.ID);
  }
  // The cut also took the newline before "crc=", so it is put back before signing.
  return writeVelhaFile(path, signVelhaData(JoinLines(lines) + "\n"));
}

// Replaces the lines that carry this node's identity, ports and quorum. A setting missing from the
// file is not added, and anything after the value on a replaced line is lost.
core::Error VelhaNodeFiles::PreprocessPgVelhaConf(const Config& cfg) {
  const std::string path = dataDir_ + "/postgresql.velha.conf";
  auto content = osm_->ReadFile(path);
  if (!content) {
    log_->Errorw("read file error", "file", path, "error", content.error());
    return content.error();
  }
  // Prefixes are matched at the start of a line, so "port =" does not catch "velha.port = 25432".
  // The spacing counts too: "velha.id=3" matches no rule and stays.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"velha.id =", fmt::format("velha.id = {}", cfg.ID)},
      {"application_name =", fmt::format("application_name = 'velha_node_{}'", cfg.ID)},
      {"velha.port =", fmt::format("velha.port = {}", cfg.VelhaPort)},
      {"velha.host =", fmt::format("velha.host = '{}'", cfg.Address)},
      {"velha.nquorum = ", fmt::format("velha.nquorum = {}", cfg.NQuorum)},
      {"velha.minnodes = ", fmt::format("velha.minnodes = {}", cfg.MinNodes)},
      {"primary_slot_name =", fmt::format("primary_slot_name = 'velha_node_{}'", cfg.ID)},
      {"port =", fmt::format("port = {}", cfg.PgPort)},
  };
  auto lines = SplitLines(*content);
  for (auto& line : lines) {
    for (const auto& [prefix, replacement] : rules) {
      if (line.starts_with(prefix)) {
        line = replacement;
        break;
      }
    }
  }
  if (auto err = osm_->WriteFile(path, JoinLines(lines) + "\n", 0600)) {
    log_->Errorw("write file error", "file", path, "error", err);
    return err;
  }
  return {};
}

// The text of a node file without its checksum line and padding; an
// absent file gives the adapter's non-existence error.
core::Result<std::string> VelhaNodeFiles::readVelhaFile(const std::string& path) {
  auto content = osm_->ReadFile(path);
  if (!content) return core::Fail(content.error());
  std::string data = std::move(*content);
  size_t len = 0;
  char err[256] = "";
  // A failed check becomes an ordinary error, not a non-existence one, so MoveLeaderLine passes
  // over an absent file but reports a damaged one.
  if (!velha_check_signed(data.data(), data.size(), &len, path.c_str(), err, sizeof(err))) {
    return core::Fail(core::New(err));
  }
  data.resize(len);
  return data;
}

// Corrects this node's own entry in the member list when its address or ports have changed. An
// absent file, or a state naming another node or another leader, ends it without error and without
// a write.
core::Error VelhaNodeFiles::MoveLeaderLine(const Config& cfg) {
  const std::string statePath = dataDir_ + "/pg_velha/velha.state", confPath = dataDir_ + "/pg_velha/velha.conf";
  auto state = readVelhaFile(statePath);
  if (!state) return osm_->IsNotExist(state.error()) ? core::Error() : state.error();
  VelhaNodeState st{};
  char err[256] = "";
  if (!velha_parse_state(state->c_str(), &st, err, sizeof(err))) return core::New(err);
  // Only a node that is recorded as its own leader may rewrite the list.
  if (st.node_id != static_cast<int>(cfg.ID) || st.leader_id != st.node_id) return {};
  auto conf = readVelhaFile(confPath);
  if (!conf) return osm_->IsNotExist(conf.error()) ? core::Error() : conf.error();
  // Lines are edited in place: every other member and setting stays as
  // the file has it. A member line is "id:host:velha port:port:kind".
  const std::string own = fmt::format("{}:", cfg.ID);
  bool moved = false;
  auto lines = SplitLines(*conf);
  for (auto& line : lines) {
    // A line whose only colon is the one after the id has no kind field to carry over, so it is
    // skipped.
    if (!line.starts_with(own) || line.rfind(':') == own.size() - 1) continue;
    // The kind is copied from the old line, from its last colon on. With id 3, address b and
    // unchanged ports, "3:a:7000:5432:K" becomes "3:b:7000:5432:K".
    const std::string want =
        fmt::format("{}{}:{}:{}{}", own, cfg.Address, cfg.VelhaPort, cfg.PgPort, line.substr(line.rfind(':')));
    if (line != want) {
      moved = true;
      line = want;
    }
  }
  // Without a changed line the version must not rise and the file is not rewritten.
  if (!moved) return {};
  for (auto& line : lines) {
    int64_t version = 0;
    if (!line.starts_with("config_version=")) continue;
    const char* from = line.data() + std::strlen("config_version=");
    auto [ptr, ec] = std::from_chars(from, line.data() + line.size(), version);
    // Nothing has been written yet, so an unreadable version leaves the file with its old address.
    // A good one goes up by one, for example from 7 to 8.
    if (ec != std::errc() || ptr != line.data() + line.size()) return core::Errorf("{}: bad config_version", confPath);
    line = fmt::format("config_version={}", version + 1);
  }
  log_->Warnw("the group's member list names this leader at another address, rewritten", "address", cfg.Address);
  // No newline is added here, unlike in UpdateVelhaState: the split kept any final one as an empty
  // last line.
  return writeVelhaFile(confPath, signVelhaData(JoinLines(lines)));
}

// Sets the configured quorum on a leader once its followers are ready. Each unmet condition
// returns success with nothing changed, so a later call can try again.
core::Error updateVelhaConfig(const core::Context& ctx, VelhaGroup& velha, const Config& cfg, int64_t node_id,
                              logger::Logger& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"keeper", cfg.UID}});
  auto status = velha.GetVelhaStatus(sctx, node_id);
  if (!status) {
    log.Errorw("get Velha status", "error", status.error());
    return span->SetError(status.error());
  }
  if (!entities::keeper::IsLeaderState(status->State)) return {};
  log.Debugw("state leader", "quorum", cfg.NQuorum, "minnodes", cfg.MinNodes);
  span->AddAttrs({{"quorum", cfg.NQuorum}, {"minnodes", cfg.MinNodes}});
  auto group = velha.GetVelhaStatusConfig(sctx, cfg.Address, cfg.PgPort);
  if (!group) {
    log.Errorw("get Velha config", "error", group.error());
    return span->SetError(group.error());
  }
  span->AddAttrs({{"velhaQuorum", group->NQuorum}});
  // The quorum alone decides whether to act; the minimum node count is sent along with it.
  if (group->NQuorum == cfg.NQuorum) return {};
  auto followers = velha.GetVelhaFollowersStatuses(sctx);
  if (!followers) {
    log.Errorw("get follower statuses", "error", followers.error());
    return span->SetError(followers.error());
  }
  // With no followers reported, the quorum stays as it is.
  if (followers->empty()) return {};
  for (const auto& f : *followers) {
    // One follower in any other state, such as one still catching up, postpones the change for the
    // whole group.
    if (f.State != entities::keeper::StateFollower) {
      log.Infow("follower status", "id", f.ID, "status", f.State);
      return {};
    }
  }
  if (auto err = velha.SetNQuorumAndMinNodes(sctx, cfg.NQuorum, cfg.MinNodes)) {
    log.Errorw("set n_quorum and min_nodes", "error", err);
    return span->SetError(err);
  }
  return {};
}

// Brings the minimum number of synchronous standbys on a leader to min_sync. The status and
// settings are read first, so their errors are returned even when min_sync is absent.
core::Error MinSyncStandbyUpdate(const core::Context& ctx, VelhaGroup& velha, const Config& cfg,
                                 std::optional<uint16_t> min_sync, logger::Logger& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto status = velha.GetVelhaStatus(sctx, cfg.ID);
  if (!status) {
    log.Errorw("get keepers info", "shard", cfg.RepGroup, "id", cfg.UID, "error", status.error());
    return span->SetError(status.error());
  }
  if (!entities::keeper::IsLeaderState(status->State)) return {};
  auto conf = velha.CurrentVelhaConfig(sctx);
  if (!conf) {
    log.Errorw("get velha config", "error", conf.error());
    return span->SetError(conf.error());
  }
  std::string names;
  if (auto it = conf->find("synchronous_standby_names"); it != conf->end()) names = it->second;
  if (!min_sync) return {};
  if (!names.empty()) {
    static const RE2 kMin("MIN\\s+(\\d+)");
    std::string digits;
    // A non-empty value without a "MIN n" part is left alone. From "MIN 1 (a, b)" the digits are
    // "1", so a min_sync of 2 leads to an update and 1 does not.
    if (!RE2::PartialMatch(names, kMin, &digits)) return {};
    int64_t current = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), current);
    // The pattern admits digits only, so parsing can fail only when the number exceeds 64 bits,
    // hence the error's wording.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return span->SetError(core::Errorf("strconv.Atoi: parsing {}: value out of range", core::Quote(digits)));
    }
    if (current == *min_sync) return {};
    span->AddAttrs({{"minSynchronousStandbys", *min_sync}});
    if (auto err = velha.SetVelhaSyncStandbysMin(sctx, *min_sync)) {
      log.Errorw("set velHA sync_standby_min", "error", err);
      return span->SetError(err);
    }
    log.Infow("sync_standbys_min updated", "value", *min_sync);
    return {};
  }
  // An empty setting has no current minimum to compare with, so the value is set directly.
  if (auto err = velha.SetVelhaSyncStandbysMin(sctx, *min_sync)) {
    log.Errorw("set velHA sync_standby_min", "value", *min_sync, "error", err);
    return span->SetError(err);
  }
  log.Infow("sync_standbys_min updated", "value", *min_sync);
  return {};
}

}  // namespace vvz::keeper
