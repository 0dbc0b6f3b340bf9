// 2 M rows (about 250 MB) loaded into a table sharded over four replication
// groups of a test cluster on this machine, in one run:
//  - the load of `vivevezazo load` (file reader, decoder, routing and the
//    loader engine over a connection pool, run in this process as the
//    command runs them) of the text file, each batch routed by its key to
//    the group that holds its rows; and of the same rows as CSV, which the
//    loader does not route;
//  - the ideal: the rows split by partition beforehand, four psql \copy at
//    once, each straight into the partition of one group;
//  - the same four \copy into the sharded table itself on each group (the
//    statement our batches run), which shows what the way through the
//    partitioned table costs the server;
//  - one plain COPY (psql \copy) of the whole file into a plain table of
//    one server.
// Rows per second of each, and the ratios of ours to the ideal (target
// >= 0.8) and to the single server. Our load runs with the default batches
// of 1000 rows and one worker a group, with two workers a group (one sends
// while the other waits for its commit) and with batches of 10000, which
// show what the waits of each batch's transaction cost. Each way runs
// `rounds` times; the best run counts.
//
//   loader_load_bench [rows, default 2000000] [rounds, default 2] [nocsv]
//
// Starts its own four-group cluster (etcd and PostgreSQL on loopback).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/format.h"
#include "internal/loader/decoder/parser/parser.h"
#include "internal/loader/loader.h"
#include "internal/loader/optimizer/optimizer.h"
#include "internal/loader/reader/file/reader.h"
#include "internal/loader/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/pool.h"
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
  std::fprintf(stderr, "loader_load_bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<platformtest::Session> Open(int group) {
  auto s = platformtest::Session::Open(Fixture::Group(group).server->ConnString());
  if (!s) Die(s.error().Text());
  if (auto err = (*s)->Exec("SET statement_timeout = 0")) Die(err.Text());
  return std::move(*s);
}

void Exec(int group, const std::string& sql) {
  if (auto err = Open(group)->Exec(sql)) Die(sql + ": " + err.Text());
}

std::string Value(int group, const std::string& sql) {
  auto v = Open(group)->Value(sql);
  if (!v) Die(sql + ": " + v.error().Text());
  return *v;
}

// Rows of a bigint key (unique, spread), a name, an amount, a time and a
// note: about 125 bytes each.
void WriteRows(const std::string& path, int rows, char delimiter) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int64_t i = 0; i < rows; ++i) {
    line.clear();
    fmt::format_to(std::back_inserter(line),
                   "{}{}customer name number {:08}{}{}.25{}2026-12-15 03:42:30+00{}a note of free text for row {:08} "
                   "and some words\n",
                   i * 2654435761 % 1000000007, delimiter, i, delimiter, i % 977, delimiter, delimiter, i);
    out << line;
  }
  if (!out) Die("cannot write " + path);
}

double Seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Empties the sharded table on every group.
void Empty(const std::string& table) {
  Exec(1, "TRUNCATE " + table);
  if (Value(1, "SELECT count(*) FROM " + table) != "0") Die(table + " not emptied");
}

void Expect(const std::string& table, int rows) {
  auto n = Value(1, "SELECT count(*) FROM " + table);
  if (n != std::to_string(rows)) Die(table + " holds " + n + " rows, not " + std::to_string(rows));
}

// The partition of the table that lies on the group.
std::string LocalPartition(int group, const std::string& table) {
  return Value(group, "SELECT c.oid::regclass::text FROM pg_class c JOIN pg_inherits i ON c.oid = i.inhrelid "
                      "WHERE i.inhparent = '" + table + "'::regclass AND c.relkind = 'r'");
}

void Psql(int group, const std::string& command) {
  auto r = Fixture::Group(group).server->PsqlArgs({"-c", command});
  if (!r) Die(command + ": " + r.error().Text());
}

// The file loaded into the table as `load` does it: text routed by the
// bigint key in the first field, or CSV in turn over the groups.
void Load(const std::string& path, const std::string& table, bool csv, int batchSize = 1000, int workers = 0) {
  namespace ld = loader;
  auto ctx = core::Context::Background();
  auto store = Fixture::OpenClusterStore();
  if (!store) Die(store.error().Text());
  auto cluster = ld::FromClusterStore(*store);
  auto log = logger::silent::New();
  auto connector = pg::connect::NewConnector(log);
  std::shared_ptr<ld::reader::Decoder> decoder;
  std::vector<ld::Option> options;
  if (csv) {
    auto d = ld::decoder::parser::DecoderCsv::New(nullptr, batchSize, "\"", "\"");
    if (!d) Die(d.error().Text());
    decoder = std::move(*d);
    options = {ld::WithFormat("csv"), ld::WithQuote("\""), ld::WithEscape("\"")};
  } else {
    auto builder = ld::optimizer::OptimizerBuilder::New(ctx, connector, cluster, log);
    if (!builder) Die(builder.error().Text());
    auto opt = (*builder)->Build(ctx, table, {{0, ld::hash::FindHashFunc("int8")}});
    if (!opt) Die(opt.error().Text());
    auto d = ld::decoder::parser::DecoderText::New(*opt, batchSize);
    if (!d) Die(d.error().Text());
    decoder = std::move(*d);
  }
  auto reader = ld::reader::file::Reader::New(ctx, path, decoder);
  if (!reader) Die(reader.error().Text());
  auto pool = pg::connect::Pool::New(connector);
  auto engine = ld::Loader::New(cluster, pool);
  if (!engine) Die(engine.error().Text());
  if (workers > 0) options.push_back(ld::WithWorkerPoolSize(workers));
  auto err = (*engine)->Load(ctx, reader->get(), table, options);
  (*reader)->Close(ctx);
  pool->Close(ctx);
  if (err) Die("load failed: " + err.Text());
}

void Line(const char* what, int rows, double seconds) {
  std::printf("%-44s %8.2f s %12.0f rows/s\n", what, seconds, rows / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 2000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const bool withCsv = !(argc > 3 && std::string(argv[3]) == "nocsv");
  if (rows <= 0 || rounds <= 0) Die("usage: loader_load_bench [rows] [rounds] [nocsv]");
  const auto dir = std::filesystem::temp_directory_path() / ("loader_load_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string tsv = (dir / "rows.tsv").string(), csv = (dir / "rows.csv").string();
  WriteRows(tsv, rows, '\t');
  WriteRows(csv, rows, ',');
  const double mb = static_cast<double>(std::filesystem::file_size(csv)) / 1e6;

  Fixture::SetUpCluster(kGroups);
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);
  const std::string columns = "id bigint PRIMARY KEY, name text, amount numeric, at timestamptz, note text";
  Exec(1, "CREATE TABLE lb (" + columns + ") WITH (distributed_by = 'id', num_parts = " + std::to_string(kGroups) +
              ")");
  Exec(1, "SET korvane.broadcast_ddl = off; CREATE TABLE plain_one (" + columns + ")");

  // The split files of the ideal: what each group's partition holds after
  // a load, written out by the server itself.
  Load(tsv, "lb", false);
  Expect("lb", rows);
  std::vector<std::string> parts, pieces;
  for (int g = 1; g <= kGroups; ++g) {
    parts.push_back(LocalPartition(g, "lb"));
    pieces.push_back((dir / ("part" + std::to_string(g) + ".tsv")).string());
    Psql(g, "\\copy " + parts.back() + " TO '" + pieces.back() + "'");
  }

  std::printf("%d rows, %.0f MB of CSV, %d groups, best of %d rounds\n", rows, mb, kGroups, rounds);
  double ours = 1e9, oursTwice = 1e9, oursBig = 1e9, oursCsv = 1e9, ideal = 1e9, parent = 1e9, single = 1e9;
  auto fourCopies = [&](const std::function<std::string(int)>& target) {
    std::vector<std::thread> copies;
    for (int g = 1; g <= kGroups; ++g) {
      copies.emplace_back([&, g] { Psql(g, "\\copy " + target(g) + " FROM '" + pieces[g - 1] + "'"); });
    }
    for (auto& t : copies) t.join();
  };
  for (int round = 0; round < rounds; ++round) {
    Empty("lb");
    ideal = std::min(ideal, Seconds([&] { fourCopies([&](int g) { return parts[g - 1]; }); }));
    Expect("lb", rows);
    Empty("lb");
    ours = std::min(ours, Seconds([&] { Load(tsv, "lb", false); }));
    Expect("lb", rows);
    Empty("lb");
    oursTwice = std::min(oursTwice, Seconds([&] { Load(tsv, "lb", false, 1000, 2 * kGroups); }));
    Expect("lb", rows);
    Empty("lb");
    parent = std::min(parent, Seconds([&] { fourCopies([](int) { return std::string("lb"); }); }));
    Expect("lb", rows);
    Empty("lb");
    oursBig = std::min(oursBig, Seconds([&] { Load(tsv, "lb", false, 10000); }));
    Expect("lb", rows);
    if (withCsv) {
      Empty("lb");
      oursCsv = std::min(oursCsv, Seconds([&] { Load(csv, "lb", true); }));
      Expect("lb", rows);
    }
    Exec(1, "TRUNCATE plain_one");
    single = std::min(single, Seconds([&] { Psql(1, "\\copy plain_one FROM '" + tsv + "'"); }));
    Expect("plain_one", rows);
  }
  Line("load, text routed by key (4 workers)", rows, ours);
  Line("load, text routed, 2 workers a group", rows, oursTwice);
  Line("load, text routed, batches of 10000", rows, oursBig);
  if (withCsv) Line("load, CSV (not routed)", rows, oursCsv);
  Line("ideal: 4 parallel \\copy into the partitions", rows, ideal);
  Line("4 parallel \\copy into the sharded table", rows, parent);
  Line("one plain COPY into one server", rows, single);
  std::printf("load routed / ideal     %.3f (target >= 0.80)\n", ideal / ours);
  std::printf("load routed (2 workers a group) / ideal  %.3f\n", ideal / oursTwice);
  std::printf("load routed (10000) / ideal  %.3f\n", ideal / oursBig);
  if (withCsv) std::printf("load CSV / ideal        %.3f\n", ideal / oursCsv);
  std::printf("load routed / one COPY  %.3f\n", single / ours);
  std::printf("4 \\copy into the sharded table / ideal  %.3f\n", ideal / parent);
  std::fflush(stdout);
  Fixture::TearDownTestSuite();
  std::filesystem::remove_all(dir);
  return 0;
}
