#pragma once
// Signature Version 4 of the S3 protocol, signed in the request headers:
// the canonical request, the string to sign and the derived signing key.
// Also the digests and the percent-encoding the requests need.

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vvz::adapter::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex of the SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// Standard base64 (padded) of the MD5 of data, as Content-MD5 carries it.
std::string MD5Base64(std::string_view data);
// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~"
// (and "/" when keepSlash), with upper-case hex digits.
std::string URIEncode(std::string_view s, bool keepSlash);
// The query string of the pairs as the canonical request has it: each
// name and value encoded, sorted by name then value, joined with "&".
std::string CanonicalQuery(const Pairs& query);

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  bool Anonymous() const { return AccessKey.empty() && SecretKey.empty(); }
};

// What the signature covers of a request.
struct SigningInput {
  std::string Method;
  std::string CanonicalURI;  // the path as sent, already encoded
  Pairs Query;               // names and values not encoded
  Pairs Headers;             // as sent; names in any letter case
  std::string PayloadHash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// "20130524T000000Z"
std::string AmzDate(std::time_t now);

// The headers to add to a request signed at `now`: "x-amz-date",
// "x-amz-content-sha256" and "Authorization". The signed headers are the
// input's "host", "range", "content-md5", "content-type" and "x-amz-*"
// ones, with the two added here. An empty region signs for "us-east-1".
Pairs SignV4(const SigningInput& in, const Credentials& creds, std::string_view region, std::time_t now);

}  // namespace vvz::adapter::s3
