// The node files of a velha node, written by one code (platform/velha/
// nodefile.c) for the extension, velhactl and the keeper, against golden
// bytes made by hand: the keeper's node file of a group of one, the node
// file of a new group (velhactl init), a group's node file as the leader
// hands it to its members, and a state file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/keeper/velha_node.h"
#include "internal/logger/silent/silent.h"
#include "platform/velha/nodefile.h"

namespace vvz::platformtest {
namespace {

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(VVZ_VELHA_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

std::string Signed(const std::string& text) {
  std::string out(velha_signed_length(text.data(), text.size()), '\0');
  out.resize(velha_sign(text.data(), text.size(), out.data(), out.size()));
  return out;
}

std::string Config(const VelhaConfig& cfg, bool settings) {
  std::string out(VELHA_CONFIG_TEXT_LEN, '\0');
  out.resize(velha_format_config(&cfg, settings, out.data(), out.size()));
  return out;
}

VelhaMember Member(int id, const char* host, int vport, int port, VelhaKind kind) {
  VelhaMember m{};
  m.id = id;
  std::snprintf(m.host, sizeof m.host, "%s", host);
  m.velha_port = vport;
  m.pg_port = port;
  m.kind = kind;
  return m;
}

// A file checked and parsed back: its text, or why it fails.
std::string Checked(std::string bytes) {
  size_t len = 0;
  char err[256];
  if (!velha_check_signed(bytes.data(), bytes.size(), &len, "file", err, sizeof err)) return std::string("error: ") + err;
  return bytes.substr(0, len);
}

TEST(VelhaNodeFiles, EveryWriterMakesTheGoldenBytes) {
  // The group's node file, as the leader writes it and its members copy it.
  VelhaConfig group{};
  group.version = 7;
  group.nquorum = 2;
  group.minnodes = 2;
  group.sync_min = 1;
  group.sync_max = 2;
  group.nmembers = 3;
  group.members[0] = Member(1, "198.18.0.11", 7432, 5432, VELHA_KIND_REGULAR);
  group.members[1] = Member(2, "fd00::12", 7432, 5433, VELHA_KIND_REGULAR);
  group.members[2] = Member(4, "198.18.0.14", 7432, 5432, VELHA_KIND_REFEREE_WITH_WAL);
  EXPECT_EQ(Signed(Config(group, true)), Golden("group-node.golden"));

  // A new group's (velhactl init): one member, the first version.
  VelhaConfig fresh{};
  fresh.version = 1;
  fresh.nquorum = 2;
  fresh.minnodes = 1;
  fresh.sync_max = -1;
  fresh.nmembers = 1;
  fresh.members[0] = Member(5, "h5.example", 7432, 5432, VELHA_KIND_REGULAR);
  EXPECT_EQ(Signed(Config(fresh, true)), Golden("new-node.golden"));

  // The state file.
  VelhaNodeState st{2, 1, 4, 1, VELHA_STATE_FOLLOWER};
  char text[VELHA_STATE_TEXT_LEN];
  const size_t n = velha_format_state(&st, text, sizeof text);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(Signed(std::string(text, n)), Golden("state.golden"));

  // The keeper's, after a restore: this node alone, members only.
  const std::string dir = (std::filesystem::temp_directory_path() / ("velha-files-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir + "/pg_velha");
  keeper::Config cfg;
  cfg.ID = 3;
  cfg.Address = "10.0.0.5";
  cfg.VelhaPort = "25432";
  cfg.PgPort = "5432";
  keeper::VelhaNodeFiles files(adapter::os::NewManager(), logger::silent::New(), dir);
  ASSERT_FALSE(files.WriteVelhaConf(cfg));
  std::ifstream in(dir + "/pg_velha/velha.conf", std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), Golden("keeper-node.golden"));
  cfg.VelhaPort = "none";
  EXPECT_TRUE(files.WriteVelhaConf(cfg)) << "a port that is no number";
  std::filesystem::remove_all(dir);
}

TEST(VelhaNodeFiles, TheGoldenFilesReadBackAndAnyChangeIsCaught) {
  // What every reader makes of them: the writers' values.
  VelhaConfig cfg{};
  cfg.nquorum = 9;  // a node's own settings stand where the file has none
  cfg.minnodes = 9;
  cfg.sync_max = -1;
  char err[256];
  std::string text = Checked(Golden("group-node.golden"));
  ASSERT_TRUE(velha_parse_config(text.c_str(), &cfg, err, sizeof err)) << err;
  EXPECT_EQ(cfg.version, 7);
  EXPECT_EQ(cfg.nquorum, 2);
  EXPECT_EQ(cfg.sync_min, 1);
  EXPECT_EQ(cfg.sync_max, 2);
  ASSERT_EQ(cfg.nmembers, 3);
  EXPECT_STREQ(cfg.members[1].host, "fd00::12");
  EXPECT_EQ(cfg.members[1].pg_port, 5433);
  EXPECT_EQ(cfg.members[2].kind, VELHA_KIND_REFEREE_WITH_WAL);

  VelhaConfig own{};
  own.nquorum = 3;
  own.minnodes = 2;
  own.version = 1;
  own.sync_max = -1;
  text = Checked(Golden("keeper-node.golden"));
  ASSERT_TRUE(velha_parse_config(text.c_str(), &own, err, sizeof err)) << err;
  EXPECT_EQ(own.nmembers, 1);
  EXPECT_EQ(own.nquorum, 3) << "a members-only file keeps the node's settings";
  EXPECT_EQ(own.members[0].id, 3);

  VelhaNodeState st{};
  text = Checked(Golden("state.golden"));
  ASSERT_TRUE(velha_parse_state(text.c_str(), &st, err, sizeof err)) << err;
  EXPECT_EQ(st.leader_id, 1);
  EXPECT_EQ(st.term, 4);
  EXPECT_EQ(st.last_known_state, VELHA_STATE_FOLLOWER);

  // A changed byte, a lost crc line, a NUL inside the text.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"changed byte", [](std::string& b) { b[3] = 'X'; }, "checksum mismatch"},
      {"no crc line", [](std::string& b) { b = b.substr(0, b.find("crc=")); }, "no crc line"},
      {"malformed crc", [](std::string& b) { b.replace(b.find("crc=") + 4, 1, "x"); }, "no crc line"},
      {"NUL inside", [](std::string& b) { b[5] = '\0'; }, "NUL byte inside the text"},
  };
  for (const auto& c : cases) {
    std::string bytes = Golden("state.golden");
    c.change(bytes);
    EXPECT_NE(Checked(bytes).find(c.error), std::string::npos) << c.name << ": " << Checked(bytes);
  }

  // The keeper's own sign-and-pad is the same layout.
  text = Checked(Golden("state.golden"));
  EXPECT_EQ(keeper::padVelhaData(keeper::signVelhaData(text)), Golden("state.golden"));
}

}  // namespace
}  // namespace vvz::platformtest
