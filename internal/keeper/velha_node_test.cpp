// The velha node files the keeper writes, and the leader's reconciliations
// of the group's quorum and its minimum of synchronous standbys.

#include "internal/keeper/velha_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::keeper {
namespace {

using entities::entitytest::RecordingLogger;
using entities::keeper::InstantState;

// Read in binary, so the NUL bytes at the end of a velha file arrive unchanged. A file that cannot
// be opened gives an empty string, which then shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of a velha file before its crc line, and whether the crc and
// the NUL padding are right.
struct Parsed {
  std::string text;
  bool crcOk = false;
  size_t nuls = 0;
};
// Cuts the file at its first NUL and the rest at its last "crc=". The checksum is checked by
// signing the text again and comparing the whole body, so the decimal form and the closing line
// feed must match as well. Without a crc line the whole body becomes the text and crcOk is false,
// because signing adds a line that the body lacks.
Parsed Parse(const std::string& file) {
  Parsed p;
  size_t end = file.find('\0');
  std::string body = file.substr(0, end);
  // The length from the first NUL to the end of the file. A file with no NUL is handled apart,
  // since subtracting npos would wrap around.
  p.nuls = end == std::string::npos ? 0 : file.size() - end;
  size_t crc = body.rfind("crc=");
  p.text = body.substr(0, crc);
  p.crcOk = signVelhaData(p.text) == body;
  return p;
}

TEST(VelhaFiles, SigningAndPadding) {
  // CRC-32C check value of "123456789".
  EXPECT_EQ(signVelhaData("123456789"), "123456789crc=3808858755\n");
  struct Case {
    size_t length;
    size_t nuls;
  };
  // The padding first fills up to a multiple of 16 and then adds 16 more: 50 needs 14 to reach 64,
  // so 30 in all, and 15 needs 1, so 17. Lengths already on a multiple, 0 among them, still get
  // 16.
  for (const auto& c : std::vector<Case>{{48, 16}, {50, 30}, {0, 16}, {15, 17}, {16, 16}}) {
    const std::string padded = padVelhaData(std::string(c.length, 'x'));
    EXPECT_EQ(padded.size() % 16, 0u) << c.length;
    EXPECT_EQ(padded.size() - c.length, c.nuls) << c.length;
  }
}

class VelhaFilesTest : public ::testing::Test {
 protected:
  // Gives each test a directory of its own. The fatal assertion keeps the test body from running
  // when the directory cannot be made, so nothing is written relative to an empty path.
  void SetUp() override {
    auto dir = adapter::os::NewManager()->MkdirTemp("", "velha-files-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    std::filesystem::create_directories(dir_ + "/pg_velha");
    cfg_.ID = 3;
    cfg_.Address = "198.18.0.15";
    cfg_.VelhaPort = "25432";
    cfg_.PgPort = "5432";
    cfg_.NQuorum = 2;
    cfg_.MinNodes = 2;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  Config cfg_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  // A new object on each call, so that what one call leaves for the next can only be what is on
  // disk.
  VelhaNodeFiles files() { return VelhaNodeFiles(adapter::os::NewManager(), log_, dir_); }
};

TEST_F(VelhaFilesTest, TheNodeFileDescribesAGroupOfOne) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(files().WriteVelhaConf(cfg_));
  const std::string path = dir_ + "/pg_velha/velha.conf";
  auto p = Parse(ReadFile(path));
  // The member line holds id, address, velha port and database port in that order; swapping the
  // two ports would still give a well-formed line, which is why the fixture uses different values.
  EXPECT_EQ(p.text, "node_count=1\n3:198.18.0.15:25432:5432:regular\n");
  EXPECT_TRUE(p.crcOk);
  // The exact count depends on how many digits the checksum has, so only the lower bound and the
  // multiple of 16 are checked.
  EXPECT_GE(p.nuls, 16u);
  EXPECT_EQ(ReadFile(path).size() % 16, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VelhaFilesTest, TheStateFileNamesThisNode) {
  const std::string path = dir_ + "/pg_velha/velha.state";
  {
    std::ofstream out(path, std::ios::binary);
    // The ids 7 and 2 belong to other nodes, while term and voted_for must come through the
    // rewrite unchanged.
    out << padVelhaData(signVelhaData("term=9\nnode_id=7\nvoted_for=2\nleader_id=2\n"));
  }
  ::chmod(path.c_str(), 0640);
  // An id found nowhere in the seeded file, so both replaced lines can be told from the old ones.
  cfg_.ID = 4;
  ASSERT_FALSE(files().UpdateVelhaState(cfg_));
  auto p = Parse(ReadFile(path));
  EXPECT_EQ(p.text, "term=9\nnode_id=4\nvoted_for=2\nleader_id=4\n");
  EXPECT_TRUE(p.crcOk);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";

  // Without a crc line the file is refused and left as it is.
  { std::ofstream(path) << "node_id=1\n"; }
  auto err = files().UpdateVelhaState(cfg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid file format");
  EXPECT_EQ(ReadFile(path), "node_id=1\n");
  std::filesystem::remove(path);
  // A missing state file is an error here, unlike in MoveLeaderLine, which accepts that there are
  // no node files.
  EXPECT_TRUE(files().UpdateVelhaState(cfg_));
}

// The member list of a node that moved while it was down: a leader's own
// line follows its address and ports under the next version; a follower's
// list, and one that names the leader right, are left alone.
TEST_F(VelhaFilesTest, AMovedLeaderNamesItsNewAddressInItsMemberList) {
  const std::string kList =
      "node_count=2\n3:198.18.0.12:25432:5432:regular\n4:198.18.0.13:25433:5433:regular\n"
      "config_version=7\nnquorum=1\nminnodes=1\nsynchronous_standby_names = MIN 0\n";
  struct Case {
    const char* name;
    std::string state, list, want;
  };
  // Differs from kList in two places only: the address of node 3 and config_version, which goes
  // from 7 to 8. The line of node 4 must stay as it was.
  const std::string moved =
      "node_count=2\n3:198.18.0.15:25432:5432:regular\n4:198.18.0.13:25433:5433:regular\n"
      "config_version=8\nnquorum=1\nminnodes=1\nsynchronous_standby_names = MIN 0\n";
  // The third case feeds the moved list back in and expects version 8 to stay, so a repeated run
  // does not raise it again. The last case has no config_version line: the address is still
  // replaced and no version line is added.
  for (const auto& c : std::vector<Case>{
           {"leader moved", "node_id=3\nleader_id=3\nterm=2\n", kList, moved},
           {"follower moved", "node_id=3\nleader_id=4\nterm=2\n", kList, kList},
           {"leader in place", "node_id=3\nleader_id=3\nterm=2\n", moved, moved},
           {"list of members only", "node_id=3\nleader_id=3\n", "node_count=1\n3:198.18.0.12:25432:5432:regular\n",
            "node_count=1\n3:198.18.0.15:25432:5432:regular\n"},
       }) {
    // Both files are written anew for each case, and opening them truncates what the case before
    // left. The temporary stream is closed at the end of the statement, so the contents are on
    // disk before MoveLeaderLine reads them.
    for (const auto& [name, text] : {std::pair{"velha.state", c.state}, std::pair{"velha.conf", c.list}}) {
      std::ofstream(dir_ + "/pg_velha/" + name, std::ios::binary) << padVelhaData(signVelhaData(text));
    }
    ASSERT_FALSE(files().MoveLeaderLine(cfg_)) << c.name;
    auto p = Parse(ReadFile(dir_ + "/pg_velha/velha.conf"));
    EXPECT_EQ(p.text, c.want) << c.name;
    EXPECT_TRUE(p.crcOk) << c.name;
  }

  // A damaged list is refused and left as it is; no node files, nothing to do.
  { std::ofstream(dir_ + "/pg_velha/velha.conf") << kList; }
  // The state file of the last case is still there and names node 3 as leader, so the call gets as
  // far as the list, which has no crc line.
  EXPECT_TRUE(files().MoveLeaderLine(cfg_));
  EXPECT_EQ(ReadFile(dir_ + "/pg_velha/velha.conf"), kList);
  std::filesystem::remove_all(dir_ + "/pg_velha");
  EXPECT_FALSE(files().MoveLeaderLine(cfg_));
}

TEST_F(VelhaFilesTest, TheSettingsFileGetsThisNodesValues) {
  const std::string path = dir_ + "/postgresql.velha.conf";
  // The oddly spaced lines are deliberate input: "velha.nquorum=5" without spaces and the indented
  // velha.minnodes must stay untouched next to their plainly spelled twins, which are replaced.
  std::ofstream(path) << "velha.id = 9\n"
                         "application_name = 'velha_node_9'\n"
                         "velha.port = 1\n"
                         "velha.host = 'old'\n"
                         "velha.nquorum = 5\n"
                         "velha.nquorum=5\n"
                         "  velha.minnodes = 5\n"
                         "velha.minnodes = 4\n"
                         "primary_slot_name = 'velha_node_2'\n"
                         "primary_conninfo = 'host=h port=1'\n"
                         "port = 1\n";
  ASSERT_FALSE(files().PreprocessPgVelhaConf(cfg_));
  // Values come from the fixture, with id 3 also ending the application and slot names.
  // primary_conninfo is kept although it contains "port=1", and the result ends with one line feed
  // more than the input.
  EXPECT_EQ(ReadFile(path),
            "velha.id = 3\n"
            "application_name = 'velha_node_3'\n"
            "velha.port = 25432\n"
            "velha.host = '198.18.0.15'\n"
            "velha.nquorum = 2\n"
            "velha.nquorum=5\n"
            "  velha.minnodes = 5\n"
            "velha.minnodes = 2\n"
            "primary_slot_name = 'velha_node_3'\n"
            "primary_conninfo = 'host=h port=1'\n"
            "port = 5432\n"
            "\n");
}

// A group of nodes as velha would report it.
class FakeGroup final : public VelhaGroup {
 public:
  InstantState self = entities::keeper::StateLeaderRW;
  int groupQuorum = 2;
  std::vector<InstantStatus> followers;
  ParameterMap nodeConfig;
  // The calls received, as pairs of quorum and minimum node count. Setters only record and leave
  // groupQuorum and nodeConfig alone, so an empty vector proves that no change was asked for.
  std::vector<std::pair<int64_t, int64_t>> quorumSets;
  std::vector<int64_t> minSets;

  core::Result<InstantStatus> GetVelhaStatus(const core::Context&, int64_t id) override {
    InstantStatus st;
    st.ID = static_cast<int>(id);
    st.State = self;
    return st;
  }
  core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context&, const std::string&,
                                                  const std::string&) override {
    StatusConfig c;
    c.NQuorum = groupQuorum;
    return c;
  }
  core::Result<Membership> GetVelhaMembership(const core::Context&, const std::string&, const std::string&,
                                              int64_t) override {
    // Leadership is granted here in every case; the tests vary it through the state in self
    // instead.
    return Membership{.Leads = true, .Member = true};
  }
  core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context&) override {
    return followers;
  }
  core::Error SetNQuorumAndMinNodes(const core::Context&, int64_t q, int64_t m) override {
    quorumSets.emplace_back(q, m);
    return {};
  }
  core::Error SetVelhaSyncStandbysMin(const core::Context&, int64_t m) override {
    minSets.push_back(m);
    return {};
  }
  core::Result<ParameterMap> CurrentVelhaConfig(const core::Context&) override { return nodeConfig; }
};

InstantStatus Node(int id, InstantState state) {
  InstantStatus s;
  s.ID = id;
  s.State = std::move(state);
  return s;
}

TEST(VelhaReconciliation, QuorumWaitsForEveryFollower) {
  Config cfg;
  cfg.ID = 1;
  cfg.NQuorum = 3;
  cfg.MinNodes = 3;
  RecordingLogger log;
  const auto ctx = core::Context::Background();
  struct Case {
    const char* name;
    InstantState self;
    int groupQuorum;
    std::vector<InstantStatus> followers;
    bool set;
  };
  // The configuration wants quorum 3. A single follower in another state, such as CANDIDATE or
  // REFEREE, holds the change back, and so does an empty follower list. With the group already at
  // 3, nothing is sent.
  const std::vector<Case> cases = {
      {"all followers ready", "LEADER_RW", 2, {Node(2, "FOLLOWER"), Node(3, "FOLLOWER")}, true},
      {"one follower not yet", "LEADER_RW", 2, {Node(2, "FOLLOWER"), Node(3, "CANDIDATE")}, false},
      {"a referee blocks the change", "LEADER_RO", 2, {Node(2, "FOLLOWER"), Node(3, "REFEREE")}, false},
      {"no followers", "LEADER_RW", 2, {}, false},
      {"quorum already right", "LEADER_RW", 3, {Node(2, "FOLLOWER")}, false},
      {"not the leader", "FOLLOWER", 2, {Node(2, "FOLLOWER")}, false},
  };
  for (const auto& c : cases) {
    FakeGroup g;
    g.self = c.self;
    g.groupQuorum = c.groupQuorum;
    g.followers = c.followers;
    // Holding the change back is a normal outcome, so no case returns an error.
    EXPECT_FALSE(updateVelhaConfig(ctx, g, cfg, 1, log)) << c.name;
    if (c.set) {
      // Exactly one call, carrying both values of the configuration.
      EXPECT_EQ(g.quorumSets, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}})) << c.name;
    } else {
      EXPECT_TRUE(g.quorumSets.empty()) << c.name;
    }
  }
  bool named = false;
  // The log is shared by all cases, so one such entry from any of them is enough.
  for (const auto& e : log.Entries()) named |= e.message == "follower status";
  EXPECT_TRUE(named);
}

TEST(VelhaReconciliation, MinimumOfSynchronousStandbys) {
  Config cfg;
  cfg.ID = 1;
  RecordingLogger log;
  const auto ctx = core::Context::Background();
  struct Case {
    const char* name;
    InstantState self;
    std::string names;  // synchronous_standby_names of the node file
    std::optional<uint16_t> stored;
    std::vector<int64_t> sets;
  };
  // MIN 1 against a stored 2 leads to one call with 2, whereas a value without MIN is left alone.
  // A stored 0 is not the same as nothing stored: with the setting absent, 0 is still sent, while
  // nullopt sends nothing. LEADER_RO counts as leader too.
  const std::vector<Case> cases = {
      {"MIN 1 while 2 is stored", "LEADER_RW", "MIN 1 MAX 2", 2, {2}},
      {"already equal", "LEADER_RW", "MIN 2 MAX 2", 2, {}},
      {"no MIN in the value", "LEADER_RW", "ANY 1 (a, b)", 2, {}},
      {"empty value with a stored minimum", "LEADER_RO", "", 0, {0}},
      {"nothing stored", "LEADER_RW", "MIN 1", std::nullopt, {}},
      {"a follower changes nothing", "FOLLOWER", "MIN 1", 2, {}},
  };
  for (const auto& c : cases) {
    FakeGroup g;
    g.self = c.self;
    // An empty string leaves the key out of the map, so that case covers a setting the node does
    // not report.
    if (!c.names.empty()) g.nodeConfig["synchronous_standby_names"] = c.names;
    EXPECT_FALSE(MinSyncStandbyUpdate(ctx, g, cfg, c.stored, log)) << c.name;
    // Comparing the whole vector checks the number of calls as well as their values.
    EXPECT_EQ(g.minSets, c.sets) << c.name;
  }
}

}  // namespace
}  // namespace vvz::keeper
