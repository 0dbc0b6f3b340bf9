/*
 * Checks token making, token checking and key loading against fake clocks and made-up keys, so
 * results do not depend on the date or the installation. The fixture shares one clock, a ring of
 * two keys and a validator; tests move the clock or build tokens with Sign to reach one rule at a
 * time. Validate returns an error value, so EXPECT_FALSE on it means the token was accepted. The
 * key list tests work without the fixture and drive ParseKeyList, LoadKeySettings and FromSettings
 * directly.
 */
#include "internal/token/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/json/base64.h"

namespace vvz::token {
namespace {

using core::Context;

// A key of full length made of one repeated letter, so different letters give different keys.
std::string Key(char fill) { return std::string(kKeySize, fill); }

std::shared_ptr<const KeyRing> Ring(std::vector<std::string> keys, std::optional<DayTexts> day = std::nullopt) {
  return std::make_shared<KeyRing>(std::move(keys), std::move(day));
}

// The iat claim copies nbf; the validator does not read iat.
std::string Claims(int64_t exp, int64_t nbf, std::string sub = "vivevezazo") {
  return nlohmann::json{{"exp", exp}, {"iat", nbf}, {"nbf", nbf}, {"sub", sub}}.dump();
}

constexpr const char* kHS512 = R"({"alg":"HS512","typ":"JWT"})";

// Declaration order matters: the validator takes the address of clock and a share of keys, so both
// must be initialised before it.
class TokenTest : public ::testing::Test {
 protected:
  core::FakeClock clock{core::Time::Unix(1'700'000'000)};
  std::shared_ptr<const KeyRing> keys = Ring({Key('a'), Key('b')});
  Validator validator = NewValidator().WithKeys(keys).WithClock(&clock);
};

TEST_F(TokenTest, MadeTokenHasTheFixedShapeAndLivesForItsLifetime) {
  auto token = NewMaker(core::Duration(std::chrono::seconds(60))).WithKeys(keys).WithClock(&clock).CreateToken(
      Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  auto dot1 = token->find('.');
  // Searching from the end finds the second dot only because a token has exactly two.
  auto dot2 = token->rfind('.');
  auto header = nlohmann::json::parse(*DecodeSegment(token->substr(0, dot1)));
  auto claims = nlohmann::json::parse(*DecodeSegment(token->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(header, (nlohmann::json{{"alg", "HS512"}, {"typ", "JWT"}}));
  EXPECT_EQ(claims["sub"], "vivevezazo");
  EXPECT_EQ(claims["iat"], 1'700'000'000);
  EXPECT_EQ(claims["nbf"], 1'700'000'000);
  EXPECT_EQ(claims["exp"], 1'700'000'060);
  // Base64 padding would show up as an equals sign.
  EXPECT_EQ(token->find('='), std::string::npos);

  EXPECT_FALSE(validator.Validate(Context::Background(), *token));
  // At 1700000059 the token still holds; one more second reaches exp, which is exclusive.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(validator.Validate(Context::Background(), *token));
  clock.Advance(std::chrono::seconds(1));  // the expiry second itself
  EXPECT_TRUE(core::Is(validator.Validate(Context::Background(), *token), ErrInvalidToken));
}

TEST_F(TokenTest, RefusesEveryBadTokenWithTheSameError) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The result is dereferenced unchecked, so alg must be a name Sign supports.
  auto sign = [](std::string header, std::string claims, std::string alg, std::string key) {
    return *Sign(header, claims, alg, key);
  };
  std::string good = sign(kHS512, Claims(now + 60, now), "HS512", Key('a'));
  std::string tampered = good;
  // Changes the last character but one on purpose. A 64-byte signature takes 86 characters, and
  // the last carries only 2 significant bits, so changing that one might leave the decoded bytes
  // alike; this one carries a full 6 bits.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  std::string rsa_header = R"({"alg":"RS256","typ":"JWT"})";
  // Sign refuses RS256, so this token is put together by hand with 256 filler bytes as its
  // signature. It must fail on the algorithm, whatever the signature holds.
  std::string rsa = EncodeSegment(rsa_header) + "." + EncodeSegment(Claims(now + 60, now)) + "." +
                    EncodeSegment(std::string(256, 'x'));
  // The closing dot keeps the count at two and leaves the signature segment empty.
  std::string none = EncodeSegment(R"({"alg":"none"})") + "." + EncodeSegment(Claims(now + 60, now)) + ".";
  // Apart from the malformed texts, each refused case departs from the good token in one respect.
  // The expired case has exp equal to now, the first second that is refused.
  std::vector<Case> cases = {
      {"signed with the first key", good, true},
      {"signed with the second listed key", sign(kHS512, Claims(now + 60, now), "HS512", Key('b')), true},
      {"HS256 with a listed key", sign(R"({"alg":"HS256","typ":"JWT"})", Claims(now + 60, now), "HS256", Key('a')),
       true},
      {"no time claims", sign(kHS512, R"({"sub":"vivevezazo"})", "HS512", Key('a')), true},
      {"nbf one second ahead", sign(kHS512, Claims(now + 60, now + 1), "HS512", Key('a')), false},
      {"expired", sign(kHS512, Claims(now, now - 60), "HS512", Key('a')), false},
      {"subject admin", sign(kHS512, Claims(now + 60, now, "admin"), "HS512", Key('a')), false},
      {"no subject", sign(kHS512, R"({"exp":1700000060})", "HS512", Key('a')), false},
      {"unknown key", sign(kHS512, Claims(now + 60, now), "HS512", Key('z')), false},
      {"tampered signature", tampered, false},
      {"RSA method", rsa, false},
      {"alg none", none, false},
      {"not a token", "abc", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto err = validator.Validate(Context::Background(), c.token);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(core::Is(err, ErrInvalidToken)) << c.name;
      EXPECT_EQ(err.Text(), "invalid token") << c.name;
    }
  }

  // A validator that requires expiry refuses only the token without it.
  auto strict = NewValidator().WithKeys(keys).WithClock(&clock).RequireExpiry();
  // The good token carries exp and passes here too, which shows that the option adds a demand
  // without changing the other checks.
  EXPECT_FALSE(strict.Validate(Context::Background(), good));
  EXPECT_TRUE(core::Is(strict.Validate(Context::Background(), sign(kHS512, R"({"sub":"vivevezazo"})", "HS512", Key('a'))),
                       ErrInvalidToken));
}

// The start time falls in day 19675, so the tokens belong to days 19674 and 19676. After one day
// the ring covers 19675 to 19677 and drops the first token; after two, 19676 is yesterday and
// still accepted; after three, the range starts at 19677 and it is refused.
TEST_F(TokenTest, DayKeysCoverTheNeighbouringDays) {
  DayTexts texts{"first text", "second text"};
  auto ring = Ring({Key('a')}, texts);
  core::FakeClock day_clock(core::Time::Unix(1'700'000'000));
  auto v = NewValidator().WithKeys(ring).WithClock(&day_clock);
  int64_t today = 1'700'000'000 / 86400;
  auto make = [&](int64_t day) {
    // No exp or nbf is included, so only the day of the key decides the outcome.
    return *Sign(kHS512, R"({"sub":"vivevezazo"})", "HS512", DayKey(texts, day));
  };
  std::string yesterday = make(today - 1), tomorrow = make(today + 1);
  EXPECT_FALSE(v.Validate(Context::Background(), yesterday));
  EXPECT_FALSE(v.Validate(Context::Background(), tomorrow));
  day_clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(v.Validate(Context::Background(), yesterday));
  EXPECT_FALSE(v.Validate(Context::Background(), tomorrow));
  day_clock.Advance(std::chrono::hours(24));
  EXPECT_FALSE(v.Validate(Context::Background(), tomorrow));
  day_clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(v.Validate(Context::Background(), tomorrow));

  // Without configured texts no day key is accepted.
  auto plain = NewValidator().WithKeys(Ring({Key('a')})).WithClock(&clock);
  EXPECT_TRUE(plain.Validate(Context::Background(), make(today)));
}

TEST(KeyListTest, ParsesTrimmedLinesAndRefusesBadOnes) {
  std::string b64 = json::EncodeBase64(Key('k'));
  // Covers blank lines before and after the key as well as trailing spaces and a tab on its own
  // line.
  auto keys = ParseKeyList("\n  \n" + b64 + "   \t\n\n");
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front(), Key('k'));

  auto two = ParseKeyList(b64 + "\n" + json::EncodeBase64(Key('m')));  // last line without a line end
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  EXPECT_EQ(ParseKeyList("\n \n").error().Text(), "no keys found");
  // Valid base64, but 32 bytes instead of 64.
  EXPECT_FALSE(ParseKeyList(json::EncodeBase64(std::string(32, 'k'))));
  EXPECT_FALSE(ParseKeyList("not base64!"));
}

TEST(KeyListTest, UnusableListFailsMakingAndRefusesEverything) {
  // The empty list text sends FromSettings to the file, which cannot be opened; the ring is still
  // built and carries the error.
  auto ring = std::make_shared<KeyRing>(KeyRing::FromSettings(KeySettings{.Keys = "", .KeysFile = "/nonexistent/keys", .Day = std::nullopt}));
  auto token = NewMaker(core::Duration(std::chrono::seconds(60))).WithKeys(ring).CreateToken(Context::Background());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Text().starts_with("create token: ")) << token.error().Text();
  // Well formed and without time claims, so it suits the real clock used here and is refused
  // because of the ring alone.
  std::string any = *Sign(kHS512, R"({"sub":"vivevezazo"})", "HS512", Key('a'));
  EXPECT_TRUE(core::Is(NewValidator().WithKeys(ring).Validate(Context::Background(), any), ErrInvalidToken));

  // This lookup leaves the file name unset, so the default path is filled in, yet it is not opened
  // because the list text is present.
  auto settings = LoadKeySettings([](std::string_view name) -> std::optional<std::string> {
    if (name == kEnvKeys) return json::EncodeBase64(Key('q'));
    if (name == kEnvDayText1) return "one";
    if (name == kEnvDayText2) return "two";
    return std::nullopt;
  });
  ASSERT_TRUE(settings.Day);
  EXPECT_EQ(settings.KeysFile, DefaultKeysFile());
  EXPECT_EQ(*KeyRing::FromSettings(settings).SigningKey(), Key('q'));
}

}  // namespace
}  // namespace vvz::token
