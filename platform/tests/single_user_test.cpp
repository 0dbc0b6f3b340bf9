// The extensions in a throw-away single-user server, as the control tool
// uses them to learn the server's settings: initdb of the installation
// (given --no-tune), the libraries preloaded, the three extensions created
// and the settings described as YAML.

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/adapter/os/account.h"
#include "internal/global/global.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::platformtest {
namespace {

namespace fs = std::filesystem;
namespace pg = testsupport::postgres;

// A temporary directory the server's account can write; removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    path_ = templ;
    if (geteuid() == 0) {
      if (auto pg = adapter::os::LookupAccount("postgres")) {
        if (chown(path_.c_str(), pg->Uid, pg->Gid) != 0) path_.clear();
      }
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string Bin(const std::string& program) { return std::string(global::KorvaneBinPath()) + "/" + program; }

TEST(SingleUserServer, CreatesTheExtensionsAndDescribesEverySettableParameter) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string data = dir.Path() + "/data";
  pg::RunOptions as_postgres;
  as_postgres.as_postgres = true;
  auto init = pg::Run({Bin("initdb"), "-D", data, "--no-tune"}, as_postgres);
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_EQ(init->exit_code, 0) << init->out << init->err;
  {
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "shared_preload_libraries = 'postgres_fdw, korvane, blockwatch, velha'";
  }
  pg::RunOptions single = as_postgres;
  single.input =
      "CREATE EXTENSION korvane CASCADE\n"
      "CREATE EXTENSION blockwatch CASCADE\n"
      "CREATE EXTENSION velha CASCADE\n"
      "SELECT korvane.describe_config_yaml()";
  auto run = pg::Run({Bin("postgres"), "--single", "-D", data, "postgres"}, single);
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out.find("ERROR"), std::string::npos) << run->out;
  EXPECT_EQ(run->err.find("ERROR"), std::string::npos) << run->err;

  // The value is printed after this marker and closed by the output's last quote.
  const std::string marker = "describe_config_yaml = \"";
  size_t start = run->out.find(marker);
  ASSERT_NE(start, std::string::npos) << run->out;
  start += marker.size();
  size_t end = run->out.rfind('"');
  ASSERT_TRUE(end != std::string::npos && end >= start);
  YAML::Node doc;
  try {
    doc = YAML::Load(run->out.substr(start, end - start));
  } catch (const std::exception& e) {
    FAIL() << "yaml: " << e.what();
  }
  ASSERT_TRUE(doc.IsSequence());

  const std::set<std::string> vartypes = {"bool", "enum", "integer", "real", "string"};
  std::set<std::string> names;
  for (const auto& p : doc) {
    ASSERT_TRUE(p.IsMap());
    std::string name = p["name"].as<std::string>();
    names.insert(name);
    EXPECT_TRUE(vartypes.count(p["vartype"].as<std::string>())) << name;
    if (p["enumvals"]) {
      EXPECT_TRUE(p["enumvals"].IsSequence()) << name;
    }
  }
  for (const char* want : {"korvane.rgid", "korvane.config_uuid", "korvane.pre_promote_mode",
                           "korvane.monitor_dxact_timeout", "velha.autorewind", "wal_level",
                           "max_prepared_transactions", "shared_preload_libraries"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  // Names the server could not read back from its configuration files.
  EXPECT_FALSE(names.count("enable_csn_wal"));
  // Fixed parameters are not settable.
  EXPECT_FALSE(names.count("server_version"));

  for (const auto& p : doc) {
    if (p["name"].as<std::string>() == "korvane.monitor_dxact_timeout") {
      EXPECT_EQ(p["vartype"].as<std::string>(), "integer");
      EXPECT_EQ(p["unit"].as<std::string>(), "ms");
      EXPECT_EQ(p["minval"].as<std::string>(), "0");
    }
    if (p["name"].as<std::string>() == "wal_level") {
      EXPECT_EQ(p["enumvals"].as<std::vector<std::string>>(),
                (std::vector<std::string>{"minimal", "replica", "logical"}));
      EXPECT_FALSE(p["minval"]);
    }
  }
}

}  // namespace
}  // namespace vvz::platformtest
