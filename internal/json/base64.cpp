/*
 * Turns bytes into base64 text and back by regrouping 8-bit bytes and 6-bit sextets in a 32-bit
 * accumulator. One encoder serves both alphabets, with padding as an option, while the two
 * decoders are separate because they differ in what they accept. Their lookup tables are built at
 * compile time from the same alphabets the encoder uses, so the two directions can't disagree.
 */
#include "internal/json/base64.h"
#include "internal/json/base64url.h"

#include <array>
#include <cstdint>

namespace vvz::json {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its index 0 to 63, or to -1 outside the alphabet. Table positions come from
// unsigned char, since a plain char may be negative.
constexpr std::array<std::int8_t, 256> MakeReverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = MakeReverse(kAlphabet);
constexpr auto kURLReverse = MakeReverse(kURLAlphabet);

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three: "f" is 0x66, so n is 0x660000, the
    // sextets are 25 and 32, and the text is "Zg" plus "==".
    std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

core::Error Illegal(std::size_t at) { return core::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string EncodeBase64(std::string_view data) { return Encode(data, kAlphabet, true); }

std::string EncodeBase64URL(std::string_view data) { return Encode(data, kURLAlphabet, false); }

core::Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto v = kURLReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return core::Fail(Illegal(i));
    // Old bits are never cleared; they shift out at the top, and the 0xff mask below hides them.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // One sextet alone carries no byte; leftover bits must be zero, as in
  // the one canonical encoding.
  if (text.size() % 4 == 1) return core::Fail(Illegal(text.size() - 1));
  // In "Zh" the last sextet is 33, whose low four bits are 0001, so it fails, while "Zg" ends in
  // 0000 and passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return core::Fail(Illegal(text.size() - 1));
  return out;
}

core::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;  // sextets collected in the current group of four
  std::size_t i = 0;
  auto skip_breaks = [&] {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  };
  for (skip_breaks(); i < text.size(); ++i, skip_breaks()) {
    char c = text[i];
    if (c == '=') break;
    auto v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return core::Fail(Illegal(i));
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    // Text that ends inside a group lacks its padding.
    if (have != 0) return core::Fail(Illegal(text.size()));
    return out;
  }
  // Padding: "==" after two sextets, "=" after three, then nothing more.
  if (have < 2) return core::Fail(Illegal(i));
  ++i;
  if (have == 2) {
    skip_breaks();
    if (i == text.size()) return core::Fail(Illegal(i));
    if (text[i] != '=') return core::Fail(Illegal(i));
    ++i;
    // acc holds 12 bits: the byte, then 4 unused ones.
    out += static_cast<char>(acc >> 4 & 0xff);
  } else {
    // 18 bits hold two bytes above 2 unused ones: "Zm8" gives 104892, so 102 and 111, "fo".
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  skip_breaks();
  if (i != text.size()) return core::Fail(Illegal(i));
  return out;
}

}  // namespace vvz::json
