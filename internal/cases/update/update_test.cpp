// The engine's pieces that need no cluster: the kind of an input, the
// conversion of a specification file and the client-made password
// verifier.

#include <gtest/gtest.h>

#include "internal/cases/update/update.h"
#include "internal/pg/connect/scram.h"

namespace vvz::cases::update {
namespace {

// Pins how the key set, the nesting and the JSON value types of an input decide its single kind,
// with Invalid for whatever matches no kind.
TEST(CheckSpecType, EachInputHasOneKind) {
  struct Case {
    const char* input;
    SpecKind kind;
  };
  // The empty object counts as Full, as does one whose two keys are null. The third row spells
  // tureenspec in lower case and is still accepted, so a change to exact key matching would break
  // it.
  const Case cases[] = {
      {"{}", SpecKind::Full},
      {R"({"TureenSpec": null, "ClusterSpec": null})", SpecKind::Full},
      {R"({"tureenspec": {"Repfactor": 1}, "ClusterSpec": {"MarloSpec": {"pgParameters": {}}}})", SpecKind::Full},
      {R"({"ConfigVersion": "1", "ShardSpec": {"pgParameters": {"a": "b"}}})", SpecKind::File},
      {R"({"pgParameters": {"max_connections": "200"}})", SpecKind::Shard},
      {R"({"maxStandbys": 3})", SpecKind::Shard},
      // An unknown key at any depth, a value of the wrong type, no JSON.
      {R"({"pgParameters": {}, "bogus": 1})", SpecKind::Invalid},
      {R"({"ClusterSpec": {"MarloSpec": {"bogus": 1}}})", SpecKind::Invalid},
      {R"({"maxStandbys": "three"})", SpecKind::Invalid},
      {R"({"TureenSpec": [1]})", SpecKind::Invalid},
      {"[]", SpecKind::Invalid},
      {"\"text\"", SpecKind::Invalid},
      {"{", SpecKind::Invalid},
      {"", SpecKind::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSpecType(c.input), c.kind) << c.input;
}

TEST(ConvertSpecToOld, GivesTheFullFormOfTheFile) {
  auto full = ConvertSpecToOld(
      R"({"ConfigVersion": "1", "Repfactor": 2, "PGsInitialPort": 6432, "ShardSpec": {"pgParameters": {"a": "b"}},
          "FDWOptions": {"fetch_size": "5"}})");
  ASSERT_TRUE(full) << full.error().Text();
  // The converted text has to classify as Full in its turn, since the input was of kind File.
  EXPECT_EQ(CheckSpecType(*full), SpecKind::Full) << *full;
  fullSpec spec;
  // Decode returns an error, so false means success. The two optional parts are then asserted
  // before they are dereferenced.
  ASSERT_FALSE(json::Decode(*full, spec));
  ASSERT_TRUE(spec.TureenSpec && spec.ClusterSpec);
  EXPECT_EQ(spec.TureenSpec->Repfactor, 2);
  EXPECT_EQ(spec.TureenSpec->PGsInitialPort, 6432);
  // The flat file is split up: Repfactor and PGsInitialPort land under TureenSpec, FDWOptions
  // under ClusterSpec, and the pgParameters of ShardSpec one level deeper in MarloSpec.
  EXPECT_EQ(spec.ClusterSpec->MarloSpec.PGParameters->at("a"), "b");
  EXPECT_EQ(spec.ClusterSpec->FDWOptions.at("fetch_size"), "5");
}

TEST(FullSpec, WritesBothKeysEvenWhenAbsent) {
  // Absent parts must appear as explicit nulls, a form that CheckSpecType classifies as Full.
  EXPECT_EQ(json::Encode(fullSpec{}), R"({"TureenSpec":null,"ClusterSpec":null})");
}

TEST(ScramVerifier, IsMadeOnTheClientWithAFreshSalt) {
  auto a = pg::connect::ScramVerifier("it's a secret");
  auto b = pg::connect::ScramVerifier("it's a secret");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // rfind with position 0 can match only at the start, which makes this a prefix test. In the
  // SCRAM verifier format 4096 is the iteration count.
  EXPECT_EQ(a->rfind("SCRAM-SHA-256$4096:", 0), 0u) << *a;
  EXPECT_EQ(a->find("secret"), std::string::npos);
  // The password is the same in both calls, so only the salt can make the two verifiers differ.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vvz::cases::update
