// The repository listing: its checks, the missing description, the
// grouping and filtering of backups, the archive rows and the unit texts,
// printed by the real printer as JSON and read back.

#include <gtest/gtest.h>

#include "internal/adapter/os/errors.h"
#include "internal/adapter/s3/errors.h"
#include "internal/cases/backup/tidekeep/show/show.h"
#include "internal/json/json.h"

namespace vvz::cases::backup::tidekeep::show {
namespace {

namespace tk = adapter::tidekeep;
using Strings = std::vector<std::string>;

core::Context Ctx() { return core::Context::Background(); }

// A set err wins over info. An unset err means success, so a test that sets neither gets an empty
// description.
class FakeStrategy final : public Strategy {
 public:
  std::string BackupPath() const override { return "/cat/backup_info"; }
  core::Result<entities::backup::BackupInfo> GetBackupInfo(const core::Context&) override {
    if (err) return core::Fail(err);
    return info;
  }
  entities::backup::BackupInfo info;
  core::Error err;
};

// Answers from plain fields and notes what it was asked. It does no filtering of its own: rows
// missing from an output were dropped by the case, and an instance meant for the archive listing
// shows only in the noted call.
class FakeAdapter final : public Adapter {
 public:
  core::Result<std::vector<tk::TidekeepArchiveInfo>> GetArchiveInfo(const core::Context&, const std::string& path,
                                                                     const std::string& instance) const override {
    // With an empty instance the note ends in a space, as in "/cat ", which tells an archive call
    // from the "/cat" of an instance call.
    asked = path + " " + instance;
    if (err) return core::Fail(err);
    return archive;
  }
  core::Result<std::vector<tk::TidekeepInstanceInfo>> GetInstanceInfo(const core::Context&,
                                                                       const std::string& path) const override {
    asked = path;
    if (err) return core::Fail(err);
    return instances;
  }
  std::vector<tk::TidekeepInstanceInfo> instances;
  std::vector<tk::TidekeepArchiveInfo> archive;
  core::Error err;
  // Mutable because the adapter's methods are const. It stays empty until the first call, so an
  // empty value proves that the catalog was not read.
  mutable std::string asked;
};

// The defaults give round texts: 1536 stored bytes print as "1.5KiB", 3072 uncompressed over 1536
// stored as "2.00", 16 << 20 WAL bytes as "16MiB", and the timelines as "2/1".
tk::TidekeepBackupInfo Backup(std::string id, std::string mode, int64_t data = 1536, int64_t uncompressed = 3072) {
  tk::TidekeepBackupInfo b;
  b.ID = std::move(id);
  b.BackupMode = std::move(mode);
  b.Wal = "STREAM";
  b.CurrentTL = 2;
  b.ParentTL = 1;
  b.DataBytes = data;
  b.WalBytes = 16 << 20;
  b.UncompressedBytes = uncompressed;
  b.StartLsn = "0/2000028";
  b.StopLsn = "0/2000138";
  b.RecoveryTime = "2026-12-17 21:48:23+00";
  b.Status = "OK";
  return b;
}

// shard-1 and shard-2 hold backup A, shard-1 also B; shard-3 is not in the
// description.
struct Fixture {
  // The case shares the strategy and the adapter with the fixture, so a test can still change
  // their fields after New() and look at them after the run.
  std::shared_ptr<FakeStrategy> strategy = std::make_shared<FakeStrategy>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  exec::BufferWriter out;

  Fixture() {
    strategy->info.ServerInfo["shard-1"].HostName = "db1";
    strategy->info.ServerInfo["shard-2"].HostName = "db2";
    // The catalog's Host is "tool-host" everywhere, unlike the description's db1 and db2, so a row
    // shows which of the two sources its host was taken from. Backup B has zero sizes for the "0B"
    // and "-" texts.
    adapter->instances = {
        {.Instance = "shard-1", .Host = "tool-host", .Backups = {Backup("A", "FULL"), Backup("B", "DELTA", 0, 0)}},
        {.Instance = "shard-2", .Host = "tool-host", .Backups = {Backup("A", "FULL", 1023, 1023)}},
    };
  }

  // Runs the case printing JSON; the output read back.
  json::ordered_json Run(Case& c) {
    // EXPECT is used because ASSERT cannot return from a function with a result. After a parse
    // failure the caller gets a null document, and its own checks fail next.
    auto err = c.Exec(Ctx());
    EXPECT_FALSE(err) << err.Text();
    auto doc = json::Parse(out.String());
    EXPECT_TRUE(doc) << out.String();
    return doc ? *doc : json::ordered_json();
  }

  // The case is given a plain pointer to out, so the fixture must outlive it.
  std::unique_ptr<Case> New() {
    auto p = printer::NewPrinter("json");
    auto c = NewCase(strategy, "/cat", &out, PrinterOf(std::move(*p)), adapter);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
};

// "title: instance,instance" per block.
Strings Blocks(const json::ordered_json& doc) {
  // Flattening each block to one line lets a test compare titles, block order and row order in one
  // step, for example "BACKUP ID 'A': shard-1 shard-2".
  Strings blocks;
  for (const auto& item : doc) {
    std::string line = item["Title"].get<std::string>() + ":";
    for (const auto& row : item["Messages"]) line += " " + row["instance"].get<std::string>();
    blocks.push_back(line);
  }
  return blocks;
}

TEST(ShowCase, NewCaseChecksItsCollaborators) {
  Fixture f;
  auto p = PrinterOf(std::move(*printer::NewPrinter("json")));
  struct Case {
    const char* want;
    std::shared_ptr<Strategy> strategy;
    exec::Writer* wr;
    std::shared_ptr<Adapter> adapter;
  };
  // Each row leaves out exactly one collaborator, so the expected text shows which check answered.
  const Case cases[] = {
      {"strategy not set: invalid param", nullptr, &f.out, f.adapter},
      {"writer not set: invalid param", f.strategy, nullptr, f.adapter},
      {"tidekeep adapter not set: invalid param", f.strategy, &f.out, nullptr},
  };
  for (const auto& c : cases) {
    auto got = NewCase(c.strategy, "/cat", c.wr, p, c.adapter);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(core::Is(got.error(), ErrInvalidParam));
  }
  EXPECT_TRUE(NewCase(f.strategy, "/cat", &f.out, nullptr, f.adapter)) << "the printer is not checked";
}

TEST(ShowCase, MissingDescriptionMeansNoBackups) {
  struct Case {
    const char* name;
    core::Error err;
    bool noBackups;
  };
  // A missing file and a missing S3 object both count as "no backups", also when the sentinel is
  // wrapped in a longer error as in the first row. Other read errors keep their own text.
  const Case cases[] = {
      {"file", core::Errorw(adapter::os::ErrNotExist, "open /cat/backup_info: {}", adapter::os::ErrNotExist), true},
      {"object", adapter::s3::ErrObjectNotExist, true},
      {"unreadable", core::New("open /cat/backup_info: permission denied"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.strategy->err = c.err;
    auto err = f.New()->Exec(Ctx());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(core::Is(err, ErrNoBackups), c.noBackups) << c.name;
    if (c.noBackups) {
      EXPECT_EQ(err.Text(), "backup info file /cat/backup_info not exists: no backups") << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.err.Text()) << c.name;
    }
    EXPECT_EQ(f.out.String(), "") << c.name;
    EXPECT_EQ(f.adapter->asked, "") << c.name << ": the catalog is not asked";
  }
}

TEST(ShowCase, BackupsGroupedByIdAndFiltered) {
  struct Case {
    const char* name;
    std::string instance, backupID;
    Strings want;
  };
  // The two filters apply together, and an empty string switches a filter off. Backup B exists
  // only on shard-1, so asking for it on shard-2 leaves no block at all rather than an empty one.
  // "shard" is a prefix of both names and still matches nothing.
  const Case cases[] = {
      {"everything", "", "", {"BACKUP ID 'A': shard-1 shard-2", "BACKUP ID 'B': shard-1"}},
      {"one instance", "shard-1", "", {"BACKUP ID 'A': shard-1", "BACKUP ID 'B': shard-1"}},
      {"one backup", "", "A", {"BACKUP ID 'A': shard-1 shard-2"}},
      {"a backup of one instance only", "shard-2", "B", {}},
      {"instance names match exactly", "shard", "", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto sc = f.New();
    sc->WithInstance(c.instance).WithBackupID(c.backupID);
    EXPECT_EQ(Blocks(f.Run(*sc)), c.want) << c.name;
    EXPECT_EQ(f.adapter->asked, "/cat") << c.name;
  }
}

TEST(ShowCase, BackupRowValues) {
  Fixture f;
  // shard-3 is added to the catalog only. Its row must still appear, with an empty host, instead
  // of being dropped or failing the listing.
  f.adapter->instances.push_back({.Instance = "shard-3", .Host = "tool-host", .Backups = {Backup("A", "PAGE")}});
  auto doc = f.Run(*f.New());
  ASSERT_EQ(doc.size(), 2u);
  const auto& rows = doc[0]["Messages"];
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the dumped text fixes the names and the order of the keys as well as the values.
  EXPECT_EQ(json::Dump(rows[0]),
            R"({"instance":"shard-1","host":"db1","recovery-time":"2026-12-17 21:48:23+00","backup-mode":"FULL",)"
            R"("wal-mode":"STREAM","tli":"2/1","data":"1.5KiB","wal":"16MiB","z-ratio":"2.00",)"
            R"("start-lsn":"0/2000028","stop-lsn":"0/2000138","status":"OK"})");
  EXPECT_EQ(rows[1]["host"], "db2");
  EXPECT_EQ(rows[1]["data"], "1023B");
  // 1023 uncompressed over 1023 stored bytes gives "1.00", and 1023 is also the largest size still
  // printed in plain bytes.
  EXPECT_EQ(rows[1]["z-ratio"], "1.00");
  EXPECT_EQ(rows[2]["host"], "") << "a group the description does not list";
  const auto& b = doc[1]["Messages"][0];
  EXPECT_EQ(b["backup-mode"], "DELTA");
  EXPECT_EQ(b["data"], "0B");
  // Zero stored bytes cannot be a divisor, so a dash takes the place of the ratio.
  EXPECT_EQ(b["z-ratio"], "-");
}

TEST(ShowCase, ArchiveRowsPerTimeline) {
  Fixture f;
  // ParentTL is left at zero and must print as "0". The size is four segments of 16 MiB, 4 *
  // 16777216 = 67108864.
  tk::TidekeepTimeline t1{.TL = 1, .Switchpoint = "0/0", .MinSegno = "000000010000000000000001",
                          .MaxSegno = "000000010000000000000004", .NSegments = 4, .Size = 67108864, .Zratio = 1,
                          .Status = "OK"};
  // Only the number of backups matters here: two empty entries print as "2" in n-backups.
  t1.Backups.resize(2);
  tk::TidekeepTimeline t2{.TL = 2, .ParentTL = 1, .Switchpoint = "0/4000A0", .Size = 2048, .Zratio = 2.345,
                          .Status = "DEGRADED"};
  f.adapter->archive = {{.Instance = "shard-1", .Timelines = {t1, t2}}, {.Instance = "shard-2", .Timelines = {t1}}};
  auto sc = f.New();
  sc->WithArchive(true).WithInstance("");
  auto doc = f.Run(*sc);
  EXPECT_EQ(f.adapter->asked, "/cat ");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["Title"], "ARCHIVE INSTANCE 'shard-1'");
  EXPECT_EQ(doc[1]["Title"], "ARCHIVE INSTANCE 'shard-2'");
  ASSERT_EQ(doc[0]["Messages"].size(), 2u);
  // Archive sizes are printed as bare byte counts, unlike the scaled sizes of the backup rows.
  EXPECT_EQ(json::Dump(doc[0]["Messages"][0]),
            R"({"tli":"1","parent-tli":"0","switchpoint":"0/0","min-segno":"000000010000000000000001",)"
            R"("max-segno":"000000010000000000000004","n-segments":"4","size":"67108864","z-ratio":"1.00",)"
            R"("n-backups":"2","status":"OK"})");
  const auto& second = doc[0]["Messages"][1];
  EXPECT_EQ(second["parent-tli"], "1");
  EXPECT_EQ(second["size"], "2048");
  // The ratio comes ready from the catalog and is only rounded to two decimals, 2.345 to "2.35".
  EXPECT_EQ(second["z-ratio"], "2.35");
  EXPECT_EQ(second["n-backups"], "0");

  Fixture one;
  // The fake does not filter, so the instance is checked in the noted call, and the result of the
  // run does not matter.
  one.New()->WithArchive(true).WithInstance("shard-2").Exec(Ctx());
  EXPECT_EQ(one.adapter->asked, "/cat shard-2");
}

TEST(ShowCase, CatalogFailureIsReturned) {
  // The archive listing and the backup listing use different adapter calls, so both are tried.
  // Each must return the error text unchanged and print nothing.
  for (bool archive : {false, true}) {
    Fixture f;
    f.adapter->err = core::New("execute pg_tidekeep: exit status 1: stderr: ERROR: broken");
    auto sc = f.New();
    sc->WithArchive(archive);
    auto err = sc->Exec(Ctx());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), f.adapter->err.Text());
    EXPECT_EQ(f.out.String(), "");
  }
}

TEST(ShowUnits, BytesAndRatios) {
  // Up to two decimals are kept and trailing zeros dropped: 23213400 / 1048576 is about 22.138 and
  // prints as "22.14MiB". The unit is chosen before rounding, so 1048575 stays in KiB and its
  // 1023.999 rounds up to "1024KiB". INT64_MAX is one byte short of 8 EiB and rounds to it.
  const std::pair<int64_t, const char*> bytes[] = {
      {0, "0B"},          {1023, "1023B"},           {1024, "1KiB"},           {1536, "1.5KiB"},
      {23213400, "22.14MiB"}, {16 << 20, "16MiB"}, {5LL << 40, "5TiB"},      {INT64_MAX, "8EiB"},
      {1048575, "1024KiB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(ScaleBytes(n), want) << n;
  // The first argument is the uncompressed size and the second the stored size. A zero stored size
  // gives a dash whatever the first is.
  EXPECT_EQ(ZRatio(200, 100), "2.00");
  EXPECT_EQ(ZRatio(1, 3), "0.33");
  EXPECT_EQ(ZRatio(0, 0), "-");
  EXPECT_EQ(ZRatio(10, 0), "-");
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep::show
