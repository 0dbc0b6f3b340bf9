// The archive command text and its backup-path check.

#include "internal/cases/backup/tidekeep/archcmd/archcmd.h"

#include <gtest/gtest.h>

namespace vvz::cases::backup::tidekeep::archcmd {
namespace {

// Remote port and S3 config path are filled in for every storage type, so the "mount" case also
// shows that neither reaches the line unless the type calls for it.
entities::backup::TidekeepArgs Args(const std::string& storage, const std::string& path) {
  entities::backup::TidekeepArgs a;
  a.StorageType = storage;
  a.BackupPath = path;
  a.BcpOpts.CompressAlgorithm = "none";
  a.BcpOpts.CompressLevel = 1;
  a.BcpOpts.Jobs = 1;
  a.RemotePort = "22";
  a.S3ConfigPath = "/var/lib/zelto/vrk-17/data/s3.config";
  return a;
}

TEST(ArchiveCommand, Text) {
  const std::string base =
      "/opt/zelto/vrk-17/bin/pg_tidekeep archive-push -B /backup --instance {{shard}} --wal-file-path=%p "
      "--wal-file-name=%f --log-level-console=log -j 1 --compress-algorithm none --compress-level 1";
  // The address "h1" is passed here and for "S3" but is absent from both expected lines; only
  // "remote" prints it, after --remote-host.
  EXPECT_EQ(MakeArchiveCommand(Args("mount", "/backup"), "h1"), base);
  EXPECT_EQ(MakeArchiveCommand(Args("remote", "/backup"), "198.18.0.11"),
            base + " --remote-host 198.18.0.11 --remote-port 22 --remote-path /opt/zelto/vrk-17/bin");
  EXPECT_EQ(MakeArchiveCommand(Args("S3", "/backup"), "h1"),
            base + " --s3 minio --s3-config-file /var/lib/zelto/vrk-17/data/s3.config");
  // A path that the shell or PostgreSQL would read otherwise stays one word
  // and means itself.
  const std::string hostile = "/b k/$(touch x);%p'q";
  // The space, "$(" and ";" make the path need single quotes. Its own quote becomes '\'' (close,
  // escaped quote, reopen), and "%p" becomes "%%p" so that PostgreSQL does not put the segment's
  // path there.
  auto cmd = MakeArchiveCommand(Args("mount", hostile), "h1");
  EXPECT_NE(cmd.find("-B '/b k/$(touch x);%%p'\\''q' --instance"), std::string::npos) << cmd;
  // The check has to undo both the shell quoting and the doubled "%" to find the original path
  // again; an empty error converts to false.
  EXPECT_FALSE(CheckCommandBackupPath(cmd, hostile));
}

TEST(ArchiveCommand, BackupPathCheck) {
  const std::string good = MakeArchiveCommand(Args("mount", "/backup"), "h1");
  // An empty error text means the command is accepted. Paths are compared as text, so "/backup/"
  // does not match "/backup", and the message names the path found in the command. "-B=/backup" is
  // one word and not the option "-B", hence "not found", while a final "-B" with no word after it
  // is an invalid command.
  struct Case {
    std::string command, path, error;
  } cases[] = {
      {good, "/backup", ""},
      {good, "/backup/", "invalid backup path: /backup"},
      {"pg_tidekeep archive-push -B=/backup", "/backup", "backup path not found: pg_tidekeep archive-push -B=/backup"},
      {"pg_tidekeep archive-push --backup-path=/backup", "/backup",
       "backup path not found: pg_tidekeep archive-push --backup-path=/backup"},
      {"pg_tidekeep archive-push -B", "/backup", "invalid archive cmd: pg_tidekeep archive-push -B"},
      {"/bin/true", "/backup", "backup path not found: /bin/true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.path);
    auto err = CheckCommandBackupPath(c.command, c.path);
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
  // One word for each form: bare, single-quoted, double-quoted with an escaped quote inside, and a
  // space kept by a backslash.
  EXPECT_EQ(ShellWords(R"(a 'b c' "d\"e" f\ g)"), (std::vector<std::string>{"a", "b c", "d\"e", "f g"}));
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep::archcmd
