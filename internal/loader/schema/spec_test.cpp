// The migration file as read and checked, and the statement texts that
// are made without a server.

#include <gtest/gtest.h>

#include "internal/loader/schema/loader.h"
#include "internal/loader/schema/spec.h"
#include "internal/logger/silent/silent.h"

namespace vvz::loader::schema {
namespace {

// Holds the same values as kJson, so both can be held against one set of expectations. The single
// quotes around source are YAML's own; the double quotes inside belong to the value.
constexpr const char* kYaml = R"(version: "1.0"
migrate:
  connstr: host=src dbname=shop
  jobs: 0
  batch: 0
  options: [create_schema, create_table]
  unknown_key: ignored
  roles:
    - name: app_reader
      password: "p w"
  schemas:
    - name: Sales
      all: true
      default_type: sharded
      default_partitions: 0
      skip_tables: [old]
      tables:
        - name: orders
          type: sharded
          partitions: 6
          distributedby: region
          colocatewith: public.customers
          source: '"My Schema"."My View"'
          source_pk: id
          priority: 5
)";

// Some keys are written in other letter cases, such as MIGRATE and DistributedBy, to show that
// JSON keys match regardless of case. The unknown key must be passed over in both formats.
constexpr const char* kJson = R"({"Version": "1.0", "MIGRATE": {"ConnStr": "host=src dbname=shop", "jobs": 0,
  "batch": 0, "options": ["create_schema", "create_table"], "unknown_key": 1,
  "roles": [{"name": "app_reader", "PASSWORD": "p w"}],
  "schemas": [{"name": "Sales", "ALL": true, "default_type": "sharded", "default_partitions": 0,
    "skip_tables": ["old"], "tables": [{"name": "orders", "type": "sharded", "partitions": 6,
    "DistributedBy": "region", "colocatewith": "public.customers", "source": "\"My Schema\".\"My View\"",
    "source_pk": "id", "priority": 5}]}]}})";

TEST(MigrationFile, YamlAndJsonGiveTheSameSpec) {
  auto y = DecodeSpec(kYaml, false);
  auto j = DecodeSpec(kJson, true);
  ASSERT_TRUE(y) << y.error().Text();
  ASSERT_TRUE(j) << j.error().Text();
  for (const Spec* s : {&*y, &*j}) {
    EXPECT_EQ(s->Version, "1.0");
    EXPECT_EQ(s->Migrate.ConnStr, "host=src dbname=shop");
    EXPECT_EQ(s->Migrate.Options, (std::vector<std::string>{"create_schema", "create_table"}));
    ASSERT_EQ(s->Migrate.Roles.size(), 1u);
    EXPECT_EQ(s->Migrate.Roles[0].Password, "p w");
    ASSERT_EQ(s->Migrate.Schemas.size(), 1u);
    const auto& sc = s->Migrate.Schemas[0];
    EXPECT_TRUE(sc.AllTables);
    EXPECT_EQ(sc.DefaultType, "sharded");
    EXPECT_EQ(sc.SkipTables, std::vector<std::string>{"old"});
    ASSERT_EQ(sc.Tables.size(), 1u);
    const auto& t = sc.Tables[0];
    EXPECT_EQ(t.DistributedBy, "region");
    EXPECT_EQ(t.ColocatedWith, "public.customers");
    // Decoding keeps the quotes; they are removed only when SourceInfo splits the value.
    EXPECT_EQ(t.Source, "\"My Schema\".\"My View\"");
    EXPECT_EQ(t.SourcePK, "id");
    EXPECT_EQ(t.Partitions, 6);
    EXPECT_EQ(t.Priority, 5);
  }
  // YAML keys match exactly: a capitalised key is a key the records do not know.
  auto capital = DecodeSpec("Version: \"1.0\"\n", false);
  ASSERT_TRUE(capital);
  // The unknown key is no decoding error, so the mistake shows only as an empty version, which
  // ValidateSpecValues refuses.
  EXPECT_EQ(capital->Version, "");
}

// Blank text must give the same EOF error in both formats, whatever the parsers would say. Broken
// syntax and a value of the wrong type must fail too.
TEST(MigrationFile, EmptyAndMalformedDocumentsFail) {
  for (bool json : {true, false}) {
    auto empty = DecodeSpec("  \n", json);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "EOF");
  }
  EXPECT_FALSE(DecodeSpec("{\"version\": ", true));
  EXPECT_FALSE(DecodeSpec("version: [1.0\n", false));
  auto wrong = DecodeSpec("migrate:\n  jobs: many\n", false);
  ASSERT_FALSE(wrong);
  // The word "many" stands on the second line of the document, and the message has to lead the
  // user there.
  EXPECT_NE(wrong.error().Text().find("line 2"), std::string::npos) << wrong.error().Text();
}

TEST(MigrationFile, ValuesAreCheckedInOrder) {
  // A Spec that passes every check, so that the error of a case comes from the value that case
  // changes.
  auto base = [] {
    Spec s;
    s.Version = "1.0";
    s.Migrate.ConnStr = "host=src";
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(Spec&)> change;
    std::string error;
  };
  // The texts are compared in full. The last case breaks version and jobs at once and expects only
  // the version error, which pins the order of the checks.
  std::vector<Case> cases = {
      {"version", [](Spec& s) { s.Version = "1"; }, "invalid spec file version: 1"},
      {"option case", [](Spec& s) { s.Migrate.Options = {"create_table", "Create_Table"}; },
       "invalid option name: Create_Table"},
      {"batch", [](Spec& s) { s.Migrate.BatchSize = -1; }, "invalid batch size: -1"},
      {"jobs", [](Spec& s) { s.Migrate.Jobs = -2; }, "invalid parallel jobs number: -2"},
      {"connstr", [](Spec& s) { s.Migrate.ConnStr.clear(); }, "invalid source database connection string"},
      {"version first", [](Spec& s) { s.Version = ""; s.Migrate.Jobs = -1; }, "invalid spec file version: "},
  };
  auto log = logger::silent::New();
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    auto err = ValidateSpecValues(s, *log);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  // Every listed option is accepted together. The batch size starts at 0 and must come back as
  // 1000, while Jobs stays 0. The count of 17 has to be changed along with the option list.
  auto s = base();
  for (auto name : OptionNames()) s.Migrate.Options.emplace_back(name);
  ASSERT_FALSE(ValidateSpecValues(s, *log));
  EXPECT_EQ(s.Migrate.BatchSize, 1000);
  EXPECT_EQ(s.Migrate.Jobs, 0);
  EXPECT_EQ(OptionNames().size(), 17u);
}

TEST(MigrationFile, TableSettings) {
  auto log = logger::silent::New();
  struct Case {
    std::string type;
    int partitions;
    std::string dist, error;
  };
  // The first case shows that a global table needs neither partitions nor columns; "Global" fails
  // because the type is compared exactly. A count of -1 is refused even with a distribution column
  // given.
  std::vector<Case> cases = {
      {"global", 0, "", ""},
      {"Global", 0, "", "table s.t invalid type Global"},
      {"sharded", -1, "id", "table s.t invalid partitios number"},
      {"sharded", 4, "", "table s.t invalid distributedby value"},
      {"sharded", 4, "id", ""},
  };
  for (const auto& c : cases) {
    Table t;
    t.Name = "t";
    t.Type = c.type;
    t.Partitions = c.partitions;
    t.DistributedBy = c.dist;
    auto err = CheckTableSettings("s", t, *log);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.type << " " << c.partitions;
  }
}

TEST(MigrationFile, SourceInfo) {
  struct Case {
    std::string source, schema, name;
    bool func;
    std::string error;
  };
  // The cases cover each way of splitting. With one dot the cut is at that dot, and an empty half
  // fails. With more dots the quotes decide: "x.y.z opens with a quote that is not closed before a
  // dot, so no schema is found.
  std::vector<Case> cases = {
      {"public.v", "public", "v", false, ""},
      {"public.f()", "public", "f", true, ""},
      {"public.f(integer)", "public", "f", true, ""},
      {"\"My Schema\".\"My View\"", "My Schema", "My View", false, ""},
      {"\"a\"\"b\".\"c.d\"", "a\"b", "c.d", false, ""},
      {"public.\"my.view\"", "public", "my.view", false, ""},
      {"public", "", "", false, "should contain schema and name: invalid source"},
      {".v", "", "", false, "should contain not empty schema and name: invalid source"},
      {"s.", "", "", false, "should contain not empty schema and name: invalid source"},
      {"\"x.y.z", "", "", false, "should contain valid schema and name: invalid source"},
  };
  for (const auto& c : cases) {
    Table t;
    t.Source = c.source;
    auto s = t.SourceInfo();
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.source;
      EXPECT_EQ(s.error().Text(), c.error) << c.source;
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(s) << c.source << ": " << s.error().Text();
    EXPECT_EQ(s->Schema, c.schema) << c.source;
    EXPECT_EQ(s->Name, c.name) << c.source;
    EXPECT_EQ(s->IsFunc, c.func) << c.source;
  }
}

// PostgreSQL demands that a primary key of a partitioned table contain the partition columns, so
// the distribution columns are put in front of the key: region and (id) give (region,id). A column
// that is already in the key moves to the front, as (a, b) with b gives (b,a).
TEST(MigrationStatements, PrimaryKeyWidenedByDistributionColumns) {
  struct Case {
    std::string key, dist, want;
  };
  std::vector<Case> cases = {
      {"PRIMARY KEY (id)", "region", "PRIMARY KEY (region,id)"},
      {"PRIMARY KEY (a, b)", "b", "PRIMARY KEY (b,a)"},
      // A column already in the key is not repeated (id is written quoted,
      // being a key word of the standard).
      {"PRIMARY KEY (id)", "id", "PRIMARY KEY (\"id\")"},
      {"PRIMARY KEY (id)", "ID", "PRIMARY KEY (\"id\")"},
      {"PRIMARY KEY (\"Id\", region)", "\"Id\"", "PRIMARY KEY (\"Id\", region)"},
      // A distribution column is written as an identifier, whatever it holds.
      {"PRIMARY KEY (id)", "x); DROP TABLE t; --", "PRIMARY KEY (\"x); drop table t; --\",id)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModifyPrimaryKeyForDist(c.key, c.dist), c.want) << c.key << " " << c.dist;
  // A key given as a plain list goes through the same quoting: Region keeps its quotes and
  // capital, and text that is no plain identifier ends up inside quotes as one column name.
  EXPECT_EQ(PrimaryKeyOfList("code, \"Region\""), "PRIMARY KEY (code,\"Region\")");
  EXPECT_EQ(PrimaryKeyOfList("a) --"), "PRIMARY KEY (\"a) --\")");
}

TEST(MigrationStatements, RolePasswordIsMasked) {
  struct Case {
    std::string statement, want;
  };
  // The second literal has two blanks in a row and doubled quotes. It ends in three quotes, an
  // escaped one and the closing one, so masking stops there and IN ROLE global stays readable.
  // Without a password the text must not change.
  std::vector<Case> cases = {
      {"CREATE ROLE r WITH LOGIN PASSWORD 'secret' IN ROLE global",
       "CREATE ROLE r WITH LOGIN PASSWORD ********* IN ROLE global"},
      {"CREATE ROLE r WITH LOGIN PASSWORD 'two  words and ''quote''' IN ROLE global",
       "CREATE ROLE r WITH LOGIN PASSWORD ********* IN ROLE global"},
      {"CREATE ROLE r WITH LOGIN IN ROLE global", "CREATE ROLE r WITH LOGIN IN ROLE global"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideRoleCreationPassword(c.statement), c.want) << c.statement;
}

TEST(MigrationStatements, IndexMovedToTheMigratedTable) {
  struct Case {
    std::string def, want;
  };
  // Only the table after the real ON is replaced. An ON inside the quoted index name or inside the
  // WHERE literal stays as it is, and the ONLY of a partitioned source is dropped.
  std::vector<Case> cases = {
      {"CREATE INDEX v_idx ON public.src USING btree (a)", "CREATE INDEX v_idx ON s.\"Dst\" USING btree (a)"},
      {"CREATE UNIQUE INDEX \"U ON x\" ON \"My S\".\"T\" USING btree (lower(name)) WHERE (note <> ' ON y USING z')",
       "CREATE UNIQUE INDEX \"U ON x\" ON s.\"Dst\" USING btree (lower(name)) WHERE (note <> ' ON y USING z')"},
      {"CREATE INDEX p_idx ON ONLY public.parted USING btree (k)", "CREATE INDEX p_idx ON s.\"Dst\" USING btree (k)"},
  };
  for (const auto& c : cases) {
    auto r = RewriteIndexTable(c.def, "s.\"Dst\"");
    ASSERT_TRUE(r) << c.def;
    EXPECT_EQ(*r, c.want);
  }
  // A statement that creates no index has to be an error rather than come back unchanged.
  EXPECT_FALSE(RewriteIndexTable("ALTER TABLE t ADD x", "s.t"));
}

}  // namespace
}  // namespace vvz::loader::schema
