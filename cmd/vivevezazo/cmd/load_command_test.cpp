// The load command as the real binary runs it against three joined
// replication groups: inputs of every kind, the placement of rows, the
// reject file, bad input, and faults in the middle of a load.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/cluster/store.h"
#include "internal/loader/hash/hash.h"
#include "internal/loader/loader.h"
#include "internal/loader/optimizer/optimizer.h"
#include "internal/loader/reader/file/gzip_for_tests.h"
#include "internal/loader/store.h"
#include "internal/pg/connect/conn.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using platformtest::KorvaneClusterTest;

// VIVEVEZAZO_PATH is a macro supplied from outside the source, so the target does not compile
// unless the build defines it. Args puts this path first, as the program to start.
const std::string kTool = VIVEVEZAZO_PATH;

// The level trades size for speed and nothing else: the data decompresses to the same bytes at any
// level.
std::string Gzip(const std::string& data) { return loader::reader::file::GzipForTests(data, Z_BEST_SPEED); }

// Rows "i<TAB>name i<TAB>note" for i in [from, to).
std::string TextRows(int from, int to) {
  // TextRows(0, 2) yields "0\tname 0\tnote\n1\tname 1\tnote\n", and from >= to yields an empty
  // string. The three fields match the default columns of Sharded, so a change here must be made
  // there as well.
  std::string s;
  for (int i = from; i < to; ++i) s += std::to_string(i) + "\tname " + std::to_string(i) + "\tnote\n";
  return s;
}

// Connections whose commits take effect on the server while the reply of
// every third one is lost: the client sees the connection broken after a
// transaction that committed, be it an explicit one or a COPY's own.
class LostReplies final : public pg::connect::Connector {
 public:
  explicit LostReplies(pg::connect::ConnectorPtr inner) : inner_(std::move(inner)) {}
  // A failed connect is passed on unwrapped. A successful one is wrapped with a raw pointer back
  // to this connector, whose counters the wrapper updates, so the connector must outlive the
  // connections it hands out.
  core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) override {
    auto c = inner_->Connect(ctx, connstr);
    if (!c) return c;
    return pg::connect::ConnectPtr(std::make_shared<Conn>(*c, this));
  }
  // There is no logger-free variant of this double: a caller that asks for one gets a null pointer
  // and must not use it.
  std::shared_ptr<pg::connect::Connector> NoLogger() override { return nullptr; }
  int Lost() const { return lost_.load(); }

 private:
  // Forwards to the real connection and interferes in two places, BeginFunc and CopyFrom, where a
  // commit can be counted. A transaction opened through Begin passes straight through and does not
  // advance the counter.
  class Conn final : public pg::connect::Connect {
   public:
    Conn(pg::connect::ConnectPtr c, LostReplies* owner) : c_(std::move(c)), owner_(owner) {}
    core::Error BeginFunc(const core::Context& ctx, const pg::connect::TxFunc& body) override {
      // Set inside the callback and read after the inner BeginFunc has returned. The reply must
      // not be dropped earlier, or the transaction would not yet be committed on the server.
      bool lose = false;
      auto err = c_->BeginFunc(ctx, [&](const core::Context& cc, pg::connect::DML& dml) {
        // Marks the span of the callback, so that a CopyFrom made through this wrapper meanwhile
        // is not counted as a commit of its own; the surrounding transaction is counted once,
        // below.
        inTx_ = true;
        auto e = body(cc, dml);
        inTx_ = false;
        // fetch_add returns the old value, so commits 0, 3, 6 and so on are lost, beginning with
        // the very first. The test of e comes first, so a body that fails is rolled back without
        // using up a number.
        lose = !e && owner_->commits_.fetch_add(1) % 3 == 0;
        return e;
      });
      // A genuine error goes to the caller as it is. The invented one replaces success alone, when
      // the data is already in the table.
      return err || !lose ? err : LoseReply(ctx);
    }
    bool IsClosed() const override { return closed_ || c_->IsClosed(); }
    core::Error CopyFrom(const core::Context& ctx, std::istream& in, std::string_view sql) override {
      auto err = c_->CopyFrom(ctx, in, sql);
      // The order of the conditions matters: a failed COPY, or one inside a transaction, returns
      // before fetch_add and leaves the count as it was. A COPY outside a transaction commits by
      // itself and therefore takes a number.
      if (err || inTx_ || owner_->commits_.fetch_add(1) % 3 != 0) return err;
      return LoseReply(ctx);
    }
    core::Error CopyTo(const core::Context& ctx, std::ostream& out, std::string_view sql) override {
      return c_->CopyTo(ctx, out, sql);
    }
    core::Error Exec(const core::Context& ctx, std::string_view sql, const pg::connect::Args& a) override {
      return c_->Exec(ctx, sql, a);
    }
    core::Result<pg::connect::RowsPtr> Query(const core::Context& ctx, std::string_view sql,
                                             const pg::connect::Args& a) override {
      return c_->Query(ctx, sql, a);
    }
    pg::connect::Row QueryRow(const core::Context& ctx, std::string_view sql, const pg::connect::Args& a) override {
      return c_->QueryRow(ctx, sql, a);
    }
    const pg::connect::API& ScanAPI() const override { return c_->ScanAPI(); }
    void LogQueryFailed(std::string_view sql, const core::Error& err) override { c_->LogQueryFailed(sql, err); }
    void LogScanFailed(std::string_view sql, const core::Error& err) override { c_->LogScanFailed(sql, err); }
    core::Result<pg::connect::TxPtr> Begin(const core::Context& ctx) override { return c_->Begin(ctx); }
    core::Error Close(const core::Context& ctx) override { return c_->Close(ctx); }
    pg::connect::Config Config() const override { return c_->Config(); }
    void Release() override { c_->Release(); }

   private:
    // Really closes the inner connection, so the caller cannot go on using it and has to connect
    // again. The text carries SQLSTATE 08006, connection failure, and the result of Close is
    // ignored because the reply counts as lost either way.
    core::Error LoseReply(const core::Context& ctx) {
      ++owner_->lost_;
      c_->Close(ctx);
      closed_ = true;
      return core::New("server closed the connection unexpectedly (SQLSTATE 08006)");
    }
    pg::connect::ConnectPtr c_;
    // Not owned; see Connect for the lifetime this demands.
    LostReplies* owner_;
    bool closed_ = false;
    bool inTx_ = false;
  };
  pg::connect::ConnectorPtr inner_;
  // Shared by the connections made here, so every third commit overall is lost, not every third on
  // each connection. They are atomic because connections may be used from several threads at once.
  std::atomic<int> commits_{0}, lost_{0};
};

// Batches of text rows, batch i holding rows [(i-1)*size, i*size).
class RowBatches final : public loader::DataReader {
 public:
  RowBatches(int batches, int size) : batches_(batches), size_(size) {}
  // Batch IDs start at 1. With 60 batches of 50, batch 1 holds ids 0 to 49 and batch 60 holds 2950
  // to 2999; the next call reports ErrEndOfInput, and so does any call after it. The counter has
  // no lock, so calls must not overlap.
  core::Result<loader::BatchPtr> NextBatch(const core::Context&) override {
    if (next_ > batches_) return core::Fail(loader::ErrEndOfInput);
    auto b = std::make_shared<loader::Batch>();
    b->ID = next_;
    b->Size = size_;
    b->Data = TextRows((next_ - 1) * size_, next_ * size_);
    ++next_;
    return b;
  }
  void Close(const core::Context&) override {}

 private:
  int batches_, size_, next_ = 1;
};

// One cluster and one scratch directory serve all tests of the suite, so each test works on tables
// with names of its own. Helpers build a command line, run the tool as a child process and return
// its status and output; the effects are then read back with SQL from a chosen group.
class LoadCommandTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    // The process id in the name keeps two runs of this binary on one machine out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("load_command_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    KorvaneClusterTest::TearDownTestSuite();
  }

  // Appends the options that point at the test cluster, so a test lists just what it is about.
  // Endpoints are joined with commas and no trailing one: "a" and "b" become "a,b".
  static std::vector<std::string> Args(std::vector<std::string> rest) {
    std::vector<std::string> a{kTool, "load"};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + cluster_->Name());
    return a;
  }
  // Looks for sanitizer reports in standard error: "Sanitizer" is in the banner of the address and
  // thread sanitizers, "runtime error:" in the lines of the undefined-behaviour one. Such a line
  // can appear while the exit status looks normal, so the status alone would not show it.
  static Outcome Checked(Outcome r) {
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  // Standard input is closed even when there is nothing to write. With "-f -" the tool reads until
  // end of input, so an open pipe would leave Wait hanging.
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    Child c(Args(std::move(rest)), {});
    if (!input.empty()) c.Write(input);
    c.CloseStdin();
    return Checked(c.Wait());
  }
  // Starts all the children before waiting for the first, so the commands run at the same time and
  // must not depend on one another's order. The outcomes come back in the order of the commands,
  // which lets callers match them by index.
  static std::vector<Outcome> RunAll(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& rest : commands) {
      children.push_back(std::make_unique<Child>(Args(rest), std::map<std::string, std::string>{}));
      children.back()->CloseStdin();
    }
    std::vector<Outcome> out;
    for (auto& c : children) out.push_back(Checked(c->Wait()));
    return out;
  }
  static std::string File(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // content is on disk before the path is handed out. Binary mode keeps gzip bytes as they are,
    // and a file of the same name is overwritten.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A fresh sharded table of 6 partitions over the three groups.
  static void Sharded(const std::string& name, const std::string& columns = "id bigint PRIMARY KEY, name text, note text",
                      const std::string& key = "id") {
    // Dropping first gives the caller an empty table whatever ran before.
    Exec(1, "DROP TABLE IF EXISTS " + name);
    Exec(1, "CREATE TABLE " + name + " (" + columns + ") WITH (distributed_by = '" + key + "', num_parts = 6)");
  }
  // Asks group 2, whichever group the rows lie on, so the answer also relies on a sharded table
  // being readable in full from any group.
  static std::string Count(const std::string& table) { return Value(2, "SELECT count(*) FROM " + table); }

  static inline std::filesystem::path dir_;
};

TEST_F(LoadCommandTest, FilesOfEveryKindLoadTheirRows) {
  Sharded("lf", "id bigint PRIMARY KEY, name text, note text");
  // Text: escapes and NULL markers; the last line has no line feed.
  const std::string text = "1\ta\\tb\t\\N\n2\tline\\nfeed\tx\n3\tback\\\\slash\t\\101";
  // CSV: quoted delimiters, line feeds and doubled quotes inside values.
  const std::string csv = "4,\"a,b\",\"two\nlines\"\n5,\"say \"\"hi\"\"\",\n6,plain,\"x\"\"\ny\"\n";
  // Text format gives quotes no meaning, so 'quote' must arrive with its quotes. NULLX replaces \N
  // as the NULL marker here.
  const std::string custom = "7|pipe|NULLX\n8|'quote'|n\n";
  // Three loads at once into one table, named public.lf, lf and LF; the last is folded to lower
  // case like any unquoted name. A batch size of 1 for the CSV puts a boundary after each record,
  // which goes wrong if a line feed inside quotes is taken for the end of a record.
  auto results = RunAll({
      {"-f", File("a.tsv", text), "-t", "public.lf"},
      {"-f", File("b.csv", csv), "-t", "lf", "--format", "csv", "-b", "1"},
      {"-f", File("c.txt.gz", Gzip(custom)), "-t", "LF", "-D", "|", "--null_marker", "NULLX"},
  });
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // Standard input, gzip-compressed.
  auto in = Run({"-f", "-", "-t", "public.lf"}, Gzip(TextRows(100, 2100)));
  EXPECT_EQ(in.status, 0) << in.err;
  // Ids 100 to 2099 make 2000 rows.
  EXPECT_NE(in.out.find("rows loaded: 2000, rows rejected: 0"), std::string::npos) << in.out;

  // The condition leaves out the rows from standard input, whose ids start at 100, so the eight
  // handwritten ones can be compared value by value.
  auto rows = Rows(3, "SELECT id::text, name, note FROM lf WHERE id < 100 ORDER BY id");
  using R = platformtest::Row;
  // In text format \101 is an octal escape for "A" and \N is NULL. In CSV the empty unquoted last
  // field of row 5 is NULL as well.
  const std::vector<R> want = {
      {"1", "a\tb", std::nullopt},    {"2", "line\nfeed", "x"},          {"3", "back\\slash", "A"},
      {"4", "a,b", "two\nlines"},      {"5", "say \"hi\"", std::nullopt}, {"6", "plain", "x\"\ny"},
      {"7", "pipe", std::nullopt},     {"8", "'quote'", "n"},
  };
  EXPECT_EQ(rows, want);
  // 8 rows from the files plus 2000 from standard input.
  EXPECT_EQ(Count("lf"), "2008");
}

TEST_F(LoadCommandTest, RoutedRowsGoToTheGroupThatHoldsTheirPartition) {
  Sharded("lr");
  // "0:int8" means that field 0 of the input, the id, is the distribution key and is hashed as
  // int8. Building the optimizer below with the same position and hash is what makes the
  // comparison fair.
  auto r = Run({"-f", File("r.tsv", TextRows(0, 3000)), "-t", "public.lr", "--distributed-keys", "0:int8", "-b", "100",
                "--log-level", "debug"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count("lr"), "3000");

  // The client's routing against where the server stored each row: every
  // group's own partitions hold exactly the rows the optimizer sends there.
  auto store = OpenClusterStore();
  ASSERT_TRUE(store) << store.error().Text();
  auto ctx = core::Context::Background();
  auto builder = loader::optimizer::OptimizerBuilder::New(ctx, pg::connect::NewConnector(nullptr),
                                                          loader::FromClusterStore(*store), (*store)->GetLogger());
  ASSERT_TRUE(builder);
  auto opt = (*builder)->Build(ctx, "public.lr", {{0, loader::hash::FindHashFunc("int8")}});
  ASSERT_TRUE(opt) << opt.error().Text();
  // The table was made with num_parts = 6, so the hash is taken modulo 6 and there is one bound
  // for each partition.
  ASSERT_EQ((*opt)->Modulus(), 6);
  EXPECT_EQ((*opt)->Bounds().size(), 6u);
  int checked = 0;
  for (int g = 1; g <= Groups(); ++g) {
    // relkind 'r' keeps the partitions that are ordinary tables on this group. Partitions held
    // elsewhere must drop out here, or their rows would be compared with the wrong group number.
    auto parts = Rows(g, "SELECT c.relname::text FROM pg_class c JOIN pg_inherits i ON c.oid = i.inhrelid "
                         "WHERE i.inhparent = 'lr'::regclass AND c.relkind = 'r'");
    for (const auto& p : parts) {
      for (const auto& row : Rows(g, "SELECT id::text FROM " + *p[0])) {
        // Fields holds a view, not a copy, so the string has to stay alive until CalcRepGroupID
        // has returned.
        std::string id = *row[0];
        loader::decoder::generic::Fields f{std::string_view(id)};
        EXPECT_EQ((*opt)->CalcRepGroupID(f), g) << id << " in " << *p[0];
        ++checked;
      }
    }
  }
  // Fewer would mean that a partition was missed and the loop proved less than it seems to; more
  // would mean that a row was met on two groups.
  EXPECT_EQ(checked, 3000);

  // A text key: rows inserted through one coordinator, placed by the server,
  // and routed alike by the client.
  Sharded("lt", "code text PRIMARY KEY, v int", "code");
  Exec(1, "INSERT INTO lt SELECT 'code-' || g, g FROM generate_series(1, 500) g");
  auto textOpt = (*builder)->Build(ctx, "lt", {{0, loader::hash::FindHashFunc("text")}});
  ASSERT_TRUE(textOpt);
  for (int g = 1; g <= Groups(); ++g) {
    auto parts = Rows(g, "SELECT c.relname::text FROM pg_class c JOIN pg_inherits i ON c.oid = i.inhrelid "
                         "WHERE i.inhparent = 'lt'::regclass AND c.relkind = 'r'");
    for (const auto& p : parts) {
      for (const auto& row : Rows(g, "SELECT code FROM " + *p[0])) {
        loader::decoder::generic::Fields f{std::string_view(*row[0])};
        EXPECT_EQ((*textOpt)->CalcRepGroupID(f), g) << *row[0];
      }
    }
  }
  // A table without hash partitions routes nowhere.
  Exec(1, "CREATE TABLE lg (id int PRIMARY KEY) WITH (global)");
  // Building succeeds for such a table too. The sign that there is no route is the group number
  // -1, not an error.
  auto none = (*builder)->Build(ctx, "lg", {{0, loader::hash::FindHashFunc("int4")}});
  ASSERT_TRUE(none);
  loader::decoder::generic::Fields one{std::string_view("1")};
  EXPECT_EQ((*none)->CalcRepGroupID(one), -1);
}

TEST_F(LoadCommandTest, PostgresSourceTableViewAndQuery) {
  // The source database lies on group 1's server; its password is in the
  // connection string and must not reach the history.
  Exec(1, "DROP DATABASE IF EXISTS srcdb");
  // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, and several
  // statements in one string form an implicit one, hence the separate calls.
  Exec(1, "CREATE DATABASE srcdb");
  const auto& g = Group(1);
  auto srcConn = pg::connect::New(core::Context::Background(),
                                  "host=" + g.host + " port=" + std::to_string(g.port) + " dbname=srcdb user=" +
                                      cluster_->Superuser() + " password=" + cluster_->SuperuserPassword(),
                                  nullptr);
  ASSERT_TRUE(srcConn) << srcConn.error().Text();
  auto ctx = core::Context::Background();
  // Even ids get a NULL note, which is 1500 of the 3000 rows. The view shifts the ids by 10000, so
  // its rows do not collide with the table's under the primary key of lp.
  ASSERT_FALSE((*srcConn)->Exec(ctx, "CREATE TABLE src (id bigint, name text, note text, extra int); "
                                     "INSERT INTO src SELECT g, 'n' || g, CASE WHEN g % 2 = 0 THEN NULL ELSE 'x' END, g "
                                     "FROM generate_series(1, 3000) g; "
                                     "CREATE VIEW srcv AS SELECT id + 10000 AS id, name, note FROM src"));
  (*srcConn)->Close(ctx);
  Sharded("lp");
  const std::string connstr = "host=" + g.host + " port=" + std::to_string(g.port) + " dbname=srcdb user=" +
                              cluster_->Superuser() + " password=" + cluster_->SuperuserPassword();
  // The loads run together on separate id ranges: 1 to 3000, 10001 to 13000 and 20001 to 20100.
  // The first also mixes a comma list with a repeated --source-fields, and both must add up to the
  // three columns in order.
  auto results = RunAll({
      {"--source", "postgres", "--source-connstr", connstr, "--source-table", "public.src", "--source-fields",
       "id,name", "--source-fields", "note", "-t", "lp"},
      {"--source", "postgres", "--source-connstr", connstr, "--source-table", "srcv", "-t", "lp"},
      {"--source", "postgres", "--source-connstr", connstr, "--source-table",
       "(SELECT id + 20000, name, note FROM src WHERE id <= 100) q", "-t", "lp", "--format", "csv"},
  });
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // 3000 from the table, 3000 from the view and 100 from the query.
  EXPECT_EQ(Count("lp"), "6100");
  // 1500 + 1500 + 50, so NULLs survive both the text and the csv transfer instead of turning into
  // empty strings.
  EXPECT_EQ(Value(3, "SELECT count(*) FROM lp WHERE note IS NULL"), "3050");

  // A bad source: no such relation, no such server.
  auto bad = RunAll({
      {"--source", "postgres", "--source-connstr", connstr, "--source-table", "public.nope", "-t", "lp"},
      {"--source", "postgres", "--source-connstr", "host=127.0.0.1 port=1 dbname=x", "-t", "lp"},
  });
  EXPECT_NE(bad[0].err.find("create data reader error: invalid source string"), std::string::npos) << bad[0].err;
  EXPECT_NE(bad[1].err.find("connect to source database error"), std::string::npos) << bad[1].err;

  // The history keeps the command without the password.
  Child h({kTool, "history", "--store-endpoints=" + cluster_->StoreEndpoints().front(),
           "--cluster-name=" + cluster_->Name()},
          {});
  h.CloseStdin();
  auto hist = h.Wait();
  ASSERT_EQ(hist.status, 0) << hist.err;
  // Shows that the loads were recorded at all; without it the next check would also pass on an
  // empty history.
  EXPECT_NE(hist.out.find("load"), std::string::npos) << hist.out;
  EXPECT_EQ(hist.out.find(cluster_->SuperuserPassword()), std::string::npos) << hist.out;
}

TEST_F(LoadCommandTest, RefusedBatchGoesToThePrivateRejectFile) {
  Sharded("lu");
  // Id 1500 falls into the second batch, ids 1000 to 1999, so exactly that batch meets a duplicate
  // key.
  Exec(1, "INSERT INTO lu VALUES (1500, 'already', 'here')");
  auto rejects = (dir_ / "rejects").string();
  auto r = Run({"-f", File("u.tsv", TextRows(0, 3000)), "-t", "lu", "-b", "1000", "--reject-file", rejects});
  // The status is 1 although two of the three batches went in.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data loading failed: the process ended, but not all batches were uploaded"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("batch=2 (batch_size=1000) failed with error"), std::string::npos) << r.err;
  // A batch is one unit: a single conflicting row rejects all 1000.
  EXPECT_NE(r.out.find("rows loaded: 2000, rows rejected: 1000"), std::string::npos) << r.out;
  // The other batches are in; the refused one is in the file as it was.
  EXPECT_EQ(Count("lu"), "2001");
  std::ifstream in(rejects);
  std::stringstream s;
  s << in.rdbuf();
  // Byte for byte the input lines of batch 2, so the file can serve as input again once the
  // conflict is gone.
  EXPECT_EQ(s.str(), TextRows(1000, 2000));
  struct stat st{};
  ASSERT_EQ(::stat(rejects.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoadCommandTest, BadInput) {
  Sharded("lb");
  Exec(1, "CREATE TABLE IF NOT EXISTS plain_local (id int)");
  auto data = File("bad.tsv", TextRows(0, 10));
  std::string gz = Gzip(TextRows(0, 100000));
  // Alters every fifth byte from the middle onwards but stops 30 bytes short of the end, so the
  // gzip header and trailer stay intact. The load therefore starts normally and meets the damage
  // partway.
  for (size_t i = gz.size() / 2; i + 30 < gz.size(); i += 5) gz[i] = static_cast<char>(gz[i] ^ 0x33);
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // Each message is a substring sought in standard error, and its prefix tells the stage at which
  // the load stopped. "0:int4,1:text" is expected back whole: a distributed key value is not split
  // at commas, whereas "1,9" for the coordinators is.
  const std::vector<Bad> bad = {
      {{"-f", data, "-t", "plain_local"}, "data loading failed: loading data to local table"},
      {{"-f", data, "-t", "public.nope"}, "check destination table error: "},
      {{"-f", data, "-t", "lb; DROP TABLE lb"}, "check destination table error: "},
      {{"-f", data, "-t", "lb", "--destination-fields", "id,nope,note"}, "not all batches were uploaded"},
      {{"-f", data, "-t", "lb", "--destination-fields", "id) FROM STDIN; DROP TABLE lb; --"}, "not all batches"},
      {{"-f", data, "-t", "lb", "--distributed-keys", "0:jsonb"},
       "create data reader error: unsupported distributed key type: jsonb"},
      {{"-f", data, "-t", "lb", "--distributed-keys", "0:int4,1:text"},
       "unsupported distributed key type: int4,1:text"},
      {{"-f", data, "-t", "lb", "--distributed-keys", "x:int4"}, "invalid distributed key position: x"},
      {{"-f", data, "-t", "lb", "--distributed-keys", "-1:int4"}, "invalid distributed key position: -1"},
      {{"-f", data, "-t", "lb", "--distributed-keys", "0"}, "invalid distributed key: 0"},
      {{"-f", File("corrupt.gz", gz), "-t", "lb"}, "data loading failed: gzip"},
      {{"-f", File("empty", ""), "-t", "lb"}, "create data reader error: corrupted data file"},
      {{"-f", (dir_ / "missing").string(), "-t", "lb"}, "create data reader error: open data file error"},
      {{"-f", data, "-t", "lb", "-j", "-1"}, "invalid parallel jobs number"},
      {{"-f", data, "-t", "lb", "-j", "300"}, "data loading failed: invalid worker pool size"},
      {{"-f", data, "-t", "lb", "-b", "0"}, "create decoder error: invalid batch size"},
      {{"-f", data, "-t", "lb", "-F", "json"}, "create decoder error: invalid format json"},
      {{"-f", data, "-t", "lb", "--source", "ftp"}, "create data reader error: invalid data source type"},
      {{"-t", "lb"}, "create data reader error: source file not set"},
      {{"-f", data}, "data loading failed: invalid table name"},
      {{"-f", data, "-t", "lb", "--coordinators", "1,9"}, "data loading failed: unknown coordinator with id=9"},
      {{"-f", File("open.csv", "1,\"never closed\n2,b\n"), "-t", "lb", "-F", "csv"},
       "unclosed quote in the CSV record that begins at line 1"},
  };
  std::vector<std::vector<std::string>> args;
  for (const auto& b : bad) args.push_back(b.args);
  auto got = RunAll(args);
  for (size_t i = 0; i < bad.size(); ++i) {
    // Names the failing case in the output, since the assertions in the loop share the same lines.
    SCOPED_TRACE(bad[i].err);
    EXPECT_EQ(got[i].status, 1);
    EXPECT_NE(got[i].err.find(bad[i].err), std::string::npos) << got[i].err;
  }
  // Nothing of the above changed the table but the gzip rows read before
  // the damage, and the typed statements never ran.
  EXPECT_EQ(Value(1, "SELECT to_regclass('lb') IS NOT NULL"), "t");
  // The CSV key is validated only; csv never routes.
  auto csv = Run({"-f", File("k.csv", "900001,a,b\n"), "-t", "lb", "-F", "csv", "--distributed-keys", "0:int8"});
  // Id 900001 lies above the 0 to 99999 of the gzip rows, some of which may be in the table by
  // now, so the primary key cannot refuse it.
  EXPECT_EQ(csv.status, 0) << csv.err;
}

TEST_F(LoadCommandTest, KilledBackendsAndARestartedPrimaryLoseAndDuplicateNothing) {
  Sharded("lk");
  const int kRows = 200000;
  auto file = File("k.tsv", TextRows(0, kRows));
  Child c(Args({"-f", file, "-t", "lk", "-b", "500", "-j", "3"}), {});
  c.CloseStdin();
  auto loaded = [] { return std::stoll(Value(1, "SELECT count(*) FROM lk")); };
  // Waits for the first visible rows so that the faults strike a load in progress. The check for
  // exit ends the wait if the child stops early, for instance with an error.
  ASSERT_TRUE(platformtest::Eventually([&] { return c.Exited() || loaded() > 0; }));
  // Backends of the loader's COPYs are killed on every group.
  for (int i = 0; i < 3 && !c.Exited(); ++i) {
    for (int g = 1; g <= Groups(); ++g) {
      // The text of this very query contains "COPY " and matches its own pattern, so
      // pg_backend_pid() must be excluded or the session would end itself.
      Value(g, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE '%COPY %' AND "
               "pid <> pg_backend_pid()");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // And one primary restarts under the load.
  if (!c.Exited()) {
    ASSERT_FALSE(Group(2).server->Restart());
  }
  auto r = Checked(c.Wait());
  // Ids are the primary key, so a batch sent twice would be refused as a duplicate and, as a
  // refused batch does, turn the status into 1.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(1, "SELECT count(*) FROM lk"), std::to_string(kRows));
  EXPECT_EQ(Value(1, "SELECT count(DISTINCT id) FROM lk"), std::to_string(kRows));
}

// The engine itself, over connections that lose commit replies: every
// batch whose reply was lost is tried again on the group it went to, whose
// mark of the batch says that it is in already.
TEST_F(LoadCommandTest, LostCommitRepliesLoadEachBatchOnce) {
  Sharded("lo", "id bigint, name text, note text");  // no key: a batch loaded twice would show
  auto store = OpenClusterStore();
  ASSERT_TRUE(store) << store.error().Text();
  // Its counters are read after the load, so the test keeps its own typed pointer besides the one
  // given to the engine.
  auto lossy = std::make_shared<LostReplies>(pg::connect::NewConnector(nullptr));
  auto engine = loader::Loader::New(loader::FromClusterStore(*store), lossy);
  ASSERT_TRUE(engine);
  (*engine)->WithRetryInterval(core::Millisecond * 50);
  const int kBatches = 60, kSize = 50;
  RowBatches reader(kBatches, kSize);
  auto err = (*engine)->Load(core::Context::Background(), &reader, "lo");
  ASSERT_FALSE(err) << err.Text();
  // With N counted commits the number lost is N/3 rounded up. All 60 batches need a commit, and 20
  // losses allow at most 60, so this also proves that retries do not commit the data again.
  EXPECT_EQ(lossy->Lost(), kBatches / 3);
  // A batch whose reply was lost must be counted once in the summary, when the retry finds it
  // loaded, and not left out or counted twice.
  EXPECT_EQ((*engine)->LastSummary().rowsLoaded, kBatches * kSize);
  EXPECT_EQ(Value(1, "SELECT count(*) FROM lo"), std::to_string(kBatches * kSize));
  EXPECT_EQ(Value(1, "SELECT count(DISTINCT id) FROM lo"), std::to_string(kBatches * kSize));
  // The load's marks are gone from every group.
  for (int g = 1; g <= Groups(); ++g) EXPECT_EQ(Value(g, "SELECT count(*) FROM korvane_internal.loaded_batches"), "0");
}

TEST_F(LoadCommandTest, InterruptEndsTheLoadWithWholeBatchesOnly) {
  Sharded("li");
  // Standard input that never ends: only the interrupt stops the load.
  Child c(Args({"-f", "-", "-t", "li", "-b", "100"}), {});
  // 5000 rows make 50 full batches. Standard input stays open afterwards, so the tool cannot end
  // by reaching the end of its input.
  c.Write(TextRows(0, 5000));
  auto loaded = [] { return std::stoll(Value(1, "SELECT count(*) FROM li")); };
  ASSERT_TRUE(platformtest::Eventually([&] { return loaded() > 0; }));
  // Gives the loader up to 20 more batches to work on, so the signal is likely to arrive while
  // some are still on their way.
  c.Write(TextRows(5000, 7000));
  c.Signal(SIGINT);
  auto r = Checked(c.Wait());
  EXPECT_EQ(r.status, 1) << r.err;
  auto n = loaded();
  // A batch that was cut off halfway would leave a remainder.
  EXPECT_EQ(n % 100, 0) << n;
  // The tool's own count has to agree with the table even after an interrupt. The comma ends the
  // number, so 500 is not found inside 5000.
  EXPECT_NE(r.out.find("rows loaded: " + std::to_string(n) + ","), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vvz
