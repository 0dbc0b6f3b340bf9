#include "internal/pg/connstr.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

namespace vvz::pg {
namespace {

// What libpq reads back from a connection string.
std::map<std::string, std::string> Parse(const std::string& connstr) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connstr.c_str(), &err);
  std::map<std::string, std::string> out;
  if (!opts) {
    out["<error>"] = err ? err : "?";
    PQfreemem(err);
    return out;
  }
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(ConnString, OrderEscapesAndSkips) {
  ConnParams p = {{"user", "u"},        {"sslrootcert", "/r"}, {"host", "h"},   {"port", "5432"},
                  {"dbname", "d"},      {"password", "pw"},    {"sslkey", "/k"}, {"sslcert", "/c"},
                  {"sslmode", "verify-full"}, {"application_name", "app"}, {"fdw_option", "x"}, {"lumo", "on"}};
  EXPECT_EQ(ConnString(p),
            "application_name=app dbname=d host=h password=pw port=5432 sslcert=/c sslkey=/k sslmode=verify-full "
            "sslrootcert=/r user=u");
  EXPECT_EQ(ConnString({{"fdw_option", "x"}}), "");
  EXPECT_EQ(ConnString({{"host", ""}, {"user", ""}}), "");
  EXPECT_EQ(ConnStringWithoutCredentials(p), "application_name=app dbname=d host=h port=5432 user=u");
  EXPECT_EQ(p.size(), 12u);  // the caller's map is unchanged
}

TEST(ConnString, HostileValuesStayValues) {
  // Every value must come back from libpq exactly as given, and add nothing.
  std::string hostile[] = {"x host=evil", "it's", "back\\slash", "'quoted'", "tab\there", "  lead", "trail ",
                           "a\\' host=evil", "=", "p@ss:w/rd?", "\\"};
  for (const auto& v : hostile) {
    ConnParams p = {{"host", "db"}, {"user", "u"}, {"password", v}, {"port", "5432"}};
    auto cs = ConnString(p);
    auto back = Parse(cs);
    EXPECT_EQ(back["password"], v) << cs;
    EXPECT_EQ(back["host"], "db") << cs;
    EXPECT_EQ(back.count("<error>"), 0u) << cs;
  }
  EXPECT_EQ(ConnString({{"password", "it's"}}), "password='it\\'s'");
  EXPECT_EQ(ConnString({{"password", "plain"}}), "password=plain");
}

TEST(SanitizeConnstr, MasksUserAndPassword) {
  EXPECT_EQ(SanitizeConnstr("  host=h  user=bob password=secret   sslkey=/k "),
            "host=h user=****** password=****** sslkey=/k");
  EXPECT_EQ(SanitizeConnstr("user="), "user=******");
  // A quoted value with blanks is masked whole.
  EXPECT_EQ(SanitizeConnstr("host=h password='a b\\' c' dbname=d"), "host=h password=****** dbname=d");
  EXPECT_EQ(SanitizeConnstr(ConnString({{"password", "x host=evil"}, {"host", "h"}})), "host=h password=******");
}

TEST(SetAccessEnvs, PasswordOrCertificates) {
  std::vector<std::pair<std::string, std::string>> got1, got2;
  auto rec = [](auto& into) {
    return [&into](const std::string& k, const std::string& v) {
      into.emplace_back(k, v);
      return core::New("ignored");
    };
  };
  SetAccessEnvs({{"password", "pw"}}, {rec(got1)});
  EXPECT_EQ(got1, (decltype(got1){{"PGPASSWORD", "pw"}}));
  got1.clear();
  SetAccessEnvs({{"sslcert", ""}, {"sslkey", "/k"}, {"password", "pw"}}, {rec(got1), rec(got2)});
  decltype(got1) want = {{"PGSSLCERT", ""}, {"PGSSLKEY", "/k"}, {"PGSSLROOTCERT", ""}, {"PGSSLMODE", ""}};
  EXPECT_EQ(got1, want);
  EXPECT_EQ(got2, want);
  got1.clear();
  SetAccessEnvs({}, {rec(got1)});
  EXPECT_EQ(got1, (decltype(got1){{"PGPASSWORD", ""}}));
}

TEST(ConnURL, Forms) {
  EXPECT_EQ(ConnURL({{"host", "a,b"}, {"port", "1"}, {"dbname", "d"}}), "postgresql://a:1,b/d");
  EXPECT_EQ(ConnURL({{"host", "a"}, {"port", "1,2,3"}, {"user", "u"}, {"dbname", "d"}}), "postgresql://u@a:1/d");
  EXPECT_EQ(ConnURL({{"host", "h"}, {"user", "u@x"}, {"password", "p:/?@ $&"}, {"dbname", "my db/x;y"}}),
            "postgresql://u%40x:p%3A%2F%3F%40%20$&@h/my%20db%2Fx%3By");
  EXPECT_EQ(ConnURL({}), "postgresql:///");
  EXPECT_EQ(ConnURL({{"dbname", "a:b@c"}, {"sslmode", "require"}}), "postgresql:///a:b@c");
}

struct FakeParam {
  std::string Name;
  std::optional<std::string> Value;
  bool Forced = false;
};

struct FakeProvider {
  std::vector<FakeParam> params;
  std::vector<bool> lumo_flags;
  void EachFdwOptions(const core::Context& ctx, bool lumo,
                      const std::function<void(const core::Context&, const FakeParam&)>& fn) {
    lumo_flags.push_back(lumo);
    for (const auto& p : params) fn(ctx, p);
  }
};

TEST(ForeignServerOpts, OptionsClause) {
  FakeProvider prov{{{"fetch_size", "1000", true}, {"use_remote_estimate", std::nullopt, false},
                     {"forced_without_value", std::nullopt, true}, {"absent", std::nullopt, false}}, {}};
  ConnParams p = {{"dbname", "d"}, {"host", "h'x"}, {"port", "5432"}, {"use_remote_estimate", "on"},
                  {"forced_without_value", "0"}, {"fetch_size", "5"}};
  auto got = FormForeignServerOpts(core::Context::Background(), p, "", prov);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            "options (dbname 'd', host 'h''x', port '5432', fetch_size '1000', use_remote_estimate 'true', "
            "forced_without_value 'false')");
  EXPECT_EQ(p["use_remote_estimate"], "true");
  EXPECT_EQ(p["forced_without_value"], "false");
  EXPECT_EQ(prov.lumo_flags, std::vector<bool>{true});
  auto with_rel = FormForeignServerOpts(core::Context::Background(), p, "a,b", prov);
  ASSERT_TRUE(with_rel);
  EXPECT_TRUE(with_rel->ends_with(", relations 'a,b')")) << *with_rel;

  for (auto [drop, want] : {std::pair{"dbname", ErrDBNameNotSpecified}, std::pair{"host", ErrHostNotSpecified},
                            std::pair{"port", ErrPortNotSpecified}}) {
    ConnParams q = {{"dbname", "d"}, {"host", "h"}, {"port", "1"}, {"flag", "on"}};
    q.erase(drop);
    auto r = FormForeignServerOpts(core::Context::Background(), q, "", prov);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), want)) << r.error().Text();
    EXPECT_EQ(q["flag"], "on");  // not rewritten on failure
  }
}

TEST(ForeignServerOpts, ArrayLiterals) {
  FakeProvider prov{{{"fetch_size", "1000", true}, {"extra", std::nullopt, false}}, {}};
  ConnParams p = {{"dbname", "d"}, {"host", "my host"}, {"port", "5432"}, {"extra", "a\"b"}, {"flag", "on"}};
  auto got = MakeForeignServerOptsString(core::Context::Background(), p, "", prov);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{dbname=d,\"host=my host\",port=5432,fetch_size=1000,\"extra=a\\\"b\",relations=}");
  EXPECT_EQ(p["flag"], "on");
  p.erase("host");
  auto miss = MakeForeignServerOptsString(core::Context::Background(), p, "", prov);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "\"host\" not specified");

  EXPECT_EQ(MakeUserMappingOptsString({{"user", "u"}, {"sslcert", "/c"}, {"password", "p"}}).value(),
            "{user=u,\"sslcert=/c\"}");
  EXPECT_EQ(MakeUserMappingOptsString({{"user", "u"}, {"sslcert", "/c"}, {"sslkey", "/k"}}).value(),
            "{user=u,\"sslcert=/c\",\"sslkey=/k\"}");
  EXPECT_EQ(MakeUserMappingOptsString({{"user", "u"}, {"password", "p w"}}).value(), "{user=u,\"password=p w\"}");
  EXPECT_EQ(MakeUserMappingOptsString({{"password", "p"}}).error().Text(), "username not specified");
}

TEST(ForeignServerOpts, EscapeParam) {
  EXPECT_EQ(detail::EscapeParam("abc-_.!9"), (std::pair<std::string, bool>{"abc-_.!9", false}));
  EXPECT_EQ(detail::EscapeParam("héllo"), (std::pair<std::string, bool>{"héllo", false}));
  EXPECT_EQ(detail::EscapeParam("a\\b"), (std::pair<std::string, bool>{"a\\\\b", true}));
  EXPECT_EQ(detail::EscapeParam("a,b"), (std::pair<std::string, bool>{"a,b", true}));
  EXPECT_EQ(detail::EscapeParam("\xff"), (std::pair<std::string, bool>{"\xEF\xBF\xBD", true}));
  EXPECT_EQ(detail::PairToString("host", "a b"), "\"host=a b\"");
}

}  // namespace
}  // namespace vvz::pg
