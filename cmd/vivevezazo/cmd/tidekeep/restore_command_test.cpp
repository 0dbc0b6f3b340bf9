// "tidekeep restore": its options checked in their order before the store
// is reached.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vivevezazo/cmd/process_helper.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {
namespace {

using clitest::RunTool;

TEST(RestoreOptions, FirstBrokenRuleEndsTheRunBeforeTheStore) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--storage-type", "s3", "-B", "/b", "-i", "X"}, "invalid storage type (possible values: remote,mount,S3)"},
      {{"-i", "X"}, "invalid backup path"},
      {{"-B", "/b"}, "invalid backup id"},
      {{"-B", "/b", "-i", "X", "--storage-type", "S3"}, "log directory not specified"},
      {{"-B", "/b", "-i", "X", "-j", "0"}, "invalid number of pg_tidekeep jobs: 0"},
      // The log directory is asked for with object storage only: this run
      // gets as far as the store, which is not there.
      {{"-B", "/b", "-i", "X", "--storage-type", "mount", "-y"}, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VIVEVEZAZO_PATH, "--cluster-name",   "c1", "--store-endpoints",
                                  "http://127.0.0.1:1", "--store-timeout", "1s", "tidekeep", "restore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
