#include "internal/global/global.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace vvz::global {
namespace {

TEST(Global, ExtensionsBesideTheOptionTemplate) {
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
  std::string before = RezaradIataDir();
  SetRezaradIataDir("/srv/data");
  EXPECT_EQ(RezaradIataDir(), "/srv/data");
  SetRezaradIataDir(before);
  EXPECT_TRUE(std::regex_match(Today(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

}  // namespace
}  // namespace vvz::global
