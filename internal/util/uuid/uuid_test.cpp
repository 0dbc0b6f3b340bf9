/*
 * Checks the text form, the version and variant bits, the order of version 7 UUIDs made in one
 * process, and which input forms are accepted or refused.
 */
#include "internal/util/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vvz::util::uuid {
namespace {

TEST(UUID, NilAndVersions) {
  EXPECT_EQ(Nil.String(), "00000000-0000-0000-0000-000000000000");
  UUID v4 = New();
  EXPECT_EQ(v4.Version(), 4);
  EXPECT_EQ(v4.Value[8] & 0xC0, 0x80);
  UUID v7 = NewV7();
  EXPECT_EQ(v7.Version(), 7);
  EXPECT_EQ(v7.String().size(), 36u);
}

TEST(UUID, V7IsTimeOrdered) {
  std::vector<UUID> ids;
  // A tight loop puts many UUIDs into one millisecond, so their order rests on the counter and not
  // just on the clock.
  for (int i = 0; i < 5000; i++) ids.push_back(NewV7());
  for (size_t i = 1; i < ids.size(); i++) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  std::set<UUID> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
}

TEST(UUID, ParseBytesForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string text : {canonical, "urn:uuid:" + canonical, "{" + canonical + "}",
                           std::string("6BA7B8109DAD11D180B400C04FD430C8"), std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")}) {
    auto u = ParseBytes(text);
    ASSERT_TRUE(u) << text << ": " << u.error().Text();
    EXPECT_EQ(u->String(), canonical) << text;
  }
  // In turn: one character short, a wrong prefix, the wrong kind of brackets, an 'x' where a
  // hyphen belongs, and a last digit that is not hexadecimal.
  for (std::string text : {canonical.substr(1), "urn:uuix:" + canonical, "[" + canonical + "]",
                           std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"),
                           std::string("6ba7b810-9dad-11d1-80b4-00c04fd430cg")}) {
    auto u = ParseBytes(text);
    EXPECT_FALSE(u) << text;
  }
  EXPECT_EQ(ParseBytes(canonical.substr(1)).error().Text(), "invalid UUID length: 35");
}

}  // namespace
}  // namespace vvz::util::uuid
