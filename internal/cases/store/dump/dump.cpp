/*
 * Writes the keys stored under a cluster's prefix, with their values, to a stream as one JSON
 * object. Exec lists the pairs, converts each value with FileValue, checks for required keys if
 * asked, and builds the whole text before writing. EncodeDumpFile gives the same format from a map
 * in memory. The stream is held as a plain pointer, so it must outlive the Case.
 */
#include "internal/cases/store/dump/dump.h"

#include "internal/json/base64.h"
#include "internal/json/text.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::store::dump {
namespace {

class StoreView final : public Store {
 public:
  explicit StoreView(cluster::StorePtr s) : s_(std::move(s)) {}
  core::Result<std::vector<entities::store::KVPair>> List(const core::Context& ctx, std::string_view prefix,
                                                          bool keysOnly) override {
    return s_->List(ctx, prefix, keysOnly);
  }

 private:
  cluster::StorePtr s_;
};

class ClusterView final : public Cluster {
 public:
  explicit ClusterView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string CalcClusterPrefix() const override { return cs_->CalcClusterPrefix(); }
  std::string DataKey(const std::string& name) const override { return cs_->CalcKeyName(name); }

 private:
  cluster::ClusterStorePtr cs_;
};

// The value as the file holds it: the JSON value with every object's
// members in byte order, the base64 text of other bytes, null for nothing.
json::ordered_json FileValue(const std::string& stored, bool* raw) {
  *raw = false;
  // Tested before parsing, because empty text is not valid JSON and would otherwise take the
  // base64 path.
  if (stored.empty()) return nullptr;
  // For example, {"b":1,"a":2} comes out with a before b, while the bare text abc does not parse
  // and becomes "YWJj".
  auto parsed = json::Parse(stored);
  if (!parsed) {
    *raw = true;
    return json::EncodeBase64(stored);
  }
  // The unordered tree keeps members sorted; copied back, they stay so.
  return json::CopyValue(json::CopyValue(*parsed, std::type_identity<nlohmann::json>()));
}

}  // namespace

// A null result is what NewCase reports as ErrStoreNotSet.
StorePtr StoreOf(const cluster::ClusterStorePtr& cs) {
  if (!cs || !cs->GetStore()) return nullptr;
  return std::make_shared<StoreView>(cs->GetStore());
}

ClusterPtr ClusterOf(const cluster::ClusterStorePtr& cs) {
  if (!cs) return nullptr;
  return std::make_shared<ClusterView>(cs);
}

std::string EncodeDumpFile(const std::map<std::string, std::string>& stored) {
  json::ordered_json doc = json::ordered_json::object();
  bool raw = false;
  for (const auto& [key, value] : stored) doc[key] = FileValue(value, &raw);
  return json::Dump(doc, " ") + "\n";
}

core::Result<std::unique_ptr<Case>> NewCase(StorePtr store, ClusterPtr cluster, std::ostream* out) {
  if (!store) return core::Fail(ErrStoreNotSet);
  if (!out) return core::Fail(ErrWriterNotSet);
  std::unique_ptr<Case> c(new Case());
  // A silent logger from the start lets Exec log without a null check; WithLogger ignores null to
  // keep it so.
  c->log_ = logger::silent::New();
  c->store_ = std::move(store);
  c->cluster_ = std::move(cluster);
  c->out_ = out;
  return c;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithCheck(bool check) {
  checkKeys_ = check;
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The separator keeps out the clusters whose name begins with this one's.
  auto pairs = store_->List(ctx, cluster_->CalcClusterPrefix() + "/", false);
  if (!pairs) {
    log_->Errorw("list keys", "error", pairs.error());
    return span->SetError(pairs.error());
  }
  json::ordered_json doc = json::ordered_json::object();
  // The sorted map makes the file's key order independent of the order in which the store lists
  // the pairs.
  std::map<std::string, json::ordered_json> values;
  for (const auto& kv : *pairs) {
    bool raw = false;
    auto value = FileValue(kv.Value, &raw);
    // FileValue reports only that parsing failed, so the value is validated again to get the
    // reason for the log.
    if (raw) log_->Debugw("failed to get JSON, adding as raw text", "key", kv.Key, "error", json::Validate(kv.Value));
    values[kv.Key] = std::move(value);
  }
  // An empty prefix is an error, not an empty object, and nothing is written.
  if (values.empty()) return span->SetError(ErrNoKeysToDump);
  if (checkKeys_) {
    // Only presence counts: a key stored with an empty value passes and is dumped as null. The
    // first missing key ends the dump before any output.
    for (const char* name : {"cluster", "tureen", "repgroups"}) {
      const std::string key = cluster_->DataKey(name);
      if (!values.contains(key)) {
        log_->Errorw("key not found", "key", key);
        return span->SetError(core::Errorf("key {:?} not found", key));
      }
    }
  }
  // The document keeps insertion order, so filling it from the map carries the sorted order into
  // the file.
  for (auto& [key, value] : values) doc[key] = std::move(value);
  auto text = json::TryDump(doc, " ");
  if (text) {
    *text += "\n";
    out_->write(text->data(), static_cast<std::streamsize>(text->size()));
    // Flushed before the stream's state is tested, so that a failure held back by buffering is
    // noticed too.
    out_->flush();
    // Put into text so that failed writing and failed encoding share the logging and return below.
    if (!*out_) text = core::Fail(core::New("write failed"));
  }
  if (!text) {
    log_->Errorw("write dump", "error", text.error());
    return span->SetError(text.error());
  }
  return {};
}

}  // namespace vvz::cases::store::dump
