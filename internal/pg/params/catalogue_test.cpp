// The catalogue learned from the installed PostgreSQL 15 with our
// extensions, and how a failing step ends a Load.

#include <gtest/gtest.h>
#include "internal/adapter/os/account.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/adapter/os/faulty/faulty.h"
#include "internal/adapter/os/manager.h"
#include "internal/exec/delegating_factory.h"
#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/pg/params/loader.h"
#include "internal/pg/params/validator.h"

#include <ostream>

namespace vvz::core {
// Failure messages show the error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.Text(); }
}  // namespace vvz::core

namespace vvz::pg::params {
namespace {

namespace fs = std::filesystem;

core::Context Ctx() { return core::Context::Background(); }

// Hands out the real commands, with some programs replaced.
class RedirectingFactory final : public exec::DelegatingFactory {
 public:
  explicit RedirectingFactory(std::map<std::string, std::string> to) : to_(std::move(to)) {}
  core::Result<exec::CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                            std::vector<std::string> args) const override {
    std::string program(name);
    // A name is replaced both as the program and as a whole argument. When the loader runs as
    // root, it starts setpriv and passes the real program as an argument, so checking the program
    // name alone would miss it.
    if (auto it = to_.find(program); it != to_.end()) program = it->second;
    for (auto& a : args) {
      if (auto it = to_.find(a); it != to_.end()) a = it->second;
    }
    return real_->NewCommand(ctx, program, std::move(args));
  }

 private:
  std::map<std::string, std::string> to_;
};

// A private temporary directory for the throw-away instances (so the test
// sees that they are removed) and, when the test runs as root, a data
// directory owned by the server's account, whose owner the loader runs as.
class Catalogue : public ::testing::Test {
 protected:
  // Lays out base_ with tmp for the throw-away instances, data as the configured data directory,
  // and a script that can replace initdb. The tests share this layout, so one that points the
  // global data directory elsewhere has to set it back.
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "catalogue-test-XXXXXX").string();
    // mkdtemp replaces the X characters in templ itself, so the path is read from templ
    // afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    // mkdtemp creates the directory for its owner alone; as root, the server's account must also
    // be able to pass through it to reach tmp and the script.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(base_ + "/tmp");
    fs::permissions(base_ + "/tmp", fs::perms::all);
    fs::create_directory(base_ + "/data");
    // The loader takes the server's account from the owner of this directory and refuses root, so
    // a root-run test has to give it away. Otherwise the owner is not looked at.
    if (geteuid() == 0) {
      auto pg = adapter::os::LookupAccount("postgres");
      ASSERT_TRUE(pg) << "running as root needs the postgres account";
      ASSERT_EQ(chown((base_ + "/data").c_str(), pg->Uid, pg->Gid), 0);
    }
    global::SetRezaradIataDir(base_ + "/data");
    // Stands in for initdb where the test is about the later steps.
    fake_initdb_ = base_ + "/fake-initdb";
    // The loader calls initdb with -D, the directory and --no-tune, so $2 is the directory. The
    // script only creates an empty postgresql.conf there, which the loader needs because it opens
    // that file without creating it.
    std::ofstream(fake_initdb_) << "#!/bin/sh\n: > \"$2/postgresql.conf\"\n";
    // Execute permission for others lets the script run under the server's account too.
    fs::permissions(fake_initdb_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }

  // The real catalogue, learned once per test process.
  static void LoadReal() {
    // A failure is remembered like a success, so a broken installation is not started again by a
    // later call.
    if (catalogue_ || load_error_) return;
    auto loaded = New(exec::NewFactory(), Files())->Load(Ctx());
    if (loaded) catalogue_ = new params::Catalogue(std::move(*loaded));
    else load_error_ = new core::Error(loaded.error());
  }
  static void TearDownTestSuite() {
    // With the error code overload, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
    delete catalogue_;
    delete load_error_;
  }

  // The real file system, with the catalogue's temporary directories in
  // the test's own.
  static adapter::os::ManagerPtr Files() {
    auto files = std::make_shared<adapter::os::faulty::Manager>();
    // The loader passes an empty parent to MkdirTemp, which leaves the choice of directory to this
    // manager.
    files->SetTempDir(base_ + "/tmp");
    return files;
  }
  static bool TempDirEmpty() { return fs::is_empty(base_ + "/tmp"); }

  // Static because gtest creates a new fixture object for each test, while these values must last
  // for the whole suite.
  static inline std::string base_, fake_initdb_;
  static inline params::Catalogue* catalogue_ = nullptr;
  static inline core::Error* load_error_ = nullptr;
};

TEST_F(Catalogue, LearnsEverySettableParameterOfTheInstalledServer) {
  LoadReal();
  // The message is evaluated only when the check fails, and then LoadReal has set load_error_.
  ASSERT_TRUE(catalogue_) << *load_error_;
  EXPECT_TRUE(TempDirEmpty()) << "the throw-away instance is removed";
  const auto& c = *catalogue_;
  // A lower bound and not an exact count, so the test does not depend on the precise number of
  // settings the server offers.
  EXPECT_GT(c.size(), 250u);

  ASSERT_TRUE(c.contains("wal_level"));
  EXPECT_EQ(c.at("wal_level").Vartype, "enum");
  EXPECT_EQ(c.at("wal_level").Enumvals, (std::vector<std::string>{"minimal", "replica", "logical"}));
  // An enum is limited by its list of values, so it carries no range, and the optional fields must
  // be empty rather than hold empty text.
  EXPECT_FALSE(c.at("wal_level").MinVal);
  EXPECT_FALSE(c.at("wal_level").Unit);

  ASSERT_TRUE(c.contains("work_mem"));
  EXPECT_EQ(c.at("work_mem").Vartype, "integer");
  EXPECT_EQ(c.at("work_mem").Unit, std::optional<std::string>("kB"));

  ASSERT_TRUE(c.contains("max_connections"));
  EXPECT_FALSE(c.at("max_connections").Unit);
  EXPECT_EQ(c.at("max_connections").MinVal, std::optional<std::string>("1"));

  EXPECT_EQ(c.at("hot_standby").Vartype, "bool");
  EXPECT_FALSE(c.at("hot_standby").Enumvals);
  EXPECT_EQ(c.at("shared_preload_libraries").Vartype, "string");
  // The extensions' own settings are there: their libraries were loaded.
  for (const char* name : {"korvane.rgid", "korvane.config_uuid", "korvane.monitor_dxact_timeout", "velha.autorewind"}) {
    EXPECT_TRUE(c.contains(name)) << name;
  }
  // Settings no configuration file may name are not offered.
  for (const char* name : {"enable_csn_wal", "enable_csn_snapshot", "enable_csn_visibility", "server_version"}) {
    EXPECT_FALSE(c.contains(name)) << name;
  }
  // The map key is a copy of the parameter's own name, and the two must stay equal.
  for (const auto& [name, p] : c) EXPECT_EQ(name, p.Name);

  // The specification's defaults and common settings pass; what the
  // server would refuse, or could not read back, does not.
  class Fixed final : public Loader {
   public:
    // Serves the catalogue already learned, so validation is tested against real data without
    // starting another instance.
    explicit Fixed(params::Catalogue c) : c_(std::move(c)) {}
    core::Result<params::Catalogue> Load(const core::Context&) override { return c_; }

   private:
    params::Catalogue c_;
  };
  auto v = NewService(std::make_shared<Fixed>(*catalogue_));
  // An error converts to true, so EXPECT_FALSE means that the whole set was accepted.
  EXPECT_FALSE(v->ValidatePgParameters(Ctx(), {{"wal_level", "logical"},
                                               {"shared_preload_libraries", "postgres_fdw, korvane, velha"},
                                               {"default_transaction_isolation", "repeatable read"},
                                               {"max_prepared_transactions", "200"},
                                               {"max_connections", "600"},
                                               {"work_mem", "64MB"},
                                               {"checkpoint_timeout", "5min"},
                                               {"hot_standby", "on"},
                                               {"random_page_cost", "1.1"},
                                               {"korvane.config_uuid", "0d9f5c1e-0000-4000-8000-000000000000"},
                                               {"auto_explain.log_min_duration", "1s"}}));
  EXPECT_EQ(v->ValidatePgParameters(Ctx(), {{"enable_csn_wal", "on"}}).Text(), "invalid parameter \"enable_csn_wal\"");
  // Uses the minimum of 1 learned from the server: 0 falls below it.
  EXPECT_EQ(v->ValidatePgParameters(Ctx(), {{"max_connections", "0"}}).Text(),
            "validate parameter \"max_connections\" error: param must be greater than min value 1");
  // The refusal names just the absent libraries. The list accepted above has both of them and does
  // without blockwatch.
  EXPECT_EQ(v->ValidatePgParameters(Ctx(), {{"shared_preload_libraries", "korvane"}}).Text(),
            "validate shared_preload_libraries error: missing extensions: postgres_fdw, velha");
}

TEST_F(Catalogue, FailingInitdbNamesTheCommandAndLeavesNothingBehind) {
  auto factory = std::make_shared<RedirectingFactory>(
      std::map<std::string, std::string>{{executables::Initdb(), "/bin/false"}});
  auto loaded = New(factory, Files())->Load(Ctx());
  ASSERT_FALSE(loaded);
  const std::string text = loaded.error().Text();
  // Searched for and not compared from the start, because as root the command line begins with
  // setpriv and its options. The random end of the directory name is left out as well.
  EXPECT_NE(text.find("/bin/false -D " + base_ + "/tmp/pgdata-"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" --no-tune error: exit status 1")) << text;
  // The added text must wrap the exit error, so that callers can still find it by type.
  EXPECT_TRUE(core::As<exec::ExitError>(loaded.error()));
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(Catalogue, ServerFailuresAndMissingOutput) {
  // The fake initdb lets Load get past its first step, so the failure comes from the server
  // command.
  auto failing = std::make_shared<RedirectingFactory>(std::map<std::string, std::string>{
      {executables::Initdb(), fake_initdb_}, {executables::Postgres(), "/bin/false"}});
  auto loaded = New(failing, Files())->Load(Ctx());
  ASSERT_FALSE(loaded);
  // /bin/false prints nothing, so the message ends right after the stderr label.
  EXPECT_EQ(loaded.error().Text(), "run postgres: exit status 1, stderr: ");
  EXPECT_TRUE(TempDirEmpty());

  // /bin/true succeeds without output, which takes Load past the exit status check to the search
  // for the marker.
  auto silent = std::make_shared<RedirectingFactory>(std::map<std::string, std::string>{
      {executables::Initdb(), fake_initdb_}, {executables::Postgres(), "/bin/true"}});
  loaded = New(silent, Files())->Load(Ctx());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "failed parse command output");
  EXPECT_TRUE(TempDirEmpty());
}

// base_ was created by this process, so under root it belongs to root and serves as the forbidden
// data directory.
TEST_F(Catalogue, AsRootRefusesADataDirectoryThatRootOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "only root must pick another account";
  global::SetRezaradIataDir(base_);  // root's
  auto loaded = New(exec::NewFactory(), Files())->Load(Ctx());
  // Restored before the assertion, since a failing ASSERT returns at once and would leave the
  // wrong directory to later tests.
  global::SetRezaradIataDir(base_ + "/data");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "running as root: the data directory " + base_ +
                                       " belongs to root, and the server cannot run as root");
  // The temporary directory is made before the account is checked, so even this early refusal has
  // something to remove.
  EXPECT_TRUE(TempDirEmpty());

  // A path that does not exist makes the Stat of the data directory fail, the other way to be left
  // without an account.
  global::SetRezaradIataDir(base_ + "/missing");
  loaded = New(exec::NewFactory(), Files())->Load(Ctx());
  global::SetRezaradIataDir(base_ + "/data");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "running as root: the server must run as the owner of the data directory: stat " +
                                       base_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace vvz::pg::params
