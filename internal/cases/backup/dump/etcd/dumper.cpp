/*
 * Saves the store's entries under chosen prefixes as one JSON text, and writes such a dump back
 * under the current cluster's name. A Dumper comes from NewDumper and is set up through its
 * chained Add and With methods before use. An S3 client, if set, handles both saving and loading,
 * with path as the object name; otherwise path is a file. A restore loads the dump, finds the
 * dumped cluster's name, runs the fixers, and leaves the writing and clean-up to writeBack.
 * Ignored keys are skipped both when dumping and when restoring.
 */
#include "internal/cases/backup/dump/etcd/dumper.h"

#include <cctype>
#include <set>

#include "internal/adapter/os/atomic_write.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::dump::etcd {
namespace {

// Fits the shared etcd store to the Storage interface by plain forwarding; holding the shared
// pointer keeps the store alive as long as the view.
class StoreView final : public Storage {
 public:
  explicit StoreView(std::shared_ptr<adapter::etcd::Store> s) : s_(std::move(s)) {}
  core::Error Delete(const core::Context& ctx, std::string_view key, bool prefix) override {
    return s_->Delete(ctx, key, prefix);
  }
  core::Result<std::optional<KVPair>> Get(const core::Context& ctx, std::string_view key) override {
    return s_->Get(ctx, key);
  }
  core::Result<std::vector<KVPair>> List(const core::Context& ctx, std::string_view prefix, bool keysOnly) override {
    return s_->List(ctx, prefix, keysOnly);
  }
  core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) override {
    return s_->Put(ctx, key, value);
  }

 private:
  std::shared_ptr<adapter::etcd::Store> s_;
};

class ObjectStoreView final : public S3Client {
 public:
  explicit ObjectStoreView(std::shared_ptr<adapter::s3::ObjectStore> c) : c_(std::move(c)) {}
  core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) override {
    return c_->GetFullObject(ctx, name);
  }
  core::Error PutObject(const core::Context& ctx, const std::string& name, adapter::s3::Reader& body,
                        int64_t size) override {
    return c_->PutObject(ctx, name, body, size);
  }

 private:
  std::shared_ptr<adapter::s3::ObjectStore> c_;
};

// Empty parts are kept: "/a/" gives "", "a" and "". The parts are views into key, so they must not
// outlive it.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The cluster name of the first key with at least two "/"-separated parts.
core::Result<std::string> DumpedName(const std::vector<KVPair>& entries) {
  for (const auto& e : entries) {
    auto parts = SplitKey(e.Key);
    // The name is copied because parts only points into the entry. This first match decides for
    // the whole dump; later keys are not compared with it.
    if (parts.size() >= 2) return std::string(parts[1]);
  }
  // An empty dump, or one whose keys have no "/", ends here, before a restore has written
  // anything.
  return core::Fail(ErrDumpNotValid);
}

// The key under the current cluster's name: its second part replaced when
// it names the dumped cluster, every other character kept.
std::string TargetKey(const std::string& key, const std::string& dumped, const std::string& current) {
  // With dumped "old" and current "new", korvane/old/data/x has its slashes at 7 and 11, and
  // becomes korvane/new/data/x.
  size_t first = key.find('/');
  if (first == std::string::npos) return key;
  size_t second = key.find('/', first + 1);
  std::string_view name = std::string_view(key).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                              : second - first - 1);
  // The whole part must match, so a cluster "old2" in the same dump keeps its name.
  if (name != dumped) return key;
  // A key that ends with the name has no second slash and no rest: korvane/old becomes
  // korvane/new.
  return key.substr(0, first + 1) + current + (second == std::string::npos ? "" : key.substr(second));
}

// An entry of a store lock: an empty value under a lease's id (hexadecimal
// digits) as the last part of its key, or the metadata lock's holder record.
bool LockEntry(const std::string& key, const std::string& value) {
  if (key.ends_with("/data/metalock_info")) return true;
  if (!value.empty()) return false;
  size_t slash = key.rfind('/');
  // A key ending in "/" has no last part; without this test the loop below would check nothing and
  // call it a lock entry.
  if (slash == std::string::npos || slash + 1 == key.size()) return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold.
  for (size_t i = slash + 1; i < key.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  return true;
}

}  // namespace

// Null stays null, so NewDumper can refuse a missing store instead of getting a view around
// nothing.
StoragePtr StorageOf(std::shared_ptr<adapter::etcd::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<StoreView>(std::move(store));
}

// Null stays null here too, and WithS3Client then leaves the dumper as it was.
S3ClientPtr S3ClientOf(std::shared_ptr<adapter::s3::ObjectStore> client) {
  if (!client) return nullptr;
  return std::make_shared<ObjectStoreView>(std::move(client));
}

core::Result<std::unique_ptr<Dumper>> NewDumper(StoragePtr storage, logger::LoggerPtr log, std::string clusterName) {
  if (!storage) return core::Fail(core::New("invalid storage"));
  if (!log) return core::Fail(core::New("invalid logger"));
  if (clusterName.empty()) return core::Fail(core::New("empty cluster name"));
  std::unique_ptr<Dumper> d(new Dumper());
  d->storage_ = std::move(storage);
  d->log_ = std::move(log);
  // A default, so the dumper has a file manager even when WithFileManager is not called.
  d->fileManager_ = adapter::os::NewManager();
  d->clusterName_ = std::move(clusterName);
  return d;
}

Dumper& Dumper::AddPrefix(const std::vector<std::string>& prefixes) {
  prefix_.insert(prefix_.end(), prefixes.begin(), prefixes.end());
  return *this;
}
Dumper& Dumper::AddIgnoredKeys(const std::vector<std::string>& texts) {
  ignoredKeys_.insert(ignoredKeys_.end(), texts.begin(), texts.end());
  return *this;
}
Dumper& Dumper::WithFixers(const std::vector<Fixer>& fixers) {
  fixers_.insert(fixers_.end(), fixers.begin(), fixers.end());
  return *this;
}
Dumper& Dumper::WithS3Client(S3ClientPtr client) {
  if (client) s3Client_ = std::move(client);
  return *this;
}
Dumper& Dumper::WithFileManager(adapter::os::ManagerPtr osm) {
  if (osm) fileManager_ = std::move(osm);
  return *this;
}

// The text may stand anywhere in the key, not just at its start, so a short text can exclude more
// keys than intended.
bool Dumper::ignored(std::string_view key) const {
  for (const auto& text : ignoredKeys_)
    if (key.find(text) != std::string_view::npos) return true;
  return false;
}

core::Error Dumper::CreateEtcdDump(const core::Context& ctx, const std::string& path) {
  std::vector<KVPair> dump;
  for (const auto& prefix : prefix_) {
    log_->Debugw("use etcd prefix", "prefix", prefix);
    auto listed = storage_->List(ctx, prefix, false);
    if (!listed) return core::Errorw(listed.error(), "get etcd dump for prefix {}: {}", prefix, listed.error());
    for (auto& kv : *listed) {
      if (ignored(kv.Key)) continue;
      log_->Debugw("store etcd key", "key", kv.Key);
      // The key is logged first because the move leaves kv without usable contents.
      dump.push_back(std::move(kv));
    }
  }
  auto encoded = json::TryEncode(dump);
  if (!encoded) return core::Errorw(encoded.error(), "marshal etcd dump: {}", encoded.error());
  const std::string text = *encoded + "\n";
  if (s3Client_) {
    // The reader is built over text, which stays alive until PutObject returns.
    adapter::s3::StringReader body(text);
    if (auto err = s3Client_->PutObject(ctx, path, body, -1))
      return core::Errorw(err, "failed to put etcd dump file to s3: {}", err);
    return {};
  }
  // The dump holds passwords: private, and never left half written.
  if (auto err = adapter::os::WriteFileAtomic(*fileManager_, path, 0600, text))
    return core::Errorw(err, "write etcd dump file {}: {}", path, err);
  return {};
}

core::Result<std::vector<KVPair>> Dumper::load(const core::Context& parent, const std::string& path) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The same choice as in CreateEtcdDump, so a dump must be read with the same kind of target it
  // was written to.
  auto text = s3Client_ ? s3Client_->GetFullObject(ctx, path) : fileManager_->ReadFile(path);
  if (!text) {
    auto err = s3Client_ ? core::Errorw(text.error(), "read etcd dump from s3 {:?} error: {}", path, text.error())
                         : core::Errorw(text.error(), "read etcd dump file {:?} error: {}", path, text.error());
    return core::Fail(span->SetError(err));
  }
  auto entries = json::Decode<std::vector<KVPair>>(*text);
  if (!entries)
    return core::Fail(span->SetError(core::Errorw(entries.error(), "parse etcd dump file {:?} error: {}", path,
                                                  entries.error())));
  return entries;
}

// Reads only the dump, not the store, and runs no fixers, so the name is the one recorded in the
// keys.
core::Result<std::string> Dumper::DumpClusterName(const core::Context& ctx, const std::string& path) {
  auto entries = load(ctx, path);
  if (!entries) return core::Fail(entries.error());
  return DumpedName(*entries);
}

core::Error Dumper::RestoreETCDDump(const core::Context& parent, const std::string& path) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto entries = load(ctx, path);
  if (!entries) return span->SetError(entries.error());
  // Taken before the fixers run, so the name to replace is the dump's own, whatever they do to the
  // entries.
  auto dumped = DumpedName(*entries);
  if (!dumped) return span->SetError(dumped.error());
  // The first fixer that fails ends the restore while the store is still untouched.
  for (const auto& fix : fixers_)
    if (auto err = fix(*entries)) return span->SetError(err);
  return span->SetError(writeBack(ctx, *entries, *dumped));
}

// Every entry is written before any key is deleted; then the current
// cluster's keys the dump did not bring are removed.
core::Error Dumper::writeBack(const core::Context& ctx, const std::vector<KVPair>& entries,
                              const std::string& dumped) {
  // Holds the keys as written, after renaming, because they are compared with the current
  // cluster's keys below.
  std::set<std::string> restored;
  for (const auto& e : entries) {
    log_->Debugf("restoring key {}", e.Key);
    // Tested on the key as dumped, before renaming; the clean-up below tests the store's own keys.
    if (ignored(e.Key)) continue;
    // A lock entry belongs to a lease of the dumped store, so writing it back would leave a lock
    // that no live holder owns.
    if (LockEntry(e.Key, e.Value)) {
      log_->Debugw("lock entry not restored", "key", e.Key);
      continue;
    }
    std::string target = TargetKey(e.Key, dumped, clusterName_);
    // A failed write stops here: earlier entries stay written and nothing has been deleted.
    if (auto err = storage_->Put(ctx, target, e.Value))
      return core::Errorw(err, "save metadata from etcd dump file: {}", err);
    restored.insert(std::move(target));
  }
  // With values: a lock entry is known by its empty one.
  auto current = storage_->List(ctx, "korvane/" + clusterName_ + "/", false);
  // The listing ran after the writes, so it includes the restored keys. The closing slash in its
  // prefix keeps cluster "c1" from matching "c10", and keys outside the current cluster are not
  // candidates for deletion.
  if (!current) return current.error();
  for (const auto& kv : *current) {
    // With a and b restored and a, b and c present, only c goes, unless it is ignored or a lock
    // entry; locks held now therefore survive the restore.
    if (restored.contains(kv.Key) || ignored(kv.Key) || LockEntry(kv.Key, kv.Value)) continue;
    // Only the key itself: a restored key may begin with it.
    if (auto err = storage_->Delete(ctx, kv.Key, false)) return core::Errorw(err, "clean {} key: {}", kv.Key, err);
    log_->Debugf("remove key {}", kv.Key);
  }
  return {};
}

}  // namespace vvz::cases::backup::dump::etcd
