// The instance settings listing: its command lines, and real runs of
// pg_tidekeep on a catalog it made, with the output passed through and a
// failure logged with the utility's standard error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/cases/backup/tidekeep/showconfig/showconfig.h"
#include "internal/exec/command.h"
#include "internal/executables/executables.h"
#include "internal/json/json.h"

namespace vvz::cases::backup::tidekeep::showconfig {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

core::Context Ctx() { return core::Context::Background(); }

// Keeps "level message key=value ..." of every entry, text fields only.
class Recorder final : public logger::Logger {
 public:
  // Accepts every level, so the debug entry of a run is kept too.
  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level level, std::string message, logger::Fields fields, const std::source_location&) override {
    std::string line = std::string(logger::LevelName(level)) + " " + message;
    for (const auto& f : fields) {
      // Fields of other types, such as error values, are skipped, so a line holds only what was
      // logged as text.
      if (const auto* s = std::get_if<std::string>(&f.value)) line += " " + f.key + "=" + *s;
    }
    std::lock_guard lock(mu_);
    lines.push_back(line);
  }
  // Ends the process at once, without running destructors or exit handlers.
  [[noreturn]] void Exit() override { std::_Exit(1); }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  uint64_t LogCount() const override { return lines.size(); }
  std::shared_ptr<logger::Logger> WithFields(logger::Fields) override { return nullptr; }

  Strings lines;

 private:
  std::mutex mu_;
};

// Compares whole argument lists, so a changed order fails as well as a missing option. The S3
// arguments stand between the format and the unit switch.
TEST(ShowConfigArgs, InTheirOrder) {
  struct Row {
    const char* name;
    std::string format, s3;
    bool noScale;
    Strings tail;  // after "show-config -B /cat --instance shard-1"
  };
  const Row rows[] = {
      {"text is plain", "text", "", false, {"--format", "plain"}},
      {"json", "json", "", false, {"--format", "json"}},
      {"no format", "", "", false, {}},
      {"S3 and unscaled",
       "json",
       "/etc/s3.config",
       true,
       {"--format", "json", "--s3", "minio", "--s3-config-file", "/etc/s3.config", "--no-scale-units"}},
      {"unscaled without format", "", "", true, {"--no-scale-units"}},
  };
  for (const auto& r : rows) {
    // Args() reads only these fields, so the case needs no factory, logger or writer here.
    Case c{.backupPath = "/cat", .shard = "shard-1", .s3ConfigPath = r.s3, .format = r.format, .noScaleUnits = r.noScale};
    Strings want{"show-config", "-B", "/cat", "--instance", "shard-1"};
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(c.Args(), want) << r.name;
  }
}

// Returns an empty string on success, so callers compare with "" and a failed check shows the
// error together with the utility's output.
std::string RunTidekeep(Strings args) {
  auto cmd = exec::NewFactory()->NewCommand(Ctx(), executables::PgTidekeep(), std::move(args));
  if (!cmd) return cmd.error().Text();
  auto [out, err] = (*cmd)->CombinedOutput();
  return err ? err.Text() + ": " + out : "";
}

class RealCatalog : public ::testing::Test {
 protected:
  // The repository must exist before an instance can be added to it. A failed ASSERT here keeps
  // the test body from running. The data directory is just a path that the tests look for in the
  // settings.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tidekeep-showconfig-" + std::to_string(::getpid()));
    ASSERT_EQ(RunTidekeep({"init", "-B", dir_}), "");
    ASSERT_EQ(RunTidekeep({"add-instance", "-B", dir_, "--instance", "shard-1", "-D", "/var/lib/zelto/data"}), "");
  }
  // Runs after a failed SetUp too, when the directory may be missing or half made; the error_code
  // overload keeps that from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The case points at out_ and shares log_, so a test can read both after Exec. Both belong to
  // the fixture, which outlives the case.
  Case Make(std::string shard, std::string format) {
    return Case{.factory = exec::NewFactory(), .log = log_, .backupPath = dir_, .shard = std::move(shard),
                .format = std::move(format), .out = &out_};
  }

  std::string dir_;
  std::shared_ptr<Recorder> log_ = std::make_shared<Recorder>();
  exec::BufferWriter out_;
};

TEST_F(RealCatalog, PlainSettingsPassedThrough) {
  auto c = Make("shard-1", "text");
  auto err = c.Exec(Ctx());
  ASSERT_FALSE(err) << err.Text();
  // The "key = value" lines show that "text" reached the utility as its plain format.
  EXPECT_NE(out_.String().find("instance = shard-1\n"), std::string::npos) << out_.String();
  EXPECT_NE(out_.String().find("pgdata = /var/lib/zelto/data\n"), std::string::npos) << out_.String();
  const std::string command = executables::PgTidekeep() + " show-config -B " + dir_ + " --instance shard-1 --format plain";
  // Comparing the whole list also proves that a successful run logs one debug entry and no error.
  EXPECT_EQ(log_->lines, Strings{"debug run command=" + command});
}

TEST_F(RealCatalog, JsonSettingsPassedThrough) {
  auto c = Make("shard-1", "json");
  ASSERT_FALSE(c.Exec(Ctx()));
  // Parsing the complete output as one document would fail if other text were mixed into it.
  auto doc = json::Parse(out_.String());
  ASSERT_TRUE(doc) << out_.String();
  EXPECT_EQ((*doc)["instance"], "shard-1");
  EXPECT_EQ((*doc)["pgdata"], "/var/lib/zelto/data");
}

TEST_F(RealCatalog, FailureLoggedWithTheUtilityStandardError) {
  // Only shard-1 was added in SetUp, so the utility starts properly and then fails by itself.
  auto c = Make("shard-9", "text");
  auto err = c.Exec(Ctx());
  ASSERT_TRUE(err);
  // The exit error must still be found by its type, so that callers can tell a failed utility from
  // one that never started.
  const auto* exit = core::As<exec::ExitError>(err);
  ASSERT_TRUE(exit) << err.Text();
  EXPECT_EQ(err.Text(), "exit status 1") << "the run's error unchanged";
  EXPECT_EQ(out_.String(), "");
  // The first entry is the debug line written before the run, the second the failure.
  ASSERT_EQ(log_->lines.size(), 2u);
  const std::string command = executables::PgTidekeep() + " show-config -B " + dir_ + " --instance shard-9 --format plain";
  // rfind with position 0 tests for a prefix only. What follows "error=" is the utility's standard
  // error, of which the next check looks for one phrase.
  EXPECT_EQ(log_->lines[1].rfind("error tidekeep command failed command=" + command + " error=", 0), 0u)
      << log_->lines[1];
  EXPECT_NE(log_->lines[1].find("instance 'shard-9' does not exist"), std::string::npos) << log_->lines[1];
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep::showconfig
