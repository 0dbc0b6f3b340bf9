// The schema dump of a real replication group: what the file holds, the
// replay that replaces the group's own objects and keeps the extension's,
// the dump in object storage, and a replay whose dump is missing or fails.

#include "internal/cases/backup/dump/schema/dumper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/cluster/cluster.h"
#include "internal/testsupport/s3/server.h"

namespace vvz::cases::backup::dump::schema {
namespace {

// Supplies connections and nothing else. A connector with a silent logger is built on every call,
// so the object holds no state and each dumper can be given its own.
class Store final : public ClusterStore {
 public:
  pg::connect::ConnectorPtr GetConnector() const override { return pg::connect::NewConnector(logger::silent::New()); }
};

class SchemaDump : public ::testing::Test {
 protected:
  // The suite shares one cluster with a single group, so whatever one test leaves in the database
  // is there for the next. SetUp brings the objects the tests rely on back to a known state.
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(1).WithName("schemadump"));
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array. The returned pointer refers to that array, and dir_ takes a copy before it goes out
    // of scope.
    char tmpl[] = "/tmp/vvz-schema-dump-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The drops come first because an earlier test may have left these names behind. CASCADE takes
    // the view recent away together with orders. The metadata table is emptied and given one row,
    // and the regclass cast needs public.orders to exist by then.
    ASSERT_TRUE(Sql("DROP TABLE IF EXISTS public.orders, public.zelto_keep CASCADE;"
                    "DROP SEQUENCE IF EXISTS public.tickets;"
                    "CREATE TABLE public.orders(id int primary key, note text);"
                    "INSERT INTO public.orders VALUES (1, 'one');"
                    "CREATE VIEW public.recent AS SELECT id FROM public.orders;"
                    "CREATE SEQUENCE public.tickets;"
                    "CREATE TABLE public.zelto_keep(x int);"
                    "DELETE FROM korvane.global_tables;"
                    "INSERT INTO korvane.global_tables(relid, relname, nspname) VALUES ('public.orders'::regclass, 'orders', 'public')"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Records a failed statement without ending the test and also returns false, so a caller that
  // can't go on wraps the call in ASSERT_TRUE.
  bool Sql(const std::string& sql) {
    auto r = cluster_->GroupByID(1).server->Psql(sql);
    if (!r) ADD_FAILURE() << r.error().Text();
    return bool(r);
  }
  // A failed query comes back as text starting with "error: ", so a comparison with the expected
  // value fails and prints the server's message. Trimming removes the newline that psql puts after
  // the value.
  std::string Value(const std::string& sql) {
    auto r = cluster_->GroupByID(1).server->Psql(sql);
    return r ? std::string(core::TrimSpace(*r)) : "error: " + r.error().Text();
  }

  // Uses EXPECT because a fatal assertion needs a function returning void. A failed construction
  // gives null, and callers must check for it before using the dumper.
  std::unique_ptr<Dumper> NewOne() {
    auto d = NewDumper(dir_, std::make_shared<Store>(), exec::NewFactory(), adapter::os::NewManager());
    EXPECT_TRUE(d);
    return d ? std::move(*d) : nullptr;
  }
  DumpInfo Group() const { return {cluster_->GroupByID(1).server->ConnString(), "shard-1"}; }

  static std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  std::string dir_;
  core::Context ctx_ = core::Context::Background();
};
std::unique_ptr<testsupport::cluster::Cluster> SchemaDump::cluster_;

TEST_F(SchemaDump, ReplayReplacesTheGroupsObjectsByTheDump) {
  auto d = NewOne();
  ASSERT_TRUE(d);
  // Checked before an id is set: the file is then called dump.sql. With the id S9X2AB the same
  // directory holds S9X2AB.sql instead.
  EXPECT_EQ(d->DumpPath("shard-1"), dir_ + "/schema_dumps/shard-1/dump.sql");
  d->WithBackupID("S9X2AB");
  auto err = d->CreateDump(ctx_, Group());
  ASSERT_FALSE(err) << err.Text();
  const std::string path = dir_ + "/schema_dumps/shard-1/S9X2AB.sql";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must let the
  // owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = adapter::os::NewManager()->ReadFile(path);
  ASSERT_TRUE(text);
  // The position is used for the order checks below. It is asserted first because npos is the
  // largest size_t, and any found position would compare as less than it.
  auto deletes = text->find("\nDELETE FROM korvane.subparts;\nDELETE FROM korvane.parts;\n");
  EXPECT_NE(text->find("\n\\connect postgres\nDELETE FROM korvane.subparts;"), std::string::npos);
  ASSERT_NE(deletes, std::string::npos);
  // Definitions come before the deletes, and the metadata rows are copied in after them. Deletes
  // placed after the copy would erase the rows just loaded.
  EXPECT_LT(text->find("CREATE TABLE public.orders"), deletes);
  EXPECT_GT(text->find("COPY korvane.global_tables"), deletes);
  // The password reached the tools through their environment only.
  EXPECT_EQ(text->find(cluster_->SuperuserPassword()), std::string::npos);

  // After the dump: a new table, another metadata row, a dropped view.
  ASSERT_TRUE(Sql("CREATE TABLE public.later(x int); DROP VIEW public.recent;"
                  "INSERT INTO korvane.global_tables(relid, relname, nspname) VALUES ('public.zelto_keep'::regclass, 'zelto_keep', 'public');"
                  "INSERT INTO public.zelto_keep VALUES (7)"));
  // The id is still S9X2AB, so the replay reads the file checked above.
  err = d->RestoreFromDump(ctx_, Group());
  ASSERT_FALSE(err) << err.Text();
  // to_regclass gives null for an unknown name where a regclass cast would raise an error, so the
  // query answers "t" once the table is gone.
  EXPECT_EQ(Value("select to_regclass('public.later') is null"), "t");
  EXPECT_EQ(Value("select count(*) from public.recent"), "0");  // the schema, not the rows
  EXPECT_EQ(Value("select nextval('public.tickets')"), "1");
  EXPECT_EQ(Value("select count(*) from public.zelto_keep"), "1");  // never dropped
  // The row for zelto_keep was added after the dump, so it must be gone. A replay that only added
  // rows would leave that name in the list.
  EXPECT_EQ(Value("select string_agg(relname, ',') from korvane.global_tables"), "orders");
}

TEST_F(SchemaDump, ReplayThatCannotStartOrFailsLeavesNoSuccess) {
  auto d = NewOne();
  ASSERT_TRUE(d);
  d->WithBackupID("MISSING");
  // No dump: nothing is dropped.
  EXPECT_TRUE(d->RestoreFromDump(ctx_, Group()));
  // The row inserted by SetUp is still there, which shows that the missing file was noticed before
  // the objects were dropped.
  EXPECT_EQ(Value("select count(*) from public.orders"), "1");

  // A dump with a statement that fails for another reason than an object
  // that exists already.
  auto fs = adapter::os::NewManager();
  ASSERT_FALSE(fs->MkdirAll(dir_ + "/schema_dumps/shard-1", 0700));
  // The first statement collides with a role that exists and is to be passed over. The third puts
  // 'x' into an int column, and that failure must come back as the error.
  ASSERT_FALSE(fs->WriteFile(dir_ + "/schema_dumps/shard-1/BAD.sql",
                             "CREATE ROLE postgres;\nCREATE TABLE public.t(x int);\nINSERT INTO public.t VALUES ('x');\n",
                             0600));
  d->WithBackupID("BAD");
  auto err = d->RestoreFromDump(ctx_, Group());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid input syntax"), std::string::npos) << err.Text();
  // Given nothing but an "already exists" line, the filter returns an empty string, meaning there
  // is no error to report.
  EXPECT_EQ(FirstUnexpectedError("psql:f:1: ERROR:  role \"postgres\" already exists\n"), "");
}

TEST_F(SchemaDump, ObjectStorageLeavesNoTemporaryFiles) {
  auto server = testsupport::s3::Server::Start(ctx_);
  ASSERT_TRUE(server) << server.error().Text();
  auto client = adapter::s3::Client::New(logger::silent::New(), (*server)->Config());
  ASSERT_TRUE(client);
  const std::string tmp = dir_ + "/tmp";
  // With a client set, "repo" is the start of the object key and not a local directory, as the key
  // read back below shows. Local work goes under tmp.
  auto d = NewDumper("repo", std::make_shared<Store>(), exec::NewFactory(), adapter::os::NewManager());
  ASSERT_TRUE(d);
  (*d)->WithBackupID("S3ID").WithS3Client(S3ClientOf(*client)).WithTempDir(tmp);
  // The group's name is part of the directory name, so the work of two groups would not meet in
  // one directory.
  EXPECT_EQ((*d)->TempDir("shard-1"), tmp + "/schema_dumps-shard-1");
  auto err = (*d)->CreateDump(ctx_, Group());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(std::filesystem::exists((*d)->TempDir("shard-1")));
  auto object = (*client)->GetFullObject(ctx_, "repo/schema_dumps/shard-1/S3ID.sql");
  ASSERT_TRUE(object) << object.error().Text();
  EXPECT_NE(object->find("DELETE FROM korvane.sequence;"), std::string::npos);
  ASSERT_TRUE(Sql("CREATE TABLE public.later(x int)"));
  // The same dumper now fetches the object it stored, so the temporary directory must be gone a
  // second time afterwards.
  err = (*d)->RestoreFromDump(ctx_, Group());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Value("select to_regclass('public.later') is null"), "t");
  EXPECT_FALSE(std::filesystem::exists((*d)->TempDir("shard-1")));
}

}  // namespace
}  // namespace vvz::cases::backup::dump::schema
