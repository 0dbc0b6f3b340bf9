// The utility's set-config arguments for one group, and the shard choice.

#include "internal/cases/backup/tidekeep/setconfig/setconfig.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace vvz::cases::backup::tidekeep::setconfig {
namespace {

// A store with one fixed group, "shard-1" on host "h1", so Exec can be tested without a cluster
// and any other shard name misses the lookup.
class Groups final : public Store {
 public:
  core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(const core::Context&) override {
    RepGroupRecoveryInfo g;
    g.MarloName = "shard-1";
    g.Host = "h1";
    return std::map<std::string, RepGroupRecoveryInfo>{{"shard-1", g}};
  }
};

TEST(SetConfig, ArgumentsOfTheGivenSettingsOnly) {
  auto c = NewCase("/backup", std::make_shared<Groups>(), exec::NewFactory());
  ASSERT_TRUE(c);
  RepGroupRecoveryInfo g;
  g.MarloName = "shard-1";
  g.Host = "h1";
  // Captures by reference, so each call shows the settings made since the previous one.
  auto line = [&] { return fmt::format("{}", fmt::join((*c)->Arguments(g), " ")); };
  EXPECT_EQ(line(), "set-config -B /backup --instance shard-1");
  (*c)->args.RetentionRedundancy = 0;
  (*c)->args.PGData = "/data/1";
  (*c)->args.RemoteUser = "postgres";  // without a port: no remote settings
  // Redundancy 0 must appear, because a set optional counts even when its value is zero.
  EXPECT_EQ(line(), "set-config -B /backup --instance shard-1 --retention-redundancy 0 --pgdata /data/1");
  (*c)->args.RemotePort = 22;
  (*c)->s3ConfigPath = "/s3.config";
  // The port completes the pair with the user set earlier, which brings in the whole remote block;
  // the S3 options follow it, in the order Arguments appends them.
  EXPECT_EQ(line(),
            "set-config -B /backup --instance shard-1 --retention-redundancy 0 --pgdata /data/1 --remote-host h1 "
            "--remote-path /opt/zelto/vrk-17/bin --remote-proto ssh --remote-port 22 --remote-user postgres --s3 "
            "minio --s3-config-file /s3.config");

  (*c)->shard = "shard-9";
  // The lookup fails before any task is started, so no command is run.
  EXPECT_EQ((*c)->Exec(core::Context::Background()).Text(), "invalid shard name: shard-9");
  (*c)->shard = "";
  (*c)->args = {};
  (*c)->args.ExternalDirs = "relative:/ok";  // refused before any connection or run
  // With the shard cleared the group is chosen again, and its task stops at the directory check.
  // Only part of the message is compared, since more text may surround it.
  EXPECT_NE((*c)->Exec(core::Context::Background()).Text().find("external directory is not path: "), std::string::npos);

  // Each call breaks one argument and keeps the others valid, so the message shows which check
  // refused it.
  EXPECT_EQ(NewCase("", std::make_shared<Groups>(), exec::NewFactory()).error().Text(), "empty backup path");
  EXPECT_EQ(NewCase("/b", nullptr, exec::NewFactory()).error().Text(), "cluster store is not set");
  EXPECT_EQ(NewCase("/b", std::make_shared<Groups>(), nullptr).error().Text(), "command factory is not set");
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep::setconfig
