/*
 * Pins down the exact text of the four output formats, the effect of sort keys on the caller's
 * records, and what is logged or returned when a block cannot be shown. Most tests build a printer
 * through Make, which fixes the terminal width, feed it the shared node records and compare the
 * result with a literal golden text. The failure tests add a recording logger, so that both the
 * output and the log entries can be checked.
 */
#include "internal/printer/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/printer/test_records.h"

namespace vvz::printer {
namespace {

using testing::Hosts;
using testing::Node;
using testing::Nodes;

// The title colours as the golden texts spell them.
std::string Golden(std::string text) {
  // Each search restarts at the beginning of the text, which still ends because neither escape
  // code contains a mark.
  for (auto [mark, code] : {std::pair{"{on}", "\x1b[107;30m"}, std::pair{"{off}", "\x1b[0m"}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, std::string_view(mark).size(), code);
    }
  }
  return text;
}

// No test that prints asks for the real terminal's width: it goes through here and gets the given
// number, with -1 as the case of no terminal. The lambda captures the width by value because the
// printer keeps the function after Make has returned.
Printer Make(std::string_view format, int width = -1) {
  auto p = NewPrinter(format);
  EXPECT_TRUE(p.has_value()) << format;
  p->WithTerminalWidth([width] { return width; });
  return *p;
}

// A block of nodes, one without records and one never filled.
std::vector<Item> Fixture() { return {{"nodes <&>", Nodes()}, {"empty", std::vector<Node>{}}, {"absent", {}}}; }

TEST(NewPrinter, FormatsAndTableFormats) {
  struct Case {
    std::string format;
    bool valid;
    bool table;
  };
  // Format names are matched exactly: the empty string and spellings that differ only in case,
  // such as "Table" and "texttable", are refused.
  for (const auto& c : std::vector<Case>{{"table", true, true},
                                         {"textTable", true, true},
                                         {"json", true, false},
                                         {"text", true, false},
                                         {"", false, false},
                                         {"yaml", false, false},
                                         {"Table", false, false},
                                         {"texttable", false, false}}) {
    auto p = NewPrinter(c.format);
    ASSERT_EQ(p.has_value(), c.valid) << c.format;
    if (!c.valid) {
      EXPECT_TRUE(core::Is(p.error(), ErrInvalidDataFormat)) << c.format;
      EXPECT_EQ(p.error().Text(), "invalid data format");
      // A refused format leaves no printer in the result, so the checks below would have nothing
      // to read.
      continue;
    }
    EXPECT_EQ(p->HasTableFormat(), c.table) << c.format;
    EXPECT_EQ(p->Format(), c.format);
  }
}

// The golden text ends in three line breaks, one for each block of the fixture. The two blocks
// without records add nothing but their separator.
TEST(PrintGolden, TableWithoutTerminal) {
  auto p = Make("table");
  p.WithSort("host");
  // The temporary list binds to the rvalue overload of Print, which passes it on as an lvalue; the
  // sorted records are then dropped with it.
  auto out = p.Print(Fixture());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Golden(R"(┌───────────────────────────────────────────────────────────────┐
│{on}                        == nodes <&> ==                        {off}│
├─────────────┬───────────────────┬──────┬───────────┬──────────┤
│    HOST     │ REPLICATION GROUP │ PORT │  STATUS   │ PRIORITY │
├─────────────┼───────────────────┼──────┼───────────┼──────────┤
│ db1.example │      shard-1      │ 5433 │           │  <nil>   │
├─────────────┼───────────────────┼──────┼───────────┼──────────┤
│ db2.example │      shard-1      │  0   │ FOLLOWER  │    0     │
├─────────────┼───────────────────┼──────┼───────────┼──────────┤
│ db3.example │      shard-2      │ 5432 │ LEADER_RW │    1     │
└─────────────┴───────────────────┴──────┴───────────┴──────────┘


)"));
}

TEST(PrintGolden, TableSizedToTerminal) {
  // 60 columns, five columns without fractions: at most 9 and at least 8
  // characters of content each.
  auto p = Make("table", 60);
  p.WithSort("host");
  auto out = p.Print({{"nodes <&>", Nodes()}});
  ASSERT_TRUE(out.has_value());
  // At nine characters "db1.example" breaks into "db1.examp" and "le", and "REPLICATION GROUP"
  // into "REPLICATI" and "ON GROUP". With a blank on both sides the columns take 11, 11, 10, 11
  // and 10, plus six borders: 59 of the 60 columns.
  EXPECT_EQ(*out, Golden(R"(┌─────────────────────────────────────────────────────────┐
│{on}                     == nodes <&> ==                     {off}│
├───────────┬───────────┬──────────┬───────────┬──────────┤
│   HOST    │ REPLICATI │   PORT   │  STATUS   │ PRIORITY │
│           │ ON GROUP  │          │           │          │
├───────────┼───────────┼──────────┼───────────┼──────────┤
│ db1.examp │  shard-1  │   5433   │           │  <nil>   │
│    le     │           │          │           │          │
├───────────┼───────────┼──────────┼───────────┼──────────┤
│ db2.examp │  shard-1  │    0     │ FOLLOWER  │    0     │
│    le     │           │          │           │          │
├───────────┼───────────┼──────────┼───────────┼──────────┤
│ db3.examp │  shard-2  │   5432   │ LEADER_RW │    1     │
│    le     │           │          │           │          │
└───────────┴───────────┴──────────┴───────────┴──────────┘
)"));
}

TEST(PrintGolden, TableWithFractions) {
  // 100 columns: fractions 0.1, 0.4, 0.2, 0.2 leave nothing for the last
  // column, which has no limit; long values wrap (words broken where the
  // line is full), short ones are widened to the minimum, and cells of
  // fewer lines sit in the middle of their row.
  auto p = Make("table", 100);
  p.WithConfig({.Widths = std::vector<double>{0.1, 0.4, 0.2, 0.2}});
  std::vector<Node> nodes{{"a-very-long-host-name.example", "shard-1", 5432, "LEADER_RW with a long note", 1}};
  auto out = p.Print({{"t", nodes}});
  ASSERT_TRUE(out.has_value());
  // The fractions limit the content, with padding and borders coming on top. For the host 0.1 of
  // 100 gives 10 characters, so its 29 characters fill three lines; for the status 0.2 gives 20,
  // so the text breaks after "lon".
  EXPECT_EQ(*out, Golden(R"(┌──────────────────────────────────────────────────────────────────────────────────────────────────────────────┐
│{on}                                                   == t ==                                                    {off}│
├────────────┬─────────────────────────────────────────┬─────────────────────┬──────────────────────┬──────────┤
│    HOST    │            REPLICATION GROUP            │        PORT         │        STATUS        │ PRIORITY │
├────────────┼─────────────────────────────────────────┼─────────────────────┼──────────────────────┼──────────┤
│ a-very-lon │                                         │                     │ LEADER_RW with a lon │          │
│ g-host-nam │                 shard-1                 │        5432         │        g note        │    1     │
│ e.example  │                                         │                     │                      │          │
└────────────┴─────────────────────────────────────────┴─────────────────────┴──────────────────────┴──────────┘
)"));
}

TEST(PrintGolden, Text) {
  auto p = Make("text");
  p.WithSort("host");
  // Only db2.example and db3.example get a status line, since the status of db1.example is empty.
  // The ports and priorities are not texts and so never appear.
  auto out = p.Print(Fixture());
  ASSERT_TRUE(out.has_value());
  // Empty texts and fields that are not texts are left out; the untitled
  // field goes by its name; every block is followed by an empty line.
  EXPECT_EQ(*out, R"(nodes <&>
HOST: db1.example
REPLICATION GROUP: shard-1
HOST: db2.example
REPLICATION GROUP: shard-1
Status: FOLLOWER
HOST: db3.example
REPLICATION GROUP: shard-2
Status: LEADER_RW



)");
}

TEST(PrintGolden, TextTable) {
  auto p = Make("textTable");
  p.WithSort("host");
  auto out = p.Print(Fixture());
  ASSERT_TRUE(out.has_value());
  // Cells are padded to the widest entry of their column, header included, so "shard-1" is filled
  // up to the 17 characters of "REPLICATION GROUP". Data rows end in a tab, the header does not.
  // The blocks without records leave no trace here, not even a line break.
  EXPECT_EQ(*out,
            "nodes <&>\n"
            "HOST       \tREPLICATION GROUP\tPORT\tSTATUS   \tPRIORITY \n"
            "db1.example\tshard-1          \t5433\t         \t<nil>   \t\n"
            "db2.example\tshard-1          \t0   \tFOLLOWER \t0       \t\n"
            "db3.example\tshard-2          \t5432\tLEADER_RW\t1       \t\n");
}

// The command history's rows: every field a text left out of JSON when
// empty, titles with separators that the borderless header rewrites.
struct HistoryRow {
  // The titles probe the header rewriting: "start_time" becomes "START TIME" and "user.name"
  // becomes "USER NAME", while the dot in "v1.2" has to survive as "V1.2".
  std::string Time, User, Command, Result;
  static constexpr auto PrinterFields() {
    return std::make_tuple(Field("Time", &HistoryRow::Time, {.title = "start_time", .json = "time"}),
                           Field("User", &HistoryRow::User, {.title = "user.name", .json = "user"}),
                           Field("Command", &HistoryRow::Command, {.title = "COMMAND", .json = "command"}),
                           Field("Result", &HistoryRow::Result, {.title = "v1.2", .json = "result",
                                                                  .omit = json::OmitEmpty}));
  }
};

TEST(PrintGolden, TextTableMultilineValuesAndEmptyTitle) {
  auto p = Make("textTable");
  std::vector<HistoryRow> rows{{"2026-01-02T03:04:05", "root", "nodes add\n-n host", "OK"},
                               {"2026-01-02T03:05:00", "ana", "init", "failed:\nno etcd"}};
  auto out = p.Print({{"", rows}});
  ASSERT_TRUE(out.has_value());
  // An empty title still takes up its line. A value with a line break spreads over two output
  // lines, its neighbours padded with blanks, and the column is as wide as the longest single
  // line: 9 for "nodes add", not the length of the whole command.
  EXPECT_EQ(*out,
            "\n"
            "START TIME         \tUSER NAME\tCOMMAND  \tV1.2    \n"
            "2026-01-02T03:04:05\troot     \tnodes add\tOK     \t\n"
            "                   \t         \t-n host  \t       \t\n"
            "2026-01-02T03:05:00\tana      \tinit     \tfailed:\t\n"
            "                   \t         \t         \tno etcd\t\n");
}

TEST(PrintGolden, JSON) {
  auto p = Make("json");
  p.WithSort("host");
  auto out = p.Print(Fixture());
  ASSERT_TRUE(out.has_value());
  // Records with their own keys and omissions, sorted as in the tables;
  // an empty list is [], one never filled null; no final line break.
  EXPECT_EQ(*out, R"([
 {
  "Title": "nodes \u003c\u0026\u003e",
  "Messages": [
   {
    "host": "db1.example",
    "shard": "shard-1",
    "port": 5433
   },
   {
    "host": "db2.example",
    "shard": "shard-1",
    "status": "FOLLOWER",
    "priority": 0
   },
   {
    "host": "db3.example",
    "shard": "shard-2",
    "port": 5432,
    "status": "LEADER_RW",
    "priority": 1
   }
  ]
 },
 {
  "Title": "empty",
  "Messages": []
 },
 {
  "Title": "absent",
  "Messages": null
 }
])");
}

TEST(PrintGolden, RecordsByReferenceShowAsByValue) {
  std::vector<Node> nodes = Nodes();
  std::vector<const Node*> refs;
  // Binding by reference matters: the pointers must refer to the elements of nodes, not to a loop
  // copy, and nodes must not grow while they are in use.
  for (const auto& n : nodes) refs.push_back(&n);
  std::vector<std::shared_ptr<Node>> shared;
  for (const auto& n : nodes) shared.push_back(std::make_shared<Node>(n));
  // No sort key is set, because sorting moves only records held by value and the three outputs
  // would then differ.
  for (std::string format : {"table", "text", "textTable", "json"}) {
    auto byValue = Make(format).Print({{"n", nodes}});
    auto byPointer = Make(format).Print({{"n", refs}});
    auto byShared = Make(format).Print({{"n", shared}});
    ASSERT_TRUE(byValue && byPointer && byShared) << format;
    EXPECT_EQ(*byPointer, *byValue) << format;
    EXPECT_EQ(*byShared, *byValue) << format;
  }
}

TEST(Sort, OrderOfRecords) {
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> hosts;
  };
  const std::vector<std::string> given{"db3.example", "db1.example", "db2.example"};
  // Nodes() yields db3, db1, db2. Where Less finds no matching text field it returns false for
  // every pair, and the stable sort then leaves that order untouched, as for "nosuch", "port" and
  // "HOST". The empty key never gets as far as sorting.
  for (const auto& c : std::vector<Case>{
           {"by a text field", "host", {"db1.example", "db2.example", "db3.example"}},
           // Equal keys keep their order (db1 before db2 in shard-1).
           {"equal keys stay in order", "rg", {"db1.example", "db2.example", "db3.example"}},
           {"no field declares the key", "nosuch", given},
           {"a number compares equal", "port", given},
           {"the title is no sort key", "HOST", given},
           {"no sorting", "", given},
       }) {
    for (std::string format : {"table", "json", "text", "textTable"}) {
      // Built anew for every format, since Print reorders the list in place and an already sorted
      // one would hide a format that does not sort.
      std::vector<Item> items{{"n", Nodes()}};
      auto p = Make(format);
      p.WithSort(c.key);
      ASSERT_TRUE(p.Print(items).has_value());
      // The caller's list itself is reordered.
      const auto* sorted = items[0].Messages.As<Node>();
      // As returns null when the stored element type is not exactly the one asked for, and the
      // next check dereferences it.
      ASSERT_NE(sorted, nullptr);
      EXPECT_EQ(Hosts(*sorted), c.hosts) << c.name << " / " << format;
    }
  }
}

TEST(Sort, RecordsByReferenceKeepTheirOrder) {
  std::vector<Node> nodes = Nodes();
  // The elements point into nodes, so the block owns no records and nodes has to outlive it.
  std::vector<Item> items{{"n", std::vector<Node*>{&nodes[0], &nodes[1], &nodes[2]}}};
  auto p = Make("textTable");
  p.WithSort("host");
  auto out = p.Print(items);
  ASSERT_TRUE(out.has_value());
  // With sorting, db1.example would come first; its later position in the text shows that the key
  // had no effect.
  EXPECT_LT(out->find("db3.example"), out->find("db1.example"));
  // The type has to be Node*, as stored; asking for Node would give null.
  const auto* refs = items[0].Messages.As<Node*>();
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ((*refs)[0], &nodes[0]);
  // The records behind the pointers have not been moved either.
  EXPECT_EQ(Hosts(nodes), Hosts(Nodes()));
}

TEST(Sort, LessComparesTextBytes) {
  Node upper{.Host = "Zeta"}, lower{.Host = "alpha"}, accented{.Host = "\xc3\xa9"};
  EXPECT_TRUE(Less(upper, lower, "host"));  // 'Z' < 'a'
  EXPECT_FALSE(Less(lower, upper, "host"));
  // The first byte of the accented letter, 0xc3, ranks above ASCII because std::string compares
  // characters as unsigned, even where char is signed.
  EXPECT_TRUE(Less(lower, accented, "host"));
  // A record is never less than itself, which std::stable_sort requires of its comparison.
  EXPECT_FALSE(Less(upper, upper, "host"));
  // The key matches, but the port is not a text, so even 1 against 2 counts as equal.
  EXPECT_FALSE(Less(Node{.Port = 1}, Node{.Port = 2}, "port"));
}

using entities::entitytest::NewRecordingLogger;

TEST(Failures, BlocksWithoutRecords) {
  struct Case {
    std::string format;
    std::string out;
    std::string message;
    std::string titleField;
  };
  // Two blocks give two separators in "table" and "text", and none in "textTable". The title is
  // logged in two ways: inside the message for both table formats, as a separate "title" field for
  // "text", which is why the last column is filled only there.
  for (const auto& c : std::vector<Case>{{"table", "\n\n", "empty: no data to display", ""},
                                         {"textTable", "", "empty: no data to display", ""},
                                         {"text", "\n\n", "no data to display", "empty"}}) {
    auto log = NewRecordingLogger();
    auto p = Make(c.format);
    p.WithLogger(log);
    // One block holds an empty list and the other was never filled. Both count as empty and share
    // a title, so one expected message fits both entries.
    auto out = p.Print({{"empty", std::vector<Node>{}}, {"empty", {}}});
    ASSERT_TRUE(out.has_value()) << c.format;
    EXPECT_EQ(*out, c.out) << c.format;
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u) << c.format;
    for (const auto& e : entries) {
      EXPECT_EQ(e.level, logger::Level::Error);
      EXPECT_EQ(e.message, c.message) << c.format;
      EXPECT_EQ(e.Field("title"), c.titleField) << c.format;
    }
  }
}

TEST(Failures, ElementsThatAreNoRecords) {
  std::vector<Node> nodes = Nodes();
  struct Case {
    std::string format;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"table", "convert to table"}, {"text", "convert to text"}, {"textTable", "convert to text"}}) {
    auto log = NewRecordingLogger();
    auto p = Make(c.format);
    p.WithLogger(log);
    // The reference text comes from a printer of its own and already includes the separator that
    // follows the block.
    auto good = Make(c.format).Print({{"good", nodes}});
    ASSERT_TRUE(good.has_value());
    // Plain texts, and a null reference among records.
    std::vector<Item> items{{"words", std::vector<std::string>{"a", "b"}},
                            {"good", nodes},
                            {"holes", std::vector<const Node*>{&nodes[0], nullptr}}};
    auto out = p.Print(items);
    ASSERT_TRUE(out.has_value()) << c.format;
    std::string separator = c.format == "textTable" ? "" : "\n";
    // The other blocks are still printed; the failed ones add only the
    // separator.
    EXPECT_EQ(*out, separator + *good + separator) << c.format;
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u) << c.format;
    EXPECT_EQ(entries[0].message, c.message);
    EXPECT_EQ(entries[0].Field("title"), "words");
    EXPECT_EQ(entries[0].Field("error"), "invalid data format");
    EXPECT_EQ(entries[1].Field("title"), "holes");
  }
}

TEST(Failures, ToTableViewNamesTheCause) {
  // The vector converts implicitly to Records, so any element type compiles; that int is not a
  // record shows only when the view is built.
  auto view = ToTableView("t", std::vector<int>{1});
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(core::Is(view.error(), ErrInvalidDataFormat));
  auto good = ToTableView("t", Nodes());
  ASSERT_TRUE(good.has_value());
  // "Status" and "Priority" declare no title and fall back to their field names. The view keeps
  // that spelling; the capitals seen in the table headers are put on later by the styler.
  EXPECT_EQ(good->columns, (std::vector<std::string>{"HOST", "REPLICATION GROUP", "PORT", "Status", "Priority"}));
  ASSERT_EQ(good->rows.size(), 3u);
  // The flag tells texts from other values: the port is rendered as "5432" but marked false, which
  // keeps it out of the "text" format.
  EXPECT_EQ(good->rows[0][2], (Cell{"5432", false}));
  EXPECT_EQ(good->rows[0][3], (Cell{"LEADER_RW", true}));
}

// Has a floating-point field, which can hold NaN, a value JSON has no number for.
struct Measure {
  std::string Name;
  double Value = 0;
  static constexpr auto PrinterFields() {
    return std::make_tuple(Field("Name", &Measure::Name, {.json = "name"}),
                           Field("Value", &Measure::Value, {.json = "value"}));
  }
};

TEST(Failures, JSONWithoutAForm) {
  auto log = NewRecordingLogger();
  auto p = Make("json");
  p.WithLogger(log);
  // The NaN is met only while dumping, after the document has been built, so Print returns an
  // error and no text.
  auto out = p.Print({{"m", std::vector<Measure>{{"lag", std::nan("")}}}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");
  // The failure is reported twice, once in the log and once through the result.
  ASSERT_EQ(log->Messages(logger::Level::Error), std::vector<std::string>{"failed to get JSON representation"});
  // The same record prints in the text formats.
  auto table = Make("textTable").Print({{"m", std::vector<Measure>{{"lag", 1.5e-7}, {"size", 1e6}}}});
  ASSERT_TRUE(table.has_value());
  // Numbers take an exponent of at least two digits, so 1.5e-7 is shown as 1.5e-07 and 1e6 as
  // 1e+06.
  EXPECT_EQ(*table, "m\nNAME\tVALUE   \nlag \t1.5e-07\t\nsize\t1e+06  \t\n");
}

TEST(Printer, WithLoggerIgnoresNull) {
  auto log = NewRecordingLogger();
  auto p = Make("table");
  // The second call must leave the recording logger in place; the entry checked below could not
  // reach it otherwise.
  p.WithLogger(log).WithLogger(nullptr);
  ASSERT_TRUE(p.Print({{"x", {}}}).has_value());
  EXPECT_EQ(log->Messages(logger::Level::Error), std::vector<std::string>{"x: no data to display"});
}

}  // namespace
}  // namespace vvz::printer
