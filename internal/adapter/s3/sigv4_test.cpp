// Signature Version 4 against the examples the protocol's documentation
// signs, and the encodings the requests rely on.

#include "internal/adapter/s3/sigv4.h"

#include <gtest/gtest.h>

namespace vvz::adapter::s3 {
namespace {

const Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr std::time_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Authorization(const Pairs& headers) {
  for (const auto& [k, v] : headers)
    if (k == "Authorization") return v;
  return "";
}

TEST(SignV4, DocumentedExamples) {
  struct Case {
    std::string name;
    SigningInput in;
    std::string signedHeaders, signature;
  };
  const Pairs host{{"Host", "examplebucket.s3.amazonaws.com"}};
  Pairs ranged = host;
  ranged.emplace_back("Range", "bytes=0-9");
  const std::vector<Case> cases = {
      {"get object with a range", {"GET", "/test.txt", {}, ranged, kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"a sub-resource without value", {"GET", "/", {{"lifecycle", ""}}, host, kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"a listing, query unsorted", {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, host, kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    auto added = SignV4(c.in, kExampleKeys, "us-east-1", k20130524);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"})) << c.name;
    EXPECT_EQ(added[1].second, kEmptyHash) << c.name;
    EXPECT_EQ(Authorization(added),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
                  c.signedHeaders + ",Signature=" + c.signature)
        << c.name;
  }
  // No region signs for the default one; other headers stay unsigned.
  Pairs extra = host;
  extra.emplace_back("User-Agent", "x");
  auto a = Authorization(SignV4({"GET", "/", {{"lifecycle", ""}}, extra, kEmptyHash}, kExampleKeys, "", k20130524));
  EXPECT_NE(a.find("fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"), std::string::npos) << a;
}

TEST(SignV4, Encodings) {
  EXPECT_EQ(URIEncode("a b/c+d~e_f.g-h", true), "a%20b/c%2Bd~e_f.g-h");
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(URIEncode("\xc3\xa9*()!'", false), "%C3%A9%2A%28%29%21%27");
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}, {"b", "x y"}, {"a", "2"}, {"a", "1"}}), "a=1&a=2&b=x%20y&uploads=");
  EXPECT_EQ(SHA256Hex(""), kEmptyHash);
  EXPECT_EQ(MD5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(AmzDate(k20130524 + 3661), "20130524T010101Z");
}

}  // namespace
}  // namespace vvz::adapter::s3
