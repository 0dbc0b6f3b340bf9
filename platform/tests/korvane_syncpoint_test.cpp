// Syncpoints of the joined groups: the procedure's row names every group
// once with a position it had really reached, and every group's WAL holds
// the marker that the WAL dump shows on one line with the record's own
// position, the CSN, the time and every group's position. A group that
// cannot be reached fails the call.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

namespace tpg = testsupport::postgres;

constexpr const char* kCall = "CALL korvane.create_syncpoint(NULL, NULL)";

struct Syncpoint {
  int64_t csn = 0;
  std::string lsns;
};

// A syncpoint line of a WAL dump, read the way a point-in-time restore
// reads it.
struct Marker {
  std::string record;  // the record's own position
  std::string csn;
  std::string ts;
  std::map<int, std::string> lsns;
};

// Splits s at every occurrence of sep.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + sep.size();
  }
}

// The markers of a dump's output; a line that has the marker but not the
// form fails the test.
std::vector<Marker> Markers(const std::string& dump) {
  static const std::regex kRecord("lsn: ([0-9A-F/]+),");
  static const std::regex kAfter(".* csn (\\d+) ts: (.*?), (.*)$");
  static const std::regex kTime("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} UTC");
  std::vector<Marker> out;
  for (const auto& line : Split(dump, "\n")) {
    const auto parts = Split(line, "KORVANE_SYNCPOINT");
    if (parts.size() == 1) continue;
    EXPECT_EQ(parts.size(), 2u) << line;
    if (parts.size() != 2) continue;
    Marker m;
    std::smatch got;
    if (!std::regex_search(line, got, kRecord)) {
      ADD_FAILURE() << "no record position: " << line;
      continue;
    }
    m.record = got[1];
    if (!std::regex_match(parts[1], got, kAfter)) {
      ADD_FAILURE() << "not a syncpoint: " << line;
      continue;
    }
    m.csn = got[1];
    m.ts = got[2];
    EXPECT_TRUE(std::regex_match(m.ts, kTime)) << line;
    for (const auto& pair : Split(got[3], ", ")) {
      const auto fields = Split(pair, " ");
      EXPECT_EQ(fields.size(), 2u) << "pair '" << pair << "' of " << line;
      if (fields.size() != 2) continue;
      m.lsns[std::stoi(fields[0])] = fields[1];
    }
    out.push_back(std::move(m));
  }
  return out;
}

class SyncpointTest : public KorvaneClusterTest {
 protected:
  static core::Result<Syncpoint> Create(int id) {
    auto s = Connect(id);
    if (!s) return core::Fail(core::New("no session"));
    auto rows = s->Query(kCall);
    if (!rows) return core::Fail(rows.error());
    if (rows->size() != 1 || rows->front().size() != 2 || !rows->front()[0] || !rows->front()[1])
      return core::Fail(core::New("the call did not answer one row of two values"));
    return Syncpoint{std::stoll(*rows->front()[0]), *rows->front()[1]};
  }

  // Whether position a lies at or after b on group id.
  static bool AtOrAfter(int id, const std::string& a, const std::string& b) {
    return Value(id, fmt::format("SELECT {}::pg_lsn >= {}::pg_lsn", pg::QL(a), pg::QL(b))) == "t";
  }

  // The WAL dump of group id from the segment of position from to the
  // segment being written, the latter closed first so that it is whole.
  static std::string Dump(int id, const std::string& from) {
    const std::string first = Value(id, fmt::format("SELECT pg_walfile_name({}::pg_lsn)", pg::QL(from)));
    const std::string last = Value(id, "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    Exec(id, "SELECT pg_switch_wal()");
    auto bin = tpg::BinDir();
    EXPECT_TRUE(bin.has_value()) << (bin ? "" : bin.error().Text());
    if (!bin) return "";
    auto out = tpg::RunChecked({*bin + "/pg_waldump", "-p", Group(id).server->DataDir() + "/pg_wal", first, last});
    EXPECT_TRUE(out.has_value()) << "group " << id << ": " << (out ? "" : out.error().Text());
    return out ? *out : "";
  }
};

TEST_F(SyncpointTest, EveryGroupIsNamedOnceAndMarkedInItsWal) {
  std::map<int, std::string> before;
  for (int id = 1; id <= kGroups; ++id) before[id] = Value(id, "SELECT pg_current_wal_insert_lsn()");

  auto sp = Create(2);
  ASSERT_TRUE(sp) << sp.error().Text();
  EXPECT_NE(sp->csn, 0);
  // What each group had made durable when the call answered.
  std::map<int, std::string> flushed;
  for (int id = 1; id <= kGroups; ++id) flushed[id] = Value(id, "SELECT pg_current_wal_flush_lsn()");

  // {"(1,<lsn>)","(2,<lsn>)","(3,<lsn>)"}: every group once, in id order.
  static const std::regex kList(R"re(\{"\(1,([0-9A-F]+/[0-9A-F]+)\)","\(2,([0-9A-F]+/[0-9A-F]+)\)","\(3,([0-9A-F]+/[0-9A-F]+)\)"\})re");
  std::smatch got;
  ASSERT_TRUE(std::regex_match(sp->lsns, got, kList)) << sp->lsns;
  std::map<int, std::string> lsns;
  for (int id = 1; id <= kGroups; ++id) lsns[id] = got[id];

  for (int id = 1; id <= kGroups; ++id) {
    SCOPED_TRACE(fmt::format("group {}", id));
    // A position the group had reached during the call.
    EXPECT_TRUE(AtOrAfter(id, lsns[id], before[id])) << lsns[id] << " before " << before[id];
    EXPECT_TRUE(AtOrAfter(id, flushed[id], lsns[id])) << lsns[id] << " after " << flushed[id];

    std::vector<Marker> found;
    for (auto& m : Markers(Dump(id, lsns[id]))) {
      if (m.csn == std::to_string(sp->csn)) found.push_back(std::move(m));
    }
    ASSERT_EQ(found.size(), 1u) << "the syncpoint's marker once in the WAL";
    EXPECT_EQ(found[0].lsns, lsns);
    // The marker follows the position it records, and was durable when
    // the call answered.
    EXPECT_TRUE(AtOrAfter(id, found[0].record, lsns[id])) << found[0].record;
    EXPECT_FALSE(AtOrAfter(id, found[0].record, flushed[id])) << found[0].record << " after " << flushed[id];
  }

  // A later syncpoint, taken on another group, has a greater CSN and
  // positions no earlier than the first one's.
  auto next = Create(3);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_GT(next->csn, sp->csn);
  ASSERT_TRUE(std::regex_match(next->lsns, got, kList)) << next->lsns;
  for (int id = 1; id <= kGroups; ++id) EXPECT_TRUE(AtOrAfter(id, got[id], lsns[id])) << "group " << id;
}

TEST_F(SyncpointTest, AGroupThatCannotBeReachedFailsTheCall) {
  ASSERT_FALSE(Group(3).server->Stop());
  auto sp = Create(1);
  auto started = Group(3).server->Start();
  ASSERT_FALSE(started) << started.Text();
  ASSERT_FALSE(sp) << "answered " << sp->csn << " " << sp->lsns;
  EXPECT_NE(sp.error().Text().find("replication group 3"), std::string::npos) << sp.error().Text();

  // Back again, the group takes part once more.
  auto again = Create(1);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->lsns.find("\"(3,"), std::string::npos) << again->lsns;
}

TEST_F(SyncpointTest, OnlyForAdministrators) {
  Exec(1, "SET korvane.broadcast_ddl = off; CREATE ROLE sp_plain LOGIN");
  {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec("SET ROLE sp_plain"));
    auto rows = s->Query(kCall);
    EXPECT_FALSE(rows);
    EXPECT_EQ(s->LastState(), "42501");
  }
  Exec(1, "SET korvane.broadcast_ddl = off; DROP ROLE sp_plain");
}

}  // namespace
}  // namespace vvz::platformtest
