// The repository's upkeep on the sample cluster (two groups on three
// simulated hosts, real daemons), one cluster and one repository on a
// directory every host sees for the whole program. The cases run in this
// order, each leaving the repository for the next:
//   - a FULL and a DELTA backup, then `show` in every format and with
//     --archive, and `show-config`;
//   - `validate` of both, then of the FULL with a file of one group damaged;
//   - bad input: an unknown id, a wrong storage type, a missing S3
//     settings file; the repository is left as it was;
//   - a FULL backup with retention redundancy 1: the older chain goes;
//   - a DELTA, then `merge` of it into a FULL, validated;
//   - a DELTA on the merged FULL, then `delete -i` of that FULL;
//   - `init` of fresh repositories in every storage type;
//   - `checkdb` of every primary, then of an index that no longer matches
//     its table.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/adapter/os/account.h"
#include "internal/json/json.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/s3/server.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
namespace fabric = testsupport::fabric;
namespace fs = std::filesystem;

constexpr int kToolHost = 1;
constexpr const char* kGroups[] = {"shard-1", "shard-2"};
constexpr const char* kTidekeep = "/opt/zelto/vrk-17/bin/pg_tidekeep";
constexpr const char* kSshKey = "/var/lib/postgresql/.ssh/id_ed25519";
constexpr int kS3Port = 9000;

// What a refusal must leave alone: the description's bytes, every group's
// listing (id to mode) and the catalog's files with their sizes.
struct Snapshot {
  std::string description;
  std::map<std::string, std::map<std::string, std::string>> listings;
  std::map<std::string, uintmax_t> files;
  bool operator==(const Snapshot&) const = default;
};

class RepositoryOnTheSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_error_ = UpSampleCluster(3, hosts_);
    if (!setup_error_.empty()) return;
    setup_error_ = MakeShared();
    if (setup_error_.empty()) setup_error_ = MakeCatalog();
  }
  static void TearDownTestSuite() {
    s3_server_.reset();
    hosts_.reset();
    if (!shared_.empty()) fs::remove_all(shared_);
  }
  void SetUp() override { ASSERT_TRUE(hosts_ && setup_error_.empty()) << setup_error_; }

  static std::string MakeShared() { return MakeDirectoryEveryHostSees("repository", shared_); }
  static std::string Path() { return shared_ + "/mount/backup"; }
  static std::string Dumps() { return shared_ + "/mount/etcd-dumps"; }

  // The primaries: shard-1 on h1:5432, shard-2 on h2:5433.
  static std::string OnGroup(int group, const std::string& sql) {
    return hosts_->Psql(group, SampleConn(group, group == 1 ? 5432 : 5433), sql);
  }

  static fabric::RunOptions AsPostgres(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{"VRK_STORE_ENDPOINTS=" + hosts_->fabric().EtcdEndpoints(), "VRK_CLUSTER_NAME=local",
                                 std::string("VRK_TOKEN_KEYS=") + kTokenKey};
    env.insert(env.end(), extra.begin(), extra.end());
    return {.account = fabric::Account::Postgres, .env = env};
  }
  static fabric::RunResult OnTool(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10min);
    auto r = hosts_->fabric().Run(ctx, kToolHost, argv, AsPostgres(std::move(env)));
    cancel();
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }
  // "vivevezazo tidekeep" with the arguments.
  static fabric::RunResult Tidekeep(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {VIVEVEZAZO_PATH, "tidekeep"});
    return OnTool(args, std::move(env));
  }
  // The same on the repository, in storage "mount" (merge works on file
  // storage only and has no storage type).
  static fabric::RunResult OnRepository(std::vector<std::string> args) {
    args.insert(args.end(), {"-B", Path()});
    if (args[0] != "merge") args.insert(args.end(), {"--storage-type", "mount"});
    return Tidekeep(std::move(args));
  }
  // SQL on a group's primary that must succeed.
  static void Exec(int group, const std::string& sql) {
    auto out = OnGroup(group, sql);
    ASSERT_EQ(out.find(" error: "), std::string::npos) << out;
  }

  // The catalog with one instance a group, made by the utility on the
  // tool's host, and archiving of every group into it.
  static std::string MakeCatalog() {
    if (auto r = OnTool({"mkdir", "-p", shared_ + "/mount"}); r.exit_code != 0) return r.err;
    if (auto r = OnTool({kTidekeep, "init", "-B", Path()}); r.exit_code != 0) return r.out + r.err;
    for (int g = 1; g <= 2; ++g) {
      auto dir = OnGroup(g, "select setting from pg_settings where name = 'data_directory'");
      auto r = OnTool({kTidekeep, "add-instance", "-B", Path(), "--instance", kGroups[g - 1], "-D", dir});
      if (r.exit_code != 0) return r.out + r.err;
    }
    auto add = OnRepository({"archive-command", "add", "-y"});
    if (add.exit_code != 0) return "archive-command add: " + Tail(add.out) + Tail(add.err);
    return "";
  }

  // A backup through the tool; its id, the new one of shard-1's listing.
  static std::string Backup(const std::string& mode, std::vector<std::string> extra = {}) {
    const auto before = Listing(kGroups[0]);
    std::vector<std::string> args{"backup", "-E", Dumps(), "-b", mode, "-j", "4", "--ssh-key", kSshKey,
                                  "--retry-timeout", "1s", "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = OnRepository(args);
    EXPECT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    for (const auto& [id, m] : Listing(kGroups[0]))
      if (!before.contains(id)) return id;
    return "";
  }

  // The utility's listing of the group: id to mode.
  static std::map<std::string, std::string> Listing(const std::string& group) {
    auto r = OnTool({kTidekeep, "show", "-B", Path(), "--instance", group, "--format", "JSON"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::map<std::string, std::string> ids;
    auto doc = json::Parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    if (!doc || !doc->is_array() || doc->empty()) return ids;
    for (const auto& b : (*doc)[0]["backups"]) ids[b["id"].get<std::string>()] = b["backup-mode"].get<std::string>();
    return ids;
  }

  static std::string Description() { return ReadFile(Path() + "/backup_info"); }
  // The ids and modes the description holds for the group.
  static std::map<std::string, std::string> Described(const std::string& group) {
    std::map<std::string, std::string> ids;
    auto doc = json::Parse(Description());
    EXPECT_TRUE(doc);
    if (!doc) return ids;
    for (const auto& [key, value] : (*doc)["ServerInfo"].items()) {
      if (key != group) continue;
      for (const auto& [id, b] : value["BackupIDs"].items()) ids[id] = b["BackupMode"].get<std::string>();
    }
    return ids;
  }
  static std::set<std::string> StoreDumps() {
    std::set<std::string> ids;
    auto doc = json::Parse(Description());
    if (doc && doc->contains("EtcdDumpIds"))
      for (const auto& [id, d] : (*doc)["EtcdDumpIds"].items()) ids.insert(id);
    return ids;
  }

  static Snapshot Take() {
    Snapshot s;
    s.description = Description();
    for (const char* g : kGroups) s.listings[g] = Listing(g);
    for (const auto& e : fs::recursive_directory_iterator(Path()))
      if (e.is_regular_file() && e.path().string().find("/log/") == std::string::npos)
        s.files[e.path().string()] = e.file_size();
    return s;
  }

  // Every group lists exactly these backups, and the description agrees;
  // the schema and store dumps of the others are gone.
  static void ExpectHolds(const std::map<std::string, std::string>& backups, const std::set<std::string>& gone) {
    for (const char* g : kGroups) {
      SCOPED_TRACE(g);
      EXPECT_EQ(Listing(g), backups);
      EXPECT_EQ(Described(g), backups);
      for (const auto& id : gone) EXPECT_FALSE(fs::exists(fmt::format("{}/schema_dumps/{}/{}.sql", Path(), g, id)));
      for (const auto& [id, m] : backups)
        EXPECT_TRUE(fs::exists(fmt::format("{}/schema_dumps/{}/{}.sql", Path(), g, id))) << id;
    }
    std::set<std::string> kept;
    for (const auto& [id, m] : backups) kept.insert(id);
    EXPECT_EQ(StoreDumps(), kept);
    for (const auto& id : gone) EXPECT_FALSE(fs::exists(Dumps() + "/" + id)) << id;
    for (const auto& id : kept) EXPECT_TRUE(fs::exists(Dumps() + "/" + id + "/etcd_dump")) << id;
  }

  static void ExpectValid(const std::string& id) {
    auto r = OnRepository({"validate", "-i", id, "--ssh-key", kSshKey});
    EXPECT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  }

  static std::string S3ConfigPath() { return shared_ + "/s3.config"; }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline std::string setup_error_;
  static inline std::string shared_;
  static inline std::unique_ptr<fabric::Process> s3_server_;
  // The backups of the cases, by the role they play.
  static inline std::string full_, delta_, retained_, merged_;
};

// The cells of a table line between its rules, trimmed; none for a rule.
std::vector<std::string> Cells(const std::string& line) {
  static const std::string bar = "│";
  std::vector<std::string> cells;
  size_t at = line.find(bar);
  while (at != std::string::npos) {
    const size_t next = line.find(bar, at + bar.size());
    if (next == std::string::npos) break;
    cells.push_back(std::regex_replace(line.substr(at + bar.size(), next - at - bar.size()),
                                       std::regex(R"(^\s+|\s+$)"), ""));
    at = next;
  }
  return cells;
}

// The table form with what changes from run to run replaced: the ids by
// their names, and in the backups' rows the recovery time, the timelines,
// the sizes, the Z-ratio and the positions by their kind once they have
// its form. Each row's cells are joined by " | ", the blocks ordered by
// their titles; a line of a block's frame not as wide as its first is
// shown as ragged.
std::string NormalisedTable(std::string text, const std::map<std::string, std::string>& names) {
  text = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d.*)"), tli(R"(\d+/\d+)"),
      size(R"(\d+(\.\d+)?[KMGTP]?i?B)"), ratio(R"(\d+\.\d\d|-)"), lsn(R"([0-9A-F]+/[0-9A-F]+)");
  const std::map<size_t, std::pair<const std::regex*, const char*>> variable{
      {2, {&time, "<time>"}},   {5, {&tli, "<tli>"}}, {6, {&size, "<size>"}},
      {7, {&size, "<size>"}},   {8, {&ratio, "<ratio>"}}, {9, {&lsn, "<lsn>"}},
      {10, {&lsn, "<lsn>"}}};
  auto width = [](const std::string& line) {
    return std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  const std::regex title_cell(R"(== (BACKUP ID '.*') ==)");
  std::map<std::string, std::string> blocks;
  std::string title, pending;
  long frame = -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A block begins with its top rule, then its title.
    if (line.rfind("┌", 0) == 0) {
      title.clear();
      pending.clear();
      frame = width(line);
      continue;
    }
    if (width(line) != frame) pending += "<ragged: " + line + ">\n";
    auto cells = Cells(line);
    if (cells.empty()) continue;
    for (auto& cell : cells)
      for (const auto& [id, name] : names) cell = std::regex_replace(cell, std::regex(id), name);
    std::smatch m;
    if (title.empty()) {
      title = cells.size() == 1 && std::regex_match(cells[0], m, title_cell) ? m[1].str() : "<no title: " + line + ">";
      blocks[title] = title + "\n";
    }
    if (!m.empty()) continue;
    const bool header = cells[0] == "INSTANCE";
    std::string row;
    for (size_t k = 0; k < cells.size(); ++k) {
      std::string cell = cells[k];
      if (auto v = variable.find(k); !header && v != variable.end() && std::regex_match(cell, *v->second.first))
        cell = v->second.second;
      row += (k ? " | " : "") + cell;
    }
    blocks[title] += pending + row + "\n";
    pending.clear();
  }
  std::string out;
  for (const auto& [t, b] : blocks) out += b;
  return out;
}

TEST_F(RepositoryOnTheSample, ShowAfterFullAndDelta) {
  for (int g = 1; g <= 2; ++g) ASSERT_NO_FATAL_FAILURE(Exec(g, "create table if not exists kept(a int); insert into kept values (1)"));
  full_ = Backup("FULL");
  ASSERT_FALSE(full_.empty());
  for (int g = 1; g <= 2; ++g) ASSERT_NO_FATAL_FAILURE(Exec(g, "insert into kept values (2)"));
  delta_ = Backup("DELTA");
  ASSERT_FALSE(delta_.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectHolds({{full_, "FULL"}, {delta_, "DELTA"}}, {}));

  auto table = OnRepository({"show"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  const std::string golden =
      "BACKUP ID '<delta>'\n"
      "INSTANCE | HOST | RECOVERY TIME | MODE | WAL MODE | TLI | DATA | WAL | Z-RATIO | START LSN | STOP LSN | STATUS\n"
      "shard-1 | 198.18.0.11 | <time> | DELTA | STREAM | <tli> | <size> | <size> | <ratio> | <lsn> | <lsn> | OK\n"
      "shard-2 | 198.18.0.12 | <time> | DELTA | STREAM | <tli> | <size> | <size> | <ratio> | <lsn> | <lsn> | OK\n"
      "BACKUP ID '<full>'\n"
      "INSTANCE | HOST | RECOVERY TIME | MODE | WAL MODE | TLI | DATA | WAL | Z-RATIO | START LSN | STOP LSN | STATUS\n"
      "shard-1 | 198.18.0.11 | <time> | FULL | STREAM | <tli> | <size> | <size> | <ratio> | <lsn> | <lsn> | OK\n"
      "shard-2 | 198.18.0.12 | <time> | FULL | STREAM | <tli> | <size> | <size> | <ratio> | <lsn> | <lsn> | OK\n";
  EXPECT_EQ(NormalisedTable(table.out, {{full_, "<full>"}, {delta_, "<delta>"}}), golden) << table.out;

  // json: one block per id, one row per group, under the listing's keys.
  auto js = OnRepository({"show", "-f", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto doc = json::Parse(js.out);
  ASSERT_TRUE(doc && doc->is_array()) << js.out;
  std::map<std::string, std::set<std::string>> rows;
  for (const auto& item : *doc)
    for (const auto& m : item["Messages"])
      rows[item["Title"].get<std::string>()].insert(m["instance"].get<std::string>() + " " +
                                                    m["backup-mode"].get<std::string>() + " " +
                                                    m["status"].get<std::string>());
  EXPECT_EQ(rows, (std::map<std::string, std::set<std::string>>{
                      {"BACKUP ID '" + full_ + "'", {"shard-1 FULL OK", "shard-2 FULL OK"}},
                      {"BACKUP ID '" + delta_ + "'", {"shard-1 DELTA OK", "shard-2 DELTA OK"}}}))
      << js.out;

  struct Form {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  } forms[] = {
      {{"show", "-f", "text"}, {full_, delta_, "shard-1", "shard-2", "DELTA"}, {}},
      {{"show", "-f", "textTable"}, {full_, delta_, "shard-1", "shard-2", "Z-RATIO"}, {}},
      {{"show", "-i", full_}, {"BACKUP ID '" + full_ + "'", "shard-2"}, {delta_}},
      {{"show", "--instance", "shard-2"}, {full_, delta_, "shard-2"}, {"shard-1"}},
      {{"show", "--archive"}, {"ARCHIVE INSTANCE 'shard-1'", "ARCHIVE INSTANCE 'shard-2'", "MAX SEGNO", "OK"}, {}},
      {{"show", "--archive", "--instance", "shard-1"}, {"ARCHIVE INSTANCE 'shard-1'"}, {"'shard-2'"}},
      {{"show-config", "-s", "shard-2"}, {"instance = shard-2", "pgdata = "}, {"shard-1"}},
      {{"show-config", "-s", "shard-1", "--format", "json", "--no-scale-units"}, {"\"instance\": \"shard-1\""}, {}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(f.args, " ")));
    auto r = OnRepository(f.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& p : f.present) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
    for (const auto& a : f.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << r.out;
  }
}

TEST_F(RepositoryOnTheSample, ValidateNamesTheDamagedGroup) {
  ASSERT_FALSE(delta_.empty());
  ExpectValid(full_);
  ExpectValid(delta_);
  const std::string victim = fmt::format("{}/backups/shard-2/{}/database/PG_VERSION", Path(), full_);
  const std::string kept = ReadFile(victim);
  ASSERT_FALSE(kept.empty()) << victim;
  std::ofstream(victim, std::ios::trunc) << "garbage";
  auto broken = OnRepository({"validate", "-i", full_, "--ssh-key", kSshKey});
  std::ofstream(victim, std::ios::trunc) << kept;
  EXPECT_EQ(broken.exit_code, 1) << broken.out << broken.err;
  EXPECT_NE(broken.err.find("backup validation shard=shard-2 host="), std::string::npos) << Tail(broken.err);
  EXPECT_EQ(broken.err.find("shard=shard-1 host="), std::string::npos) << Tail(broken.err);
  // The utility marks the backup corrupt until it is checked again.
  ExpectValid(full_);
}

TEST_F(RepositoryOnTheSample, BadInputLeavesTheRepositoryAsItWas) {
  ASSERT_FALSE(delta_.empty());
  const auto before = Take();
  const std::string missing = shared_ + "/no-such-s3.config";
  const std::string storage = "invalid storage type (possible values: remote,mount,S3)";
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"validate", "-i", "NOSUCH", "--ssh-key", kSshKey}, "backup validation shard="},
      {{"show", "--storage-type", "s3"}, storage},
      {{"delete", "-i", full_, "--storage-type", "nfs", "-y"}, storage},
      {{"validate", "-i", full_, "--storage-type", "S3 "}, storage},
      {{"init", "-E", Dumps(), "--storage-type", "Mount"}, storage},
      {{"show", "--storage-type", "S3", "--s3-config-path", missing}, missing},
      {{"delete", "-i", full_, "--storage-type", "S3", "--s3-config-path", missing, "-y"}, missing},
      {{"validate", "-i", full_, "--storage-type", "S3", "--s3-config-path", missing, "--log-directory", "/tmp",
        "--ssh-key", kSshKey},
       missing},
      {{"show", "--archive", "-i", full_}, "cannot specify --archive and (-i, --backup-id) options together"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(r.args, " ")));
    // The repository's own options come last: a second --storage-type
    // would replace the first, so these name theirs alone.
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-B", Path()});
    if (std::find(args.begin(), args.end(), "--storage-type") == args.end())
      args.insert(args.end(), {"--storage-type", "mount"});
    auto out = Tidekeep(args);
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    EXPECT_NE((out.out + out.err).find(r.message), std::string::npos) << Tail(out.out) << Tail(out.err);
  }
  // An id no group holds: delete and merge run nothing and succeed.
  for (const char* command : {"delete", "merge"}) {
    auto unknown = OnRepository({command, "-i", "NOSUCH", "-y"});
    EXPECT_EQ(unknown.exit_code, 0) << command << ": " << unknown.err;
  }
  EXPECT_TRUE(Take() == before) << "the refusals changed the repository";
}

TEST_F(RepositoryOnTheSample, RetentionAfterABackupKeepsTheNewestChain) {
  ASSERT_FALSE(delta_.empty());
  retained_ = Backup("FULL", {"--retention-redundancy", "1", "--delete-expired"});
  ASSERT_FALSE(retained_.empty());
  ExpectHolds({{retained_, "FULL"}}, {full_, delta_});
}

TEST_F(RepositoryOnTheSample, MergeMakesTheChainAFull) {
  ASSERT_FALSE(retained_.empty());
  for (int g = 1; g <= 2; ++g) ASSERT_NO_FATAL_FAILURE(Exec(g, "insert into kept values (3)"));
  merged_ = Backup("DELTA");
  ASSERT_FALSE(merged_.empty());
  auto r = OnRepository({"merge", "-i", merged_, "-y"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  ExpectHolds({{merged_, "FULL"}}, {retained_});
  EXPECT_TRUE(fs::exists(Path() + "/backup_info.backup"));
  ExpectValid(merged_);
}

TEST_F(RepositoryOnTheSample, DeleteOfAFullTakesItsChain) {
  ASSERT_FALSE(merged_.empty());
  const auto child = Backup("DELTA");
  ASSERT_FALSE(child.empty());
  ASSERT_EQ(Listing("shard-2").at(child), "DELTA");
  auto r = OnRepository({"delete", "-i", merged_, "-y"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  ExpectHolds({}, {merged_, child});
  auto show = OnRepository({"show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out.find("BACKUP ID"), std::string::npos) << show.out;
}

TEST_F(RepositoryOnTheSample, InitInEveryStorageType) {
  auto& f = hosts_->fabric();
  // The S3 test server on h1, where every host reaches it.
  const std::string access = "vvz-repository", secret = "repository-secret-of-the-test";
  ASSERT_EQ(OnTool({"mkdir", "-p", "-m", "0700", shared_ + "/s3/data"}).exit_code, 0);
  ASSERT_FALSE(f.WriteFile(kToolHost, "/tmp/s3-credentials", access + ":" + secret + "\n", fabric::Account::Postgres,
                           0600));
  auto server = f.Start(kToolHost,
                        {"node", "--openssl-legacy-provider", testsupport::s3::InstallDir() + "/launch.js", "--directory",
                         shared_ + "/s3/data", "--address", fabric::Address(kToolHost), "--port",
                         std::to_string(kS3Port), "--bucket", "vvz-repository", "--credentials", "/tmp/s3-credentials"},
                        {.account = fabric::Account::Postgres});
  ASSERT_TRUE(server) << server.error().Text();
  s3_server_ = std::move(*server);
  ASSERT_TRUE(Eventually([&] { return s3_server_->Output().find("listening ") != std::string::npos; }, 60s))
      << s3_server_->Output();

  // Where the instances' settings must point: each group's primary.
  std::map<std::string, std::string> pgdata;
  for (int g = 1; g <= 2; ++g)
    pgdata[kGroups[g - 1]] = OnGroup(g, "select setting from pg_settings where name = 'data_directory'");
  const std::string settings = "/var/lib/postgresql/fresh-s3.config";
  struct Fresh {
    std::string storage, path;
    std::vector<std::string> extra;
    std::vector<std::string> utility;  // the utility's options to read the catalog
  } fresh[] = {
      {"remote", "/var/lib/postgresql/fresh-remote", {}, {}},
      {"mount", shared_ + "/fresh-mount", {}, {}},
      {"S3",
       "/fresh-s3",
       {"--s3-host", fabric::Address(kToolHost), "--s3-port", std::to_string(kS3Port), "--s3-access-key", access,
        "--s3-bucket", "vvz-repository", "--s3-region", "us-east-1", "--s3-config-path", settings, "-y"},
       {"--s3", "minio", "--s3-config-file", settings}},
  };
  // The hosts' SSH servers speak SCP but offer no SFTP subsystem, which
  // scp uses by default: the tool finds an scp that asks for SCP first.
  const std::string bin = shared_ + "/bin";
  ASSERT_TRUE(fs::create_directories(bin));
  std::ofstream(bin + "/scp") << "#!/bin/sh\nexec /usr/bin/scp -O \"$@\"\n";
  fs::permissions(bin + "/scp", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);
  const auto path = OnTool({"printenv", "PATH"});
  ASSERT_EQ(path.exit_code, 0);
  const std::string scpFirst = "PATH=" + bin + ":" + FirstLine(path.out);
  for (const auto& c : fresh) {
    SCOPED_TRACE(c.storage);
    std::vector<std::string> args{"init", "-B", c.path, "-E", c.path + "-etcd", "--storage-type", c.storage};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The secret is read from the environment, not the command line.
    auto r = Tidekeep(args, {"VRK_S3_SECRET_KEY=" + secret, scpFirst});
    ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    for (int g = 1; g <= 2; ++g) {
      const std::string group = kGroups[g - 1];
      std::vector<std::string> show{kTidekeep, "show-config", "-B", c.path, "--instance", group};
      show.insert(show.end(), c.utility.begin(), c.utility.end());
      auto config = OnTool(show);
      EXPECT_EQ(config.exit_code, 0) << group << ": " << config.out << config.err;
      EXPECT_NE(config.out.find("pgdata = " + pgdata[group]), std::string::npos) << group << ": " << config.out;
    }
    if (c.storage == "S3") {
      // The settings reached every host, readable by postgres alone.
      const std::string local = ReadFile(f.HostPath(kToolHost, settings));
      EXPECT_NE(local.find("secret_key=" + secret), std::string::npos);
      for (int h = 1; h <= 3; ++h) {
        const std::string copy = f.HostPath(h, settings);
        EXPECT_EQ(ReadFile(copy), local) << "h" << h;
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "h" << h;
      }
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
      continue;
    }
    const std::string local = c.storage == "remote" ? f.HostPath(kToolHost, c.path) : c.path;
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0) << local;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* g : kGroups) EXPECT_TRUE(fs::is_directory(local + "/backups/" + g)) << g;
    // A catalog is not initialised twice; the refusal leaves it whole.
    auto twice = Tidekeep(args);
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_NE(twice.err.find("directory " + c.path + " is not empty"), std::string::npos) << Tail(twice.err);
    for (const char* g : kGroups) EXPECT_TRUE(fs::is_directory(local + "/backups/" + g)) << g;
  }
}

TEST_F(RepositoryOnTheSample, CheckdbCleanAndOnAnIndexThatNoLongerMatches) {
  auto clean = Tidekeep({"checkdb", "--ssh-key", kSshKey, "--amcheck", "--heapallindexed", "--log-to-console"});
  EXPECT_EQ(clean.exit_code, 0) << Tail(clean.out) << Tail(clean.err);

  // An index built on a function that was changed afterwards: its entries
  // no longer match what the table's rows give. Only shard-2's primary has
  // it, so a check that reached another server would pass.
  ASSERT_NO_FATAL_FAILURE(Exec(2,
                    "create function key_of(int) returns int immutable language sql as 'select $1'; "
                    "create table keyed(a int); insert into keyed select generate_series(1, 2000); "
                    "create index keyed_key on keyed (key_of(a)); "
                    "create or replace function key_of(int) returns int immutable language sql as 'select -$1'"));
  struct Check {
    std::vector<std::string> args;
    int exit_code;
  } checks[] = {
      {{"-s", "shard-2"}, 1},
      {{"-s", "shard-1"}, 0},
      {{}, 1},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args{"checkdb", "--ssh-key", kSshKey, "--amcheck", "--heapallindexed",
                                  "--skip-block-validation", "--log-to-console"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tidekeep(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << Tail(r.out) << Tail(r.err);
    if (c.exit_code != 0) {
      EXPECT_NE((r.out + r.err).find("keyed_key"), std::string::npos) << Tail(r.out) << Tail(r.err);
    }
  }
  auto wrong = Tidekeep({"checkdb", "--ssh-key", kSshKey, "-s", "shard-9"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("wrong shard name specified: shard not found"), std::string::npos) << Tail(wrong.err);
  Exec(2, "drop table keyed; drop function key_of(int)");
}

}  // namespace
}  // namespace vvz
