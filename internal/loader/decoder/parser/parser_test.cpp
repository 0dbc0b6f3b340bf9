#include "internal/loader/decoder/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vvz::loader::decoder::parser {
namespace {

using generic::Fields;

// Routes by the first field's text: "a" to group 1, anything else to 2.
class FirstField final : public generic::Optimizer {
 public:
  int CalcRepGroupID(const Fields& f) const override {
    seen.push_back(f.empty() || !f[0] ? "<null>" : std::string(*f[0]));
    return !f.empty() && f[0] && *f[0] == "a" ? 1 : 2;
  }
  size_t FieldsNeeded() const override { return 1; }
  mutable std::vector<std::string> seen;
};

struct Got {
  std::vector<Batch> batches;
  core::Error err;
};

// Writes the chunks, ends the input and takes every batch.
Got Feed(reader::Decoder& d, const std::vector<std::string>& chunks) {
  auto ctx = core::Context::Background();
  Got g;
  for (const auto& c : chunks) {
    if (auto err = d.Write(ctx, c)) {
      g.err = err;
      break;
    }
  }
  auto end = d.OnEnd(ctx);
  if (!g.err) g.err = end;
  for (;;) {
    auto b = d.NextBatch(ctx);
    if (!b || !*b) break;
    g.batches.push_back(**b);
  }
  return g;
}

std::vector<std::string> Data(const Got& g) {
  std::vector<std::string> out;
  for (const auto& b : g.batches) out.push_back(b.Data);
  return out;
}

TEST(DecoderText, BatchesOfFixedSizeInOrder) {
  auto d = DecoderText::New(nullptr, 3);
  ASSERT_TRUE(d);
  // The last line has no line feed; a chunk ends inside a record.
  auto g = Feed(**d, {"1\n2\n3\n4", "\n5\n6\n7"});
  ASSERT_FALSE(g.err) << g.err.Text();
  ASSERT_EQ(g.batches.size(), 3u);
  EXPECT_EQ(Data(g), (std::vector<std::string>{"1\n2\n3\n", "4\n5\n6\n", "7"}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.batches[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(g.batches[i].RepGroupID, -1);
  }
  EXPECT_EQ(g.batches[0].Size, 3);
  EXPECT_EQ(g.batches[2].Size, 1);

  auto empty = DecoderText::New(nullptr, 3);
  EXPECT_TRUE(Feed(**empty, {}).batches.empty());
  EXPECT_EQ(DecoderText::New(nullptr, 0).error(), generic::ErrInvalidBatchSize);
}

TEST(DecoderText, RoutesByDecodedFieldsAndSharesBatchIds) {
  auto opt = std::make_shared<FirstField>();
  auto d = DecoderText::New(opt, 2);
  ASSERT_TRUE(d);
  // CR LF stays in the data but not in the fields; \N is NULL; escapes
  // are undone before routing ("\141" is "a").
  auto g = Feed(**d, {"a\tx\r\n", "b\ty\n", "\\141\tz\n", "\\N\n", "b\n"});
  ASSERT_FALSE(g.err);
  EXPECT_EQ(opt->seen, (std::vector<std::string>{"a", "b", "a", "<null>", "b"}));
  ASSERT_EQ(g.batches.size(), 3u);
  // Group 1 fills first (ids are shared), then the partial batch of 2
  // (one record) at the end.
  EXPECT_EQ(g.batches[0].RepGroupID, 1);
  EXPECT_EQ(g.batches[0].Data, "a\tx\r\n\\141\tz\n");
  EXPECT_EQ(g.batches[0].ID, 1);
  EXPECT_EQ(g.batches[1].RepGroupID, 2);
  EXPECT_EQ(g.batches[1].Data, "b\ty\n\\N\n");
  EXPECT_EQ(g.batches[1].ID, 2);
  EXPECT_EQ(g.batches[2].Data, "b\n");
  EXPECT_EQ(g.batches[2].Size, 1);
  EXPECT_EQ(g.batches[2].ID, 3);
}

TEST(DecoderCsv, RecordEnds) {
  struct Case {
    const char* name;
    std::string quote, escape;
    std::vector<std::string> chunks;
    std::vector<std::string> records;  // batch size 1: one batch per record
  };
  const std::vector<Case> cases = {
      {"plain lines", "\"", "\"", {"a,b\nc,d\n"}, {"a,b\n", "c,d\n"}},
      {"line feed inside quotes", "\"", "\"", {"1,\"x\ny\",2\n3\n"}, {"1,\"x\ny\",2\n", "3\n"}},
      // A doubled quote stays inside the value, also before a line feed.
      {"doubled quote", "\"", "\"", {"\"a\"\"b\nc\",1\n2\n"}, {"\"a\"\"b\nc\",1\n", "2\n"}},
      {"doubled quote split between chunks", "\"", "\"", {"\"a\"", "\"\nb\"\n", "z\n"}, {"\"a\"\"\nb\"\n", "z\n"}},
      {"escaped quote with a backslash", "\"", "\\", {"\"a\\\"b\"\nc\n"}, {"\"a\\\"b\"\n", "c\n"}},
      {"escaped escape before the closing quote", "\"", "\\", {"\"a\\\\\"\nc\n"}, {"\"a\\\\\"\n", "c\n"}},
      {"other quote character", "'", "'", {"'a\n,b'\nc\n"}, {"'a\n,b'\n", "c\n"}},
      {"byte by byte", "\"", "\"", {"\"", "x", "\n", "\"", "\n", "y", "\n"}, {"\"x\n\"\n", "y\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecoderCsv::New(nullptr, 1, c.quote, c.escape);
    ASSERT_TRUE(d);
    auto g = Feed(**d, c.chunks);
    ASSERT_FALSE(g.err) << g.err.Text();
    EXPECT_EQ(Data(g), c.records);
  }
  EXPECT_FALSE(DecoderCsv::New(nullptr, 1, "", "\""));
  EXPECT_FALSE(DecoderCsv::New(nullptr, 1, "\"", "ab"));
}

TEST(DecoderCsv, UnclosedQuoteNamesItsLine) {
  // At the end of the input.
  auto d = DecoderCsv::New(nullptr, 10, "\"", "\"");
  ASSERT_TRUE(d);
  auto g = Feed(**d, {"a\nb\n\"c\nd\ne\n"});
  ASSERT_TRUE(g.err);
  EXPECT_EQ(g.err.Text(), "unclosed quote in the CSV record that begins at line 3");
  // The records before it are still batched.
  EXPECT_EQ(Data(g), (std::vector<std::string>{"a\nb\n"}));

  // Long before the end: the open record is not kept beyond the limit.
  auto small = DecoderCsv::New(nullptr, 10, "\"", "\"", 64);
  ASSERT_TRUE(small);
  auto ctx = core::Context::Background();
  ASSERT_FALSE((*small)->Write(ctx, "x\n\"open\n"));
  core::Error err;
  for (int i = 0; i < 100 && !err; ++i) err = (*small)->Write(ctx, "more text\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unclosed quote in the CSV record that begins at line 2");
}

TEST(DecoderCsv, QuoteScanIsLinear) {
  // One quoted value of many lines, written line by line: a rescan from
  // the record's start on every line would take quadratic time (over
  // 10^11 byte steps here); it stays one pass over the 5 MB.
  auto d = DecoderCsv::New(nullptr, 1, "\"", "\"");
  ASSERT_TRUE(d);
  auto ctx = core::Context::Background();
  ASSERT_FALSE((*d)->Write(ctx, "\""));
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 50000; ++i) ASSERT_FALSE((*d)->Write(ctx, line));
  ASSERT_FALSE((*d)->Write(ctx, "\"\n"));
  ASSERT_FALSE((*d)->OnEnd(ctx));
  auto b = (*d)->NextBatch(ctx);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->Data.size(), 1 + 50000 * line.size() + 2);
}

TEST(Decoder, CancelledWhileTheQueueIsFull) {
  auto d = DecoderText::New(nullptr, 1);
  ASSERT_TRUE(d);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  for (size_t i = 0; i < generic::kQueueCapacity; ++i) ASSERT_FALSE((*d)->Write(ctx, "r\n"));
  cancel();
  // The queue is full: the next batch cannot be queued and the write
  // gives up with the context's error instead of waiting for ever.
  EXPECT_EQ((*d)->Write(ctx, "r\n"), ctx.Err());
}

}  // namespace
}  // namespace vvz::loader::decoder::parser
