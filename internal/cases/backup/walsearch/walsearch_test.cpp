// The syncpoint search on WAL dump texts of a recording reader: which
// segments it reads and in what order, which marker line wins, the
// backup's stop position and recovery time, and the object-store listing;
// and the texts it parses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/cases/backup/walsearch/walsearch.h"

namespace vvz::cases::backup::walsearch {
namespace {

namespace fs = std::filesystem;

// Drives the syncpoint searcher on dump texts held in memory, so no pg_waldump runs. The Search
// fixture lays out a WAL directory under a fresh temporary root, gives its files chosen
// modification times and hands their dump texts to a shared RecordingReader. A test runs a search
// and then compares the syncpoint found and the segments read with what it expects. FakeS3
// replaces the object store in one test, and the last three tests call the parsing and comparing
// functions directly.
core::Context Ctx() { return core::Context::Background(); }

// A time of the test's day, seconds after 2026-12-18 00:00:00 UTC.
core::Time At(int64_t sec) { return core::Time::Unix(1797552000 + sec).UTC(); }

// Six fraction digits are needed: parseSyncPoint refuses a shorter fraction. Ts(90) gives
// 2026-12-18 00:01:30.000000 UTC.
std::string Ts(int64_t sec) {
  const auto f = At(sec).Fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.000000 UTC", f.year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

// A WAL dump line of a syncpoint whose record lies at record.
std::string Marker(const std::string& record, const std::string& csn, int64_t sec) {
  // The two numbered positions at the end are fixed, so tests tell markers apart by csn. The lsn
  // field is what a backup's stop position is held against.
  return fmt::format(
      "rmgr: LogicalMessage len (rec/tot): 120/120, tx: 755, lsn: {}, prev 0/03000028, desc: MESSAGE transactional, "
      "prefix \"KORVANE_SYNCPOINT csn {} ts: {}, 1 0/3000100, 2 0/5000200",
      record, csn, Ts(sec));
}

class RecordingReader final : public WalReader {
 public:
  core::Result<std::string> Exec(const core::Context&, const std::string& dir, const std::string& first,
                                 const std::string& last) override {
    // One segment is dumped per call, so both ends of the range carry the same name.
    EXPECT_EQ(first, last);
    dirs.push_back(dir);
    // Recorded before the failure check, so a failing segment appears in read too.
    read.push_back(first);
    if (fail == first) return core::Fail(core::New("execute pg_waldump: exit status 1"));
    // A reader of object-store segments finds the file in its directory.
    if (checkFiles) {
      EXPECT_TRUE(fs::exists(dir + "/" + first)) << dir;
    }
    auto it = outputs.find(first);
    return it == outputs.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> outputs;
  std::vector<std::string> read, dirs;
  std::string fail;
  bool checkFiles = false;
};

// Twenty fixed digits and four hexadecimal ones make the 24 characters of a segment name; Seg(10)
// ends in 000A.
std::string Seg(int n) { return fmt::format("00000001000000000000{:04X}", n); }

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X with the name it picks, so this must be a writable array.
    char tmpl[] = "/tmp/walsearch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/wal/shard-1");
    reader_ = std::make_shared<RecordingReader>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A segment file modified at sec, with the dump output text.
  void Segment(const std::string& name, int64_t sec, const std::string& output = "") {
    const std::string path = root_ + "/wal/shard-1/" + name;
    // The unnamed stream closes at the end of this statement. Were it still open, a later flush
    // would replace the time set by utimensat.
    std::ofstream(path) << "wal";
    // Access time comes first, then the modification time, by which the search ranks segments.
    struct timespec times[2] = {{At(sec).UnixSeconds(), 0}, {At(sec).UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (!output.empty()) reader_->outputs[name] = output;
  }
  SyncPointSearcherPtr Searcher() {
    // The extra slash must vanish in joining: WalPath is expected without a doubled one.
    auto s = NewSyncPointSearcher(reader_, root_ + "/", "shard-1");
    EXPECT_TRUE(s) << s.error().Text();
    // ASSERT macros need a void function, so a failure is reported by EXPECT and passed on as
    // null.
    return s ? std::move(*s) : nullptr;
  }

  std::string root_;
  std::shared_ptr<RecordingReader> reader_;
};

// From the target of 110 s the segments lie 110 s, 10 s and 190 s away, hence the order 2, 1, 3.
// Segment 1 holds a marker, so 3 stays unread.
TEST_F(Search, ReadsTheClosestSegmentsFirstAndStopsAtTheFirstThatHoldsOne) {
  Segment(Seg(1), 0, Marker("0/1000100", "11", 0));
  Segment(Seg(2), 100, "rmgr: Heap len (rec/tot): 54/54, tx: 1, lsn: 0/02000028, desc: INSERT\n");
  Segment(Seg(3), 300, Marker("0/3000100", "33", 290));
  // This file and the partial one are 9 s from the target, nearer than segment 2, and would be
  // read first if their names were accepted.
  Segment("00000001.history", 101);
  Segment(Seg(4) + ".partial", 101);
  auto s = Searcher();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WalPath(), root_ + "/wal/shard-1");

  // Closest to 110 s: segment 2 (no syncpoint), then 1 (100 s off) before 3.
  auto sp = s->SearchClosestSyncPoint(Ctx(), At(110));
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_EQ(sp->CSN, "11");
  EXPECT_EQ(sp->Time, At(0));
  EXPECT_EQ(sp->LSNs, (std::map<int, std::string>{{1, "0/3000100"}, {2, "0/5000200"}}));
  EXPECT_EQ(reader_->read, (std::vector<std::string>{Seg(2), Seg(1)})) << "only 24-character names, closest first";
  EXPECT_EQ(reader_->dirs.front(), root_ + "/wal/shard-1");

  // With a limit of one segment only the closest is read.
  reader_->read.clear();
  // Segment 2 uses up the limit, so the marker in segment 1 is out of reach and the search reports
  // none.
  s->WithWalLimit(1);
  sp = s->SearchClosestSyncPoint(Ctx(), At(110));
  ASSERT_FALSE(sp);
  EXPECT_TRUE(core::Is(sp.error(), ErrNoSyncPoints)) << sp.error().Text();
  EXPECT_EQ(reader_->read, std::vector<std::string>{Seg(2)});
}

TEST_F(Search, WithinASegmentTheClosestLineWinsAndTheEarlierOnATie) {
  // 10 s before and 10 s after: the earlier line; 3 s after beats 5 s
  // before; a line with the marker twice and a malformed line count for
  // nothing.
  const std::string out = Marker("0/1000100", "1", 90) + "\n" + Marker("0/1000200", "2", 110) + "\n" +
                          Marker("0/1000300", "3", 99) + " KORVANE_SYNCPOINT\n" +
                          "lsn: 0/1000400, KORVANE_SYNCPOINT csn 4 ts: 2026-12-18 00:01:40.123 UTC, 1 0/1\n";
  // Markers 1 and 2 tie at 10 s. Markers 3 and 4, at 1 s and 0 s, would win if they counted; the
  // fourth is malformed by its three-digit fraction.
  Segment(Seg(1), 100, out);
  auto sp = Searcher()->SearchClosestSyncPoint(Ctx(), At(100));
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_EQ(sp->CSN, "1");

  reader_->outputs[Seg(1)] = Marker("0/1000100", "5", 95) + "\n" + Marker("0/1000200", "6", 103) + "\n";
  sp = Searcher()->SearchClosestSyncPoint(Ctx(), At(100));
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_EQ(sp->CSN, "6");
}

TEST_F(Search, TheBackupKeepsTheSearchToTheWalWrittenAfterIt) {
  const std::string control =
      "#Configuration\nbackup-mode = FULL\nstop-lsn = 0/3000100\nrecovery-time = '2026-12-18 00:01:40+00'\n";
  // The recovery time is second 100. This segment is nearest to the target of 40 s, but its
  // modification time of 50 s rules it out.
  Segment(Seg(1), 50, Marker("0/2000000", "1", 50));  // before the backup's time
  // Marker 2 is a second nearer to the target than marker 3, yet its record equals stop-lsn;
  // 0/3000101 is the first position past it.
  Segment(Seg(3), 200, Marker("0/3000100", "2", 200) + "\n" + Marker("0/3000101", "3", 201));
  auto s = Searcher();
  s->WithBackupControl(control);
  auto sp = s->SearchClosestSyncPoint(Ctx(), At(40));
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_EQ(sp->CSN, "3") << "the record at the stop position itself is not after the backup";
  EXPECT_EQ(reader_->read, std::vector<std::string>{Seg(3)});

  // Every segment modified before the backup's time: nothing to search.
  auto late = Searcher();
  // The recovery time is second 3600, later than both files. Position 0/1 lies below both
  // segments' records, so the time alone empties the search.
  late->WithBackupControl("stop-lsn = 0/1\nrecovery-time = '2026-12-18 01:00:00+00'\n");
  sp = late->SearchClosestSyncPoint(Ctx(), At(40));
  ASSERT_FALSE(sp);
  EXPECT_TRUE(core::Is(sp.error(), ErrNoSyncPoints));
}

TEST_F(Search, AFailedDumpEndsTheSearch) {
  Segment(Seg(1), 10, Marker("0/1000100", "1", 10));
  Segment(Seg(2), 20);
  // Segment 2 matches the target exactly and is read first. Its error must come back unchanged,
  // without falling back to the marker in segment 1.
  reader_->fail = Seg(2);
  auto sp = Searcher()->SearchClosestSyncPoint(Ctx(), At(20));
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Text(), "execute pg_waldump: exit status 1");

  // Construction succeeds without the directory; the search is what fails.
  auto missing = NewSyncPointSearcher(reader_, root_, "shard-9");
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->SearchClosestSyncPoint(Ctx(), At(20))) << "no WAL directory";
  EXPECT_TRUE(core::Is(NewSyncPointSearcher(nullptr, root_, "shard-1").error(), ErrInvalidParam));
}

class FakeS3 final : public S3Client {
 public:
  core::Result<std::string> GetFullObject(const core::Context&, const std::string& name) override {
    got.push_back(name);
    auto it = objects.find(name);
    if (it == objects.end()) return core::Fail(core::New("object doesn't exist"));
    return it->second;
  }
  core::Result<std::vector<entities::backup::ObjectInfo>> GetObjectsMetadata(const core::Context&,
                                                                             std::string_view prefix) override {
    std::vector<entities::backup::ObjectInfo> out;
    for (const auto& [k, v] : objects) {
      // A plain prefix match that knows no directories: wal/shard-1 without a closing slash would
      // match wal/shard-10 as well. Narrowing the list is the searcher's work.
      if (k.starts_with(prefix)) out.push_back({k, times[k]});
    }
    return out;
  }
  std::map<std::string, std::string> objects;
  std::map<std::string, core::Time> times;
  std::vector<std::string> got;
};

TEST_F(Search, InObjectStorageOnlyTheInstancesOwnSegmentsAreListed) {
  auto s3 = std::make_shared<FakeS3>();
  auto put = [&](const std::string& key, int64_t sec, const std::string& out) {
    s3->objects[key] = "wal";
    s3->times[key] = At(sec);
    // The reader looks texts up by bare segment name, so the key is cut after its last slash.
    reader_->outputs[key.substr(key.rfind('/') + 1)] = out;
  };
  // This segment is 90 s from the target and the next two are 0 s away, so either of them would
  // win if it were listed.
  put("repo/wal/shard-1/" + Seg(1), 100, Marker("0/1000100", "1", 100));
  put("repo/wal/shard-10/" + Seg(2), 10, Marker("0/1000100", "10", 10));
  put("repo/wal/shard-1/old/" + Seg(3), 10, Marker("0/1000100", "deep", 10));
  reader_->checkFiles = true;
  // The root begins with a slash and the object keys do not, so the searcher must drop it to match
  // them.
  auto s = NewSyncPointSearcher(reader_, "/repo", "shard-1");
  ASSERT_TRUE(s);
  (*s)->WithS3Client(s3).WithTempDir(root_);
  auto sp = (*s)->SearchClosestSyncPoint(Ctx(), At(10));
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_EQ(sp->CSN, "1");
  EXPECT_EQ(s3->got, std::vector<std::string>{"repo/wal/shard-1/" + Seg(1)});
  // root_ doubles as the temporary directory, and SetUp put just wal in it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"wal"}) << "the temporary copy is removed";
}

TEST(SyncPointLine, Parse) {
  struct Case {
    // text is what follows the marker word, leading space included; an empty error means it must
    // parse.
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {" csn 7 ts: 2026-12-18 00:00:10.000001 UTC, 1 0/1, 2 A/B", ""},
      {" csn 7 ts: 2026-12-18 00:00:10.001 UTC, 1 0/1", "failed to parse korvane syncpoint timestamp: 2026-12-18 00:00:10.001 UTC"},
      {" csn 7 ts: 2026-12-18 00:00:10.000001 UTC, 1 0/1 x", "failed to parse LSN part: 1 0/1 x"},
      {" csn 7 ts: 2026-12-18 00:00:10.000001 UTC, one 0/1", "failed to convert LSN key to integer: not a decimal number: \"one\""},
      {" csn x ts: 2026-12-18 00:00:10.000001 UTC, 1 0/1", "input does not match the expected format"},
  };
  for (const auto& c : cases) {
    auto sp = parseSyncPoint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(sp) << c.text << ": " << sp.error().Text();
      EXPECT_EQ(sp->CSN, "7");
      // The fraction .000001 is 1000 in nanoseconds.
      EXPECT_EQ(sp->Time, core::Time::Unix(1797552010, 1000));
      EXPECT_EQ(sp->LSNs, (std::map<int, std::string>{{1, "0/1"}, {2, "A/B"}}));
    } else {
      ASSERT_FALSE(sp) << c.text;
      EXPECT_EQ(sp.error().Text(), c.error);
    }
  }
  // A zone this host does not know is read as UTC.
  auto t = parseSyncPointTime("2026-12-18 00:00:10.000000 XYZT");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, core::Time::Unix(1797552010));
}

TEST(BackupControl, StopPositionAndRecoveryTime) {
  auto got = getBackupLsnAndTime("stop-lsn = 0/2000100\nstop-lsn = '0/3000100'\nrecovery-time = '2026-12-18 00:00:10+00'\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first, "0/3000100") << "a later line wins";
  EXPECT_EQ(got->second, core::Time::Unix(1797552010));
  // The fourth text lacks recovery-time too, yet the malformed line is reported: lines are checked
  // before missing keys.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"stop-lsn = 0/1\nrecovery-time = '2026-12-18 00:00:10'\n", "failed to parse recovery-time: 2026-12-18 00:00:10"},
      {"recovery-time = '2026-12-18 00:00:10+00'\n", "stop-lsn not found in backup.control"},
      {"stop-lsn = 0/1\n", "recovery-time not found in backup.control"},
      {"stop-lsn = 0/1 = 2\n", "invalid stop-lsn in backup.control"},
      {"stop-lsn = 0/1\nrecovery-time=a=b\n", "invalid recovery-time in backup.control"},
  };
  for (const auto& [text, want] : bad) {
    auto r = getBackupLsnAndTime(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(Positions, CompareAsHexadecimalNumbers) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // As text 0/10 would sort before 0/9; as numbers it is 16 against 9. The part before the slash
  // decides first, so 1/0 exceeds 0/FFFFFFFF.
  for (const auto& c : std::vector<Case>{{"0/10", "0/9", 1}, {"0/9", "0/10", -1}, {"1/0", "0/FFFFFFFF", 1},
                                         {"A/B", "a/b", 0}, {"0/1", "0/1", 0}}) {
    auto r = compareLSN(c.a, c.b);
    ASSERT_TRUE(r) << c.a;
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
  for (const char* bad : {"0", "0/1/2", "0/x", "/1"}) {
    auto r = compareLSN(bad, "0/1");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(core::Is(r.error(), ErrParseLSN));
  }
  // The doubled slash collapses and the leading one stays; below, x/.. cancels out and the empty
  // part adds nothing.
  EXPECT_EQ(JoinPath({"/b/", "wal", "shard-1"}), "/b/wal/shard-1");
  EXPECT_EQ(JoinPath({"b//x/..", "", "c/"}), "b/c");
}

}  // namespace
}  // namespace vvz::cases::backup::walsearch
