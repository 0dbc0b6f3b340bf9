// The checksum utility of the installation against a real PostgreSQL 15
// with data checksums: clean and damaged pages, the instance stopped (file
// checks) and running (amcheck), a standby whose databases lack amcheck,
// and the exit statuses the daemon reads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::platformtest {
namespace {

namespace fs = std::filesystem;
namespace pg = testsupport::postgres;

class FixityAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fixity-audit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0777);
    data_ = root_ + "/data dir";
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port);
    port_ = std::to_string(*port);
  }
  void TearDown() override {
    for (const auto& dir : {standby_, data_}) {
      if (fs::exists(dir)) (void)As({executables::Path("pg_ctl"), "stop", "-D", dir, "-m", "immediate", "-w"});
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  pg::RunResult As(const std::vector<std::string>& argv) {
    pg::RunOptions opts;
    opts.as_postgres = true;
    auto r = pg::Run(argv, opts);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : pg::RunResult{};
  }
  void Start() { StartIn(data_, port_); }
  void StartIn(const std::string& dir, const std::string& port) {
    auto r = As({executables::Path("pg_ctl"), "start", "-D", dir, "-w", "-l", dir + ".log", "-o",
                 "-p " + port + " -c unix_socket_directories=/tmp -c listen_addresses=''"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void Stop() {
    auto r = As({executables::Path("pg_ctl"), "stop", "-D", data_, "-m", "fast", "-w"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Psql(const std::string& sql, const std::string& db = "postgres") { return PsqlAt(port_, db, sql); }
  std::string PsqlAt(const std::string& port, const std::string& db, const std::string& sql) {
    auto r = As({executables::Psql(), "-h", "/tmp", "-p", port, "-U", "postgres", "-d", db, "-Atqc", sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  pg::RunResult Audit(std::vector<std::string> args) { return AuditOf(data_, std::move(args)); }
  pg::RunResult AuditOf(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {executables::PgFixityAudit(), "-D", dir});
    return As(args);
  }
  // Overwrites bytes in the middle of the first page of the relation.
  void Damage(const std::string& relfile, const std::string& dir = "") {
    std::fstream f((dir.empty() ? data_ : dir) + "/" + relfile, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(5000);
    f << "damaged-damaged-damaged";
  }

  // A primary with the databases "postgres" (with amcheck) and "other"
  // (a table "probe", without it), and its standby; the standby's port,
  // "" (with a failure noted) when it does not start.
  std::string StartStandby(bool checksums) {
    std::vector<std::string> initdb = {executables::Path("initdb"), "-U", "postgres", "-D", data_};
    if (checksums) initdb.insert(initdb.begin() + 1, "-k");
    auto init = As(initdb);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    Start();
    if (HasFailure()) return "";
    Psql("CREATE DATABASE other");
    Psql("CREATE TABLE probe AS SELECT g AS n, repeat('x', 100) AS s FROM generate_series(1, 5000) g;"
         "CREATE INDEX ON probe(n); CHECKPOINT",
         "other");
    Psql("CREATE EXTENSION amcheck");
    standby_ = root_ + "/standby";
    auto port = testsupport::net::FreePort();
    EXPECT_TRUE(port);
    if (!port) return "";
    const std::string sport = std::to_string(*port);
    auto copy = As({executables::Path("pg_basebackup"), "-h", "/tmp", "-p", port_, "-U", "postgres", "-D", standby_,
                    "-R", "-c", "fast"});
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
    StartIn(standby_, sport);
    if (HasFailure()) return "";
    EXPECT_EQ(PsqlAt(sport, "postgres", "SELECT pg_is_in_recovery()"), "t");
    return sport;
  }

  std::string root_, data_, port_, standby_;
};

TEST_F(FixityAudit, ADamagedPageIsFoundStoppedAndRunning) {
  auto init = As({executables::Path("initdb"), "-k", "-U", "postgres", "-D", data_});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_NO_FATAL_FAILURE(Start());
  Psql("CREATE TABLE probe(n int, s text); INSERT INTO probe SELECT g, repeat('x', 50) FROM generate_series(1, 2000) g;"
       "CREATE INDEX ON probe(n); CHECKPOINT");
  const std::string relfile = Psql("SELECT pg_relation_filepath('probe')");
  ASSERT_FALSE(relfile.empty());

  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // Running and clean: user relations, the catalogue over a connection.
  for (const auto& c : std::vector<Case>{
           {{"-u", "-v"}, 0},
           {{"-c", "-d", "postgres", "-p", port_, "-U", "postgres", "-h", "/tmp", "-v"}, 0},
           {{"-s", "-u", "-v"}, 0},
       }) {
    auto r = Audit(c.args);
    EXPECT_EQ(r.exit_code, c.want) << c.args[0] << "\n" << r.out << r.err;
  }

  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(Audit({"-u", "-v"}).exit_code, 0) << "stopped and clean";
  ASSERT_NO_FATAL_FAILURE(Damage(relfile));
  auto offline = Audit({"-u", "-o"});
  EXPECT_EQ(offline.exit_code, 2) << offline.out << offline.err;
  EXPECT_NE(offline.out.find("\"mode\":\"offline\",\"status\":2"), std::string::npos) << offline.out;

  ASSERT_NO_FATAL_FAILURE(Start());
  auto online = Audit({"-u", "-v"});
  EXPECT_EQ(online.exit_code, 2) << online.out << online.err;
  EXPECT_NE(online.out.find("invalid page in block 0"), std::string::npos) << online.out;
  // The catalogue alone is intact.
  auto catalog = Audit({"-c", "-d", "postgres", "-p", port_, "-U", "postgres", "-h", "/tmp"});
  EXPECT_EQ(catalog.exit_code, 0) << catalog.out << catalog.err;
}

TEST_F(FixityAudit, WhatCannotBeCheckedHasItsOwnStatus) {
  // Without data checksums the files cannot be checked: status 1.
  auto init = As({executables::Path("initdb"), "-U", "postgres", "-D", data_});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  auto r = Audit({"-u"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-s", "-o"}, {"-u", "--bogus"}, {"-u", "-p"}}) {
    EXPECT_EQ(Audit(args).exit_code, 3) << (args.empty() ? "no check" : args.back());
  }
  // A running server that refuses the connection: unexpected.
  ASSERT_NO_FATAL_FAILURE(Start());
  auto refused = Audit({"-c", "-d", "postgres", "-p", port_, "-U", "no_such_role", "-h", "/tmp"});
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
}

TEST_F(FixityAudit, AStandbyDatabaseWithoutAmcheckIsCheckedByItsPages) {
  // The standby is read only: it has the checker extension only where its
  // primary made it, here in "postgres" and not in "other".
  const std::string sport = StartStandby(true);
  ASSERT_FALSE(sport.empty());
  for (const auto& args : std::vector<std::vector<std::string>>{{"-u", "-v"}, {"-s", "-u"}, {"-c", "-o"}}) {
    auto r = AuditOf(standby_, args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
  }
  auto verbose = AuditOf(standby_, {"-u", "-v"});
  EXPECT_NE(verbose.out.find("database \"other\" has no amcheck on this standby"), std::string::npos) << verbose.out;

  // A damaged page of "other" on the standby alone: found by its file.
  const std::string relfile = PsqlAt(sport, "other", "SELECT pg_relation_filepath('probe')");
  ASSERT_FALSE(relfile.empty());
  ASSERT_NO_FATAL_FAILURE(Damage(relfile, standby_));
  auto damaged = AuditOf(standby_, {"-u"});
  EXPECT_EQ(damaged.exit_code, 2) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("invalid page in block 0 of relation file"), std::string::npos) << damaged.out;
  // The catalogue alone is intact; the primary's copy too.
  EXPECT_EQ(AuditOf(standby_, {"-c"}).exit_code, 0);
  EXPECT_EQ(Audit({"-u"}).exit_code, 0);

  // Promoted, it is a primary whatever signal file its directory holds,
  // and gets the extension where it lacks it.
  auto promote = As({executables::Path("pg_ctl"), "promote", "-D", standby_, "-w"});
  ASSERT_EQ(promote.exit_code, 0) << promote.err;
  { std::ofstream(standby_ + "/standby.signal") << ""; }
  auto promoted = AuditOf(standby_, {"-c", "-v"});
  EXPECT_EQ(promoted.exit_code, 0) << promoted.out << promoted.err;
  EXPECT_NE(promoted.out.find("in database \"other\": using amcheck"), std::string::npos) << promoted.out;
}

TEST_F(FixityAudit, WithoutDataChecksumsAStandbysPageHeadersAreChecked) {
  const std::string sport = StartStandby(false);
  ASSERT_FALSE(sport.empty());
  auto clean = AuditOf(standby_, {"-u", "-v"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("headers only: data checksums are off"), std::string::npos) << clean.out;
  // The page header's lower bound beyond its upper one.
  const std::string relfile = PsqlAt(sport, "other", "SELECT pg_relation_filepath('probe')");
  ASSERT_FALSE(relfile.empty());
  {
    std::fstream f(standby_ + "/" + relfile, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(12);
    f.write("\xff\xff\x00\x00", 4);
  }
  auto damaged = AuditOf(standby_, {"-u"});
  EXPECT_EQ(damaged.exit_code, 2) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("invalid page header"), std::string::npos) << damaged.out;
}

}  // namespace
}  // namespace vvz::platformtest
