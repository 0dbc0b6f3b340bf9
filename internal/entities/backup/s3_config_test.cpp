/*
 * Checks that an S3 configuration survives being written to a file and read back, and that reading
 * and printing handle bad input and secrets. The cases share one fixed configuration from Sample
 * and put their files in a TempDir. The write side is checked through both the text and the file
 * mode, and the read side through parsed fields and exact error texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/entities/backup/s3_config.h"

namespace vvz::entities::backup {
namespace {

namespace fs = std::filesystem;

// Removal in the destructor also runs when a failed ASSERT returns early from the test body.
struct TempDir {
  TempDir() { path = *adapter::os::NewManager()->MkdirTemp("", "s3cfg-*"); }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Region is left empty so that the round trip covers a key that is omitted from the file.
S3Config Sample() {
  return S3Config{.Host = "s3.local", .Port = "9000", .AccessKey = "AK", .SecretKey = "very-secret",
                  .Bucket = "backups", .Region = "", .HTTPS = "off", .BufferSize = 16, .Retries = 3, .Timeout = 30};
}

TEST(S3Config, ContentRoundTripsThroughTheFile) {
  auto content = Sample().FormConfigContent();
  ASSERT_TRUE(content.has_value());
  // Ten fields less the empty region give nine lines, joined by eight newlines with none at the
  // end.
  EXPECT_EQ(std::count(content->begin(), content->end(), '\n'), 8);  // nine lines: no region
  EXPECT_EQ(content->find("s3_region"), std::string::npos);
  EXPECT_NE(content->find("s3_secure=off"), std::string::npos);
  EXPECT_NE(content->back(), '\n');

  TempDir dir;
  std::string path = dir.path + "/s3.env";
  // This local hides the namespace alias fs for the rest of the test.
  auto fs = adapter::os::NewManager();
  ASSERT_FALSE(WriteS3Config(*fs, path, Sample()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The extra "/./" makes the read go through a path that is not in its shortest form.
  auto back = ReadS3Config(dir.path + "/./s3.env");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, Sample());

  // An existing, wider file is tightened.
  std::ofstream(dir.path + "/wide") << "x";
  // The mode is set explicitly because the one given at creation depends on the umask.
  chmod((dir.path + "/wide").c_str(), 0644);
  ASSERT_FALSE(WriteS3Config(*fs, dir.path + "/wide", Sample()));
  ASSERT_EQ(stat((dir.path + "/wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(S3Config, ReadingFailures) {
  auto missing = ReadS3Config("/no/such/s3.env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to read s3 config: open /no/such/s3.env: no such file or directory, you should generate it using "
            "korvanectl tidekeep init");

  TempDir dir;
  std::ofstream(dir.path + "/bad") << "s3_host=h\ns3_retries=many\n";
  auto bad = ReadS3Config(dir.path + "/bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "cannot parse 's3_retries' as int: strconv.ParseInt: parsing \"many\": invalid syntax");

  // On disk the last line reads access_key="a\"b", so quoting, escapes, the export prefix, spaces
  // around "=", comments and blank lines are covered together.
  std::ofstream(dir.path + "/partial") << "# comment\n\nexport s3_host = 'h q'\naccess_key=\"a\\\"b\"\n";
  auto partial = ReadS3Config(dir.path + "/partial");
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  EXPECT_EQ(partial->Host, "h q");
  EXPECT_EQ(partial->AccessKey, "a\"b");
  // A key absent from the file leaves its field at zero and is not an error.
  EXPECT_EQ(partial->Retries, 0);
}

TEST(S3Config, TextFormMasksTheSecret) {
  auto text = Sample().String();
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_NE(text.find("secret_key=******"), std::string::npos);
}

}  // namespace
}  // namespace vvz::entities::backup
