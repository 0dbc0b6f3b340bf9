/*
 * Checks the annotations of the command tree through the public calls: examples go in and come
 * back in order, value names reach own and persistent flags separately, and keys and manual-page
 * escapes have their fixed form. Where the stored form matters, the test looks into the annotation
 * map itself.
 */
#include "internal/docgen/docgen.h"

#include <gtest/gtest.h>

#include "internal/flagutil/flagutil.h"

namespace vvz::docgen {
namespace {

TEST(Examples, KeptInOrderWithHTMLEscapes) {
  cli::Command app{"cmd", "x"};
  EXPECT_TRUE(GetCommandExample(&app).empty());
  AddCommandExample(&app, "first", "run `a < b`");
  AddCommandExample(&app, "second", "a & b > c");
  const std::string& stored = Annotations(&app).at(ExamplesKey());
  EXPECT_NE(stored.find("\\u003c"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\\u0026"), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with("]\n")) << stored;
  auto list = GetCommandExample(&app);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Example{"first", "run `a < b`"}));
  EXPECT_EQ(list[1].Title, "second");

  // Stored text that does not parse reads as no examples, so the getter has no error to pass on.
  Annotations(&app)[ExamplesKey()] = "not json";
  EXPECT_TRUE(GetCommandExample(&app).empty());
}

TEST(ValueNames, OwnAndPersistentFlags) {
  cli::Command app{"cmd", "x"};
  std::string a, b;
  auto* own = app.add_option("--spec-file", a);
  auto* persistent = app.add_option("--cluster-name", b);
  flagutil::MarkPersistent(persistent);
  SetFlagValueName(&app, "spec-file", "path");
  SetFlagValueName(&app, "cluster-name", "wrong set");  // not one of its own flags
  SetFlagValueName(&app, "nosuch", "x");
  SetPersistentFlagValueName(&app, "cluster-name", "name");
  EXPECT_EQ(FlagValueName(own), "path");
  EXPECT_EQ(FlagValueName(persistent), "name");
}

TEST(Keys, RandomPerProcessAndDistinct) {
  // Two UUIDs of 36 characters and the "-" between them make 36 + 1 + 36 = 73.
  EXPECT_EQ(MakeKey().size(), 73u);
  EXPECT_NE(MakeKey(), MakeKey());
  EXPECT_NE(LongHelpKey(), ExamplesKey());
  EXPECT_EQ(EscapeManText("a-b.c\\"), "a\\-b\\&.c\\\\");
  EXPECT_EQ(EscapeManArg("a\r\nb\""), "a b\\\"");
}

}  // namespace
}  // namespace vvz::docgen
