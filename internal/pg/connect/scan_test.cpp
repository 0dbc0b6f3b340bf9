/*
 * Checks the row scanner on rows given as literals, then the text decoders and argument encoders
 * beneath it. The records declared first cover the ways a field can be described; the scanner
 * tests feed FakeRows through ScanOne or ScanAll and look at the filled destination or the error
 * text. An Error converts to true on failure, so ASSERT_FALSE around a scan means that it
 * succeeded.
 */
#include "internal/pg/connect/scan.h"

#include <gtest/gtest.h>

#include "internal/pg/connect/fake_rows_test.h"
#include "internal/pg/connect/oid.h"

namespace vvz::pg::connect {
namespace {

using testing::FakeRows;

struct Spec {
  std::string Name;
  static constexpr auto DBFields() { return std::make_tuple(VVZ_DB_FIELD(Spec, Name)); }
};

struct Base {
  int64_t ID = 0;
  std::string Note;
  static constexpr auto DBFields() { return std::make_tuple(VVZ_DB_FIELD(Base, ID), VVZ_DB_FIELD(Base, Note)); }
};

// Covers the naming rules together: mapped name, explicit tag, tag "-", nested record behind a
// pointer, and embedded records without and with a prefix. Note also exists in Base, which sets up
// the name clash that RecordColumns checks.
struct Table {
  std::string SchemaName;
  std::string TableName;
  int64_t SrvID = 0;
  std::string Secret;
  std::unique_ptr<Spec> Nested;
  std::string Note;
  Base Common;
  Base Other;
  static constexpr auto DBFields() {
    return std::make_tuple(VVZ_DB_FIELD(Table, SchemaName), VVZ_DB_FIELD(Table, TableName),
                           VVZ_DB_FIELD(Table, SrvID, "srvid"), VVZ_DB_FIELD(Table, Secret, "-"),
                           VVZ_DB_FIELD(Table, Nested, "spec"), VVZ_DB_FIELD(Table, Note),
                           VVZ_DB_EMBED(Table, Common), VVZ_DB_EMBED(Table, Other, "x"));
  }
};

// Described only for JSON: its keys name the columns.
struct JsonOnly {
  std::string Host;
  int Port = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &JsonOnly::Host), json::Field("port", &JsonOnly::Port));
  }
};

const API kAPI;

// "X509Cert" splits after the digit, "OID" has no lowercase letter to split at, and in "ABCDef"
// the last capital of the run starts the next word.
TEST(SnakeCaseMapper, Names) {
  std::pair<std::string, std::string> cases[] = {
      {"SchemaName", "schema_name"}, {"UserID", "user_id"},     {"HTTPServer", "http_server"},
      {"RgID", "rg_id"},             {"X509Cert", "x509_cert"}, {"OID", "oid"},
      {"name", "name"},              {"", ""},                  {"ABCDef", "abc_def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SnakeCaseMapper(in), want) << in;
}

TEST(RowScanner, RecordColumns) {
  // Common is embedded without a tag, so "id" reaches Common.ID; Other carries the tag "x", so its
  // columns need the "x." prefix.
  FakeRows rows({"schema_name", "table_name", "srvid", "spec.name", "id", "note", "x.id", "x.note"},
                {{"public", "t", "7", "s1", "42", "outer", "9", "inner"}});
  Table t;
  ASSERT_FALSE(ScanOne(kAPI, t, rows));
  EXPECT_EQ(t.SchemaName, "public");
  EXPECT_EQ(t.TableName, "t");
  EXPECT_EQ(t.SrvID, 7);
  ASSERT_TRUE(t.Nested);  // a null reference gets a new record
  EXPECT_EQ(t.Nested->Name, "s1");
  EXPECT_EQ(t.Common.ID, 42);
  EXPECT_EQ(t.Note, "outer");  // the outer field wins over the embedded one
  EXPECT_EQ(t.Common.Note, "");
  EXPECT_EQ(t.Other.ID, 9);
  EXPECT_EQ(t.Other.Note, "inner");
}

TEST(RowScanner, Failures) {
  // want holds the whole chain of wrappers, outermost first: "starting" marks a failure over the
  // columns, "scanFn" one over a row's values.
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string want;
  } cases[] = {
      {"skipped field", {"secret"}, {{"x"}},
       "rowscan: scanning: rowscan: doing scan: rowscan: starting: rowscan: column: 'secret': no corresponding "
       "field found, or it's unexported in vvz::pg::connect::{anonymous}::Table"},
      {"duplicate", {"id", "id"}, {{"1", "2"}},
       "rowscan: scanning: rowscan: doing scan: rowscan: starting: duplicate columns: rowscan: rows contain a "
       "duplicate column 'id'"},
      {"bad value", {"srvid"}, {{"x"}},
       "rowscan: scanning: rowscan: doing scan: rowscan: scanFn: rowscan: scan row into struct fields: can't scan "
       "into dest[0]: cannot decode \"x\" as integer"},
      {"none", {"id"}, {}, "rowscan: no row was found"},
      {"three", {"id"}, {{"1"}, {"2"}, {"3"}}, "expected 1 row, got: 3"},
  };
  for (auto& c : cases) {
    FakeRows rows(c.columns, c.rows);
    Table t;
    // No case selects schema_name, so this value shows that fields without a column keep what they
    // held.
    t.SchemaName = "untouched";
    auto err = ScanOne(kAPI, t, rows);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(t.SchemaName, "untouched") << c.name;
    if (c.name == "three") {
      EXPECT_EQ(t.Common.ID, 3);  // every row was scanned; the last stays
    }
  }
  FakeRows none({"id"}, {});
  Table t;
  EXPECT_EQ(ScanOne(kAPI, t, none), ErrNoRowFound);
}

TEST(RowScanner, Lists) {
  {
    // Starts with three elements to show that ScanAll empties the list even when there are no
    // rows.
    std::vector<Table> list(3);
    FakeRows rows({"id"}, {});
    ASSERT_FALSE(ScanAll(kAPI, list, rows));
    EXPECT_TRUE(list.empty());
  }
  {
    std::vector<std::unique_ptr<Table>> list;
    FakeRows rows({"schema_name"}, {{"a"}, {"b"}});
    ASSERT_FALSE(ScanAll(kAPI, list, rows));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->SchemaName, "a");
    EXPECT_EQ(list[1]->SchemaName, "b");
  }
  {
    std::vector<std::string> list;
    FakeRows rows({"v"}, {{"a"}, {"b"}});
    ASSERT_FALSE(ScanAll(kAPI, list, rows));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    // The column count is checked on the first Scan, so a row is needed to bring out this error.
    FakeRows two({"v", "w"}, {{"a", "b"}});
    auto err = ScanAll(kAPI, list, two);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("to scan into a primitive type, columns number must be exactly 1, got: 2"),
              std::string::npos)
        << err.Text();
  }
  {
    // A failing row ends the scan; rows before it stay.
    std::vector<int> list;
    // "x" fails before its element is added, and the scan returns without reaching "3".
    FakeRows rows({"v"}, {{"1"}, {"x"}, {"3"}});
    ASSERT_TRUE(ScanAll(kAPI, list, rows));
    EXPECT_EQ(list, std::vector<int>{1});
  }
  {
    std::vector<Table> list;
    FakeRows rows({"id"}, {{"1"}});
    // The one row scans well; the error appears only when ScanAll asks rows.Err() after the loop.
    rows.err_ = core::New("connection lost");
    auto err = ScanAll(kAPI, list, rows);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "rowscan: rows final error: connection lost");
  }
}

TEST(RowScanner, MapsAndSingleValues) {
  // Scanning adds to a map instead of replacing it: "kept" stays, and "a" and "b" make three. The
  // optional value type lets the NULL in.
  std::map<std::string, std::optional<std::string>> m = {{"kept", "k"}};
  FakeRows rows({"a", "b"}, {{"1", std::nullopt}});
  ASSERT_FALSE(ScanOne(kAPI, m, rows));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "1");
  EXPECT_EQ(m["b"], std::nullopt);
  EXPECT_EQ(m["kept"], "k");

  // A map with a non-string key compiles and is refused at run time, when the first row is
  // scanned.
  std::map<int, std::string> bad;
  FakeRows rows2({"a"}, {{"1"}});
  auto err = ScanOne(kAPI, bad, rows2);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("map must have string key, got: int"), std::string::npos) << err.Text();

  OID oid;
  FakeRows one({"oid"}, {{"16384"}});
  ASSERT_FALSE(ScanOne(kAPI, oid, one));
  EXPECT_EQ(oid.OIDValue().first, 16384u);
  // The same oid is scanned again, so NULL must replace the earlier 16384.
  FakeRows null_oid({"oid"}, {{std::nullopt}});
  ASSERT_FALSE(ScanOne(kAPI, oid, null_oid));
  EXPECT_TRUE(oid.IsNull());
  auto v = oid.Value();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsNull());
  // A default-constructed OID is not the same as NULL: it cannot be encoded at all.
  EXPECT_EQ(OID().Value().error().Text(), "cannot encode status undefined");

  JsonOnly j;
  // The JSON keys serve as tags, so they are matched as written and skip the name mapper.
  FakeRows jr({"host", "port"}, {{"h", "5432"}});
  ASSERT_FALSE(ScanOne(kAPI, j, jr));
  EXPECT_EQ(j.Host, "h");
  EXPECT_EQ(j.Port, 5432);
}

TEST(Values, Decoding) {
  // nullptr stands for SQL NULL.
  auto dec = [](auto& out, const char* text) {
    DBValue v{text ? std::string_view(text) : std::string_view(), text == nullptr, 0};
    return Decode(v, out);
  };
  int16_t small = 0;
  EXPECT_FALSE(dec(small, "-32768"));
  EXPECT_EQ(small, -32768);
  // 40000 is above the int16_t maximum of 32767 and must fail, not wrap.
  EXPECT_TRUE(dec(small, "40000"));
  uint32_t u = 0;
  EXPECT_TRUE(dec(u, "-1"));
  bool b = false;
  EXPECT_FALSE(dec(b, "t"));
  EXPECT_TRUE(b);
  std::string s;
  EXPECT_EQ(dec(s, nullptr).Text(), "cannot scan NULL into string");
  std::optional<int> oi = 5;
  EXPECT_FALSE(dec(oi, nullptr));
  EXPECT_FALSE(oi.has_value());
  std::vector<std::optional<std::string>> arr;
  // Only the bare NULL is a null element; the quoted one is the four-letter text.
  EXPECT_FALSE(dec(arr, R"({a,"b c","d\"e",NULL,"NULL"})"));
  EXPECT_EQ(arr, (std::vector<std::optional<std::string>>{"a", "b c", "d\"e", std::nullopt, "NULL"}));
  std::vector<int> ints;
  EXPECT_FALSE(dec(ints, "{}"));
  EXPECT_TRUE(ints.empty());
  double d = 0;
  EXPECT_FALSE(dec(d, "1.5"));
  EXPECT_EQ(d, 1.5);
  core::Time t;
  EXPECT_FALSE(dec(t, "2026-01-02 03:04:05.5+00")) << dec(t, "2026-01-02 03:04:05.5+00").Text();
  EXPECT_EQ(t.UnixSeconds(), core::Time::ParseRFC3339("2026-01-02T03:04:05Z")->UnixSeconds());
  // The inner quote is escaped with a backslash, the form SplitArray reads back.
  EXPECT_EQ(Arg(std::vector<std::string>{"a b", "c\"d"}).Text(), R"({"a b","c\"d"})");
  EXPECT_EQ(Arg(std::optional<int>()).IsNull(), true);
  EXPECT_EQ(*Arg(7).Text(), "7");
  EXPECT_EQ(*Arg(false).Text(), "false");
}

}  // namespace
}  // namespace vvz::pg::connect
