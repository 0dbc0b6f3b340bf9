/*
 * Checks the file reader on real files in a temporary directory, with the text decoder behind it.
 * The fixture writes each input, and Drain collects batch data until NextBatch fails, so a test
 * can compare both the bytes and the error that ended them. The cases cover complete reads,
 * failures at opening and in mid-stream, and closing while the thread is blocked.
 */
#include "internal/loader/reader/file/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/loader/decoder/parser/parser.h"
#include "internal/loader/reader/file/gzip_for_tests.h"

namespace vvz::loader::reader::file {
namespace {

std::string Gzip(const std::string& data) { return GzipForTests(data); }

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs from sharing a directory, which TearDown deletes
    // whole.
    dir_ = std::filesystem::temp_directory_path() /
           ("file_reader_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Everything the reader yields: the data of the batches, and the error
  // that ended them.
  static std::pair<std::string, core::Error> Drain(Reader& r) {
    auto ctx = core::Context::Background();
    std::string all;
    for (;;) {
      auto b = r.NextBatch(ctx);
      // This is the loop's only exit: after the last batch NextBatch returns a failure, even for a
      // complete read, so a successful result holds a batch.
      if (!b) return {all, b.error()};
      all += (*b)->Data;
    }
  }
  core::Context ctx_ = core::Context::Background();
  std::filesystem::path dir_;
};

TEST_F(FileReaderTest, PlainAndGzipOfSeveralMembers) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\tvalue " + std::to_string(i) + "\n";
  text += "last line without a line feed";
  const auto half = text.size() / 2;
  struct Case {
    const char* name;
    std::string content;
  };
  // The two members are cut at a byte offset that need not be the end of a record, so the reader
  // must join their output without a seam.
  const std::vector<Case> cases = {
      {"plain", text},
      {"gzip", Gzip(text)},
      {"two gzip members", Gzip(text.substr(0, half)) + Gzip(text.substr(half))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = decoder::parser::DecoderText::New(nullptr, 1000);
    ASSERT_TRUE(dec);
    auto r = Reader::New(ctx_, File(c.name, c.content), std::shared_ptr<Decoder>(std::move(*dec)));
    ASSERT_TRUE(r) << r.error().Text();
    auto [all, err] = Drain(**r);
    EXPECT_EQ(err, ErrEndOfInput) << err.Text();
    EXPECT_EQ(all, text);
  }
}

TEST_F(FileReaderTest, BadInput) {
  // Varied text, so that the damage in the second half of the stream
  // comes long after the first bytes were handed out.
  std::string text;
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919 % 100003) + "\t" + std::to_string(i) + "\n";
  std::string good = Gzip(text);
  std::string damaged = good;
  // XOR with a nonzero value changes each byte it touches. Every seventh byte from the middle on
  // is hit, while the last 20, with the gzip trailer, stay intact.
  for (size_t i = damaged.size() / 2; i < damaged.size() - 20; i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string content;
    std::string openError;  // empty: opens, and the reading fails later
  };
  // The first three fail inside Open: too few bytes for the two-byte check, or a header whose
  // third byte is not 8, the deflate method. The last two open because the first inflate meets
  // intact data.
  const std::vector<Case> cases = {
      {"empty", "", "corrupted data file"},
      {"one byte", "x", "corrupted data file"},
      {"bad gzip header", std::string("\x1f\x8b\x01\x02\x03\x04garbage", 12), "read file error"},
      {"damaged gzip stream", damaged, ""},
      {"cut gzip stream", good.substr(0, good.size() / 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = decoder::parser::DecoderText::New(nullptr, 10);
    auto r = Reader::New(ctx_, File(c.name, c.content), std::shared_ptr<Decoder>(std::move(*dec)));
    if (!c.openError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.openError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto [all, err] = Drain(**r);
    EXPECT_TRUE(err && err != ErrEndOfInput) << err.Text();
  }
  auto dec = decoder::parser::DecoderText::New(nullptr, 10);
  auto missing = Reader::New(ctx_, (dir_ / "missing").string(), std::shared_ptr<Decoder>(std::move(*dec)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("open data file error: ", 0), 0u);
}

TEST_F(FileReaderTest, CloseStopsAReaderBlockedOnAFullQueue) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "row\n";
  auto dec = decoder::parser::DecoderText::New(nullptr, 1);
  auto r = Reader::New(ctx_, File("big", text), std::shared_ptr<Decoder>(std::move(*dec)));
  ASSERT_TRUE(r);
  // Nobody takes batches: the thread waits on the full queue until Close
  // ends it, and Close returns once it has.
  auto b = (*r)->NextBatch(ctx_);
  ASSERT_TRUE(b && *b);
  (*r)->Close(ctx_);
  // The destructor calls Close a second time, which must return at once; a thread that never ends
  // would show as a hang.
  r->reset();
}

}  // namespace
}  // namespace vvz::loader::reader::file
