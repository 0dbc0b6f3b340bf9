/*
 * Checks the extension listing against a temporary directory and the replacement of the
 * process-wide data directory, then the shape of the start date.
 */
#include "internal/global/global.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vvz::global {
namespace {

TEST(Global, ExtensionsBesideTheOptionTemplate) {
  // The process id keeps test processes that run at once apart.
  auto dir = std::filesystem::temp_directory_path() / ("ext-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"velha.control", "korvane.control", "plpgsql.control", "korvane--1.0.sql"}) {
    std::ofstream(dir / name) << "";
  }
  EXPECT_EQ(ListExtensions((dir / "config_template.yml").string()),
            (std::vector<std::string>{"korvane", "plpgsql", "velha"}));
  EXPECT_TRUE(ListExtensions((dir / "missing" / "config_template.yml").string()).empty());
  EXPECT_TRUE(ListExtensions("").empty());
  std::filesystem::remove_all(dir);
}

TEST(Global, DataDirCanBeReplaced) {
  // The directory is shared by the whole process, so the old value is kept and put back for later
  // tests.
  std::string before = RezaradIataDir();
  SetRezaradIataDir("/srv/data");
  EXPECT_EQ(RezaradIataDir(), "/srv/data");
  SetRezaradIataDir(before);
  const std::string& today = Today();
  ASSERT_EQ(today.size(), 10u);
  for (size_t i = 0; i < today.size(); i++) {
    if (i == 4 || i == 7) {
      EXPECT_EQ(today[i], '-');
    } else {
      EXPECT_TRUE(today[i] >= '0' && today[i] <= '9') << today;
    }
  }
}

}  // namespace
}  // namespace vvz::global
