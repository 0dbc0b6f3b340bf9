/*
 * Exercises the connection layer and its pool against a live PostgreSQL server started once for
 * the suite. Tests open connections through New, or through a Pool over NewConnector, run
 * statements, and check both the data and the error identity, text and SQLSTATE. The server and
 * its tables outlive a single test, so tables are dropped and recreated under a name per test. Two
 * helpers stand in for parts of the world: a TCP relay that lets one connection through to provoke
 * undeliverable cancel requests, and a connector that holds callers back to measure how many open
 * at once.
 */
#include "internal/pg/connect/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/task_group.h"
#include "internal/pg/connect/pool.h"
#include "internal/pg/quote.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::pg::connect {
namespace {

namespace pgt = testsupport::postgres;

// Matches the table that Table() creates: id and name are declared not null, while note may be
// null and so needs an optional.
struct Item {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Note;
  static constexpr auto DBFields() {
    return std::make_tuple(VVZ_DB_FIELD(Item, ID), VVZ_DB_FIELD(Item, Name), VVZ_DB_FIELD(Item, Note));
  }
};

// The server is static and shared by all tests of the suite; ctx_ belongs to one test and is never
// done, so a test that needs cancellation derives its own context from it.
class PgTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here with servers_ still null. On success ownership passes to the
  // raw static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto s = pgt::Start();
    ASSERT_TRUE(s) << s.error().Text();
    servers_ = std::move(*s).release();
  }
  // Deleting a null pointer does nothing, so this also holds when the start failed.
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  static pgt::Server& Pg() { return servers_->At(0); }

  // ASSERT cannot be used in a function that returns a value, so a failed connect is recorded with
  // EXPECT and null is returned.
  std::shared_ptr<Conn> Open() {
    auto c = New(ctx_, Pg().ConnString(), nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  // A fresh table per test.
  std::string Table(const std::string& name) {
    // Works on a connection of its own, closed before returning, so the table is committed and
    // visible to connections the test opened earlier or opens later. The name goes into the SQL
    // unquoted and has to be a plain lower-case identifier.
    auto c = Open();
    EXPECT_FALSE(c->Exec(ctx_, "drop table if exists " + name + "; create table " + name +
                                   " (id bigint primary key, name text not null, note text)"));
    c->Close(ctx_);
    return name;
  }

  core::Context ctx_ = core::Context::Background();
  static pgt::Servers* servers_;
};
pgt::Servers* PgTest::servers_ = nullptr;

TEST_F(PgTest, StatementsAndScanning) {
  auto t = Table("items");
  auto c = Open();
  // Values travel as parameters: nullptr becomes SQL NULL, and the quote in "two's" needs no
  // escaping.
  ASSERT_FALSE(c->Exec(ctx_, "insert into items values ($1, $2, $3), ($4, $5, $6)",
                       {1, "one", nullptr, 2, "two's", std::string("n")}));
  // Starts with five elements and must end with two: Select replaces what the vector held instead
  // of adding to it or filling only its front.
  std::vector<Item> items(5);
  ASSERT_FALSE(c->Select(ctx_, items, "select id, name, note from items order by id"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Name, "two's");
  EXPECT_EQ(items[0].Note, std::nullopt);
  EXPECT_EQ(items[1].Note, "n");

  Item one;
  ASSERT_FALSE(c->Get(ctx_, one, "select id, name, note from items where id = $1", {1}));
  EXPECT_EQ(one.Name, "one");

  // Get wants exactly one row. Zero rows give an error that wraps ErrNotFound, and more than one
  // gives the actual count in the text.
  auto none = c->Get(ctx_, one, "select id, name, note from items where id = $1", {99});
  ASSERT_TRUE(none);
  EXPECT_TRUE(core::Is(none, ErrNotFound));
  EXPECT_EQ(none.Text(), "scanning one: not found");
  auto two = c->Get(ctx_, one, "select id, name, note from items");
  ASSERT_TRUE(two);
  EXPECT_EQ(two.Text(), "scanning one: expected 1 row, got: 2");

  int64_t count = 0;
  ASSERT_FALSE(c->QueryRow(ctx_, "select count(*) from items").Scan(count));
  EXPECT_EQ(count, 2);
  // Scanning a QueryRow without a row reports ErrRowNoRows itself, unwrapped, and that error must
  // not pass for ErrNoRows. This differs from Get, whose zero-row error is ErrNotFound.
  auto no_row = c->QueryRow(ctx_, "select 1 where false").Scan(count);
  EXPECT_EQ(no_row, ErrRowNoRows);
  EXPECT_FALSE(core::Is(no_row, ErrNoRows));

  OID oid;
  ASSERT_FALSE(c->Get(ctx_, oid, "select 'items'::regclass::oid"));
  EXPECT_GT(oid.OIDValue().first, 0u);

  // Several statements in one simple query.
  ASSERT_FALSE(c->Exec(ctx_, "update items set name = 'x' where id = 1; update items set name = 'y' where id = 2"));
  std::vector<std::string> names;
  ASSERT_FALSE(c->Select(ctx_, names, "select name from items order by id"));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));

  // 42P01 is the SQLSTATE for an undefined table. An error that did not come from the server has
  // no SQLSTATE and yields an empty string.
  auto bad = c->Exec(ctx_, "select * from no_such_table");
  ASSERT_TRUE(bad);
  EXPECT_EQ(GetPgErrorCode(bad), "42P01");
  EXPECT_EQ(c->GetPgErrorCode(core::New("plain")), "");
}

// The error text quotes the statement as it was written, with $1 and $2 in place, so argument
// values do not appear in that part. The SQLSTATE stands at the end of the server's message, and
// the detail is reached through PgError.
TEST_F(PgTest, UniqueViolationCarriesSQLState) {
  Table("uniq");
  auto c = Open();
  ASSERT_FALSE(c->Exec(ctx_, "insert into uniq values (1, 'a')"));
  auto err = c->Exec(ctx_, "insert into uniq values ($1, $2)", {1, "b"});
  ASSERT_TRUE(err);
  EXPECT_EQ(c->GetPgErrorCode(err), "23505");
  EXPECT_NE(err.Text().find("(SQLSTATE 23505)"), std::string::npos) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("exec: insert into uniq values ($1, $2) failed: ERROR: duplicate key"))
      << err.Text();
  const PgError* pe = core::As<PgError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_FALSE(pe->Detail().empty());
}

TEST_F(PgTest, PasswordsStayOutOfErrors) {
  auto c = Open();
  // The role does not exist, so the server rejects the statement and the error quotes it. The
  // literal after "password" must come out as six asterisks, while the rest stays readable.
  auto err = c->Exec(ctx_, "alter role no_such_role with password 'hunter2'");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("password '******'"), std::string::npos) << err.Text();
}

// A NUL byte anywhere the client library would cut the text short is
// refused before anything is sent; a literal with backslashes reads the
// same whatever standard_conforming_strings is.
TEST_F(PgTest, NulBytesAreRefusedAndBackslashLiteralsKeepTheirMeaning) {
  auto c = Open();
  using namespace std::string_literals;
  // The s suffix keeps the whole length, NUL included. Read as a C string the statement would end
  // after select 'a.
  auto stmt = c->Exec(ctx_, "select 'a\0b'"s);
  EXPECT_TRUE(core::Is(stmt, ErrNulByte)) << stmt.Text();
  // The statement itself is fine here, so the refusal must name the argument, counted from 1 as in
  // the SQL.
  auto arg = c->Exec(ctx_, "select $1::text", {"a\0b"s});
  EXPECT_TRUE(core::Is(arg, ErrNulByte)) << arg.Text();
  EXPECT_NE(arg.Text().find("argument $1"), std::string::npos) << arg.Text();
  // The connection string of a user "bob\0" would connect as the default user.
  auto conn = New(ctx_, Pg().ConnString() + " user=bob\0x"s, nullptr);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(core::Is(conn.error(), ErrNulByte)) << conn.error().Text();
  // The rejected connection string holds the real password, which must not be repeated in the
  // error.
  EXPECT_EQ(conn.error().Text().find(Pg().Password()), std::string::npos);
  // The connection still serves.
  for (const char* scs : {"on", "off"}) {
    SCOPED_TRACE(scs);
    ASSERT_FALSE(c->Exec(ctx_, std::string("set standard_conforming_strings = ") + scs));
    // With standard_conforming_strings off the server warns about backslashes in plain literals;
    // this silences that warning.
    ASSERT_FALSE(c->Exec(ctx_, "set escape_string_warning = off"));
    // With the setting off, a backslash in a plain '...' literal is an escape, so two backslashes
    // would read back as one; with it on they stay two. QL's output has to give the same text both
    // ways, also where a backslash stands right before a quote.
    for (std::string text : {"a\\b"s, "a\\'b"s, "\\\\"s, "it's"s}) {
      std::string got;
      ASSERT_FALSE(c->QueryRow(ctx_, "select " + QL(text)).Scan(got));
      EXPECT_EQ(got, text);
    }
  }
}

TEST_F(PgTest, Transactions) {
  Table("txt");
  auto c = Open();
  auto other = Open();
  int64_t n = 0;

  auto tx = c->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Text();
  // The refused second Begin leaves the first transaction open: the insert that follows still
  // belongs to it and stays invisible to the other connection until Commit.
  EXPECT_EQ(c->Begin(ctx_).error(), ErrTransactionAlreadyBegin);
  ASSERT_FALSE((*tx)->Exec(ctx_, "insert into txt values (1, 'a')"));
  ASSERT_FALSE(other->QueryRow(ctx_, "select count(*) from txt").Scan(n));
  EXPECT_EQ(n, 0);  // read committed: not visible before commit
  ASSERT_FALSE((*tx)->Commit(ctx_));
  ASSERT_FALSE(other->QueryRow(ctx_, "select count(*) from txt").Scan(n));
  EXPECT_EQ(n, 1);

  // Without a transaction Commit is an error but Rollback succeeds, so cleanup code may call
  // Rollback unconditionally.
  EXPECT_EQ(c->Commit(ctx_), ErrNoTransaction);
  EXPECT_FALSE(c->Rollback(ctx_));

  tx = c->Begin(ctx_);
  ASSERT_TRUE(tx);
  std::string iso;
  ASSERT_FALSE((*tx)->QueryRow(ctx_, "show transaction_isolation").Scan(iso));
  EXPECT_EQ(iso, "read committed");
  // Row 2 is rolled back, so the other connection still counts just row 1.
  ASSERT_FALSE((*tx)->Exec(ctx_, "insert into txt values (2, 'b')"));
  ASSERT_FALSE((*tx)->Rollback(ctx_));
  ASSERT_FALSE(other->QueryRow(ctx_, "select count(*) from txt").Scan(n));
  EXPECT_EQ(n, 1);

  // BeginFunc: a failing body rolls back and its error comes back.
  auto body_err = core::New("body failed");
  // Row 3 is inserted before the body fails. The caller gets the body's own error back, and the
  // connection is out of the transaction again.
  auto err = c->BeginFunc(ctx_, [&](const core::Context& ctx, DML& dml) {
    if (auto e = dml.Exec(ctx, "insert into txt values (3, 'c')")) return e;
    return body_err;
  });
  EXPECT_EQ(err, body_err);
  EXPECT_FALSE(c->InTransaction());
  ASSERT_FALSE(c->BeginFunc(ctx_, [](const core::Context& ctx, DML& dml) {
    return dml.Exec(ctx, "insert into txt values (4, 'd')");
  }));
  std::vector<int64_t> ids;
  ASSERT_FALSE(other->Select(ctx_, ids, "select id from txt order by id"));
  // Row 1 came from Commit and row 4 from the successful BeginFunc; rows 2 and 3 were rolled back.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4}));

  // Close rolls back an open transaction.
  tx = c->Begin(ctx_);
  ASSERT_FALSE((*tx)->Exec(ctx_, "insert into txt values (5, 'e')"));
  // The transaction holding row 5 is still open. Close ends it without an error, a second Close is
  // harmless, and the count stays at two: rows 1 and 4.
  ASSERT_FALSE(c->Close(ctx_));
  EXPECT_TRUE(c->IsClosed());
  EXPECT_FALSE(c->Close(ctx_));
  ASSERT_FALSE(other->QueryRow(ctx_, "select count(*) from txt").Scan(n));
  EXPECT_EQ(n, 2);
}

// Needs a server whose max_prepared_transactions is above zero. Once prepared, a transaction no
// longer belongs to its session, so it survives the Close and any other connection can commit it
// by its gid.
TEST_F(PgTest, PreparedTransactionCommittedElsewhere) {
  Table("twopc");
  auto c = Open();
  auto tx = c->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(ctx_, "insert into twopc values (1, 'a')"));
  // The quotes in the gid check that it is sent as a properly quoted literal; the hand-written
  // commit prepared below doubles them for the same reason.
  ASSERT_FALSE((*tx)->PrepareTransaction(ctx_, "gid 'one'"));
  // The prepare ended the connection's part in the transaction, so there is nothing left for it to
  // commit.
  EXPECT_EQ((*tx)->Commit(ctx_), ErrNoTransaction);
  EXPECT_FALSE(c->InTransaction());
  ASSERT_FALSE(c->Close(ctx_));  // nothing to roll back

  auto other = Open();
  std::vector<std::string> gids;
  ASSERT_FALSE(other->Select(ctx_, gids, "select gid from pg_prepared_xacts"));
  // pg_prepared_xacts lists the whole server, so a prepared transaction left behind by another
  // test would break this exact comparison.
  EXPECT_EQ(gids, std::vector<std::string>{"gid 'one'"});
  ASSERT_FALSE(other->Exec(ctx_, "commit prepared 'gid ''one'''"));
  int64_t n = 0;
  ASSERT_FALSE(other->QueryRow(ctx_, "select count(*) from twopc").Scan(n));
  EXPECT_EQ(n, 1);

  // A transaction that already failed cannot be prepared: the server rolls
  // it back, and that must not pass for a prepared transaction.
  auto failed = Open();
  tx = failed->Begin(ctx_);
  ASSERT_TRUE(tx);
  // Id 1 is already committed, so the insert violates the primary key and puts the transaction in
  // the failed state. PREPARE TRANSACTION is then answered with a rollback and no server error,
  // which the client has to notice by itself.
  EXPECT_TRUE((*tx)->Exec(ctx_, "insert into twopc values (1, 'dup')"));
  auto err = (*tx)->PrepareTransaction(ctx_, "gid-two");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("prepare transaction error: ")) << err.Text();
  ASSERT_FALSE(other->Select(ctx_, gids, "select gid from pg_prepared_xacts"));
  EXPECT_TRUE(gids.empty());
}

TEST_F(PgTest, CopyInAndOut) {
  Table("copied");
  auto c = Open();
  std::ostringstream data;
  const int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    data << i << "\tname\\t" << i << "\\\\x\\n" << "\t" << (i % 3 == 0 ? "\\N" : "caf\xc3\xa9") << "\n";
  }
  std::istringstream in(data.str());
  ASSERT_FALSE(c->CopyFrom(ctx_, in, "copy copied (id, name, note) from stdin"));
  int64_t n = 0;
  std::string name;
  ASSERT_FALSE(c->QueryRow(ctx_, "select count(*) from copied").Scan(n));
  EXPECT_EQ(n, kRows);
  ASSERT_FALSE(c->QueryRow(ctx_, "select name from copied where id = 7").Scan(name));
  EXPECT_EQ(name, "name\t7\\x\n");

  std::ostringstream out;
  ASSERT_FALSE(c->CopyTo(ctx_, out, "copy (select id, name, note from copied order by id) to stdout"));
  // The comparison is byte for byte. It holds because the input uses the same escapes the server
  // writes and the query returns the rows in the order they were generated.
  EXPECT_EQ(out.str(), data.str());

  // Bad data fails the copy and leaves the connection usable.
  std::istringstream bad("x\ty\tz\n");
  auto err = c->CopyFrom(ctx_, bad, "copy copied from stdin");
  ASSERT_TRUE(err);
  // 22P02 is invalid text for a type: "x" is not a bigint. A COPY loads everything or nothing, so
  // the row count stays as it was.
  EXPECT_EQ(GetPgErrorCode(err), "22P02");
  ASSERT_FALSE(c->QueryRow(ctx_, "select count(*) from copied").Scan(n));
  EXPECT_EQ(n, kRows);
  // A statement that is not a COPY is refused, also after others.
  for (const char* notCopy : {"select 1", "set application_name = 'x'; select 1", "set application_name = 'x'"}) {
    SCOPED_TRACE(notCopy);
    // The source is empty, so the refusal must come from the statement's kind and not from its
    // data. The Exec afterwards shows that no unread result is left on the connection.
    std::istringstream none("");
    EXPECT_TRUE(c->CopyFrom(ctx_, none, notCopy));
    EXPECT_FALSE(c->Exec(ctx_, "select 1"));
  }

  // Statements ahead of a COPY in one query share its transaction: they
  // commit with its rows and are rolled back with them.
  Table("ahead");
  std::istringstream one("1\ta\t\\N\n");
  ASSERT_FALSE(c->CopyFrom(ctx_, one, "insert into copied values (-1, 'ahead', null); copy ahead from stdin"));
  std::istringstream broken("2\tb\t\\N\nnot a number\tc\t\\N\n");
  // The first data row is good and the second is not. Both the good row 2 and the insert of -2
  // ahead of the COPY have to disappear.
  err = c->CopyFrom(ctx_, broken, "insert into copied values (-2, 'ahead', null); copy ahead from stdin");
  EXPECT_EQ(GetPgErrorCode(err), "22P02");
  // A failing statement ahead stops the COPY before it starts.
  std::istringstream never("3\tc\t\\N\n");
  // Id -1 was committed by the first of these copies, so the insert hits a duplicate key and row 3
  // is never loaded.
  err = c->CopyFrom(ctx_, never, "insert into copied values (-1, 'again', null); copy ahead from stdin");
  EXPECT_EQ(GetPgErrorCode(err), "23505");
  std::vector<std::string> ids;
  ASSERT_FALSE(c->Select(ctx_, ids,
                         "select id::text from copied where id < 0 union all select id::text from ahead order by 1"));
  // Only the first query left anything: -1 in copied and 1 in ahead. The rows -2, 2 and 3 must all
  // be missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"-1", "1"}));
}

TEST_F(PgTest, ContextCancelsRunningStatement) {
  auto c = Open();
  // The deadline passes after 0.2 s while the statement would sleep for 30, so finishing within 2
  // s proves that the server was told to stop.
  auto [ctx, cancel] = core::WithTimeout(ctx_, core::Duration::FromSeconds(0.2));
  auto start = std::chrono::steady_clock::now();
  auto err = c->Exec(ctx, "select pg_sleep(30)");
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_TRUE(err);
  EXPECT_LT(took, std::chrono::seconds(2));
  // One error answers to both causes: the context's deadline, and the server's own 57014, which
  // means the query was canceled.
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(GetPgErrorCode(err), "57014") << err.Text();
  // The connection survives and runs the next statement.
  int one = 0;
  ASSERT_FALSE(c->QueryRow(ctx_, "select 1").Scan(one));
  EXPECT_EQ(one, 1);

  // Here the context is done before the call, so Exec has to report the cancellation instead of
  // the statement's result.
  auto [done, cancel2] = core::WithCancel(ctx_);
  cancel2();
  EXPECT_TRUE(core::Is(c->Exec(done, "select 1"), core::ErrCanceled));
}

// A relay in front of the server that passes its first connection on and
// no later one: a cancel request (a connection of its own) is refused, as
// by a host whose server is gone, or accepted and never answered, as by a
// host cut off.
class FirstConnectionRelay {
 public:
  // Refused closes the listening socket after the first client, so later connects fail at once.
  // Unanswered keeps it open and accepts them, but nothing is ever read from or written to them.
  enum class Later { Refused, Unanswered };
  FirstConnectionRelay(const std::string& host, int port, Later later) : later_(later) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 in the address lets the kernel pick a free port, and getsockname reads the choice
    // back. On any failure port_ stays 0 and no task is started; the test checks for that.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes numeric addresses only, so the name localhost is mapped by hand.
    inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &server_.sin_addr);
    // Started last, since Serve reads listen_, later_ and server_ from its own task.
    tasks_.Go([this](const core::Context& ctx) { return Serve(ctx); });
  }
  // The task uses listen_ and held_ without a lock, so it has to be stopped and waited for before
  // the descriptors are closed.
  ~FirstConnectionRelay() {
    stop_();
    (void)tasks_.Wait();
    for (int fd : held_) close(fd);
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }

 private:
  core::Error Serve(const core::Context& ctx) {
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener goes away before any data is relayed, so it is already closed by the time a
    // cancel request could be sent.
    if (later_ == Later::Refused) {
      close(listen_);
      listen_ = -1;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_)) != 0)
      return core::New("relay: no connection");
    // From here on held_ owns both descriptors. They stay open after Serve returns and are closed
    // by the destructor.
    held_ = {client, server};
    while (!ctx.Done()) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listen_, POLLIN, 0}};
      // The 100 ms timeout bounds how long a stop can go unnoticed. When the listener is closed
      // just the first two entries are polled, and the third keeps its zero revents.
      if (poll(fds, listen_ >= 0 ? 3 : 2, 100) <= 0) continue;
      // The accepted socket is only stored. The peer sees an established connection on which no
      // answer comes.
      if (fds[2].revents) held_.push_back(accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        char buf[16384];
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        // Entry 1 - i is the opposite side, so bytes from the client go to the server and the
        // reverse. End of stream, a read error or a short write ends the relaying.
        if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return {};
      }
    }
    return {};
  }

  Later later_;
  int listen_ = -1;
  int port_ = 0;
  sockaddr_in server_{};
  std::vector<int> held_;
  // Order matters: members are initialized as declared, and both stop_ and tasks_ are built from
  // this pair.
  std::pair<core::Context, core::CancelFunc> stop_pair_ = core::WithCancel(core::Context::Background());
  core::CancelFunc& stop_ = stop_pair_.second;
  core::TaskGroup tasks_{stop_pair_.first};
};

// A statement whose cancel request cannot reach the server ends once the
// request has failed or is overdue, not after the grace a server that got
// the request has to answer it; the connection is given up.
TEST_F(PgTest, StatementEndsWhenItsCancelRequestCannotReachTheServer) {
  for (auto later : {FirstConnectionRelay::Later::Refused, FirstConnectionRelay::Later::Unanswered}) {
    SCOPED_TRACE(later == FirstConnectionRelay::Later::Refused ? "refused" : "unanswered");
    FirstConnectionRelay relay(Pg().Host(), Pg().Port(), later);
    ASSERT_NE(relay.port(), 0);
    // libpq lets a later keyword override an earlier one, so the appended host and port replace
    // the server's and lead to the relay. The cancel request uses the same address and therefore
    // meets the relay too.
    auto c = New(ctx_, Pg().ConnString() + fmt::format(" host=127.0.0.1 port={}", relay.port()), nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    auto [ctx, cancel] = core::WithTimeout(ctx_, core::Duration::FromSeconds(0.2));
    const auto start = std::chrono::steady_clock::now();
    auto err = (*c)->Exec(ctx, "select pg_sleep(20)");
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
    // The server never learned of the cancellation and may still be running the statement, so the
    // connection cannot be used for another one.
    EXPECT_TRUE((*c)->IsClosed());
    // The grace is 5 s; a failed request ends the wait at once, one not
    // through ends it after 2 s.
    EXPECT_LT(took, std::chrono::milliseconds(4800))
        << std::chrono::duration<double>(took).count() << " s";
  }
}

TEST_F(PgTest, ConnectFailuresAndConfig) {
  // "nonsense" has no equals sign, so the string fails to parse and no connection is attempted.
  auto bad = New(ctx_, "host=127.0.0.1 nonsense", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid source database connect string: ")) << bad.error().Text();

  // The password contains a space and something that looks like a keyword. If ConnString did not
  // quote it, host=evil would be taken as the host; the authentication failure from the real
  // server shows that it stayed inside the password.
  ConnParams p = {{"host", Pg().Host()}, {"port", std::to_string(Pg().Port())}, {"user", Pg().User()},
                  {"password", "x host=evil"}, {"dbname", "postgres"}};
  auto wrong = New(ctx_, ConnString(p), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("unable to connect to database: ")) << wrong.error().Text();
  EXPECT_NE(wrong.error().Text().find("password authentication failed"), std::string::npos) << wrong.error().Text();

  auto c = New(ctx_, Pg().ConnString(), nullptr);
  ASSERT_TRUE(c);
  auto cfg = (*c)->Config();
  EXPECT_EQ(cfg.Host, Pg().Host());
  EXPECT_EQ(cfg.Port, Pg().Port());
  EXPECT_EQ(cfg.User, Pg().User());
  EXPECT_EQ(cfg.Password, Pg().Password());
  EXPECT_EQ(cfg.Database, "postgres");
  EXPECT_EQ(cfg.SSLMode, "disable");
  auto u = New(ctx_, Pg().URL(), nullptr);
  ASSERT_TRUE(u) << u.error().Text();
  // The URL form leaves SSLMode empty, whereas the key=value string above gives "disable".
  EXPECT_EQ((*u)->Config().SSLMode, "");
  EXPECT_EQ((*u)->Config().Port, Pg().Port());

  std::vector<std::pair<std::string, std::string>> env;
  // Collects what SetAccessEnvs hands out. For this configuration that is exactly one variable,
  // PGPASSWORD.
  cfg.SetAccessEnvs({[&](const std::string& k, const std::string& v) {
    env.emplace_back(k, v);
    return core::Error{};
  }});
  EXPECT_EQ(env, (decltype(env){{"PGPASSWORD", Pg().Password()}}));

  // Connecting honours the context too.
  auto [done, cancel] = core::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(New(done, Pg().ConnString(), nullptr));
}

// Password logins made at once from threads of one process (each hashes
// its SCRAM proof with thousands of HMAC rounds): all right ones succeed,
// all wrong ones fail.
TEST_F(PgTest, SimultaneousPasswordLoginsFromThreads) {
  constexpr int kThreads = 8;
  ConnParams wrong = {{"host", Pg().Host()}, {"port", std::to_string(Pg().Port())}, {"user", Pg().User()},
                      {"password", Pg().Password() + "x"}, {"dbname", "postgres"}};
  struct Case {
    const char* name;
    std::string connstr;
    bool ok;
  } cases[] = {{"right password", Pg().ConnString(), true}, {"wrong password", ConnString(wrong), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot per thread, allocated up front. Each task writes its own slot alone, so no lock is
    // needed, and the slots are read after Wait.
    std::vector<std::string> outcome(kThreads);
    {
      core::TaskGroup tg(ctx_);
      for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. Failures go into the slot
        // and the task returns no error, so Wait stays clean in the wrong-password case as well
        // and each thread is judged separately.
        tg.Go([&, i](const core::Context& ctx) -> core::Error {
          auto conn = New(ctx, c.connstr, nullptr);
          if (!conn) {
            outcome[i] = conn.error().Text();
            return {};
          }
          int64_t one = 0;
          if (auto err = (*conn)->QueryRow(ctx, "select 1").Scan(one)) outcome[i] = err.Text();
          (*conn)->Close(ctx);
          if (outcome[i].empty() && one != 1) outcome[i] = "select 1 gave " + std::to_string(one);
          return {};
        });
      }
      ASSERT_FALSE(tg.Wait());
    }
    for (int i = 0; i < kThreads; ++i) {
      if (c.ok) {
        EXPECT_EQ(outcome[i], "") << "thread " << i;
      } else {
        EXPECT_NE(outcome[i].find("password authentication failed"), std::string::npos) << "thread " << i << ": "
                                                                                       << outcome[i];
      }
    }
  }
}

TEST_F(PgTest, Pool) {
  auto pool = Pool::New(NewConnector(nullptr));
  std::string cs = Pg().ConnString();
  // Equivalent settings in another order still make a different key: idle connections are counted
  // per exact string, as the two IdleCount checks below show.
  std::string reordered = "dbname=postgres " + cs;  // same server, another string

  auto a = pool->Connect(ctx_, cs);
  auto b = pool->Connect(ctx_, cs);
  ASSERT_TRUE(a && b);
  auto* pa = static_cast<PooledConn*>(a->get());
  auto* pb = static_cast<PooledConn*>(b->get());
  (*a)->Release();
  (*a)->Release();  // twice: still once in the list
  (*b)->Release();
  EXPECT_EQ(pool->IdleCount(cs), 2u);
  auto again1 = pool->Connect(ctx_, cs);
  auto again2 = pool->Connect(ctx_, cs);
  // Compares Inner(), the real connection, rather than the pooled wrapper. Connections come back
  // in the order they were released, a's before b's.
  EXPECT_EQ(static_cast<PooledConn*>(again1->get())->Inner(), pa->Inner());  // oldest released first
  EXPECT_EQ(static_cast<PooledConn*>(again2->get())->Inner(), pb->Inner());

  auto other = pool->Connect(ctx_, reordered);
  ASSERT_TRUE(other);
  (*other)->Release();
  EXPECT_EQ(pool->IdleCount(reordered), 1u);
  // Both connections of this string are handed out at this point, so none is idle.
  EXPECT_EQ(pool->IdleCount(cs), 0u);

  // A closed connection does not come back.
  ASSERT_FALSE((*again1)->Close(ctx_));
  (*again1)->Release();
  EXPECT_EQ(pool->IdleCount(cs), 0u);

  int one = 0;
  ASSERT_FALSE((*again2)->QueryRow(ctx_, "select 1").Scan(one));
  std::vector<int> ints;
  ASSERT_FALSE((*again2)->Select(ctx_, ints, "select generate_series(1, 3)"));
  EXPECT_EQ(ints.size(), 3u);
  (*again2)->Release();

  // Uses a port with no server behind it; connect_timeout bounds the wait should the attempt hang.
  auto failed = pool->Connect(ctx_, "host=127.0.0.1 port=1 connect_timeout=2");
  EXPECT_FALSE(failed);

  // Idle at this moment are again2's connection, which is pb's, and the one behind other. Closing
  // the pool must close both; pa's was already closed through again1.
  pool->Close(ctx_);
  EXPECT_TRUE(pa->Inner()->IsClosed() || pb->Inner()->IsClosed());
  EXPECT_TRUE(pb->Inner()->IsClosed());
  EXPECT_TRUE(static_cast<PooledConn*>(other->get())->Inner()->IsClosed());
  pool->Close(ctx_);  // second close does nothing
  EXPECT_EQ(pool->NoLogger().get(), pool.get());
}

// New connections through one pool are opened at once: each opening here
// waits until every other caller is opening too (or gives up after a
// while), so callers served one by one would each be alone.
TEST_F(PgTest, PoolOpensConnectionsAtOnce) {
  constexpr int kCallers = 4;
  // A connector that counts the callers inside Connect and holds them until all have arrived. most
  // keeps the highest count seen.
  struct Gate : Connector {
    ConnectorPtr real = NewConnector(nullptr);
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0;
    core::Result<ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) override {
      {
        std::unique_lock lock(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        // Waiting releases the mutex, which lets the next caller in. With a pool that opened
        // connections one by one, each caller would wait out the 10 s alone and most would stay at
        // 1.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kCallers; });
      }
      // Runs without the mutex so that the real connects can overlap as well.
      auto conn = real->Connect(ctx, connstr);
      std::lock_guard lock(mu);
      --inside;
      return conn;
    }
    std::shared_ptr<Connector> NoLogger() override { return real->NoLogger(); }
  };
  auto gate = std::make_shared<Gate>();
  auto pool = Pool::New(gate);
  const std::string cs = Pg().ConnString();
  std::vector<ConnectPtr> conns(kCallers);
  {
    core::TaskGroup callers(ctx_);
    for (int i = 0; i < kCallers; ++i)
      callers.Go([&, i](const core::Context& c) -> core::Error {
        auto conn = pool->Connect(c, cs);
        if (!conn) return conn.error();
        // Each caller fills its own element, and the vector is read only after Wait has returned.
        conns[i] = *conn;
        return {};
      });
    ASSERT_FALSE(callers.Wait());
  }
  EXPECT_EQ(gate->most, kCallers);
  for (auto& c : conns) c->Release();
  // All four were open at the same time, so releasing them leaves four separate idle connections
  // under the one string.
  EXPECT_EQ(pool->IdleCount(cs), static_cast<size_t>(kCallers));
  pool->Close(ctx_);
}

}  // namespace
}  // namespace vvz::pg::connect
