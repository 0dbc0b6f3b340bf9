// The backup description on disk and in a real S3 server: a run added to
// what was stored, the backup copy, the refusal of a description that
// cannot be trusted, and the encoding.

#include "internal/cases/backup/info/info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/s3/client.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/s3/server.h"

namespace vvz::cases::backup::info {
namespace {

using entities::backup::RepGroupInfo;

// Builds the groups of one run, keyed by name. LSN, CSN and host are the same for both groups,
// while Id and timeline equal the number in the name, so a mix-up between groups would show.
std::map<std::string, RepGroupInfo> GroupsOfRun(const std::string& lsn, int64_t csn, const std::string& host) {
  std::map<std::string, RepGroupInfo> run;
  // The numbers 2 and 10 sort differently as numbers and as text: "shard-10" comes before
  // "shard-2" in byte order, which the file test looks for in the encoded document.
  for (int id : {2, 10}) {
    auto name = "shard-" + std::to_string(id);
    auto& g = run[name];
    g.Id = id;
    g.MarloName = name;
    g.ConnStr = "host=" + host + " password=a<b&c";
    g.Status = 1;
    g.SyncPointTL = id;
    g.SyncPointLSN = lsn;
    g.SyncPointCSN = csn;
    g.HostName = host;
  }
  return run;
}

// Gives each test a temporary directory of its own and a scenario, TwoRuns, that works on a file
// or an object depending on the store pointer.
class BackupInfoStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vvz-backup-info-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Two runs written one after the other through the given store.
  void TwoRuns(adapter::s3::ObjectStore* s3, const std::string& path) {
    auto fs = adapter::os::NewManager();
    auto log = logger::silent::New();
    auto none = Read(ctx_, *fs, s3, path);
    ASSERT_TRUE(none) << none.error().Text();
    // An empty repository is a successful read without a value, not an error.
    EXPECT_FALSE(none->has_value());

    BackupInfo first;
    AddRun(first, GroupsOfRun("0/3000028", 7, "h1"), "SPDUO0", "FULL", core::Time::Unix(1735689600), {}, "/e");
    auto werr = Write(ctx_, *fs, s3, path, first, log);
    ASSERT_FALSE(werr) << werr.Text();
    auto read = Read(ctx_, *fs, s3, path);
    ASSERT_TRUE(read && read->has_value());

    // The second run is added to what was read back, not to the variable first, so a field lost in
    // encoding or decoding would show in the checks below.
    BackupInfo second = **read;
    entities::backup::ClusterSpec spec;
    spec.PgSuUsername = "su2";
    // This start is 36 seconds after the first, which moves the base 36 ID by one in its
    // second-last digit: SPDUO0 becomes SPDUP0.
    AddRun(second, GroupsOfRun("0/5000000", 9, "h2"), "SPDUP0", "DELTA", core::Time::Unix(1735689636), spec, "/e");
    ASSERT_FALSE(Write(ctx_, *fs, s3, path, second, log));

    auto now = Read(ctx_, *fs, s3, path);
    ASSERT_TRUE(now && now->has_value());
    const auto& g = (*now)->ServerInfo.at("shard-10");
    // The groups' own fields stay those of the first run.
    EXPECT_EQ(g.SyncPointLSN, "0/3000028");
    EXPECT_EQ(g.HostName, "h1");
    // Both runs are listed under the group, each with its own sync point, although the group's own
    // fields keep the first run's values.
    ASSERT_EQ(g.BackupIDs.size(), 2u);
    EXPECT_EQ(g.BackupIDs.at("SPDUP0").SyncPointLSN, "0/5000000");
    EXPECT_EQ(g.BackupIDs.at("SPDUP0").SyncPointCSN, 9);
    EXPECT_EQ(g.BackupIDs.at("SPDUP0").SyncPointTL, 10);
    EXPECT_EQ(g.BackupIDs.at("SPDUP0").BackupMode, "DELTA");
    // The path is made of the last argument of AddRun, "/e", and the ID of the run.
    EXPECT_EQ((*now)->EtcdDumpIds.at("SPDUP0").EtcdDumpFile, "/e/SPDUP0/etcd_dump");
    EXPECT_EQ((*now)->ClusterSpec.PgSuUsername, "su2");
    // The recovery time has moved on to the start of the second run.
    EXPECT_EQ((*now)->RecoveryTime.UnixSeconds(), 1735689636);
  }

  core::Context ctx_ = core::Context::Background();
  std::string dir_;
};

TEST_F(BackupInfoStorage, FileKeepsThePreviousDescriptionAsItsCopy) {
  // The null store selects the file branch. A failed ASSERT inside TwoRuns leaves only that
  // method, so this wrapper is needed to end the test as well.
  ASSERT_NO_FATAL_FAILURE(TwoRuns(nullptr, dir_));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/backup_info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/backup_info.backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fs = adapter::os::NewManager();
  auto copy = fs->ReadFile(dir_ + "/backup_info.backup");
  ASSERT_TRUE(copy);
  // The first write found nothing to copy; the copy was made by the second one, while only the
  // first run was stored. It therefore holds SPDUO0 but not SPDUP0.
  EXPECT_EQ(copy->find("SPDUP0"), std::string::npos);
  EXPECT_NE(copy->find("SPDUO0"), std::string::npos);
  auto text = fs->ReadFile(dir_ + "/backup_info");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  // Keys in byte order, one blank a level, the special characters escaped.
  EXPECT_LT(text->find("\"shard-10\""), text->find("\"shard-2\""));
  EXPECT_NE(text->find("\n \"ServerInfo\": {"), std::string::npos);
  EXPECT_NE(text->find("a\\u003cb\\u0026c"), std::string::npos);
  // Nothing but the description and its copy is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// Checks that Read gives an error, not an empty result, for content it cannot use. That difference
// is what keeps a caller who reads before writing from replacing it.
TEST_F(BackupInfoStorage, ADescriptionThatCannotBeTrustedIsNeverOverwritten) {
  auto fs = adapter::os::NewManager();
  struct Case {
    const char* name;
    // The two contents fail at different steps: the first decodes and is refused by validation,
    // the second is cut off and fails in decoding.
    std::string content;
    const char* message;
  } cases[] = {
      {"newer version", R"({"FormatVersion":2,"ServerInfo":{}})", "version 2: unknown backup format version"},
      {"not JSON", "{\"FormatVersion\":1,", "parse backup info file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error is true when something failed and a Result is true when it succeeded, so
    // ASSERT_FALSE means success here and failure for the read below.
    ASSERT_FALSE(fs->WriteFile(dir_ + "/backup_info", c.content, 0600));
    auto read = Read(ctx_, *fs, nullptr, dir_);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Text().find(c.message), std::string::npos) << read.error().Text();
  }
  // A description from before the version key reads as version 1.
  ASSERT_FALSE(fs->WriteFile(dir_ + "/backup_info", R"({"serverinfo":{"shard-1":{"id":1}}})", 0600));
  // The stored keys "serverinfo" and "id" are in lower case, so this also shows that decoding
  // matches names without regard to case.
  auto old = Read(ctx_, *fs, nullptr, dir_);
  ASSERT_TRUE(old && old->has_value()) << (old ? "" : old.error().Text());
  EXPECT_EQ((*old)->FormatVersion, 1);
  EXPECT_EQ((*old)->ServerInfo.at("shard-1").Id, 1);
  // Unreadable (a directory in its place).
  ASSERT_FALSE(fs->Remove(dir_ + "/backup_info"));
  // The name exists but cannot be read as a file, so the failure is not "does not exist" and must
  // come back as an error.
  ASSERT_FALSE(fs->MkdirAll(dir_ + "/backup_info", 0700));
  EXPECT_FALSE(Read(ctx_, *fs, nullptr, dir_));
}

TEST_F(BackupInfoStorage, ObjectIsCopiedBeforeItIsReplaced) {
  auto server = testsupport::s3::Server::Start(ctx_);
  ASSERT_TRUE(server) << server.error().Text();
  auto client = adapter::s3::Client::New(logger::silent::New(), (*server)->Config());
  ASSERT_TRUE(client) << client.error().Text();
  // The path has no trailing slash, so the object's key is "repo/backup_info".
  ASSERT_NO_FATAL_FAILURE(TwoRuns(client->get(), "repo"));
  auto copy = (*client)->GetFullObject(ctx_, "repo/backup_info.backup");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->find("SPDUP0"), std::string::npos);
  auto text = (*client)->GetFullObject(ctx_, "repo/backup_info");
  ASSERT_TRUE(text);
  // The object form has no final newline, so the closing brace is the last byte.
  EXPECT_EQ(text->back(), '}');
}

TEST(BackupID, Base36OfTheStartSecond) {
  EXPECT_EQ(entities::backup::BackupIDOf(core::Time::Unix(1735689600)), "SPDUO0");
  // The fraction is dropped, not rounded: one nanosecond before the next second still gives the
  // same ID.
  EXPECT_EQ(entities::backup::BackupIDOf(core::Time::Unix(1735689600, 999999999)), "SPDUO0");
  // The ID is not padded: 35 is the highest base 36 digit and gives the single letter Z.
  EXPECT_EQ(entities::backup::BackupIDOf(core::Time::Unix(35)), "Z");
}

}  // namespace
}  // namespace vvz::cases::backup::info
