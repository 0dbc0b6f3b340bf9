// `load --schema` as the real binary runs it: a migration from a
// PostgreSQL 15 source of our own into three joined replication groups,
// the tables' rows, indexes, foreign keys, owners and grants compared with
// the source's afterwards, the skip_ options, and bad input that leaves
// the cluster untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/testsupport/postgres/postgres.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using platformtest::KorvaneClusterTest;

// Taken from a macro that the build has to define; Run starts the binary at this path.
const std::string kTool = VIVEVEZAZO_PATH;

// Several schemas, mixed-case names, a partitioned table with a
// sub-partitioned partition, a view, a set-returning function, an
// extension, sequences, roles with grants and a membership, partial and
// expression indexes, foreign keys between global tables.
constexpr const char* kSource = R"sql(
CREATE EXTENSION citext;
CREATE ROLE app_owner;
CREATE ROLE app_reader LOGIN;
CREATE ROLE app_group;
GRANT app_group TO app_reader WITH ADMIN OPTION;
CREATE SCHEMA sales;
CREATE SCHEMA "Mixed";
CREATE TABLE sales.countries (code text PRIMARY KEY, name text NOT NULL);
CREATE TABLE sales.regions (id int PRIMARY KEY, country text REFERENCES sales.countries(code), name citext NOT NULL,
  "user" text, CHECK (id > 0));
CREATE UNIQUE INDEX regions_name_key ON sales.regions (name);
CREATE TABLE sales.customers (id bigserial PRIMARY KEY, region_id int NOT NULL, "FullName" text, note text DEFAULT 'n/a');
CREATE INDEX customers_lower_name ON sales.customers (lower("FullName"));
CREATE TABLE sales.orders (id bigint PRIMARY KEY, customer_id bigint NOT NULL, amount numeric(10,2), status text);
CREATE INDEX orders_open ON sales.orders (status) WHERE status <> 'done';
CREATE TABLE sales.scratch (a int PRIMARY KEY);
CREATE TABLE sales.nopk (a int);
CREATE SEQUENCE sales.invoice_no START 100;
CREATE VIEW sales.big_orders AS SELECT id, customer_id, amount FROM sales.orders WHERE amount > 50;
CREATE FUNCTION sales.order_totals() RETURNS TABLE (customer_id bigint, total numeric)
  LANGUAGE sql AS 'SELECT customer_id, sum(amount) FROM sales.orders GROUP BY 1';
CREATE TABLE "Mixed"."Events" ("Id" int, "Kind" text, at date, PRIMARY KEY ("Id", at)) PARTITION BY RANGE (at);
CREATE TABLE "Mixed"."Events_2024" PARTITION OF "Mixed"."Events" FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
CREATE TABLE "Mixed"."Events_2025" PARTITION OF "Mixed"."Events" FOR VALUES FROM ('2025-01-01') TO ('2026-01-01')
  PARTITION BY RANGE (at);
CREATE TABLE "Mixed"."Events_2025_H1" PARTITION OF "Mixed"."Events_2025" FOR VALUES FROM ('2025-01-01') TO ('2025-07-01');
CREATE TABLE "Mixed"."Events_2025_H2" PARTITION OF "Mixed"."Events_2025" DEFAULT;
CREATE INDEX "Events_kind" ON "Mixed"."Events" ("Kind");
INSERT INTO sales.countries VALUES ('fi', 'Finland'), ('ee', 'Estonia');
INSERT INTO sales.regions SELECT i, CASE WHEN i % 2 = 0 THEN 'fi' ELSE 'ee' END, 'Region ' || i, 'u' || i
  FROM generate_series(1, 20) i;
INSERT INTO sales.customers (region_id, "FullName") SELECT 1 + i % 20, 'Name ' || i FROM generate_series(1, 3000) i;
INSERT INTO sales.orders SELECT i, 1 + i % 3000, (i % 100) + 0.25, CASE WHEN i % 3 = 0 THEN 'done' ELSE 'open' END
  FROM generate_series(1, 6000) i;
INSERT INTO sales.scratch VALUES (1);
INSERT INTO "Mixed"."Events" SELECT i, CASE WHEN i % 2 = 0 THEN 'a' ELSE 'b' END,
  DATE '2024-06-01' + (i % 400) FROM generate_series(1, 1500) i;
SELECT nextval('sales.invoice_no'), nextval('sales.invoice_no');
ALTER TABLE sales.regions OWNER TO app_owner;
ALTER VIEW sales.big_orders OWNER TO app_owner;
GRANT SELECT ON sales.orders TO app_owner;
GRANT SELECT ON sales.regions TO app_reader;
GRANT INSERT, UPDATE ON sales.customers TO app_group WITH GRANT OPTION;
GRANT SELECT (id, amount) ON sales.orders TO app_reader;
GRANT SELECT ON sales.countries TO PUBLIC;
CREATE SCHEMA extra;
CREATE TABLE extra.nopk (a int);
CREATE TABLE extra.dup (id int PRIMARY KEY, v text);
INSERT INTO extra.dup SELECT i, 'v' || i FROM generate_series(1, 50) i;
CREATE TABLE extra.items (grp int, code text, PRIMARY KEY (grp, code));
CREATE UNIQUE INDEX items_code ON extra.items (code);
INSERT INTO extra.items SELECT i % 7, 'c' || i FROM generate_series(1, 70) i;
CREATE TABLE extra.parent (id int PRIMARY KEY);
CREATE TABLE extra.child (id int PRIMARY KEY, parent_id int REFERENCES extra.parent(id));
INSERT INTO extra.parent VALUES (1);
INSERT INTO extra.child VALUES (1, 1), (2, 1);
CREATE ROLE src_only;
ALTER TABLE extra.child OWNER TO src_only;
CREATE SCHEMA badrun;
CREATE TABLE badrun.t (id int PRIMARY KEY);
)sql";

// File fills in {connstr} before the tool sees this. With "all: true" the tables of sales that are
// not listed are taken too, as global ones, while the entries under tables override single ones or
// add tables fed by a view or a function, which need source_pk because such a source has no key of
// its own. The name "Id" carries inner quotes to keep its upper case.
constexpr const char* kMain = R"(version: "1.0"
migrate:
  connstr: "{connstr}"
  jobs: 2
  batch: 250
  options: [create_schema, create_table, create_index, create_foreign_key, create_sequence, create_role,
            copy_ownership, copy_grants]
  roles:
    - name: app_owner
    - name: app_reader
      password: "s3cret pass"
    - name: app_group
  schemas:
    - name: sales
      all: true
      skip_tables: [scratch, nopk]
      tables:
        - name: customers
          type: sharded
          partitions: 6
          distributedby: id
          priority: 1
        - name: orders
          type: sharded
          partitions: 6
          distributedby: customer_id
          colocatewith: sales.customers
        - name: big_orders
          source: sales.big_orders
          source_pk: id
        - name: totals
          source: sales.order_totals()
          source_pk: customer_id
    - name: Mixed
      tables:
        - name: Events
          type: sharded
          partitions: 4
          distributedby: '"Id"'
)";

// The source server and the cluster are set up once and shared by the tests, which keep apart by
// migrating different schemas: sales and Mixed, extra, and badrun. Roles are not tied to a schema
// and outlive a test, so a test that needs one in a certain state has to arrange that itself.
class LoadSchemaCommandTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    // If the base class could not bring up its cluster, stop before building on it. Failures in
    // this function are recorded in setup_error_ the same way instead of being asserted.
    if (!setup_error_.empty()) return;
    dir_ = std::filesystem::temp_directory_path() / ("load_schema_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto servers = testsupport::postgres::Start();
    if (!servers) {
      setup_error_ = "source: " + servers.error().Text();
      return;
    }
    // Moved into the static member before first use, because Src() reads from there.
    source_ = std::move(*servers);
    // Runs the whole fixture as one script. An error is kept together with its text, so a broken
    // fixture is not mistaken for a fault of the migration.
    if (auto r = Src().Psql(kSource); !r) setup_error_ = "source fixture: " + r.error().Text();
    // Every created role joins the cluster's role "global".
    for (int id = 1; id <= kGroups; ++id) Exec(id, "CREATE ROLE global");
  }
  static void TearDownTestSuite() {
    // Both the source and the cluster outlive single tests. Resetting here ends the source at a
    // known point, rather than at process exit, when static objects are destroyed.
    source_.reset();
    std::filesystem::remove_all(dir_);
    KorvaneClusterTest::TearDownTestSuite();
  }

  // Valid only after SetUpTestSuite has stored the servers; before that source_ is null.
  static testsupport::postgres::Server& Src() { return source_->At(0); }
  // The counterpart of Value for the source: trailing line feeds that psql prints are removed so
  // that the two can be compared directly. If the query fails, the failure is recorded and
  // "<error>" is returned, so the test goes on and the comparison fails visibly.
  static std::string SrcValue(const std::string& sql) {
    auto r = Src().Psql(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    if (!r) return "<error>";
    auto s = *r;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static std::string File(const std::string& name, std::string content) {
    // Replaces each occurrence; 9 is the length of "{connstr}" and must change with it. The search
    // restarts from the beginning every time, so the inserted string must not contain the
    // placeholder or the loop would not end. Content without it is written unchanged.
    for (size_t p; (p = content.find("{connstr}")) != std::string::npos;)
      content.replace(p, 9, Src().ConnString("postgres"));
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The debug level is needed by the tests, which look for the text of executed statements in
  // standard error. Extra arguments go last, after the common ones.
  static Outcome Run(const std::string& file, const std::vector<std::string>& more = {}) {
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    std::vector<std::string> args{kTool, "load", "--schema", file, "--log-level", "debug",
                                  "--store-endpoints=" + endpoints, "--cluster-name=" + cluster_->Name()};
    args.insert(args.end(), more.begin(), more.end());
    Child c(args, {});
    c.CloseStdin();
    auto r = c.Wait();
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  // Rows and their checksum, in key order.
  static std::string Digest(const std::string& table, const std::string& order) {
    // Each row is cast to text as a whole, so a column that is missing, reordered or of a
    // different text form changes the checksum. The order must be unique, or equal data could be
    // joined in a different sequence. For an empty table string_agg gives NULL, which would turn
    // the whole result into NULL without coalesce.
    return "SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, '|' ORDER BY " + order + "), '')) FROM " +
           table + " t";
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<testsupport::postgres::Servers> source_;
};

TEST_F(LoadSchemaCommandTest, MigratesSchemasDataAndRights) {
  auto r = Run(File("main.yml", kMain));
  ASSERT_EQ(r.status, 0) << r.err;
  // The completion message goes to the log on standard error, not to standard output.
  EXPECT_NE(r.err.find("data loading completed successfully"), std::string::npos) << r.err;
  // The password never shows in clear, the debug lines included.
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  // Proves that the role statement was logged at all. Without it, the absence of the clear text
  // above could simply mean that nothing was written.
  EXPECT_NE(r.err.find("PASSWORD *********"), std::string::npos);
  // Statement texts: a key-word column quoted, a mixed-case one kept, a
  // sequence default pointed at the cluster's sequence.
  for (const char* text : {"\"user\" text", "\"FullName\" text", "DEFAULT korvane.next_value('sales.customers_id_seq')",
                           "colocate_with = 'sales.customers'"})
    EXPECT_NE(r.err.find(text), std::string::npos) << text;

  // Rows: every table and every group's view of it, as the source has them.
  struct Case {
    std::string source, dest, order;
  };
  // The view big_orders is listed like a table because it arrives as one. The table fed by the
  // function is left out and checked on its own below.
  std::vector<Case> rows = {
      {"sales.countries", "sales.countries", "code"},
      {"sales.regions", "sales.regions", "id"},
      {"sales.customers", "sales.customers", "id"},
      {"sales.orders", "sales.orders", "id"},
      {"sales.big_orders", "sales.big_orders", "id"},
      {"\"Mixed\".\"Events\"", "\"Mixed\".\"Events\"", "\"Id\", at"},
  };
  // The source is digested once for each table and compared with what every group returns. This
  // has to come before the insert into sales.customers further down, which adds a row that the
  // source lacks.
  for (const auto& c : rows) {
    auto want = SrcValue(Digest(c.source, c.order));
    for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Value(id, Digest(c.dest, c.order)), want) << c.dest << " " << id;
  }
  // For a function as source, the table is expected without rows, although order_totals() returns
  // one for each of 3000 customers on the source. A missing table would fail the query instead of
  // giving 0.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM sales.totals"), "0");
  // Confirms that the schema name kept its capital; folded to "mixed" it would count 0.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_namespace WHERE nspname = 'Mixed'"), "1");
  // Being skipped wins over "all: true". to_regclass gives NULL for an absent table, so the query
  // does not fail on it.
  EXPECT_EQ(SameEverywhere("SELECT to_regclass('sales.scratch') IS NULL AND to_regclass('sales.nopk') IS NULL"), "t");

  // The kinds of table the file asked for.
  EXPECT_EQ(SameEverywhere("SELECT string_agg(relname, ',' ORDER BY relname) FROM korvane.global_tables WHERE nspname = "
                           "'sales'"),
            "big_orders,countries,regions,totals");
  // Events is partitioned by range on the source but becomes a table of 4 hash partitions here, as
  // the file asks; its source partitions do not appear as tables of their own. The expected order
  // is bytewise, capitals first.
  EXPECT_EQ(SameEverywhere("SELECT string_agg(relname || ':' || nparts, ',' ORDER BY relname) FROM "
                           "korvane.sharded_tables WHERE nspname IN ('sales', 'Mixed')"),
            "Events:4,customers:6,orders:6");
  // colocated_with holds the oid of the table that orders was placed with, so it is resolved to a
  // name through pg_class.
  EXPECT_EQ(SameEverywhere("SELECT c.relname FROM korvane.sharded_tables s JOIN pg_class c ON c.oid = "
                           "s.colocated_with WHERE s.relname = 'orders'"),
            "customers");
  // The primary key of a sharded table holds its distribution columns.
  // (the key lives on each group's own partitions).
  EXPECT_EQ(SameEverywhere("SELECT DISTINCT pg_get_constraintdef(c.oid) FROM pg_constraint c JOIN pg_inherits i ON "
                           "i.inhrelid = c.conrelid WHERE i.inhparent = 'sales.orders'::regclass AND c.contype = 'p'"),
            "PRIMARY KEY (customer_id, id)");
  // Checks that are not keys must come along too. The text is PostgreSQL's normalized form, with a
  // second pair of parentheses around the condition.
  EXPECT_EQ(Value(1, "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = 'sales.regions'::regclass "
                     "AND contype = 'c'"),
            "CHECK ((id > 0))");

  // Indexes, the partial and the expression ones included, on every group.
  std::string indexes =
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE indexname IN ('regions_name_key', "
      "'customers_lower_name', 'orders_open', 'Events_kind')";
  // regions_name_key lies on a global table and the others on sharded ones, so both ways of
  // creating an index are covered.
  EXPECT_EQ(SameEverywhere(indexes), "Events_kind,customers_lower_name,orders_open,regions_name_key");
  // PostgreSQL prints ON ONLY for an index on a partitioned table. orders is partitioned here and
  // plain on the source, so the word is removed before the definitions are compared, the WHERE
  // clause included.
  EXPECT_EQ(Value(2, "SELECT replace(pg_get_indexdef('sales.orders_open'::regclass), ' ON ONLY ', ' ON ')"),
            SrcValue("SELECT pg_get_indexdef('sales.orders_open'::regclass)"));
  // Foreign keys.
  std::string fks = "SELECT string_agg(pg_get_constraintdef(oid), ';') FROM pg_constraint WHERE contype = 'f' AND "
                    "conrelid = 'sales.regions'::regclass";
  // The same query runs on both sides, so the referenced table and columns are compared as
  // PostgreSQL prints them.
  EXPECT_EQ(SameEverywhere(fks), SrcValue(fks));

  // Sequences continue above what the source handed out.
  EXPECT_EQ(SameEverywhere("SELECT string_agg(seqname, ',' ORDER BY seqname) FROM korvane.sequence WHERE seqns = "
                           "'sales'"),
            "customers_id_seq,invoice_no");
  // The sequence starts at 100 and the source took two values, 100 and 101, so anything up to 101
  // would be handed out a second time.
  EXPECT_GT(std::stoll(Value(2, "SELECT korvane.next_value('sales.invoice_no')")), 101);
  // The source filled customers with ids 1 to 3000 from its sequence. Leaving out the id makes the
  // migrated default supply it, and a sequence that started over would collide with an existing
  // key.
  EXPECT_EQ(Value(3, "INSERT INTO sales.customers (region_id) VALUES (1) RETURNING id > 3000"), "t");

  // Owners, grants and memberships.
  std::string owners = "SELECT string_agg(tablename || ':' || tableowner, ',' ORDER BY tablename) FROM pg_tables "
                       "WHERE schemaname = 'sales' AND tablename IN ('regions', 'big_orders', 'countries')";
  // countries kept the user that ran the fixture as its owner, so the same name is expected here,
  // next to the two objects given to app_owner.
  EXPECT_EQ(SameEverywhere(owners), "big_orders:app_owner,countries:" + Src().User() + ",regions:app_owner");
  // By the grants of the fixture this gives t|f|t|f|t|t|t: app_reader may read two columns of
  // orders but not the table or its status column, app_group reads countries through PUBLIC, and
  // app_reader inserts into customers through its membership in app_group.
  std::string grants =
      "SELECT concat_ws('|', has_table_privilege('app_reader', 'sales.regions', 'SELECT'), "
      "has_table_privilege('app_reader', 'sales.orders', 'SELECT'), "
      "has_column_privilege('app_reader', 'sales.orders', 'amount', 'SELECT'), "
      "has_column_privilege('app_reader', 'sales.orders', 'status', 'SELECT'), "
      "has_table_privilege('app_group', 'sales.customers', 'UPDATE WITH GRANT OPTION'), "
      "has_table_privilege('app_group', 'sales.countries', 'SELECT'), "
      "has_table_privilege('app_reader', 'sales.customers', 'INSERT'))";
  EXPECT_EQ(SameEverywhere(grants), SrcValue(grants));
  // Membership in "global" has no counterpart on the source, so the expected value is written out
  // instead of being taken from there.
  std::string members = "SELECT concat_ws('|', pg_has_role('app_reader', 'app_group', 'USAGE WITH ADMIN OPTION'), "
                        "pg_has_role('app_reader', 'global', 'MEMBER'))";
  EXPECT_EQ(SameEverywhere(members), "t|t");
  // Reads pg_authid, which is open to superusers alone, because pg_roles masks the password. The
  // pattern shows that a SCRAM verifier was stored and not the clear text.
  std::string attrs = "SELECT concat_ws('|', rolcanlogin, rolpassword LIKE 'SCRAM-SHA-256$%') FROM pg_authid WHERE "
                      "rolname = 'app_reader'";
  EXPECT_EQ(SameEverywhere(attrs), "t|t");
  // The verifier is the file's password: the role logs in with it.
  auto bin = testsupport::postgres::BinDir();
  ASSERT_TRUE(bin) << bin.error().Text();
  const auto& g = Group(2);
  // Options -X, -A and -t leave out the user's psqlrc, the column alignment and the headers, so
  // the output is the bare value and a line feed. The password comes through PGPASSWORD, so psql
  // does not prompt for it.
  Child login({*bin + "/psql", "-X", "-A", "-t", "-c", "SELECT current_user",
               "host=" + g.host + " port=" + std::to_string(g.port) + " user=app_reader dbname=postgres"},
              {{"PGPASSWORD", "s3cret pass"}});
  login.CloseStdin();
  auto in = login.Wait();
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "app_reader\n");
}

TEST_F(LoadSchemaCommandTest, SkipOptionsLogProblemsAndGoOn) {
  // The destination already holds a row the load repeats.
  Exec(1, "CREATE SCHEMA extra");
  // The schema and this table are made by hand; the file below does not list create_schema. Source
  // row 1 of dup then meets an existing key.
  Exec(1, "CREATE TABLE extra.dup (id int PRIMARY KEY, v text) WITH (global)");
  Exec(1, "INSERT INTO extra.dup VALUES (1, 'there before')");
  // And a role of the file.
  for (int id = 1; id <= kGroups; ++id)
    Exec(id, "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'app_group') THEN CREATE ROLE app_group; "
             "END IF; END$$");
  // Each skip_ option has something to skip: nopk has no key, dup holds a clashing row, the unique
  // index on items lacks the distribution column grp, child refers to the skipped parent,
  // app_group exists already, and src_only is a role that the file does not create.
  auto r = Run(File("skips.yml", R"(version: "1.0"
migrate:
  connstr: "{connstr}"
  batch: 1000
  options: [create_table, create_index, skip_create_index_error, skip_no_pkey_tables, skip_load_errors,
            create_foreign_key, skip_create_foreign_key_error, create_role, skip_create_role_error,
            copy_grants, skip_copy_grants_error, copy_ownership, skip_copy_ownership_error]
  roles: [{name: app_group}, {name: app_owner}]
  schemas:
    - name: extra
      all: true
      skip_tables: [parent]
      tables:
        - name: items
          type: sharded
          partitions: 4
          distributedby: grp
)"),
               // Flags of a plain load, refused on their own, play no part.
               {"--format", "xml", "--batch-size", "0", "--distributed-keys", "x:y", "-f", "/nonexistent"});
  // Skipping a problem lets the run continue but does not make it a success: the status still
  // reports failure and the log lists the tables concerned.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("data loading failed: some tables has problems"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Found problem tables:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("extra.nopk: no primary key"), std::string::npos) << r.err;
  // All 50 rows of dup fit into one batch of 1000.
  EXPECT_NE(r.err.find("extra.dup: "), std::string::npos) << r.err;
  // items_code is unique on code alone. On a table partitioned by grp, PostgreSQL demands that a
  // unique index include the partition column.
  EXPECT_NE(r.err.find("create index error: "), std::string::npos) << r.err;
  // child refers to extra.parent, which skip_tables keeps from being created.
  EXPECT_NE(r.err.find("create foreign key error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("create role error: "), std::string::npos) << r.err;
  // A role only the source has: its ownership and its grants fail.
  EXPECT_NE(r.err.find("change ownership ALTER TABLE extra.child OWNER TO src_only error: "), std::string::npos)
      << r.err;
  // The fixture has no GRANT for src_only, which merely owns the table. The expected statement
  // thus comes from the owner's own privileges, written out as a grant.
  EXPECT_NE(r.err.find(" ON extra.child TO src_only WITH GRANT OPTION error: "), std::string::npos) << r.err;
  // The steps after each failure still ran.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_roles WHERE rolname = 'app_owner'"), "1");
  // Neither the failed foreign key nor the failed change of owner costs the table its rows.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM extra.child"), "2");
  // The table without a key is not made; the others are, and loaded.
  EXPECT_EQ(SameEverywhere("SELECT to_regclass('extra.nopk') IS NULL"), "t");
  // Creating the unique index failed, yet all 70 rows are there.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM extra.items"), "70");
  // The source has 'v1' for this id, so the older row was neither overwritten nor removed.
  EXPECT_EQ(Value(2, "SELECT v FROM extra.dup WHERE id = 1"), "there before");
}

TEST_F(LoadSchemaCommandTest, BadInputCreatesNothing) {
  // Ends inside the list entry for badrun, so a case continues it with lines indented by six
  // spaces. create_schema is on, which means that a run going further than it should would leave a
  // schema behind.
  const std::string head = "version: \"1.0\"\nmigrate:\n  connstr: \"{connstr}\"\n  options: [create_schema, "
                           "create_table]\n  schemas:\n    - name: badrun\n";
  // An empty file text stands for a path that does not exist, as the loop below shows.
  struct Case {
    std::string name, file, error;
  };
  // The cases stop at different depths. The bad option is reported even though its connstr is just
  // "x", so options are checked before connecting, while the unknown names can be found only after
  // reading the source. connect_timeout=2 limits the wait for the unreachable server.
  std::vector<Case> cases = {
      {"unknown table", head + "      tables: [{name: nosuch}]\n", "invalid table name nosuch in source schema badrun"},
      {"bad option",
       "version: \"1.0\"\nmigrate:\n  connstr: x\n  options: [create_tables]\n  schemas: [{name: badrun, all: true}]\n",
       "invalid option name: create_tables"},
      {"unknown skip", head + "      all: true\n      skip_tables: [nosuch]\n",
       "invalid table name nosuch in skip_tables section schema badrun"},
      {"unknown schema", "version: \"1.0\"\nmigrate:\n  connstr: \"{connstr}\"\n  schemas: [{name: nosuch, all: true}]\n",
       "not found"},
      {"unknown source",
       head + "      tables: [{name: v, source: badrun.nosuch}]\n", "invalid source name nosuch in schema badrun"},
      {"unreachable source",
       "version: \"1.0\"\nmigrate:\n  connstr: \"host=127.0.0.1 port=1 user=x connect_timeout=2\"\n  schemas: [{name: "
       "badrun, all: true}]\n",
       "connect source database error: "},
      {"bad version", "version: \"2.0\"\n", "invalid spec file version: 2.0"},
      {"missing file", "", "invalid spec file"},
  };
  for (const auto& c : cases) {
    // The cases reuse one file name, which works because Run waits for the tool to end before the
    // next case overwrites it.
    auto path = c.file.empty() ? (dir_ / "nosuch.yml").string() : File("bad.yml", c.file);
    auto r = Run(path);
    EXPECT_NE(r.status, 0) << c.name;
    // The status alone would not tell the cases apart, since any failure is nonzero; the message
    // shows that the run stopped for the intended reason.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
  // badrun does exist on the source with a table in it, so a count of 0 on every group means that
  // the checks came before anything was created.
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_namespace WHERE nspname = 'badrun'"), "0");
}

}  // namespace
}  // namespace vvz
