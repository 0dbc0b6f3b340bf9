/*
 * Turns the text of a dump into puts against a cluster store. NewCase validates the text and
 * splits it into dump_, a map from key to raw JSON text, and Exec then verifies, rewrites, asks
 * and writes in that order. verifyDump must run before preprocessDump, because it fills
 * clusterUUID_, which the rewriting steps read; when it stays empty, the UUIDs in the dump are
 * kept. The rewriting works on dump_ in memory, so an error up to that point leaves the store
 * untouched.
 */
#include "internal/cases/store/restore/restore.h"

#include <regex>

#include "internal/entities/keeper/keeper_info.h"
#include "internal/json/json.h"
#include "internal/json/text.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cases::store::restore {
namespace {

// Matches keys such as korvane/rdst/velha/cluster/shard-1/keepers/info/keeper_1. The expression is
// compiled on the first call and shared by later ones.
const std::regex& KeeperInfoKey() {
  static const std::regex re(R"(korvane/\S+/velha/cluster/\S+/keepers/info/keeper_\d+)");
  return re;
}
const std::regex& VelhaClusterKey() {
  static const std::regex re(R"(korvane/\S+/velha/cluster/\S+/clusterdata)");
  return re;
}

class ClusterView final : public Cluster {
 public:
  explicit ClusterView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string DataKey(const std::string& name) const override { return cs_->CalcKeyName(name); }
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::pair<cluster::TureenData, cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<cluster::RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  // The key is already a full one from the dump, so it goes straight to the underlying store and
  // not through CalcKeyName.
  core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) override {
    return cs_->GetStore()->Put(ctx, key, value);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

// The text of every member of the top-level object, byte for byte. The
// text is known to be one JSON object.
std::map<std::string, std::string> MemberTexts(std::string_view text) {
  // Slicing the source, instead of encoding a parsed value again, keeps members that no later step
  // rewrites exactly as the dump holds them, number spelling and blanks included.
  std::map<std::string, std::string> out;
  size_t i = text.find('{') + 1;
  auto skipBlank = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  };
  // Expects i on the opening quote and leaves it just past the closing one. A backslash also skips
  // the character after it, so the escaped quote in "a\"b" does not end the string.
  auto skipString = [&] {
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    ++i;
  };
  for (;;) {
    skipBlank();
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    // The slice keeps its quotes, making it a complete JSON string that Decode can unescape into
    // the real key.
    size_t keyStart = i;
    skipString();
    std::string key;
    (void)json::Decode(text.substr(keyStart, i - keyStart), key);
    skipBlank();
    ++i;  // the colon
    skipBlank();
    size_t start = i;
    // One counter serves braces and brackets, since the text has already parsed and its nesting is
    // balanced. In {"a": [1, 2], "b": 3} the comma after 1 is seen at depth 1 and passed over,
    // while the one after the bracket is at depth 0 and ends the value.
    int depth = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        skipString();
        // skipString has moved past the closing quote and the loop adds one more, so without this
        // step back the comma or brace right after a string would be missed.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing brace at depth 0 belongs to the top-level object; it is left in place for the
        // outer loop to stop on.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
      --end;
    // When a key is repeated, the later text replaces the earlier one.
    out[key] = std::string(text.substr(start, end - start));
  }
  return out;
}

// The lease id that ends a lock entry's key: hexadecimal digits.
bool HexSegment(std::string_view key) {
  // For "korvane/rsrc/data/metalock/694d8b1a2c3f0e01" the part after the last slash is tested. A
  // key without a slash, or ending in one, is refused, so the loop never accepts an empty segment.
  size_t slash = key.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == key.size()) return false;
  for (char c : key.substr(slash + 1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

ClusterPtr ClusterOf(const cluster::ClusterStorePtr& cs) {
  // A null store stays null here, so that NewCase can report it as an error.
  if (!cs) return nullptr;
  return std::make_shared<ClusterView>(cs);
}

core::Result<std::unique_ptr<Case>> NewCase(ClusterPtr cs, std::string_view data) {
  if (!cs) return core::Fail(core::New("invalid value of cluster store"));
  if (data.size() < 2) return core::Fail(core::New("invalid value of dump data"));
  auto doc = json::Parse(data);
  // A document of another kind, such as an array, is turned into a failed result so that it gets
  // the same "dump file error" wrapping as a syntax error.
  if (doc && !doc->is_object()) doc = core::Fail(core::Errorf("cannot unmarshal {} into a map", json::KindName(*doc)));
  if (!doc) return core::Fail(core::Errorw(doc.error(), "dump file error: {}", doc.error()));
  // The constructor is private and open to this friend only, which rules out make_unique.
  std::unique_ptr<Case> c(new Case());
  c->cs_ = std::move(cs);
  // The parsed document serves only as proof that the scan in MemberTexts can rely on well-formed
  // input; the texts come from the original bytes.
  c->dump_ = MemberTexts(data);
  c->log_ = logger::silent::New();
  // Drawn once per Case, so every document of a run gets the same value and ConfigUUID() can be
  // read before Exec.
  c->configUUID_ = util::uuid::New().String();
  c->confirm_ = [](std::string_view q) { return terminal::PromtYesNo(q); };
  return c;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, which keeps the silent default in place and lets the other methods
  // use log_ without a check.
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithConfirmation(bool yes) {
  autoConfirm_ = yes;
  return *this;
}
Case& Case::WithPrompt(Confirm confirm) {
  if (confirm) confirm_ = std::move(confirm);
  return *this;
}

bool Case::isLockEntry(const std::string& key, const std::string& text) const {
  // The metadata-lock record is known by its key alone, whatever its value.
  if (key == cs_->DataKey("metalock_info")) return true;
  // The dump writes an empty value as null, so a lock entry is a null under a hexadecimal last
  // segment. Both are needed: a null under "data/empty" is still put.
  return text == "null" && HexSegment(key);
}

// Yields true when the store already holds a cluster that would be overwritten, false when it has
// none, and an error when the dump is refused or the store can't be read.
core::Result<bool> Case::verifyDump(const core::Context& ctx) {
  log_->Debug("verifing etcd dump...");
  // The closing slash keeps cluster c1 from accepting the keys of c10.
  const std::string prefix = "korvane/" + cs_->GetClusterName() + "/";
  for (const auto& [key, _] : dump_)
    if (!key.starts_with(prefix)) return core::Fail(core::Errorf("invalid key: {:?}", key));
  for (const char* name : {"cluster", "tureen", "repgroups"}) {
    const std::string key = cs_->DataKey(name);
    if (!dump_.contains(key)) {
      log_->Errorw("key not found", "key", key);
      return core::Fail(core::Errorf("key {:?} not found", key));
    }
  }
  auto current = cs_->GetTureenAndClusterData(ctx);
  if (!current) {
    // Missing data means a fresh store and not a failure; other read errors stop the restore.
    if (core::Is(current.error(), cluster::ErrNoData)) {
      log_->Debug("no information about cluster");
      return false;
    }
    log_->Errorw("read current cluster error", "error", current.error());
    return core::Fail(current.error());
  }
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    if (core::Is(groups.error(), cluster::ErrNoData)) {
      log_->Debug("no repgroup information");
      return false;
    }
    log_->Errorw("read repgroup error", "error", groups.error());
    return core::Fail(core::Errorw(groups.error(), "get repgroup error: {}", groups.error()));
  }
  // Set only after both reads succeed, so a store without replication groups counts as having no
  // cluster and the dump keeps its own UUIDs.
  clusterUUID_ = current->first.ClusterUUID;
  return true;
}

namespace {

template <class T>
core::Result<T> DecodeDoc(const logger::LoggerPtr& log, const std::string& key, const std::string& text,
                          const std::string& failure) {
  T doc{};
  if (auto err = json::Decode(text, doc)) {
    // The decoder's error goes to the log only; the caller gets the fixed failure text.
    log->Errorw("invalid key value", "key", key, "error", err);
    return core::Fail(core::New(failure));
  }
  return doc;
}

template <class T>
core::Result<std::string> EncodeDoc(const logger::LoggerPtr& log, const std::string& key, const T& doc) {
  auto text = json::TryEncode(doc);
  if (!text) {
    log->Errorw("marshal key value error", "key", key, "error", text.error());
    return core::Fail(core::Errorw(text.error(), "marshal key {:?} value error {}", key, text.error()));
  }
  return *text;
}

}  // namespace

core::Result<std::string> Case::processKeeperInfo(const std::string& key, const std::string& text) const {
  auto info = DecodeDoc<entities::keeper::KeeperInfo>(log_, key, text, fmt::format("invalid value of keeper key {:?}", key));
  if (!info) return core::Fail(info.error());
  info->Errors.clear();
  info->Update();
  // The assignments below dereference PGParameters unchecked, so the map has to exist whenever
  // there is a PostgresState.
  if (info->PostgresState && !info->PostgresState->PGParameters) info->PostgresState->PGParameters.emplace();
  // With no cluster in the store, the document keeps the ClusterUID from the dump.
  if (!clusterUUID_.empty()) {
    info->ClusterUID = clusterUUID_;
    if (info->PostgresState) (*info->PostgresState->PGParameters)["korvane.cluster_uuid"] = clusterUUID_;
  }
  if (info->PostgresState) (*info->PostgresState->PGParameters)["korvane.config_uuid"] = configUUID_;
  return EncodeDoc(log_, key, *info);
}

core::Result<std::string> Case::processVelhaCluster(const std::string& key, const std::string& text) const {
  auto doc = DecodeDoc<cluster::ShardData>(log_, key, text, fmt::format("invalid value of key {:?}", key));
  if (!doc) return core::Fail(doc.error());
  // A document without a cluster specification has no place for the
  // configuration UUID: it is written as decoded.
  if (doc->Cluster && doc->Cluster->Spec) {
    auto& params = doc->Cluster->Spec->PGParameters;
    if (!params) params.emplace();
    (*params)["korvane.config_uuid"] = configUUID_;
  }
  return EncodeDoc(log_, key, *doc);
}

core::Result<std::string> Case::processTureenData(const std::string& key, const std::string& text) const {
  cluster::TureenData doc;
  if (auto err = json::Decode(text, doc)) {
    log_->Errorw("unmarshal tureen data error", "error", err, "key", key);
    return core::Fail(core::Errorw(err, "unmarshal tureen data error {}", err));
  }
  if (!clusterUUID_.empty()) doc.ClusterUUID = clusterUUID_;
  auto out = json::TryEncode(doc);
  if (!out) {
    log_->Errorw("marshal tureen data error", "error", out.error(), "key", key);
    return core::Fail(core::Errorw(out.error(), "marshal tureen data error {}", out.error()));
  }
  return *out;
}

core::Result<std::string> Case::processClusterData(const std::string& key, const std::string& text) const {
  auto doc = DecodeDoc<cluster::ClusterData>(log_, key, text, fmt::format("invalid value of key {:?}", key));
  if (!doc) return core::Fail(doc.error());
  auto& params = doc->Spec.MarloSpec.PGParameters;
  if (!params) params.emplace();
  (*params)["korvane.config_uuid"] = configUUID_;
  return EncodeDoc(log_, key, *doc);
}

core::Error Case::preprocessDump() {
  log_->Debug("prepare dump data...");
  const std::string tureen = cs_->DataKey("tureen");
  const std::string clusterKey = cs_->DataKey("cluster");
  for (auto& [key, text] : dump_) {
    // Starts as the unchanged text, so a member that matches none of the branches passes through
    // as it was.
    core::Result<std::string> out = text;
    if (std::regex_search(key, KeeperInfoKey())) {
      out = processKeeperInfo(key, text);
    } else if (std::regex_search(key, VelhaClusterKey())) {
      out = processVelhaCluster(key, text);
    } else if (key == tureen) {
      out = processTureenData(key, text);
    } else if (key == clusterKey) {
      out = processClusterData(key, text);
    }
    // The first failure ends the run before the store has been written to.
    if (!out) return out.error();
    text = std::move(*out);
  }
  return {};
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto found = verifyDump(ctx);
  if (!found) {
    log_->Errorw("verify etcd dump error", "error", found.error());
    return span->SetError(found.error());
  }
  // Done before the question, so a document that can't be decoded is refused without asking.
  if (auto err = preprocessDump()) return span->SetError(err);
  if (*found && !autoConfirm_) {
    auto yes = confirm_("The configuration data will be overwritten, should you continue the operation?");
    if (!yes) return span->SetError(yes.error());
    // A declined question is no error: the run ends with success and nothing written.
    if (!*yes) return {};
  }
  log_->Debug("restoring etcd keys...");
  // Only puts, every one of them before anything else: the store never
  // lacks a key it had, whatever ends the run.
  for (const auto& [key, text] : dump_) {
    if (isLockEntry(key, text)) {
      log_->Debugw("lock entry not restored", "key", key);
      continue;
    }
    // Keys are put in ascending order and the first failure stops the loop, leaving the earlier
    // ones restored and the rest as they were.
    if (auto err = cs_->Put(ctx, key, text)) {
      log_->Errorw("save key to store error", "key", key, "error", err);
      return span->SetError(err);
    }
  }
  return {};
}

}  // namespace vvz::cases::store::restore
