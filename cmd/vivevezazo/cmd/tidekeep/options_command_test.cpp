// The options of the tidekeep commands are checked in their order before
// anything is touched: each rule's message, with no store to reach.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vivevezazo/cmd/process_helper.h"

namespace vvz {
namespace {

using clitest::RunTool;

TEST(TidekeepOptions, FirstBrokenRuleEndsTheRun) {
  const std::vector<std::string> ok = {"-B", "/b", "-E", "/e"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"backup", "--storage-type", "s3", "-B", "/b"}, "invalid storage type (possible values: remote,mount,S3)"},
      {{"backup", "-b", "FULL"}, "invalid backup path"},
      {{"backup", "-B", "/b", "-E", "/e"}, "invalid backup mode"},
      {{"backup", "-B", "/b", "-b", "FULL"}, "invalid etcd dump path"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "x", "--storage-type", "S3"}, "log directory not specified"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--lock-lifetime", "0"},
       "invalid value of --lock-lifetime, it should be more than 0"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "full"}, "invalid backup mode"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "-j", "0"},
       "invalid amount of jobs, it should be greater than or equal to 1"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--compress-algorithm", "brotli"}, "invalid compress algorithm"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--compress-algorithm", "zlib", "--compress-level", "-1"},
       "invalid compress level, it should be between 0 and 9"},
      // The installed utility lists zlib, lz4 and zstd.
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--compress-algorithm", "lz4", "--compress-level", "13"},
       "invalid compress level, it should be between 0 and 12"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--compress-algorithm", "pglz"}, "invalid compress algorithm"},
      {{"backup", "-B", "/b", "-E", "/e", "-b", "FULL", "--batch-size", "-1"}, "invalid value of --batch-size"},
      {{"archive-command", "add"}, "invalid backup path"},
      {{"archive-command", "add", "-B", "/b", "--compress-algorithm", "zlib", "--compress-level", "10"},
       "invalid compress level, it should be between 0 and 9"},
      {{"archive-command", "rm"}, "invalid backup path"},
      {{"set-config", "--storage-type", "nfs", "-B", "/b"}, "invalid storage type (possible values: remote,mount,S3)"},
      {{"set-config"}, "invalid backup path"},
      {{"show", "--storage-type", "s3", "-B", "/tmp"}, "invalid storage type (possible values: remote,mount,S3)"},
      {{"show"}, "invalid backup path"},
      // A local repository must be there; one in object storage is not
      // looked for on this host.
      {{"show", "-B", "/nonexistent/repository"}, "invalid backup path"},
      {{"show-config", "--storage-type", "nfs", "-B", "/b", "-s", "shard-1"},
       "invalid storage type (possible values: remote,mount,S3)"},
      {{"show-config", "-s", "shard-1"}, "invalid backup path"},
      {{"show-config", "-B", "/b"}, "invalid shard name"},
      {{"show-config", "-B", "/b", "-s", "shard-1", "--format", "yaml"}, "invalid format"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VIVEVEZAZO_PATH, "--cluster-name", "c1", "--store-endpoints", "http://127.0.0.1:1",
                                  "tidekeep"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace vvz
