/*
 * Checks the masking of secret arguments, the reading of the process's own arguments and the JSON
 * form of the metadata-lock record. Expected texts are written out in full, so a change of key
 * order, escaping or time format fails the test.
 */
#include "internal/adapter/etcd/command_line.h"

#include <gtest/gtest.h>

#include "internal/adapter/etcd/metalock_info.h"

namespace vvz::adapter::etcd {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, MasksSecretOptionValues) {
  struct Case {
    Args in, want;
  };
  std::vector<Case> cases = {
      {{"/bin/vivevezazo", "config", "update", "credentials", "--user", "u", "--password", "s3cr3t"},
       {"/bin/vivevezazo", "config", "update", "credentials", "--user", "u", "--password", "******"}},
      {{"vivevezazo", "config", "update", "credentials", "--password=s3cr3t"},
       {"vivevezazo", "config", "update", "credentials", "--password=******"}},
      {{"vivevezazo", "config", "update", "credentials", "-p", "s3cr3t"},
       {"vivevezazo", "config", "update", "credentials", "-p", "******"}},
      {{"vivevezazo", "config", "update", "credentials", "-ps3cr3t"},
       {"vivevezazo", "config", "update", "credentials", "-p******"}},
      {{"vivevezazo", "tidekeep", "init", "--s3-secret-key", "k"}, {"vivevezazo", "tidekeep", "init", "--s3-secret-key", "******"}},
      // "-p" of other commands is left alone.
      {{"vivevezazo", "psql", "-p", "5432"}, {"vivevezazo", "psql", "-p", "5432"}},
      {{"vivevezazo", "status"}, {"vivevezazo", "status"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretArguments(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(CommandLine, ProcessArgumentsStartWithTheProgram) {
  auto args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  // Only a part of the path is compared, since the directory depends on where the test runs;
  // renaming the test binary breaks this check.
  EXPECT_NE(args[0].find("adapter_etcd_unit_test"), std::string::npos);
}

TEST(MetaLockInfoJSON, KeysInOrderAndRoundTrip) {
  entities::store::MetaLockInfo info;
  info.Cluster = "c1";
  info.Command = EncodeCommand({"/usr/bin/vivevezazo", "nodes", "add", "<a&b>"});
  info.Host = "h1";
  // 1700000000 is 22:13:20 UTC; with the offset of 3600 seconds the text reads 23:13:20+01:00, and
  // 120000000 nanoseconds shorten to .12.
  info.LockTime = core::Time::Unix(1700000000, 120000000).In(3600);
  auto text = EncodeMetaLockInfo(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"cluster":"c1","command":"[\"/usr/bin/vivevezazo\",\"nodes\",\"add\",\"\\u003ca\\u0026b\\u003e\"]",)"
            R"("host":"h1","lock_time":"2023-11-14T23:13:20.12+01:00"})");
  auto back = DecodeMetaLockInfo(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Cluster, "c1");
  EXPECT_EQ(back->Command, info.Command);
  EXPECT_EQ(back->Host, "h1");
  EXPECT_EQ(back->LockTime, info.LockTime);
}

}  // namespace
}  // namespace vvz::adapter::etcd
