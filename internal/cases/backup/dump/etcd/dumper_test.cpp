// The backup's store dump against a real etcd and a real S3 server: dump
// to a file and to an object, restore under another cluster's name, the
// refusals, lock entries, and a store that fails in the middle.

#include "internal/cases/backup/dump/etcd/dumper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/adapter/etcd/connect.h"
#include "internal/json/base64.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"
#include "internal/testsupport/s3/server.h"

namespace vvz::cases::backup::dump::etcd {
namespace {

// Passes every call through and fails every write after the first n.
class Failing final : public Storage {
 public:
  Failing(StoragePtr inner, int n) : inner_(std::move(inner)), left_(n) {}
  // Deletes go through even after writes have begun to fail, so a restore that removed keys too
  // early would really lose them here and the test would see it.
  core::Error Delete(const core::Context& ctx, std::string_view key, bool prefix) override {
    return inner_->Delete(ctx, key, prefix);
  }
  core::Result<std::optional<KVPair>> Get(const core::Context& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  core::Result<std::vector<KVPair>> List(const core::Context& ctx, std::string_view prefix, bool keysOnly) override {
    return inner_->List(ctx, prefix, keysOnly);
  }
  core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) override {
    // The count falls with each write: with n = 2 the first two calls see 2 and 1 and pass, the
    // third sees 0 and fails, and later ones see negative numbers and fail too.
    if (left_-- <= 0) return core::New("etcdserver: request timed out");
    return inner_->Put(ctx, key, value);
  }

 private:
  StoragePtr inner_;
  int left_;
};

// One etcd server serves the whole suite, so tests are kept apart by names: each gets its own pair
// of cluster names and its own temporary directory.
class BackupStoreDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    etcd_ = std::move(*s);
  }
  static void TearDownTestSuite() { etcd_.reset(); }

  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vvz-etcd-dump-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Process 4321 running its second test gets "4321x1", hence clusters "c4321x1" and "d4321x1".
    // The "x" keeps the two numbers apart: 12 with 34 and 123 with 4 would otherwise give the same
    // tag.
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter_++);
    from_ = "c" + tag;
    to_ = "d" + tag;
    raw_ = Open(from_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  adapter::etcd::StorePtr Open(const std::string& cluster) {
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster;
    info.StoreConnInfo.Endpoints = etcd_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }
  // Without a storage of its own the dumper works through raw_, even for the target cluster: keys
  // are passed in full, so a store opened as from_ can also read and write keys under to_.
  std::unique_ptr<Dumper> New(const std::string& cluster, StoragePtr storage = nullptr) {
    auto d = NewDumper(storage ? storage : StorageOf(raw_), logger::silent::New(), cluster);
    EXPECT_TRUE(d) << d.error().Text();
    return std::move(*d);
  }
  void Put(const std::string& key, const std::string& value) { ASSERT_FALSE(raw_->Put(ctx_, key, value)); }
  // Every key under the prefix with its value.
  std::map<std::string, std::string> Under(const std::string& prefix) {
    std::map<std::string, std::string> out;
    auto listed = raw_->List(ctx_, prefix, false);
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value; a
    // failed listing is reported and gives an empty map.
    EXPECT_TRUE(listed) << listed.error().Text();
    if (listed)
      for (const auto& kv : *listed) out[kv.Key] = kv.Value;
    return out;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The source cluster's documents, one of them holding its own name.
  void FillSource() {
    Put(C() + "/data/cluster", R"({"Spec":{}})");
    Put(C() + "/data/tureen", "{}");
    // The name inside the value lets a restore show that it renames keys and leaves values alone.
    Put(C() + "/velha/cluster/shard-1/clusterdata", "c " + from_ + " c");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte. The 0xff is not valid UTF-8, so the value also checks that base64 carries raw
    // bytes through the JSON.
    Put(C() + "/data/raw", std::string("\0\xff", 2));
  }
  // No trailing slash: callers add "/" when they mean this cluster alone, since one cluster's name
  // can be the beginning of another's.
  std::string C() const { return "korvane/" + from_; }
  std::string D() const { return "korvane/" + to_; }

  static inline std::unique_ptr<testsupport::etcd::Server> etcd_;
  // Static because gtest builds a new fixture object for each test; an ordinary member would start
  // at 0 every time.
  static inline int counter_ = 0;
  core::Context ctx_ = core::Context::Background();
  adapter::etcd::StorePtr raw_;
  std::string dir_, from_, to_;
};

TEST_F(BackupStoreDumpTest, FileOfChosenPrefixes) {
  FillSource();
  Put(C() + "/data/metalock_x", "ignored");
  const std::string path = dir_ + "/etcd_dump";
  // The stream is a temporary, closed at the end of this statement, so the old content is on disk
  // before the dump starts. Leftover bytes would show up as broken JSON after the dump.
  std::ofstream(path) << std::string(4096, 'x');  // a longer file than the dump
  ::chmod(path.c_str(), 0644);

  auto d = New(from_);
  d->AddPrefix({C() + "/data/tureen", C() + "/velha/"}).AddPrefix({C() + "/data/t"}).AddIgnoredKeys({"metalock"});
  ASSERT_FALSE(d->CreateEtcdDump(ctx_, path));
  auto entries = json::Decode<std::vector<KVPair>>(Read(path));
  ASSERT_TRUE(entries) << entries.error().Text();
  // Prefixes in their order, a key under two of them twice.
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.Key);
  // "data/tureen" is found by the first prefix and again by "data/t", the third; entries are
  // neither sorted nor merged.
  EXPECT_EQ(keys, (std::vector<std::string>{C() + "/data/tureen", C() + "/velha/cluster/shard-1/clusterdata",
                                            C() + "/data/tureen"}));
  const std::string text = Read(path);
  EXPECT_TRUE(text.starts_with("[{\"Key\":\"" + C() + "/data/tureen\",\"Value\":\"" + json::EncodeBase64("{}") +
                               "\",\"LastIndex\":"))
      << text;
  EXPECT_TRUE(text.ends_with("}]\n")) << text;
  // The first newline is also the last character, so the whole array sits on one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file existed with 0644, and a mode given to open applies only to a file it creates, so
  // this shows that the dump also tightens an existing one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*d->DumpClusterName(ctx_, path), from_);

  auto none = New(from_);
  // With no prefixes the dump is an empty array, not null. It holds no key to read a cluster name
  // from, so asking for the name is an error.
  ASSERT_FALSE(none->CreateEtcdDump(ctx_, path));
  EXPECT_EQ(Read(path), "[]\n");
  EXPECT_EQ(none->DumpClusterName(ctx_, path).error(), ErrDumpNotValid);
}

TEST_F(BackupStoreDumpTest, RestoreUnderTheCurrentName) {
  FillSource();
  // The source's metadata lock is held while it is dumped.
  auto held = raw_->MetaLock(ctx_);
  ASSERT_TRUE(held) << held.error().Text();
  const std::string path = dir_ + "/etcd_dump";
  auto d = New(from_);
  d->AddPrefix({C() + "/"});
  ASSERT_FALSE(d->CreateEtcdDump(ctx_, path));
  (*held)->Unlock(ctx_);

  // The target holds keys the dump lacks, and a neighbour whose name
  // begins with the target's.
  Put(D() + "/data/cluster", "old");
  // Absent from the dump, so the restore has to delete it; it is left out of the expected map
  // below.
  Put(D() + "/data/extra", "gone after the restore");
  // For a target "d1" this key starts with "korvane/d10/", so a clean-up that matched "korvane/d1"
  // without the slash would take it too.
  Put(D() + "0/data/cluster", "neighbour");
  auto target = Open(to_);
  auto own = target->MetaLock(ctx_);  // as "tidekeep restore" holds it
  ASSERT_TRUE(own) << own.error().Text();
  // Recorded while the lock is held, because these entries must come through the restore
  // unchanged.
  const auto ownLock = Under(D() + "/data/metalock");

  auto r = New(to_);
  ASSERT_FALSE(r->RestoreETCDDump(ctx_, path));
  auto after = Under(D() + "/");
  std::map<std::string, std::string> want = {
      {D() + "/data/cluster", R"({"Spec":{}})"},
      {D() + "/data/tureen", "{}"},
      {D() + "/velha/cluster/shard-1/clusterdata", "c " + from_ + " c"},  // only the key's name part changes
      {D() + "/data/raw", std::string("\0\xff", 2)},
  };
  for (const auto& [k, v] : ownLock) want[k] = v;  // the held lock stays, the dumped one is not brought back
  EXPECT_EQ(after, want);
  EXPECT_EQ(Under(D() + "0/"), (std::map<std::string, std::string>{{D() + "0/data/cluster", "neighbour"}}));
  (*own)->Unlock(ctx_);
  // Nothing of the dumped lock blocks a later holder.
  auto [limited, cancel] = core::WithTimeout(ctx_, core::Second * 20);
  // A leftover lock entry would make this call wait; the 20 second limit turns that into a failed
  // test instead of a hang.
  auto again = target->MetaLock(limited);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Unlock(ctx_);

  // Into the cluster it came from: every key under its own name.
  ASSERT_FALSE(New(from_)->RestoreETCDDump(ctx_, path));
  // Source and target names are equal here, so the deletion that follows the writes must not
  // remove what was just written.
  EXPECT_EQ(Under(C() + "/data/tureen"), (std::map<std::string, std::string>{{C() + "/data/tureen", "{}"}}));
}

TEST_F(BackupStoreDumpTest, RefusalsTouchNothing) {
  Put(D() + "/data/cluster", "kept");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  };
  struct Case {
    std::string name, text, err;
  };
  // An empty array and a key without a slash both parse but yield no cluster name; a JSON object
  // in place of the array already fails in the parser, and that error names the file.
  const std::vector<Case> cases = {
      {"empty", "[]\n", "etcd dump is not valid"},
      {"noslash", R"([{"Key":"plain","Value":null,"LastIndex":1}])", "etcd dump is not valid"},
      {"object", R"({"korvane/x/data/cluster":{}})", "parse etcd dump file \"" + dir_ + "/object\" error: "},
  };
  for (const auto& c : cases) {
    auto err = New(to_)->RestoreETCDDump(ctx_, write(c.name, c.text));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.name << ": " << err.Text();
  }
  auto missing = New(to_)->RestoreETCDDump(ctx_, dir_ + "/missing");
  EXPECT_NE(missing.Text().find("read etcd dump file \"" + dir_ + "/missing\" error: "), std::string::npos)
      << missing.Text();

  // A valid dump ("e30=" is base64 for "{}"), so that only the fixer can stop the restore.
  const std::string good = write("good", R"([{"Key":"korvane/x/data/cluster","Value":"e30=","LastIndex":1}])");
  auto fixed = New(to_);
  fixed->WithFixers({[](std::vector<KVPair>&) { return core::New("layout cannot be marked"); }});
  EXPECT_EQ(fixed->RestoreETCDDump(ctx_, good).Text(), "layout cannot be marked");
  // Checked after all five refusals: the three bad dumps, the missing file and the failing fixer
  // have neither written nor deleted a key.
  EXPECT_EQ(Under(D() + "/"), (std::map<std::string, std::string>{{D() + "/data/cluster", "kept"}}));

  // A fixer sees every entry and its changes are what is written.
  auto changing = New(to_);
  changing->WithFixers({[](std::vector<KVPair>& e) {
    // Fixers see decoded values: the plain text set here is what ends up in the store, without
    // base64.
    e.at(0).Value = "fixed";
    return core::Error();
  }});
  ASSERT_FALSE(changing->RestoreETCDDump(ctx_, good));
  EXPECT_EQ(Under(D() + "/"), (std::map<std::string, std::string>{{D() + "/data/cluster", "fixed"}}));

  EXPECT_EQ(NewDumper(nullptr, logger::silent::New(), "c").error().Text(), "invalid storage");
  EXPECT_EQ(NewDumper(StorageOf(raw_), nullptr, "c").error().Text(), "invalid logger");
  EXPECT_EQ(NewDumper(StorageOf(raw_), logger::silent::New(), "").error().Text(), "empty cluster name");
}

TEST_F(BackupStoreDumpTest, AFailureMidwayLeavesEveryKeyReadable) {
  FillSource();
  const std::string path = dir_ + "/etcd_dump";
  auto d = New(from_);
  d->AddPrefix({C() + "/"});
  ASSERT_FALSE(d->CreateEtcdDump(ctx_, path));
  Put(D() + "/data/cluster", "old");
  Put(D() + "/data/only-here", "the target's own");
  const auto before = Under(D() + "/");

  // The dump holds four entries, so n from 0 to 3 makes each of the four writes in turn the first
  // to fail. The rounds share one target, each starting from what the previous one left.
  for (int n = 0; n < 4; ++n) {
    auto r = New(to_, std::make_shared<Failing>(StorageOf(raw_), n));
    auto err = r->RestoreETCDDump(ctx_, path);
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(err.Text(), "save metadata from etcd dump file: etcdserver: request timed out") << n;
    auto now = Under(D() + "/");
    // Only the keys are compared: "data/cluster" may already hold the dump's value in place of
    // "old".
    for (const auto& [k, v] : before) EXPECT_TRUE(now.contains(k)) << n << ": " << k << " lost";
  }
  // Run again on a sound store: the restore completes.
  ASSERT_FALSE(New(to_)->RestoreETCDDump(ctx_, path));
  // The deletion comes once all four writes have succeeded, which leaves exactly the dump's four
  // keys.
  EXPECT_FALSE(Under(D() + "/").contains(D() + "/data/only-here"));
  EXPECT_EQ(Under(D() + "/").size(), 4u);
}

TEST_F(BackupStoreDumpTest, ObjectInS3) {
  auto s3 = testsupport::s3::Server::Start(ctx_);
  ASSERT_TRUE(s3) << s3.error().Text();
  auto client = adapter::s3::Client::New(logger::silent::New(), (*s3)->Config());
  ASSERT_TRUE(client) << client.error().Text();
  FillSource();
  const std::string name = "store_dumps/" + from_ + "/etcd_dump";

  auto d = New(from_);
  d->AddPrefix({C() + "/"}).WithS3Client(S3ClientOf(*client)).WithS3Client(nullptr);  // nullptr: kept
  ASSERT_FALSE(d->CreateEtcdDump(ctx_, name));
  // The name is a relative path, so a dump wrongly written to disk would appear under the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists(name));
  auto object = (*client)->GetFullObject(ctx_, name);
  ASSERT_TRUE(object) << object.error().Text();
  EXPECT_TRUE(object->starts_with("[{\"Key\":\"" + C() + "/")) << *object;
  EXPECT_EQ(*d->DumpClusterName(ctx_, name), from_);

  auto r = New(to_);
  r->WithS3Client(S3ClientOf(*client));
  ASSERT_FALSE(r->RestoreETCDDump(ctx_, name));
  EXPECT_EQ(Under(D() + "/").size(), 4u);
  auto missing = r->RestoreETCDDump(ctx_, "store_dumps/none/etcd_dump");
  // The added text must wrap the client's error and not replace it, so that callers can still tell
  // a missing object from other failures.
  EXPECT_TRUE(core::Is(missing, adapter::s3::ErrObjectNotExist)) << missing.Text();
  EXPECT_NE(missing.Text().find("read etcd dump from s3 \"store_dumps/none/etcd_dump\" error: "), std::string::npos);
}

}  // namespace
}  // namespace vvz::cases::backup::dump::etcd
