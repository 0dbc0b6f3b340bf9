// The show runner against catalogs made with the real pg_tidekeep from a
// throw-away PostgreSQL server, and its command lines and decoding with a
// stand-in program that prints a given answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/tidekeep/tidekeep.h"
#include "internal/adapter/tidekeep/testcatalog/testcatalog.h"
#include "internal/executables/executables.h"
#include "internal/exec/stream.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::adapter::tidekeep {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

core::Context Ctx() { return core::Context::Background(); }

// Runs `cat answer` in place of every program and keeps what was asked for.
class StandIn final : public exec::CommandFactory {
 public:
  explicit StandIn(std::string answer) : answer_(std::move(answer)) {}
  bool CheckExist(const core::Context& ctx, std::string_view name) const override {
    return inner_->CheckExist(ctx, name);
  }
  core::Result<exec::CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                            std::vector<std::string> args) const override {
    program = std::string(name);
    this->args = std::move(args);
    return inner_->NewCommand(ctx, "/bin/cat", {answer_});
  }
  core::Result<exec::CommandPtr> NewRemoteCommand(const core::Context& ctx, std::string_view host,
                                                  std::string_view command,
                                                  std::vector<std::string> args) const override {
    return inner_->NewRemoteCommand(ctx, host, command, std::move(args));
  }
  CommandFactory& WithPort(int port) override { return inner_->WithPort(port); }
  core::Error WithPrivateKey(std::string_view path) override { return inner_->WithPrivateKey(path); }
  CommandFactory& WithTimeout(core::Duration timeout) override { return inner_->WithTimeout(timeout); }
  CommandFactory& WithUser(std::string user) override { return inner_->WithUser(std::move(user)); }
  CommandFactory& WithKnownHostsFile(std::string path) override { return inner_->WithKnownHostsFile(std::move(path)); }

  mutable std::string program;
  mutable Args args;

 private:
  exec::CommandFactoryPtr inner_ = exec::NewFactory();
  std::string answer_;
};

// One catalog with instance shard-1 holding a FULL backup of a live server
// and the server's first WAL segment archived, and one empty catalog.
class RealCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() / ("tidekeep-show-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    auto servers = testsupport::postgres::Start();
    ASSERT_TRUE(servers) << servers.error().Text();
    const auto& pg = (*servers)->At(0);
    const std::string cat = *dir_ + "/catalog";
    ASSERT_EQ("", testcatalog::Run({"init", "-B", *dir_ + "/empty"}));
    ASSERT_EQ("", testcatalog::AddFullBackup(cat, "shard-1", pg));
    const std::string segment = "000000010000000000000001";
    ASSERT_EQ("", testcatalog::Run({"archive-push", "-B", cat, "--instance", "shard-1", "-D", pg.DataDir(),
                              "--wal-file-path=" + pg.DataDir() + "/pg_wal/" + segment, "--wal-file-name=" + segment}));
  }
  static void TearDownTestSuite() {
    if (!dir_) return;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
  }

  static Tidekeep Runner() { return *New(exec::NewFactory()); }
  static std::string Catalog() { return *dir_ + "/catalog"; }

  static std::string* dir_;
};
std::string* RealCatalog::dir_ = nullptr;

TEST_F(RealCatalog, InstancesListTheBackup) {
  auto list = Runner().GetInstanceInfo(Ctx(), Catalog());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& inst = list->front();
  EXPECT_EQ(inst.Instance, "shard-1");
  EXPECT_FALSE(inst.Host.empty());
  ASSERT_EQ(inst.Backups.size(), 1u);
  const auto& b = inst.Backups.front();
  EXPECT_FALSE(b.ID.empty());
  EXPECT_EQ(b.BackupMode, "FULL");
  EXPECT_EQ(b.Wal, "STREAM");
  EXPECT_EQ(b.Status, "OK");
  EXPECT_EQ(b.CurrentTL, 1);
  EXPECT_EQ(b.BlockSize, 8192);
  EXPECT_GT(b.DataBytes, 0);
  EXPECT_GE(b.UncompressedBytes, b.DataBytes);
  EXPECT_GT(b.PgdataBytes, 0);
  EXPECT_FALSE(b.StartLsn.empty());
  EXPECT_FALSE(b.StopLsn.empty());
  EXPECT_FALSE(b.RecoveryTime.empty());
}

TEST_F(RealCatalog, ArchiveListsTheTimelineWithItsBackup) {
  auto backups = Runner().GetInstanceInfo(Ctx(), Catalog());
  ASSERT_TRUE(backups) << backups.error().Text();
  const std::string id = backups->at(0).Backups.at(0).ID;
  for (const std::string instance : {"shard-1", ""}) {
    auto list = Runner().GetArchiveInfo(Ctx(), Catalog(), instance);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 1u) << instance;
    EXPECT_EQ(list->front().Instance, "shard-1");
    ASSERT_EQ(list->front().Timelines.size(), 1u);
    const auto& tl = list->front().Timelines.front();
    EXPECT_EQ(tl.TL, 1);
    EXPECT_EQ(tl.MinSegno, "000000010000000000000001");
    EXPECT_EQ(tl.NSegments, 1);
    EXPECT_EQ(tl.Size, 16 << 20);
    EXPECT_DOUBLE_EQ(tl.Zratio, 1.0);
    ASSERT_EQ(tl.Backups.size(), 1u);
    EXPECT_EQ(tl.Backups.front().Id, id);
    EXPECT_EQ(tl.Backups.front().CurrentTli, 1);
  }
}

TEST_F(RealCatalog, EmptyCatalogHasNoInstances) {
  auto list = Runner().GetInstanceInfo(Ctx(), *dir_ + "/empty");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

TEST_F(RealCatalog, UtilityFailureCarriesItsStandardError) {
  auto list = Runner().GetInstanceInfo(Ctx(), *dir_ + "/missing");
  ASSERT_FALSE(list);
  const std::string text = list.error().Text();
  EXPECT_EQ(text.rfind("execute " + executables::PgTidekeep() + ": exit status 1: stderr: ", 0), 0u) << text;
  EXPECT_NE(text.find("missing"), std::string::npos) << text;
  EXPECT_TRUE(core::As<exec::ExitError>(list.error())) << text;
}

TEST(TidekeepRunner, NeedsAFactory) {
  auto runner = New(nullptr);
  ASSERT_FALSE(runner);
  EXPECT_TRUE(core::Is(runner.error(), ErrInvalidParam));
  EXPECT_EQ(runner.error().Text(), "factory not set: invalid param");
}

TEST(TidekeepRunner, MissingProgramIsReturnedUnchanged) {
  // The real factory over a program that is not there.
  class NotThere final : public exec::CommandFactory {
   public:
    bool CheckExist(const core::Context&, std::string_view) const override { return false; }
    core::Result<exec::CommandPtr> NewCommand(const core::Context& ctx, std::string_view,
                                              std::vector<std::string> args) const override {
      return exec::NewFactory()->NewCommand(ctx, "/nonexistent/pg_tidekeep", std::move(args));
    }
    core::Result<exec::CommandPtr> NewRemoteCommand(const core::Context&, std::string_view, std::string_view,
                                                    std::vector<std::string>) const override {
      return core::Fail(core::New("local only"));
    }
    CommandFactory& WithPort(int) override { return *this; }
    core::Error WithPrivateKey(std::string_view) override { return {}; }
    CommandFactory& WithTimeout(core::Duration) override { return *this; }
    CommandFactory& WithUser(std::string) override { return *this; }
    CommandFactory& WithKnownHostsFile(std::string) override { return *this; }
  };
  auto list = New(std::make_shared<NotThere>())->GetInstanceInfo(Ctx(), "/cat");
  ASSERT_FALSE(list);
  EXPECT_TRUE(core::Is(list.error(), exec::ErrNotFound)) << list.error().Text();
}

std::string WriteAnswer(const std::string& text) {
  static int n = 0;
  std::string path = fs::temp_directory_path() / ("tidekeep-answer-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(n++));
  std::ofstream(path) << text;
  return path;
}

TEST(TidekeepRunner, CommandLines) {
  struct Case {
    const char* name;
    std::string s3;
    bool archive;
    std::string instance;
    Args want;
  };
  const Case cases[] = {
      {"instances", "", false, "", {"show", "-B", "/cat", "--format=JSON"}},
      {"instances from S3",
       "/etc/s3.config",
       false,
       "",
       {"show", "-B", "/cat", "--format=JSON", "--s3", "minio", "--s3-config-file", "/etc/s3.config"}},
      {"archive of every instance", "", true, "", {"show", "-B", "/cat", "--format=JSON", "--archive"}},
      {"archive of one instance",
       "",
       true,
       "shard-2",
       {"show", "-B", "/cat", "--format=JSON", "--archive", "--instance=shard-2"}},
      {"archive from S3",
       "/etc/s3.config",
       true,
       "shard-2",
       {"show", "-B", "/cat", "--format=JSON", "--archive", "--instance=shard-2", "--s3", "minio",
        "--s3-config-file", "/etc/s3.config"}},
  };
  const std::string answer = WriteAnswer("[]");
  for (const auto& c : cases) {
    auto factory = std::make_shared<StandIn>(answer);
    auto runner = New(factory);
    runner->WithS3ConfigPath(c.s3);
    core::Error err;
    if (c.archive) {
      if (auto list = runner->GetArchiveInfo(Ctx(), "/cat", c.instance); !list) err = list.error();
    } else {
      if (auto list = runner->GetInstanceInfo(Ctx(), "/cat"); !list) err = list.error();
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(factory->program, executables::PgTidekeep()) << c.name;
    EXPECT_EQ(factory->args, c.want) << c.name;
  }
  fs::remove(answer);
}

TEST(TidekeepRunner, DecodesTheFirstValueOnly) {
  struct Case {
    const char* name;
    std::string output;
    bool fails;
    Args instances;  // the instance names read
  };
  const Case cases[] = {
      {"empty array", "[]\n", false, {}},
      {"unknown keys ignored", R"([{"instance":"a","extra":{"x":[1]},"backups":[{"id":"X","new-key":1}]}])", false,
       {"a"}},
      {"a second value ignored", R"([{"instance":"a"}] [{"instance":"b"}])", false, {"a"}},
      {"trailing text ignored", "[{\"instance\":\"a\"}]\nWARNING: something\n", false, {"a"}},
      {"string for an integer", R"([{"instance":"a","backups":[{"id":"X","data-bytes":"12"}]}])", true, {}},
      {"integer for a string", R"([{"instance":7}])", true, {}},
      {"object for the list", R"({"instance":"a"})", true, {}},
      {"no output", "", true, {}},
      {"cut short", R"([{"instance":"a")", true, {}},
  };
  for (const auto& c : cases) {
    const std::string answer = WriteAnswer(c.output);
    auto list = New(std::make_shared<StandIn>(answer))->GetInstanceInfo(Ctx(), "/cat");
    fs::remove(answer);
    if (c.fails) {
      EXPECT_FALSE(list) << c.name;
      continue;
    }
    ASSERT_TRUE(list) << c.name << ": " << list.error().Text();
    Args names;
    for (const auto& i : *list) names.push_back(i.Instance);
    EXPECT_EQ(names, c.instances) << c.name;
  }
}

TEST(TidekeepRunner, ArchiveFieldsDecoded) {
  const std::string answer = WriteAnswer(R"([{"instance":"shard-2","timelines":[
    {"tli":2,"parent-tli":1,"switchpoint":"0/3000000","min-segno":"000000020000000000000003",
     "max-segno":"000000020000000000000005","n-segments":3,"size":50331648,"zratio":2.5,
     "closest-backup-id":"R1","status":"OK",
     "backups":[{"id":"R2","current-tli":2,"parent-tli":1,"content-crc":4294967295,"data-bytes":9007199254740993}]}]}])");
  auto list = New(std::make_shared<StandIn>(answer))->GetArchiveInfo(Ctx(), "/cat", "");
  fs::remove(answer);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& tl = list->at(0).Timelines.at(0);
  EXPECT_EQ(tl.TL, 2);
  EXPECT_EQ(tl.ParentTL, 1);
  EXPECT_EQ(tl.Switchpoint, "0/3000000");
  EXPECT_EQ(tl.MaxSegno, "000000020000000000000005");
  EXPECT_EQ(tl.NSegments, 3);
  EXPECT_EQ(tl.Size, 50331648);
  EXPECT_DOUBLE_EQ(tl.Zratio, 2.5);
  EXPECT_EQ(tl.ClosestBackupId, "R1");
  ASSERT_EQ(tl.Backups.size(), 1u);
  EXPECT_EQ(tl.Backups[0].Id, "R2");
  EXPECT_EQ(tl.Backups[0].ParentTli, 1);
  EXPECT_EQ(tl.Backups[0].ContentCrc, 4294967295);
  EXPECT_EQ(tl.Backups[0].DataBytes, 9007199254740993);  // beyond a double's exact range
}

}  // namespace
}  // namespace vvz::adapter::tidekeep
