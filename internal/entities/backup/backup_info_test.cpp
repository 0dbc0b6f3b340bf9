/*
 * Checks the version rule, the clean-up of store copies and the JSON text of BackupInfo.
 * RecordingRemover takes the place of the disk: it notes each path it is asked to remove and can
 * be made to fail, so the tests see which directories would go.
 */
#include <gtest/gtest.h>

#include "internal/entities/backup/backup_info.h"

namespace vvz::entities::backup {
namespace {

class RecordingRemover final : public BackupInfoNormalizeRemove {
 public:
  core::Error RemoveAll(const std::string& path) override {
    removed.push_back(path);
    return fail ? core::New("boom") : core::Error();
  }
  std::vector<std::string> removed;
  bool fail = false;
};

TEST(BackupInfo, ValidateInfo) {
  BackupInfo old;
  old.FormatVersion = 0;
  EXPECT_FALSE(old.ValidateInfo());
  EXPECT_EQ(old.FormatVersion, 1);

  // The message must carry both the number and the sentinel's text, while the sentinel stays
  // reachable through core::Is.
  BackupInfo future;
  future.FormatVersion = 2;
  auto err = future.ValidateInfo();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "version 2: unknown backup format version");
  EXPECT_TRUE(core::Is(err, ErrUnknownFormatVersion));
}

TEST(BackupInfo, NormalizeStoreDumpsDropsCopiesOfBackupsNoLongerListed) {
  BackupInfo info;
  info.ServerInfo["shard-1"].BackupIDs["b1"].ID = "b1";
  info.EtcdDumpIds["b1"] = {EtcdDumpFilePath("/repo/etcd", "b1")};
  info.EtcdDumpIds["b2"] = {EtcdDumpFilePath("/repo/etcd", "b2")};
  info.EtcdDumpIds["odd"] = {""};  // never makes the remover touch "." or "/"
  // Entries that do not name "<id>/etcd_dump" lose their entry but never
  // their directory: it may hold other dumps, or be a whole object prefix.
  info.EtcdDumpIds["b3"] = {"/repo/etcd/b3"};
  // Ends in "b4/etcd_dump", but the character before it is "x" and not "/", so this is the
  // directory of another id and stays.
  info.EtcdDumpIds["b4"] = {"/repo/etcd/xb4/etcd_dump"};
  info.EtcdDumpIds["b5"] = {"/repo/etcd/b5/other"};
  RecordingRemover remover;
  remover.fail = true;  // failures are not reported; the entry goes anyway
  info.NormalizeStoreDumps(remover);
  // The file name is cut off and the "/" kept: "/repo/etcd/b2/etcd_dump" gives "/repo/etcd/b2/".
  EXPECT_EQ(remover.removed, std::vector<std::string>{"/repo/etcd/b2/"});
  ASSERT_EQ(info.EtcdDumpIds.size(), 1u);
  EXPECT_TRUE(info.EtcdDumpIds.contains("b1"));

  // With no groups left, nothing lists b1 any more, so its copy goes as well.
  info.ServerInfo.clear();
  RecordingRemover all;
  info.NormalizeStoreDumps(all);
  EXPECT_EQ(all.removed, std::vector<std::string>{"/repo/etcd/b1/"});
  EXPECT_TRUE(info.EtcdDumpIds.empty());
}

TEST(BackupInfo, JsonForm) {
  BackupInfo info;
  auto& group = info.ServerInfo["shard-1"];
  group.Id = 1;
  group.MarloName = "shard-1";
  group.Status = 1;
  group.SyncPointLSN = "0/3000028";
  info.ClusterSpec.PgSuUsername = "postgres";
  auto text = json::Encode(info);
  // Pins the order of the keys and the omitted ones: the empty EtcdDumpIds and the group's
  // BackupIDs are missing, but the unset times are there.
  EXPECT_EQ(text,
            R"({"FormatVersion":1,"ServerInfo":{"shard-1":{"Id":1,"MasterKeeperID":"","MarloName":"shard-1",)"
            R"("ConnStr":"","Status":1,"SyncPointTL":0,"SyncPointLSN":"0/3000028","SyncPointCSN":0}},)"
            R"("ClusterSpec":{"PgSuUsername":"postgres","MarloSpec":{"certVersion":false,"automaticPgRestart":false}},)"
            R"("Completed":"0001-01-01T00:00:00Z","RecoveryTime":"0001-01-01T00:00:00Z"})");
  auto back = json::Decode<BackupInfo>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // BackupInfo has no == of its own, so its parts are compared one by one.
  EXPECT_EQ(back->ServerInfo, info.ServerInfo);
  EXPECT_EQ(back->ClusterSpec, info.ClusterSpec);
}

}  // namespace
}  // namespace vvz::entities::backup
