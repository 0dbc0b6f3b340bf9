// The partition hash against the server's own: its hash support functions
// and its routing of rows into hash partitions.

#include "internal/loader/hash/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pg/connect/conn.h"
#include "internal/pg/quote.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::loader::hash {
namespace {

namespace pgt = testsupport::postgres;

// One type with values that go both through the client's function and, as quoted literals, to the
// server. A type without a function is skipped by the first server test and checked through its
// partition remainder alone.
struct TypeCase {
  std::string type;      // pg_type.typname
  std::string sqlType;   // as written in SQL
  std::string function;  // the server's extended hash of the type; empty: none to call
  std::vector<std::string> values;
};

std::vector<TypeCase> Cases() {
  std::vector<std::string> strings = {"", "ünïcode", "with\ttab"};
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Every tail length of the 12-byte blocks, and two full blocks.
  for (size_t n = 1; n <= 26; ++n) strings.push_back(alphabet.substr(0, n));
  // Values sit at the ends of ranges and on special paths: 4294967296 and -4294967297 have upper
  // halves that alter the int8 fold on each of its branches, and " 7 " needs trimming.
  return {
      {"int2", "int2", "hashint2extended", {"0", "1", "-1", "32767", "-32768", "12345", "+7"}},
      {"int4", "int4", "hashint4extended", {"0", "1", "-1", "2147483647", "-2147483648", "42", " 7 ", "+5"}},
      {"int8",
       "int8",
       "hashint8extended",
       {"0", "1", "-1", "9223372036854775807", "-9223372036854775808", "4294967296", "-4294967297", "77"}},
      {"float4",
       "float4",
       "hashfloat4extended",
       {"0", "-0", "1.5", "3.14159", "NaN", "Infinity", "-Infinity", "1e30", "-2.5e-3", "0.1"}},
      {"float8",
       "float8",
       "hashfloat8extended",
       {"0", "-0", "1.5", "0.1", "NaN", "Infinity", "-Infinity", "1e300", "-2.5e-3", "123456.789"}},
      {"bool", "bool", "", {"t", "f", "true", "false", "yes", "no", "on", "off", "1", "0", "TRUE", "y"}},
      // "é" starts with a byte above 127, which the server widens signed.
      {"char", "\"char\"", "hashcharextended", {"a", "z", "0", "é", "\\101"}},
      {"text", "text", "hashtextextended", strings},
      {"varchar", "varchar", "", strings},
      {"name", "name", "hashnameextended", strings},
      {"uuid",
       "uuid",
       "uuid_hash_extended",
       {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
        "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff"}},
  };
}

// One server serves the whole suite, while each test opens and closes its own connection. The
// tests drop none of their tables, so a new test needs table names that the others do not use.
class HashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = pgt::Start();
    ASSERT_TRUE(s) << s.error().Text();
    servers_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    auto c = pg::connect::New(ctx_, servers_->At(0).ConnString(), nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
  }
  // Also runs after a failed SetUp, when conn_ is still null.
  void TearDown() override {
    if (conn_) conn_->Close(ctx_);
  }
  std::string Value(const std::string& sql) {
    std::string v;
    auto err = conn_->Get(ctx_, v, sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return v;
  }
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<pg::connect::Conn> conn_;
  static pgt::Servers* servers_;
};
pgt::Servers* HashTest::servers_ = nullptr;

// The SQL argument is a signed bigint, so the seed is written as one; its top bit is clear and the
// number stays positive.
const std::string kSeed = std::to_string(static_cast<int64_t>(kPartitionSeed));

TEST_F(HashTest, EveryTypeMatchesTheServersHashFunction) {
  for (const auto& c : Cases()) {
    if (c.function.empty()) continue;
    auto f = FindHashFunc(c.type);
    ASSERT_NE(f, nullptr) << c.type;
    for (const auto& v : c.values) {
      SCOPED_TRACE(c.type + " " + v);
      auto server = Value("SELECT " + c.function + "(" + pg::QL(v) + "::" + c.sqlType + ", " + kSeed + ")::text");
      // The server prints a signed bigint, so a hash with its top bit set comes back negative; the
      // cast makes the client's value comparable.
      EXPECT_EQ(static_cast<int64_t>(f(v)), std::stoll(server));
    }
  }
}

// The server's check of a row against a hash partition, over the whole key:
// the per-column hash, the combination of the columns and the remainder.
TEST_F(HashTest, RowsSatisfyTheServersHashPartitionOfTheirRemainder) {
  // A wrong hash would still hit the right remainder about once in 977 tries.
  const uint64_t kModulus = 977;
  for (const auto& c : Cases()) {
    auto table = "hp_" + c.type;
    // Only the parent table is created: satisfies_hash_partition works from its key and needs no
    // partitions.
    ASSERT_FALSE(conn_->Exec(ctx_, "CREATE TABLE " + table + " (k " + c.sqlType + ") PARTITION BY HASH (k)"));
    auto f = FindHashFunc(c.type);
    for (const auto& v : c.values) {
      SCOPED_TRACE(c.type + " " + v);
      // A single key is combined too: from h = 0 this gives f(v) plus the constant in Combine, not
      // f(v) itself.
      uint64_t r = Combine(0, f(v)) % kModulus;
      auto call = [&](uint64_t rem) {
        return Value("SELECT satisfies_hash_partition(" + pg::QL(table) + "::regclass, " + std::to_string(kModulus) +
                     ", " + std::to_string(rem) + ", " + pg::QL(v) + "::" + c.sqlType + ")::text");
      };
      EXPECT_EQ(call(r), "true");
      // A row belongs to one remainder only, so the next one must be refused; the modulo wraps 976
      // to 0.
      EXPECT_EQ(call((r + 1) % kModulus), "false");
    }
  }
}

TEST_F(HashTest, SeveralKeysAndNullsAsTheServerRoutesRows) {
  // A real partitioned table of 8 partitions on (a int4, b text, c uuid):
  // each row lands where the client computes, NULL columns left out; the
  // order of the keys matters.
  ASSERT_FALSE(conn_->Exec(ctx_, "CREATE TABLE multi (a int4, b text, c uuid) PARTITION BY HASH (a, b, c)"));
  for (int r = 0; r < 8; ++r) {
    ASSERT_FALSE(conn_->Exec(ctx_, "CREATE TABLE multi_" + std::to_string(r) +
                                       " PARTITION OF multi FOR VALUES WITH (MODULUS 8, REMAINDER " +
                                       std::to_string(r) + ")"));
  }
  // Among 1 to 400, a is NULL in 57 rows, b in 80 and both in the 11 multiples of 35; c is never
  // NULL.
  ASSERT_FALSE(conn_->Exec(ctx_,
                           "INSERT INTO multi SELECT CASE WHEN g % 7 = 0 THEN NULL ELSE g END, "
                           "CASE WHEN g % 5 = 0 THEN NULL ELSE 'v' || g END, "
                           "md5(g::text)::uuid FROM generate_series(1, 400) g"));
  // The IS NULL flags travel beside the coalesced texts because an empty text alone could not tell
  // NULL from ''. tableoid names the partition that holds the row.
  auto rows = conn_->Query(ctx_, "SELECT coalesce(a::text, ''), a IS NULL, coalesce(b, ''), b IS NULL, c::text, "
                                 "tableoid::regclass::text FROM multi");
  ASSERT_TRUE(rows) << rows.error().Text();
  int n = 0;
  bool swapDiffers = false;
  auto h4 = FindHashFunc("int4"), ht = FindHashFunc("text"), hu = FindHashFunc("uuid");
  while ((*rows)->Next()) {
    std::string a, anull, b, bnull, c, part;
    ASSERT_FALSE((*rows)->Scan(a, anull, b, bnull, c, part));
    uint64_t h = 0, swapped = 0;
    // For a NULL column h passes on unchanged; hashing its empty text instead could lead to
    // another partition.
    if (anull == "f") h = Combine(h, h4(a));
    if (bnull == "f") h = Combine(h, ht(b));
    h = Combine(h, hu(c));
    if (bnull == "f") swapped = Combine(swapped, ht(b));
    if (anull == "f") swapped = Combine(swapped, h4(a));
    swapped = Combine(swapped, hu(c));
    // Rows with a NULL in a or b hash the same in both orders, so one differing row is enough.
    swapDiffers = swapDiffers || swapped % 8 != h % 8;
    EXPECT_EQ(part, "multi_" + std::to_string(h % 8)) << a << " " << b << " " << c;
    ++n;
  }
  (*rows)->Close();
  // The checks sit inside the loop, so without this count an empty result would pass.
  EXPECT_EQ(n, 400);
  EXPECT_TRUE(swapDiffers);
}

TEST(HashFallbacks, TextThatDoesNotParse) {
  // "same" is a text that parses to the value "text" falls back to, so the two must hash alike; no
  // server is needed.
  struct Case {
    const char* type;
    std::string text, same;
  };
  const std::vector<Case> cases = {
      {"int4", "abc", "0"},       {"int4", "", "0"},          {"int2", "40000", "32767"},
      {"int2", "-40000", "-32768"}, {"int8", "99999999999999999999", "9223372036854775807"},
      {"float8", "x", "0"},       {"float8", "1e999", "Infinity"}, {"float4", "1e999", "Infinity"},
      {"uuid", "not a uuid", "00000000-0000-0000-0000-000000000000"}, {"bool", "maybe", "f"},
      {"char", "", std::string(1, '\0')}, {"int4", "12a", "0"}, {"int2", "+7", "7"},
      {"int4", "-2147483649", "-2147483648"}, {"int8", "-9223372036854775809", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    auto f = FindHashFunc(c.type);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(c.text), f(c.same));
  }
  // Zero of either sign hashes to the seed itself.
  EXPECT_EQ(FindHashFunc("float8")("-0"), kPartitionSeed);
  EXPECT_EQ(FindHashFunc("float4")("0"), kPartitionSeed);
  EXPECT_EQ(HashFuncs().size(), 11u);
  EXPECT_EQ(FindHashFunc("jsonb"), nullptr);
}

TEST(HashModulo, EqualsTheRemainderOfADivision) {
  // Edges of the split into 32-bit halves: 2^32 - 1 fills the lower half and 2^32 is the first
  // value with an upper one.
  std::vector<uint64_t> hashes{0, 1, ~uint64_t{0}, uint64_t{1} << 32, (uint64_t{1} << 32) - 1, 0x8000000000000000ULL};
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  // A fixed sequence with 64-bit wraparound, so a failure repeats on the next run.
  for (int i = 0; i < 2000; ++i) hashes.push_back(x = x * 6364136223846793005ULL + 1442695040888963407ULL);
  // 1 returns early, 65535 is the largest count that uses the reciprocal, and 65536 and 100003
  // divide. At 65535 the sum in Of reaches at most 65534 * 65534 + 65534 = 4294770690, just below
  // 2^32.
  for (uint32_t m : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 16u, 100u, 1000u, 4097u, 10000u, 65535u, 65536u, 100003u}) {
    Modulo mod(m);
    for (uint64_t h : hashes) ASSERT_EQ(mod.Of(h), h % m) << h << " % " << m;
  }
}

}  // namespace
}  // namespace vvz::loader::hash
