/*
 * Computes the headers that authenticate a request to an S3 service under AWS Signature Version 4,
 * with the hashing and encoding helpers this takes. SignV4 turns the method, path, query and
 * headers into one canonical text, hashes it, and signs the hash with a key derived from the
 * secret. The service rebuilds the same text from what it receives, so the request must be sent
 * exactly as it was signed. No state is kept between calls, and the time is an argument, so equal
 * input gives an equal signature.
 */
#include "internal/adapter/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "internal/json/base64.h"

namespace vvz::adapter::s3 {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
  return out;
}

// Returns raw bytes, not text: 32 for SHA-256 and 16 for MD5. They may include zero bytes, so the
// length is passed explicitly.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written once a further character follows, so "  a \t b "
      // becomes "a b" and a trailing run is dropped.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Expects a lower-case name. Headers outside this list are still sent by the caller's choice but
// are not covered by the signature.
bool Signed(const std::string& name) {
  return name == "host" || name == "range" || name == "content-md5" || name == "content-type" || name.starts_with("x-amz-");
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  std::string d = Digest(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

std::string MD5Base64(std::string_view data) { return json::EncodeBase64(Digest(EVP_md5(), data)); }

std::string URIEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. A space becomes "%20",
  // never "+", and the hex digits are upper case, as the signature's canonical form demands.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      constexpr char kUpper[] = "0123456789ABCDEF";
      out += '%';
      out += kUpper[c >> 4];
      out += kUpper[c & 0xf];
    }
  }
  return out;
}

std::string CanonicalQuery(const Pairs& query) {
  Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorting follows the encoding because escapes can change the order; equal names are ordered by
  // value. An empty value keeps its "=", as in "uploads=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string AmzDate(std::time_t now) {
  std::tm tm{};
  // The time must be UTC. For now = 0 the result is "19700101T000000Z".
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Pairs SignV4(const SigningInput& in, const Credentials& creds, std::string_view region, std::time_t now) {
  const std::string date = AmzDate(now);
  // The day is cut from the same timestamp that is sent, so the two cannot disagree around
  // midnight.
  const std::string day = date.substr(0, 8);
  const std::string scopeRegion = region.empty() ? "us-east-1" : std::string(region);
  Pairs added{{"x-amz-date", date}, {"x-amz-content-sha256", in.PayloadHash}};

  Pairs headers;
  for (const auto& [k, v] : in.Headers) {
    std::string name = Lower(k);
    // No host header is added here, so the caller has to pass one for it to be signed.
    if (Signed(name)) headers.emplace_back(std::move(name), TrimValue(v));
  }
  for (const auto& [k, v] : added) headers.emplace_back(k, v);
  // Both header lists below are built from this one order, which the canonical form requires to be
  // by name.
  std::sort(headers.begin(), headers.end());

  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : headers) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += k;
  }
  // CanonicalURI goes in as it is, so it must already be encoded. canonicalHeaders ends in a
  // newline, and the one added after it makes the required empty line.
  const std::string canonical = in.Method + "\n" + in.CanonicalURI + "\n" + CanonicalQuery(in.Query) + "\n" +
                                canonicalHeaders + "\n" + signedHeaders + "\n" + in.PayloadHash;
  const std::string scope = day + "/" + scopeRegion + "/s3/aws4_request";
  const std::string toSign =
      std::string(kAlgorithm) + "\n" + date + "\n" + scope + "\n" + SHA256Hex(canonical);

  // Each raw HMAC result is the key of the next step, which binds the final key to one day, region
  // and service. These must be the same parts as in scope.
  std::string key = HMAC256("AWS4" + creds.SecretKey, day);
  key = HMAC256(key, scopeRegion);
  key = HMAC256(key, "s3");
  key = HMAC256(key, "aws4_request");
  const std::string mac = HMAC256(key, toSign);
  const std::string signature = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());

  // Added after signing, since the signature cannot cover itself.
  added.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + creds.AccessKey + "/" + scope +
                                          ",SignedHeaders=" + signedHeaders + ",Signature=" + signature);
  return added;
}

}  // namespace vvz::adapter::s3
