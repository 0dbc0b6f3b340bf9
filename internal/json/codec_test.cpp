/*
 * Fixes the JSON codec's exact output, error texts, byte offsets and merge rules, working through
 * Encode, Decode, Parse and FromJSON on small sample records. Doc gathers the field kinds and omit
 * rules that the tests compare, Casing lists its own fields to test key matching, and Celsius
 * brings a custom codec. Decoding comes in two forms here: one returns a result holding a new
 * value, the other fills an existing object and returns an error that is true on failure.
 */
#include <gtest/gtest.h>

#include "internal/json/base64.h"
#include "internal/json/base64url.h"

#include <cmath>
#include <limits>

#include "internal/json/json.h"

namespace {

using vvz::json::Bytes;
using vvz::json::DecodeOptions;
using vvz::json::Embed;
using vvz::json::Field;
using vvz::json::OmitAbsent;
using vvz::json::OmitEmpty;
using vvz::json::ordered_json;

struct Base {
  std::string Id;
  int Version = 0;
};

struct Inner {
  std::string Zone;
  int Weight = 0;
};

// Expected texts below depend on this set of fields: a new one with no omit rule would appear in
// the encoded text of each Doc, and the field list and the count of 14 in the last test would
// change too.
struct Doc {
  std::string Name;
  Base Meta;  // embedded
  std::uint16_t Port = 0;
  bool Enabled = false;
  std::optional<std::string> Comment;
  std::optional<std::vector<std::string>> Groups;
  std::vector<std::string> Tags;
  std::optional<int> Limit;
  std::map<int, std::string> Slots;
  Inner Placement;
  std::map<std::string, Inner> Zones;
  Bytes Key;
  ordered_json Extra;
};

// A type with its own text form, the way other modules add theirs.
struct Celsius {
  int degrees = 0;
};

}  // namespace

// A specialization has to be declared in a namespace enclosing vvz::json, so the anonymous
// namespace is closed here and opened again after the codec. It must also come before the first
// use that instantiates it.
template <>
struct vvz::json::Describe<Base> {
  static constexpr auto fields = std::make_tuple(Field("id", &Base::Id), Field("version", &Base::Version, OmitEmpty));
};

template <>
struct vvz::json::Describe<Inner> {
  static constexpr auto fields = std::make_tuple(Field("zone", &Inner::Zone), Field("weight", &Inner::Weight));
};

template <>
struct vvz::json::Describe<Doc> {
  // The order here is the order of the output, and Embed puts id and version between name and port
  // instead of in an object of their own. Comment has no omit rule, so an absent value is written
  // as null; with OmitAbsent, Groups is left out when absent but written as [] when present and
  // empty.
  static constexpr auto fields = std::make_tuple(
      Field("name", &Doc::Name), Embed(&Doc::Meta), Field("port", &Doc::Port, OmitEmpty),
      Field("enabled", &Doc::Enabled, OmitEmpty), Field("comment", &Doc::Comment),
      Field("groups", &Doc::Groups, OmitAbsent), Field("tags", &Doc::Tags, OmitEmpty),
      Field("limit", &Doc::Limit, OmitEmpty), Field("slots", &Doc::Slots, OmitEmpty),
      Field("placement", &Doc::Placement), Field("zones", &Doc::Zones, OmitEmpty), Field("key", &Doc::Key, OmitEmpty),
      Field("extra", &Doc::Extra, OmitAbsent));
};

template <>
struct vvz::json::Codec<Celsius> {
  static ordered_json Encode(const Celsius& c) { return std::to_string(c.degrees) + "C"; }
  static core::Error Decode(const ordered_json& j, Celsius& out, DecodeState& state) {
    if (j.is_null()) return {};
    if (!j.is_string()) return state.TypeError(j, "Celsius");
    const auto& text = j.get_ref<const std::string&>();
    // The empty test comes first because back() needs a character. Annotate puts the field's path
    // before the message, as in "json: field Casing.temp: bad temperature".
    if (text.empty() || text.back() != 'C') return state.Annotate(core::Errorf("bad temperature {}", Quote(text)));
    out.degrees = std::stoi(text.substr(0, text.size() - 1));
    return {};
  }
  static bool IsEmpty(const Celsius& c) { return c.degrees == 0; }
};

namespace {

// Exact-match and case-insensitive keys; a record carrying its own list.
struct Casing {
  std::string Lower;
  std::string Upper;
  std::optional<Celsius> Temp;
  // Swapping the first two entries would send a key such as "Name" to Upper, since an inexact key
  // goes to the earlier field.
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Casing::Lower), Field("NAME", &Casing::Upper),
                           Field("temp", &Casing::Temp, OmitAbsent));
  }
};

TEST(Encode, OmitRulesAndFieldOrder) {
  struct Case {
    const char* what;
    Doc doc;
    std::string want;
  };
  Doc full;
  full.Name = "a";
  full.Meta = {"m1", 3};
  full.Port = 5432;
  full.Enabled = true;
  // These optionals hold a value, so they are written even when that value looks empty: "" for the
  // comment, [] for the groups and 0 for the limit, although the limit has OmitEmpty. The null in
  // Extra counts as absent.
  full.Comment = "";
  full.Groups = std::vector<std::string>{};
  full.Tags = {"x"};
  full.Limit = 0;
  full.Extra = nullptr;
  std::vector<Case> cases = {
      {"zero values: absent optional written as null, omitted keys left out", Doc{},
       R"({"name":"","id":"","comment":null,"placement":{"zone":"","weight":0}})"},
      {"present but empty values: absent, null and empty kept apart", full,
       R"({"name":"a","id":"m1","version":3,"port":5432,"enabled":true,"comment":"","groups":[],"tags":["x"],)"
       R"("limit":0,"placement":{"zone":"","weight":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vvz::json::Encode(c.doc), c.want) << c.what;
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tline\nback\\ bell\x07 del\x7f", R"("tab\tline\nback\\ bell\u0007 del)" "\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff end \xc3", R"("bad \ufffd end \ufffd")"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", R"("overlong \ufffd\ufffd surrogate \ufffd\ufffd\ufffd")"},
      {"sep \xe2\x80\xa8", R"("sep \u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(vvz::json::Encode(c.in), c.want) << c.in;
  // Keys are escaped the same way.
  EXPECT_EQ(vvz::json::Encode(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(Encode, MapKeysInByteOrderOfTheirText) {
  // Sorting goes by the key's text, not its number: '-' is below the digits and "10" comes before
  // "2", though the map itself iterates as -5, 1, 2, 10.
  EXPECT_EQ(vvz::json::Encode(std::map<int, int>{{2, 0}, {10, 0}, {1, 0}, {-5, 0}}),
            R"({"-5":0,"1":0,"10":0,"2":0})");
  EXPECT_EQ(vvz::json::Encode(std::unordered_map<std::string, int>{{"b", 2}, {"B", 1}, {"a", 0}}),
            R"({"B":1,"a":0,"b":2})");

  auto back = vvz::json::Decode<std::map<int, int>>(R"({"10":1,"-5":2,"+7":3})");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, (std::map<int, int>{{-5, 2}, {7, 3}, {10, 1}}));

  // Keys are range-checked like numbers: 300 is above the 255 of uint8. With no record around the
  // map, the key alone is the field's path.
  auto bad = vvz::json::Decode<std::map<std::uint8_t, int>>(R"({"300":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal number 300 into field 300 of type uint8");
}

TEST(Encode, NumbersAndIndent) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits still hold at 0.000001 and 1e20, while 1e-7 and 1e21 switch to an exponent.
  // Negative zero keeps its sign.
  std::vector<Case> cases = {{3, "3"},          {0.1, "0.1"},       {-0.0, "-0"},        {1e20, "100000000000000000000"},
                             {1e21, "1e+21"}, {1e-7, "1e-7"},     {0.000001, "0.000001"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(vvz::json::Encode(c.in), c.want) << c.in;
  // A float must be printed from its own precision; widened to double first, 0.1f would read
  // 0.10000000149011612.
  EXPECT_EQ(vvz::json::Encode(0.1f), "0.1");
  EXPECT_EQ(vvz::json::Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(vvz::json::Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");

  // TryEncode reports a number that JSON can't hold; Encode returns text alone and writes null in
  // its place.
  auto nan = vvz::json::TryEncode(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(vvz::json::Encode(std::vector<double>{-INFINITY}), "[null]");

  Inner inner{"z", 1};
  std::map<std::string, std::vector<Inner>> doc = {{"a", {inner}}, {"b", {}}};
  EXPECT_EQ(vvz::json::EncodeIndent(doc), R"({
  "a": [
    {
      "zone": "z",
      "weight": 1
    }
  ],
  "b": []
})");
}

TEST(Codec, NestedEmbeddedBytesAndRawRoundTrip) {
  Doc doc;
  doc.Name = "n";
  doc.Meta = {"id-1", 2};
  doc.Groups = std::vector<std::string>{"g1", "g2"};
  doc.Slots = {{1, "one"}, {10, "ten"}, {2, "two"}};
  doc.Placement = {"east", 5};
  doc.Zones = {{"w", {"west", 1}}};
  // The length is given because the data starts with a zero byte, at which a constructor that
  // takes a plain C string would stop.
  doc.Key = Bytes{std::string("\x00\xfe\xff-key", 7)};
  doc.Extra = ordered_json::parse(R"({"z":[1,2.5,"s"],"a":null})");
  std::string text = vvz::json::Encode(doc);
  EXPECT_EQ(text,
            R"({"name":"n","id":"id-1","version":2,"comment":null,"groups":["g1","g2"],)"
            R"("slots":{"1":"one","10":"ten","2":"two"},"placement":{"zone":"east","weight":5},)"
            R"("zones":{"w":{"zone":"west","weight":1}},"key":"AP7/LWtleQ==","extra":{"z":[1,2.5,"s"],"a":null}})");

  auto back = vvz::json::Decode<Doc>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(vvz::json::Encode(*back), text);
  EXPECT_EQ(back->Meta.Id, "id-1");
  EXPECT_EQ(back->Key, doc.Key);
}

TEST(Codec, Base64) {
  struct Case {
    std::string data, text;
  };
  std::vector<Case> cases = {{"", R"("")"}, {"f", R"("Zg==")"}, {"fo", R"("Zm8=")"}, {"foo", R"("Zm9v")"},
                             {"foob", R"("Zm9vYg==")"}, {std::string("\0\xff", 2), R"("AP8=")"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vvz::json::Encode(Bytes{c.data}), c.text);
    auto back = vvz::json::Decode<Bytes>(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(back->data, c.data) << c.text;
  }
  auto wrapped = vvz::json::Decode<Bytes>(R"("Zm9v\nYg==")");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->data, "foob");

  for (std::string bad : {R"("Zm9")", R"("Zg=")", R"("Zm9v!")", R"("Zg==Zg==")", R"("=Zg=")"}) {
    EXPECT_FALSE(vvz::json::Decode<Bytes>(bad).has_value()) << bad;
  }
  Doc doc;
  // The byte is counted from zero within the base64 text, not the JSON: "!" follows the four
  // characters of "Zm9v".
  auto err = vvz::json::Decode(R"({"key":"Zm9v!"})", doc);
  EXPECT_EQ(err.Text(), "json: field Doc.key: illegal base64 data at input byte 4");

  // The URL alphabet without padding, strictly decoded.
  std::vector<Case> url = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "-_8"}};
  // The bytes fb ff split into the sextets 62, 63 and 60, which covers both characters that differ
  // from the standard alphabet.
  for (const auto& c : url) {
    EXPECT_EQ(vvz::json::EncodeBase64URL(c.data), c.text);
    auto back = vvz::json::DecodeBase64URL(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.data) << c.text;
  }
  // Refused here: padding, a lone sextet, unused bits that are not zero ("Zg" is the one spelling
  // of "f"), a character of the standard alphabet, and a line break.
  for (std::string bad : {"Zg==", "Z", "Zh", "Zm9v+", "Zm9v\nYg"}) {
    EXPECT_FALSE(vvz::json::DecodeBase64URL(bad).has_value()) << bad;
  }
}

TEST(Decode, KeysMatchIgnoringCaseExactMatchWins) {
  struct Case {
    std::string text;
    std::string lower, upper;
  };
  std::vector<Case> cases = {
      {R"({"name":"a"})", "a", ""},
      {R"({"NAME":"b"})", "", "b"},
      {R"({"Name":"c"})", "c", ""},  // no exact match: the first field that folds equal
      {R"({"NAME":"d","nAmE":"e"})", "e", "d"},
  };
  for (const auto& c : cases) {
    auto got = vvz::json::Decode<Casing>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Lower, c.lower) << c.text;
    EXPECT_EQ(got->Upper, c.upper) << c.text;
  }
  auto doc = vvz::json::Decode<Doc>(R"({"PORT":7,"Placement":{"ZONE":"z"},"ID":"i"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Port, 7);
  EXPECT_EQ(doc->Placement.Zone, "z");
  EXPECT_EQ(doc->Meta.Id, "i");
}

TEST(Decode, UnknownKeysIgnoredOrRejectedAtAnyDepth) {
  struct Case {
    std::string text;
    std::string strict_error;
  };
  // The third case shows that wEiGhT still counts as known in strict mode and that a quote in the
  // unknown key is escaped in the message. The fourth passes because a raw value takes whatever it
  // is given, so keys inside extra are not checked.
  std::vector<Case> cases = {
      {R"({"name":"a","bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"placement":{"zone":"z","deep":{"x":1}}})", R"(json: unknown field "deep")"},
      {R"({"zones":{"w":{"wEiGhT":1,"extra\"q":2}}})", R"(json: unknown field "extra\"q")"},
      {R"({"id":"i","version":1,"extra":{"anything":"goes"}})", ""},
  };
  for (const auto& c : cases) {
    Doc lenient;
    EXPECT_FALSE(vvz::json::Decode(c.text, lenient)) << c.text;
    Doc strict;
    auto err = vvz::json::Decode(c.text, strict, DecodeOptions{.strict = true});
    EXPECT_EQ(err ? err.Text() : "", c.strict_error) << c.text;
  }
}

TEST(Decode, TypeErrorsNameTheField) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The record named is the innermost one, while the path starts at the top: weight inside
  // placement is Inner.placement.weight. A number is quoted when its value is the problem (70000,
  // -1 or 1.5 for a uint16), but not when a number is the wrong kind altogether, as for a record.
  std::vector<Case> cases = {
      {R"({"port":"80"})", "json: cannot unmarshal string into field Doc.port of type uint16"},
      {R"({"port":70000})", "json: cannot unmarshal number 70000 into field Doc.port of type uint16"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field Doc.port of type uint16"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field Doc.port of type uint16"},
      {R"({"placement":{"weight":true}})", "json: cannot unmarshal bool into field Inner.placement.weight of type int"},
      {R"({"zones":{"w":{"zone":[]}}})", "json: cannot unmarshal array into field Inner.zones.w.zone of type string"},
      {R"({"groups":{}})", "json: cannot unmarshal object into field Doc.groups of type []string"},
      {R"({"slots":{"x":"y"}})", "json: cannot unmarshal number x into field Doc.slots.x of type int"},
      {R"({"placement":3})", "json: cannot unmarshal number into field Doc.placement of type Inner"},
      {R"([1])", "json: cannot unmarshal array into value of type Doc"},
  };
  for (const auto& c : cases) {
    Doc doc;
    auto err = vvz::json::Decode(c.text, doc);
    EXPECT_EQ(err.Text(), c.want) << c.text;
    EXPECT_NE(vvz::core::As<vvz::json::UnmarshalTypeError>(err), nullptr) << c.text;
  }

  // Decoding goes on after a type error; the first one is reported.
  Doc doc;
  // enabled is wrong as well, since 1 is no bool, yet the error for port is the one that stays;
  // name lies between the two and is stored.
  auto err = vvz::json::Decode(R"({"port":"x","name":"kept","enabled":1})", doc);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field Doc.port of type uint16");
  EXPECT_EQ(doc.Name, "kept");

  // A codec's own errors name the field too.
  auto temp = vvz::json::Decode<Casing>(R"({"temp":"hot"})");
  ASSERT_FALSE(temp.has_value());
  EXPECT_EQ(temp.error().Text(), R"(json: field Casing.temp: bad temperature "hot")");
  temp = vvz::json::Decode<Casing>(R"({"temp":5})");
  EXPECT_EQ(temp.error().Text(), "json: cannot unmarshal number into field Casing.temp of type Celsius");
}

TEST(Decode, MalformedText) {
  struct Case {
    std::string text;
    std::string prefix;
    std::size_t offset;
  };
  // Offsets count the bytes read up to and including the offending one: in {"name" "a"} the second
  // opening quote is byte 9. When the text ends too early, the offset is its length, so 8 for the
  // second case and 0 for empty text.
  std::vector<Case> cases = {
      {"", "json: unexpected end of JSON input", 0},
      {R"({"name":)", "json: unexpected end of JSON input", 8},
      {R"({"name" "a"})", "json: syntax error at offset 9: invalid character '\"' after object key", 9},
      {R"({"name":"a"} x)", "json: syntax error at offset 14: ", 14},
      {R"({"name":tru})", "json: syntax error at offset 12: ", 12},
  };
  for (const auto& c : cases) {
    Doc doc;
    auto err = vvz::json::Decode(c.text, doc);
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err.Text().starts_with(c.prefix)) << c.text << " -> " << err.Text();
    auto syntax = vvz::core::As<vvz::json::SyntaxError>(err);
    ASSERT_NE(syntax, nullptr) << c.text;
    EXPECT_EQ(syntax->offset(), c.offset) << c.text;
  }
}

// Text that reads as the reference reader reads it: invalid UTF-8 bytes and
// surrogate escapes without their other half become U+FFFD, one for each.
TEST(Decode, StringsWithInvalidTextOrLoneSurrogates) {
  // The UTF-8 form of U+FFFD. In the first case the literal is split after \xff because the hex
  // escape would otherwise take the b that follows as another digit.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xc3\"", fffd},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // a surrogate written as UTF-8
      {"\"\xc0\xaf\"", fffd + fffd},              // an overlong form
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", fffd},
      {R"("\ude00x")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\u00e9\/\b\f\t")", "\xc3\xa9/\b\f\t"},
  };
  for (const auto& c : cases) {
    auto tree = vvz::json::Parse(c.text);
    ASSERT_TRUE(tree.has_value()) << c.text << ": " << tree.error().Text();
    EXPECT_EQ(tree->get<std::string>(), c.want) << c.text;
  }
}

// Up to 10000 levels of nesting are read; deeper documents are refused
// without exhausting the stack.
TEST(Decode, NestingLimit) {
  struct Case {
    std::size_t depth;
    char open, close;
    bool ok;
  } cases[] = {
      {10000, '[', ']', true}, {10001, '[', ']', false}, {100000, '[', ']', false}, {1000000, '[', ']', false},
      {10000, '{', '}', true}, {10001, '{', '}', false}, {100000, '{', '}', false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.depth; ++i) text += c.open == '[' ? "[" : "{\"k\":";
    text += c.open == '[' ? "1" : "null";
    text += std::string(c.depth, c.close);
    auto tree = vvz::json::Parse(text);
    EXPECT_EQ(tree.has_value(), c.ok) << c.depth << c.open;
    if (!c.ok) {
      // The offset doesn't depend on the full depth, as reading stops at the first bracket too
      // many. An array level is one byte, giving 10000 + 1; an object level {"k": is five, giving
      // 10000 * 5 + 1 = 50001.
      EXPECT_EQ(tree.error().Text(), fmt::format("json: syntax error at offset {}: invalid character '{}' exceeded max depth",
                                                 c.open == '[' ? 10001 : 50001, c.open));
    }
    vvz::json::ordered_json raw;
    EXPECT_EQ(static_cast<bool>(vvz::json::Decode(text, raw)), !c.ok);
    if (c.ok) {
      EXPECT_EQ(vvz::json::Encode(raw), text);
    }
  }
}

TEST(Decode, MalformedValues) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\"a\nb\"", "json: syntax error at offset 3: invalid character '\\n' in string literal"},
      {R"("\x")", "json: syntax error at offset 3: invalid character 'x' in string escape code"},
      {R"("\u12g4")", "json: syntax error at offset 6: invalid character 'g' in \\u hexadecimal character escape"},
      {"[1,]", "json: syntax error at offset 4: invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "json: syntax error at offset 8: invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "json: syntax error at offset 4: invalid character '2' after array element"},
      {"01", "json: syntax error at offset 2: invalid character '1' after top-level value"},
      {"-x", "json: syntax error at offset 2: invalid character 'x' in numeric literal"},
      {"1.e5", "json: syntax error at offset 3: invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "json: unexpected end of JSON input"},
      {"nul", "json: unexpected end of JSON input"},
      {"nulL", "json: syntax error at offset 4: invalid character 'L' in literal null (expecting 'l')"},
      {"\xff", "json: syntax error at offset 1: invalid character '\\xff' looking for beginning of value"},
      {"\"abc", "json: unexpected end of JSON input"},
  };
  // Text that merely stops early, such as 1e+ or nul, is reported as an unexpected end, while a
  // byte that can't continue the value is named with its offset. 01 fails after the value, since a
  // leading 0 is already a complete number.
  for (const auto& c : cases) {
    auto tree = vvz::json::Parse(c.text);
    ASSERT_FALSE(tree.has_value()) << c.text;
    EXPECT_EQ(tree.error().Text(), c.error) << c.text;
  }
  // Numbers: integers as integers while they fit, others as doubles.
  auto numbers = vvz::json::Parse("[0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,1.5e3,1e400,1e-400]");
  ASSERT_TRUE(numbers.has_value());
  // 18446744073709551616 is one above the largest uint64, so it becomes a double and prints
  // rounded. 1e400 is beyond a double's range and is printed as null; 1e-400 is too small for one
  // and becomes 0. The -0 loses its sign because it is read as an integer.
  EXPECT_EQ(vvz::json::Dump(*numbers), "[0,0,18446744073709551615,-9223372036854775808,18446744073709552000,1500,null,0]");
  // Doubles below 1e21 print without an exponent, using the shortest digits that read back as the
  // same value and zeros after them: 123456789012345678 ends in 680.
  EXPECT_EQ(vvz::json::Dump(vvz::json::ordered_json::array({1e20, -1.5e17, 123456789012345678.0, 1e16})),
            "[100000000000000000000,-150000000000000000,123456789012345680,10000000000000000]");
}

TEST(Decode, RepeatedKeysKeepFirstPlaceAndLastValue) {
  for (int size : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < size; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // k1 was already written in second place; the repeat must replace its value there without
    // adding an entry, so the size stays as it was.
    text += "\"k1\":\"last\"}";
    auto tree = vvz::json::Parse(text);
    ASSERT_TRUE(tree.has_value()) << tree.error().Text();
    ASSERT_EQ(tree->size(), static_cast<std::size_t>(size));
    auto second = std::next(tree->begin());
    EXPECT_EQ(second.key(), "k1");
    EXPECT_EQ(second.value(), "last");
  }
}

TEST(Decode, OverPrefilledDefaults) {
  Doc doc;
  doc.Name = "default";
  doc.Port = 5432;
  doc.Limit = 10;
  doc.Comment = "c";
  doc.Tags = {"t"};
  doc.Slots = {{1, "a"}};
  doc.Placement = {"east", 3};
  auto err = vvz::json::Decode(
      R"({"enabled":true,"port":null,"comment":null,"tags":null,"slots":{"2":"b"},"placement":{"weight":9}})", doc);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(doc.Name, "default");  // absent key: untouched
  EXPECT_EQ(doc.Port, 5432);       // null into a plain value: untouched
  EXPECT_EQ(doc.Limit, 10);
  EXPECT_FALSE(doc.Comment.has_value());  // null into an optional: absent
  EXPECT_TRUE(doc.Tags.empty());          // null into a list: emptied
  EXPECT_EQ(doc.Slots, (std::map<int, std::string>{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(doc.Placement.Zone, "east");  // nested records are merged too
  EXPECT_EQ(doc.Placement.Weight, 9);
  EXPECT_TRUE(doc.Enabled);
}

// Text is read straight into the destination; a tree (FromJSON) gives the
// same values and the same first error, whatever lies between the values
// and whatever is passed over.
TEST(Decode, FromTextAsFromTheTree) {
  const char* cases[] = {
      R"({"name":"a","id":"i","version":2,"port":80,"enabled":true,"comment":"c","groups":["g1","g2"],
          "tags":[],"limit":3,"slots":{"1":"one","-2":"minus two"},"placement":{"zone":"z","weight":-4},
          "zones":{"w":{"zone":"x"},"":{}},"key":"AAEC","extra":{"any":[1,"two",{"3":null}]}})",
      " \n\t{ \"name\" :\t\"spaced\" , \"zones\" : { \"a b\" : { \"weight\" : 1 } } , \"tags\" : [ \"x\" , \"y\" ] }\r\n",
      R"({"n\u0061me":"escaped key","na\"me":"not a field","\u00e9":1,"slots":{"\u0031":"1"}})",
      R"({"unknown":{"deep":[[{"s":"]}\"["}],[]],"x":-1.5e3},"name":"after","more":[true,false,null]})",
      R"({"port":"80","name":"kept","placement":[1,{"zone":"q"}],"tags":{"a":[]},"enabled":1})",
      R"({"placement":{"weight":1.5,"zone":7},"limit":null,"comment":null,"tags":null,"slots":{"x":"y","2":"b"}})",
      R"({"port":70000,"key":"!!","extra":"text","groups":[1,"g",null]})",
      R"({"name":"\ud83d\ude00 \ud800 caf\u00e9","tags":["a\u0000b","\/\b\f\n\r\t"]})",
      R"([1,2])",
      R"("text")",
      R"(null)",
      R"(12)",
  };
  for (const char* text : cases) {
    Doc from_text, from_tree;
    auto text_err = vvz::json::Decode(text, from_text);
    auto tree = vvz::json::Parse(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto tree_err = vvz::json::FromJSON(*tree, from_tree);
    EXPECT_EQ(text_err ? text_err.Text() : "", tree_err ? tree_err.Text() : "") << text;
    // Compared even when both reported an error: decoding goes on past a type error, so the fields
    // filled before and after it must agree as well.
    EXPECT_EQ(vvz::json::Encode(from_text), vvz::json::Encode(from_tree)) << text;
  }
  // A codec's value (and its errors) read from text as from the tree.
  for (const char* text : {R"({"temp":"21C","NAME":"n"})", R"({"temp":"hot"})", R"({"temp":null})"}) {
    Casing from_text, from_tree;
    auto text_err = vvz::json::Decode(text, from_text);
    auto tree_err = vvz::json::FromJSON(*vvz::json::Parse(text), from_tree);
    EXPECT_EQ(text_err ? text_err.Text() : "", tree_err ? tree_err.Text() : "") << text;
    EXPECT_EQ(vvz::json::Encode(from_text), vvz::json::Encode(from_tree)) << text;
  }
}

// Malformed text changes nothing, even where its start reads well; a key
// given twice is read twice into the same record, so records merge, as
// the reference reads them.
TEST(Decode, MalformedTextChangesNothingAndRepeatedRecordsMerge) {
  Doc doc;
  doc.Name = "before";
  doc.Tags = {"t"};
  // The three members are sound and the text ends after the comma, so no field may be written
  // before the whole text has been checked.
  auto err = vvz::json::Decode(R"({"name":"after","tags":[],"port":1,)", doc);
  ASSERT_TRUE(err);
  EXPECT_NE(vvz::core::As<vvz::json::SyntaxError>(err), nullptr);
  EXPECT_EQ(doc.Name, "before");
  EXPECT_EQ(doc.Tags, std::vector<std::string>{"t"});

  Doc merged;
  ASSERT_FALSE(vvz::json::Decode(
      R"({"placement":{"zone":"a"},"name":"x","placement":{"weight":2},"name":"y","tags":["1"],"tags":["2"]})", merged));
  // Zone comes from the first placement and weight from the second. A plain string takes the last
  // value, and a list is replaced instead of extended, so tags holds "2" alone.
  EXPECT_EQ(merged.Placement.Zone, "a");
  EXPECT_EQ(merged.Placement.Weight, 2);
  EXPECT_EQ(merged.Name, "y");
  EXPECT_EQ(merged.Tags, std::vector<std::string>{"2"});
}

TEST(Descriptor, ForEachFieldFlattensEmbeddedRecords) {
  std::vector<std::string> keys;
  Doc doc;
  // The callback is instantiated for each field with a getter of its own, and calling that getter
  // with a record reaches the member, also through the embedded Meta. Nested records are passed
  // whole, so placement appears as one key.
  vvz::json::ForEachField<Doc>([&](std::string_view key, auto get) {
    keys.emplace_back(key);
    using Member = std::remove_cvref_t<decltype(get(doc))>;
    // The check must be made at compile time because assigning 42 to a map or list wouldn't
    // compile. Version is the one plain int in the flattened list; the limit is an optional and
    // the weight lies inside placement.
    if constexpr (std::is_same_v<Member, int>) get(doc) = 42;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "version", "port", "enabled", "comment", "groups", "tags",
                                            "limit", "slots", "placement", "zones", "key", "extra"}));
  EXPECT_EQ(doc.Meta.Version, 42);
  static_assert(vvz::json::FieldCount<Doc>() == 14);
}

}  // namespace
