// A migration (`load --schema`) of a source database of a few tables,
// 5 M rows in all (about 1 GB), into four replication groups of a test
// cluster on this machine, beside `pg_dump | psql` of the same source into
// one plain server, in one run. The migration runs in this process as the
// command runs it (the migration loader over a connection pool); it creates
// the tables, loads them in parallel over the groups and makes their
// indexes. Seconds of each and the ratio of ours to the dump (target
// <= 0.5).
//
//   migrate_bench [rows, default 5000000]
//
// Starts its own four-group cluster, the source and the plain server
// (etcd and PostgreSQL on loopback).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/loader/schema/loader.h"
#include "internal/loader/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/logger/structured/structured.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/pool.h"
#include "internal/testsupport/postgres/postgres.h"
#include "platform/tests/korvane_cluster.h"

using namespace vvz;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 4;

struct Fixture : platformtest::KorvaneClusterTest {
  using KorvaneClusterTest::setup_error_;
  void TestBody() override {}
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "migrate_bench: %s\n", what.c_str());
  std::exit(1);
}

void Psql(const testsupport::postgres::Server& s, const std::string& sql) {
  if (auto r = s.Psql(sql); !r) Die(sql.substr(0, 80) + ": " + r.error().Text());
}

std::string Value(const testsupport::postgres::Server& s, const std::string& sql) {
  auto r = s.Psql(sql);
  if (!r) Die(sql + ": " + r.error().Text());
  auto v = *r;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

double Seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Three tables: customers (a tenth of the rows, global), orders (half,
// sharded by customer) and events (the rest, sharded by id), each with a
// secondary index; about 200 bytes a row.
void FillSource(const testsupport::postgres::Server& src, int rows) {
  int customers = rows / 10, orders = rows / 2, events = rows - customers - orders;
  Psql(src, "CREATE SCHEMA shop");
  Psql(src, "CREATE TABLE shop.customers (id bigint PRIMARY KEY, name text, email text, note text)");
  Psql(src, "CREATE TABLE shop.orders (id bigint PRIMARY KEY, customer_id bigint, amount numeric(12,2), "
            "status text, created timestamptz, note text)");
  Psql(src, "CREATE TABLE shop.events (id bigint PRIMARY KEY, kind text, at timestamptz, payload text)");
  Psql(src, "INSERT INTO shop.customers SELECT i, 'customer name ' || i, 'user' || i || '@example.com', "
            "repeat('c', 120) FROM generate_series(1, " + std::to_string(customers) + ") i");
  Psql(src, "INSERT INTO shop.orders SELECT i, 1 + i % " + std::to_string(customers) +
                ", (i % 1000) + 0.25, CASE WHEN i % 3 = 0 THEN 'done' ELSE 'open' END, "
                "TIMESTAMPTZ '2026-01-01' + i * INTERVAL '1 second', repeat('o', 110) FROM generate_series(1, " +
                std::to_string(orders) + ") i");
  Psql(src, "INSERT INTO shop.events SELECT i, 'kind' || (i % 17), TIMESTAMPTZ '2026-01-01' + i * INTERVAL '1 "
            "second', repeat('e', 150) FROM generate_series(1, " + std::to_string(events) + ") i");
  Psql(src, "CREATE INDEX orders_customer ON shop.orders (customer_id)");
  Psql(src, "CREATE INDEX events_kind ON shop.events (kind)");
  Psql(src, "VACUUM ANALYZE");
}

constexpr const char* kSpec = R"(version: "1.0"
migrate:
  connstr: "{connstr}"
  batch: 5000
  options: [create_schema, create_table, create_index]
  schemas:
    - name: shop
      tables:
        - name: customers
        - name: orders
          type: sharded
          partitions: 16
          distributedby: customer_id
        - name: events
          type: sharded
          partitions: 16
          distributedby: id
)";

void Migrate(const std::string& specFile) {
  auto ctx = core::Context::Background();
  auto store = Fixture::OpenClusterStore();
  if (!store) Die(store.error().Text());
  // MIGRATE_BENCH_LOG=1 shows the migration's steps with their times.
  logger::LoggerPtr log = logger::silent::New();
  if (std::getenv("MIGRATE_BENCH_LOG")) {
    log = logger::structured::NewLogger();
    log->SetLevel("info");
  }
  auto pool = pg::connect::Pool::New(pg::connect::NewConnector(log));
  auto m = loader::schema::NewLoader(ctx, loader::FromClusterStore(*store), specFile, pool,
                                     {loader::schema::WithLogger(log)});
  if (!m) Die("migration: " + m.error().Text());
  auto err = (*m)->Run(ctx);
  (*m)->Close(ctx);
  pool->Close(ctx);
  if (err) Die("migration failed: " + err.Text());
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 5000000;
  if (rows < 10) Die("usage: migrate_bench [rows]");
  const auto dir = std::filesystem::temp_directory_path() / ("migrate_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto servers = testsupport::postgres::Start(testsupport::postgres::NewOptions().WithCount(2));
  if (!servers) Die(servers.error().Text());
  const auto& src = (*servers)->At(0);
  const auto& plain = (*servers)->At(1);
  FillSource(src, rows);
  const double mb = std::stod(Value(src, "SELECT pg_database_size('postgres') / 1e6"));

  Fixture::SetUpCluster(kGroups);
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);

  std::string spec = kSpec;
  spec.replace(spec.find("{connstr}"), 9, src.ConnString("postgres"));
  const std::string specFile = (dir / "migrate.yml").string();
  std::ofstream(specFile) << spec;

  auto bin = testsupport::postgres::BinDir();
  if (!bin) Die(bin.error().Text());
  // The dump of the schema into the plain server's database, through a pipe.
  const std::string dump = "'" + *bin + "/pg_dump' --schema=shop '" + src.ConnString("postgres") + "' | '" + *bin +
                           "/psql' -q -X -v ON_ERROR_STOP=1 '" + plain.ConnString("postgres") + "' > /dev/null";

  std::printf("%d rows, source database %.0f MB, %d groups\n", rows, mb, kGroups);
  double ours = Seconds([&] { Migrate(specFile); });
  double theirs = Seconds([&] {
    if (std::system(dump.c_str()) != 0) Die("pg_dump | psql failed");
  });
  for (const char* t : {"shop.customers", "shop.orders", "shop.events"}) {
    auto want = Value(src, std::string("SELECT count(*) FROM ") + t);
    if (Value(*Fixture::Group(2).server, std::string("SELECT count(*) FROM ") + t) != want) Die(std::string(t) + " rows differ");
    if (Value(plain, std::string("SELECT count(*) FROM ") + t) != want) Die(std::string(t) + " rows differ (dump)");
  }
  std::printf("%-44s %8.2f s %12.0f rows/s\n", "migration into 4 groups", ours, rows / ours);
  std::printf("%-44s %8.2f s %12.0f rows/s\n", "pg_dump | psql into one server", theirs, rows / theirs);
  std::printf("migration / dump  %.3f (target <= 0.50)\n", ours / theirs);
  std::fflush(stdout);
  Fixture::TearDownTestSuite();
  std::filesystem::remove_all(dir);
  return 0;
}
