/*
 * Checks how pgbench output from several nodes is merged and summarised. The collector cases feed
 * lines by hand and compare what reaches the writer, including after cancellation. The result
 * cases parse report text into figures, check the error texts, and combine two nodes into one
 * summary. The last case covers the placeholders of the schema text.
 */
#include <gtest/gtest.h>

#include "internal/entities/bench/collector.h"
#include "internal/entities/bench/result.h"

namespace vvz::entities::bench {
namespace {

TEST(Collector, MergesOneLinePerRoundAndPassesErrorsThrough) {
  exec::BufferWriter out;
  {
    // The collector expects two lines per round. Its scope ends before the output is compared, so
    // the background task has finished by then.
    Collector c(core::Context::Background(), 2, &out);
    ASSERT_FALSE(c.Write("progress: 5.0 s, 100.0 tps, lat 10.000 ms stddev 1.000, 0 failed\n"));
    // An error line is passed on at once, so it comes out ahead of the round that was already half
    // collected.
    ASSERT_FALSE(c.Write("pgbench: error: client 3 script 0 aborted in command 4 query 0: ERROR:  boom"));
    ASSERT_FALSE(c.Write("some other text"));
    ASSERT_FALSE(c.Write("progress: 5.0 s, 300.0 tps, lat 20.000 ms stddev 3.000, 0 failed"));
    // Two lines in one write, then a round that never completes.
    ASSERT_FALSE(c.Write("progress: 6.0 s, 10.0 tps, lat 1.000 ms stddev 0.000\nprogress: 6.0 s, 10.0 tps, lat 1.000 ms stddev 0.000\n"));
    ASSERT_FALSE(c.Write("progress: 7.0 s, 10.0 tps, lat 1.000 ms stddev 0.000"));
    c.Close();
    // A second call must be harmless, as the destructor calls Close once more.
    c.Close();
  }
  EXPECT_EQ(out.String(),
            "pgbench: error: client 3 script 0 aborted in command 4 query 0: ERROR:  boom\n"
            "progress: 5.0 s, 400.0 tps, lat 15.000 ms stddev 5.477\n"
            "progress: 6.0 s, 20.0 tps, lat 1.000 ms stddev 0.000\n");
}

TEST(Collector, AnEndedContextStopsItAndNoWriterWaits) {
  exec::BufferWriter out;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Collector c(ctx, 2, &out);
  ASSERT_FALSE(c.Write("progress: 1.0 s, 1.0 tps, lat 1.000 ms stddev 0.000"));
  // After this the background task may stop reading, so the writes below must not depend on it to
  // make room.
  cancel();
  // More lines than the queue holds: none blocks, none fails.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(c.Write("progress: 2.0 s, 1.0 tps, lat 1.000 ms stddev 0.000"));
  c.Close();
}

TEST(Result, ParsesReports) {
  auto r = NewResult(
      "transaction type: <builtin: TPC-B (sort of)>\nduration: 60 s\n"
      "number of transactions actually processed: 1234\nlatency average = 1.503 ms\n"
      "tps = 665.123456 (without initial connection time)\n");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Duration, 60);
  EXPECT_EQ(r->Transactions, 1234);
  EXPECT_DOUBLE_EQ(r->AverageLatency, 1.503);
  EXPECT_DOUBLE_EQ(r->StdDevLatency, 0);  // no stddev line
  EXPECT_DOUBLE_EQ(r->TPS, 665.123456);

  struct Bad {
    std::string report, text;
  } bad[] = {
      {"duration: 60.5 s\n", "cannot parse duration: strconv.Atoi: parsing \"60.5\": invalid syntax"},
      {"number of transactions actually processed: 1.2\n",
       "cannot parse transactions: strconv.Atoi: parsing \"1.2\": invalid syntax"},
      {"latency average = 1.2.3 ms", "cannot parse average latency: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"tps = .\n", "cannot parse tps: strconv.ParseFloat: parsing \".\": invalid syntax"},
  };
  for (const auto& b : bad) {
    auto res = NewResult(b.report);
    ASSERT_FALSE(res.has_value()) << b.report;
    EXPECT_EQ(res.error().Text(), b.text);
  }
}

TEST(PGBenchResult, Reports) {
  // With no nodes the overall figures are left out, as there is nothing to average.
  EXPECT_EQ(PGBenchResult().Output(), "\nDuration: 0\nNumber of transactions actually processed: 0\n");

  // The nodes differ in duration to show that the last one's, 61, is reported, while transactions
  // and TPS are added up.
  PGBenchResult two({{"h1", 60, 100, 10.0, 1.0, 100.0, "report one"}, {"h2", 61, 300, 20.0, 3.0, 300.0, "report two"}});
  std::string combined =
      "Node h1: TPS 100.0 tps, latency 10.000 ms, stddev 1.000\n"
      "Node h2: TPS 300.0 tps, latency 20.000 ms, stddev 3.000\n"
      "\n"
      "Duration: 61\n"
      "Number of transactions actually processed: 400\n"
      "Overall avg latency: 15.000 ms\n"
      "Overall latency stddev: 5.477\n"
      "Overall TPS: 400.0 tps\n";
  EXPECT_EQ(two.Output(), combined);
  EXPECT_EQ(two.FullOutput(), "report one\nreport two\n\n" + combined);
}

TEST(Schema, Placeholders) {
  Schema s("partitions {{partitions}}; aid {{aid_type}}; again {{partitions}}");
  // Zero selects the default of 50. Both occurrences are replaced and the other placeholder is
  // left alone.
  EXPECT_EQ(s.WithPartitions(0), "partitions 50; aid {{aid_type}}; again 50");
  EXPECT_EQ(s.WithPartitions(8), "partitions 8; aid {{aid_type}}; again 8");
  // These two scales lie on either side of the switch from integer to bigint.
  EXPECT_EQ(Schema("{{aid_type}}").WithScale(19999), "integer");
  EXPECT_EQ(Schema("{{aid_type}}").WithScale(20000), "bigint");
}

}  // namespace
}  // namespace vvz::entities::bench
