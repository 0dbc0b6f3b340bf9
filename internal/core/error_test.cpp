/*
 * Checks error values from construction through wrapping to lookup: an empty error stays empty,
 * and causes are found by identity or by node type at any depth tried here. Two sentinels with
 * equal text are shared by the tests, so a comparison by text would show up as a failure.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace vvz::core {
namespace {

const Error ErrFixed = Sentinel("no data");
const Error ErrOther = Sentinel("no data");  // same text, different value

struct CodeError final : ErrorNode {
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_FALSE(Wrap(none, "step"));
}

TEST(Error, IdentityThroughWrapping) {
  // ErrFixed is passed twice: first as the cause that Is can follow, then as the argument that
  // fills the last "{}". With the second alone the text would be the same but the link lost.
  Error deep = Wrap(Wrap(Errorw(ErrFixed, "read {}: {}", "key", ErrFixed), "outer"), "top");
  EXPECT_EQ(deep.Text(), "top: outer: read key: no data");
  EXPECT_TRUE(Is(deep, ErrFixed));
  EXPECT_FALSE(Is(deep, ErrOther)) << "sentinels compare by identity, not by text";
  EXPECT_FALSE(Is(New("no data"), ErrFixed));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, TwoCausesAndJoin) {
  Error both = WrapText("a and b", ErrFixed, ErrOther);
  EXPECT_TRUE(Is(both, ErrFixed));
  EXPECT_TRUE(Is(both, ErrOther));
  Error joined = Join({New("first"), Error(), Wrap(ErrOther, "second")});
  EXPECT_EQ(joined.Text(), "first\nsecond: no data");
  EXPECT_TRUE(Is(joined, ErrOther));
  EXPECT_FALSE(Join({Error(), Error()}));
  // A single error must come back as the same node, since == compares pointers.
  EXPECT_EQ(Join({ErrFixed}), ErrFixed);
}

TEST(Error, AsFindsTypedNodeThroughChain) {
  Error typed = MakeError<CodeError>(42);
  Error wrapped = Wrap(Wrap(typed, "inner"), "outer");
  // The pointer is not owning; it stays valid while typed or wrapped holds the node.
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(As<CodeError>(Wrap(ErrFixed, "x")), nullptr);
  EXPECT_EQ(fmt::format("{}", wrapped), "outer: inner: code 42");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
}

}  // namespace
}  // namespace vvz::core
