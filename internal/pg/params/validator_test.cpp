// Validation of user-given server parameters against a catalogue, and the
// guard against lowering the three sensitive parameters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pg/params/validator.h"

#include <ostream>

namespace vvz::core {
// Failure messages show the error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.Text(); }
}  // namespace vvz::core

namespace vvz::pg::params {
namespace {

core::Context Ctx() { return core::Context::Background(); }

// Gives the same stored result, catalogue or failure, for every Load and counts the calls. The
// result is fixed at construction, so a test that needs both a failing and a working loader makes
// two of them.
class FakeLoader final : public Loader {
 public:
  explicit FakeLoader(core::Result<Catalogue> result) : result_(std::move(result)) {}
  core::Result<Catalogue> Load(const core::Context&) override {
    // Counted before the result is looked at, so failed loads count too; the cached loader test
    // relies on that.
    ++calls;
    return result_;
  }
  // Public, so a test that keeps its own pointer to the fake can read it after handing the loader
  // to a validator.
  int calls = 0;

 private:
  core::Result<Catalogue> result_;
};

// Builds one catalogue entry from positional arguments. An omitted argument is an absent optional,
// not an empty string, so an entry with only an enumeration has to pass {} for min, max and unit,
// as wal_level does. Bounds are text, which is what lets bad_bounds hold "low" and "high".
ConfigParameter P(std::string name, std::string type, std::optional<std::string> min = {},
                  std::optional<std::string> max = {}, std::optional<std::string> unit = {},
                  std::optional<std::vector<std::string>> enums = {}) {
  // Designated initializers must follow the order in which ConfigParameter declares its fields;
  // reordering them here does not compile.
  return ConfigParameter{.Name = name, .Vartype = std::move(type), .MinVal = std::move(min),
                         .MaxVal = std::move(max), .Unit = std::move(unit), .Enumvals = std::move(enums)};
}

// Entries as the installed server describes them.
Catalogue TestCatalogue() {
  Catalogue c;
  // Bounds are counted in the entry's own unit: shared_buffers has min 16 and unit 8kB, so its
  // lowest value is 128kB and "1kB" fails, while "128MB" is 16384 units and passes. broken_enum
  // (no values), bad_bounds and bad_real_bounds (bounds that are not numbers) and mystery (an
  // unknown type) reach the errors that come from the catalogue entry rather than from the user's
  // value.
  for (auto p : {P("work_mem", "integer", "64", "2147483647", "kB"),
                 P("shared_buffers", "integer", "16", "1073741823", "8kB"),
                 P("statement_timeout", "integer", "0", "2147483647", "ms"),
                 P("max_connections", "integer", "1", "262143"),
                 P("autovacuum_vacuum_scale_factor", "real", "0", "100"),
                 P("vacuum_cost_delay", "real", "0", "100", "ms"),
                 P("hot_standby", "bool"),
                 P("wal_level", "enum", {}, {}, {}, std::vector<std::string>{"minimal", "replica", "logical"}),
                 P("broken_enum", "enum"),
                 P("bad_bounds", "integer", "low", "high"),
                 P("bad_real_bounds", "real", "x", "y"),
                 P("mystery", "blob"),
                 P("shared_preload_libraries", "string"),
                 P("korvane.rgid", "integer", "0", "1000")}) {
    c[p.Name] = p;
  }
  return c;
}

// Builds a new loader and validator for each call, so nothing carries over from one table row to
// the next. An error that tests false means the parameters were accepted.
core::Error Validate(const Parameters& params) {
  auto v = NewService(std::make_shared<FakeLoader>(TestCatalogue()));
  return v->ValidatePgParameters(Ctx(), params);
}

// Values with a unit are converted to the parameter's unit before the bounds are applied. For
// work_mem in kB, "64MB" is 65536 and "1.5GB" is 1572864, both in range, while "4TB" is
// 4294967296, above 2147483647, and fails as a parse error, not as a max error. A bare "1" already
// counts as 1 kB and is below the min of 64. Reals convert likewise: for vacuum_cost_delay in ms,
// "0.05s" is 50 and passes, "250ms" exceeds 100.
TEST(Validator, ChecksEachValueAgainstTheCatalogue) {
  // The rows on names fix three rules. A plain name missing from the catalogue is refused. A
  // dotted name missing from it is refused under the korvane and velha prefixes, but
  // auto_explain.log_min_duration passes with its value unchecked. For shared_preload_libraries,
  // order, spaces and extra libraries do not matter; missing ones are listed in a fixed order,
  // under a message prefix different from that of the other parameters.
  struct Case {
    std::string name, value;
    std::string want;  // empty: passes
  } cases[] = {
      // integers with a unit, read as the server reads them and checked
      // against the bounds in the parameter's own unit
      {"work_mem", "64MB", ""},
      {"work_mem", "64 MB", ""},
      {"work_mem", "1.5GB", ""},
      {"work_mem", "64", ""},
      {"work_mem", "1", "validate parameter \"work_mem\" error: param must be greater than min value 64 kB"},
      {"work_mem", "-5MB", "validate parameter \"work_mem\" error: param must be greater than min value 64 kB"},
      {"work_mem", "64s",
       "validate parameter \"work_mem\" error: failed to parse integer 64s: invalid unit \"s\" in \"64s\": valid units "
       "for this parameter are \"B\", \"kB\", \"MB\", \"GB\", and \"TB\""},
      {"work_mem", "64mb",
       "validate parameter \"work_mem\" error: failed to parse integer 64mb: invalid unit \"mb\" in \"64mb\": valid units "
       "for this parameter are \"B\", \"kB\", \"MB\", \"GB\", and \"TB\""},
      {"work_mem", "64 MB x",
       "validate parameter \"work_mem\" error: failed to parse integer 64 MB x: invalid value \"64 MB x\": valid units "
       "for this parameter are \"B\", \"kB\", \"MB\", \"GB\", and \"TB\""},
      {"work_mem", "4TB", "validate parameter \"work_mem\" error: failed to parse integer 4TB: parsing \"4TB\": value out of range"},
      {"shared_buffers", "128MB", ""},
      {"shared_buffers", "1kB", "validate parameter \"shared_buffers\" error: param must be greater than min value 16 8kB"},
      {"statement_timeout", "1.5min", ""},
      {"statement_timeout", "10 s", ""},
      {"statement_timeout", "5MB",
       "validate parameter \"statement_timeout\" error: failed to parse integer 5MB: invalid unit \"MB\" in \"5MB\": valid "
       "units for this parameter are \"us\", \"ms\", \"s\", \"min\", \"h\", and \"d\""},
      // integers without a unit: bounds inclusive, no suffix removed
      {"max_connections", "1", ""},
      {"max_connections", "+262143", ""},
      {"max_connections", "0x64", ""},
      {"max_connections", "1e3", ""},
      {"max_connections", " 100 ", ""},
      {"max_connections", "0", "validate parameter \"max_connections\" error: param must be greater than min value 1"},
      {"max_connections", "262144", "validate parameter \"max_connections\" error: param must be less than max value 262143"},
      {"max_connections", "100MB", "validate parameter \"max_connections\" error: failed to parse integer 100MB: parsing \"100MB\": invalid syntax"},
      {"max_connections", "", "validate parameter \"max_connections\" error: failed to parse integer : parsing \"\": invalid syntax"},
      {"max_connections", "99999999999999999999", "validate parameter \"max_connections\" error: failed to parse integer 99999999999999999999: parsing \"99999999999999999999\": value out of range"},
      {"bad_bounds", "5", "validate parameter \"bad_bounds\" error: failed to parse integer minval low: parsing \"low\": invalid syntax"},
      // reals
      {"autovacuum_vacuum_scale_factor", "0.2", ""},
      {"autovacuum_vacuum_scale_factor", "1e2", ""},
      {"autovacuum_vacuum_scale_factor", "-0.1", "validate parameter \"autovacuum_vacuum_scale_factor\" error: param must be not less than min value 0"},
      {"autovacuum_vacuum_scale_factor", "100.5", "validate parameter \"autovacuum_vacuum_scale_factor\" error: param must be not greater than max value 100"},
      {"autovacuum_vacuum_scale_factor", "NaN", "validate parameter \"autovacuum_vacuum_scale_factor\" error: failed to parse real NaN: parsing \"NaN\": invalid syntax"},
      {"autovacuum_vacuum_scale_factor", "half", "validate parameter \"autovacuum_vacuum_scale_factor\" error: failed to parse real half: parsing \"half\": invalid syntax"},
      {"vacuum_cost_delay", "2.5ms", ""},
      {"vacuum_cost_delay", "0.05s", ""},
      {"vacuum_cost_delay", "250ms", "validate parameter \"vacuum_cost_delay\" error: param must be not greater than max value 100 ms"},
      {"bad_real_bounds", "1", "validate parameter \"bad_real_bounds\" error: failed to parse real minval x: parsing \"x\": invalid syntax"},
      // booleans: the exact lower-case forms only
      {"hot_standby", "on", ""},
      {"hot_standby", "0", ""},
      {"hot_standby", "ON", "validate parameter \"hot_standby\" error: invalid parameter bool value: ON"},
      {"hot_standby", "y", "validate parameter \"hot_standby\" error: invalid parameter bool value: y"},
      // enumerations: letter case ignored
      {"wal_level", "Logical", ""},
      {"wal_level", "archive",
       "validate parameter \"wal_level\" error: invalid parameter enum value: archive\npossible values:"
       "\n    • minimal\n    • replica\n    • logical"},
      {"broken_enum", "x", "validate parameter \"broken_enum\" error: empty enum_vals"},
      {"mystery", "x", "validate parameter \"mystery\" error: unknown parameter type blob"},
      // names
      {"no_such_parameter", "1", "invalid parameter \"no_such_parameter\""},
      {"korvane.no_such", "1", "invalid parameter \"korvane.no_such\""},
      {"velha.no_such", "1", "invalid parameter \"velha.no_such\""},
      {"auto_explain.log_min_duration", "whatever", ""},
      {"enable_csn_wal", "on", "invalid parameter \"enable_csn_wal\""},
      {"korvane.rgid", "3", ""},
      // the libraries the cluster cannot run without
      {"shared_preload_libraries", "postgres_fdw, korvane, velha", ""},
      {"shared_preload_libraries", " velha ,blockwatch,korvane,  postgres_fdw", ""},
      {"shared_preload_libraries", "postgres_fdw, korvane",
       "validate shared_preload_libraries error: missing extensions: velha"},
      {"shared_preload_libraries", "",
       "validate shared_preload_libraries error: missing extensions: postgres_fdw, korvane, velha"},
  };
  for (const auto& c : cases) {
    // One entry per map, so the error can only come from this row.
    auto err = Validate({{c.name, c.value}});
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << "=" << c.value << ": " << err;
    } else {
      // Compares the whole text, so changing the wording of a message, even its line breaks or
      // bullets, means changing the rows here. EXPECT rather than ASSERT lets the remaining rows
      // run after a mismatch.
      EXPECT_EQ(err.Text(), c.want) << c.name << "=" << c.value;
    }
  }
}

// The count goes up by one per validation, not per parameter: three entries cost one load, and the
// second call loads again because this loader does not cache. In the second map only hot_standby
// is bad, so the expected text does not depend on the order in which entries are checked.
TEST(Validator, ReportsTheFirstFailureOfAWholeMapAndLoadsOnce) {
  auto loader = std::make_shared<FakeLoader>(TestCatalogue());
  auto v = NewService(loader);
  EXPECT_FALSE(v->ValidatePgParameters(Ctx(), {{"work_mem", "4MB"}, {"hot_standby", "off"}, {"wal_level", "replica"}}));
  EXPECT_EQ(loader->calls, 1);
  auto err = v->ValidatePgParameters(Ctx(), {{"work_mem", "4MB"}, {"hot_standby", "maybe"}});
  EXPECT_EQ(err.Text(), "validate parameter \"hot_standby\" error: invalid parameter bool value: maybe");
  EXPECT_EQ(loader->calls, 2);
}

// Is alone would also accept a wrapped error, as the guard against lowering shows with its
// sentinel; the text comparison adds that no prefix was put in front.
TEST(Validator, CatalogueFailureIsReturnedUnchanged) {
  const core::Error boom = core::New("init db failed");
  auto v = NewService(std::make_shared<FakeLoader>(core::Fail(boom)));
  auto err = v->ValidatePgParameters(Ctx(), {{"work_mem", "4MB"}});
  EXPECT_TRUE(core::Is(err, boom));
  EXPECT_EQ(err.Text(), "init db failed");
}

TEST(CachedLoader, KeepsTheFirstCatalogueButNotAFailure) {
  auto failing = std::make_shared<FakeLoader>(core::Fail(core::New("no")));
  auto cached_failure = NewCachedLoader(failing);
  // A Result tests true when it holds a value, the opposite of an Error, which tests true on
  // failure. EXPECT_FALSE here therefore expects the load to fail, whereas on ValidatePgParameters
  // it expects success.
  EXPECT_FALSE(cached_failure->Load(Ctx()));
  EXPECT_FALSE(cached_failure->Load(Ctx()));
  // Both calls reached the inner loader, so a failure is not remembered and a later attempt can
  // still succeed.
  EXPECT_EQ(failing->calls, 2);

  auto inner = std::make_shared<FakeLoader>(TestCatalogue());
  auto cached = NewCachedLoader(inner);
  auto v = NewService(cached);
  EXPECT_FALSE(v->ValidatePgParameters(Ctx(), {{"work_mem", "4MB"}}));
  // "x" is no integer, so this failure shows that the kept catalogue is still applied on the
  // second call, with the inner loader called just once.
  EXPECT_TRUE(v->ValidatePgParameters(Ctx(), {{"work_mem", "x"}}));
  EXPECT_EQ(inner->calls, 1);
}

// Sets only the parameters of an otherwise default spec. std::nullopt stands for a spec that has
// no parameter map at all, which differs from an empty map.
entities::shard::ShardSpec Current(std::optional<Parameters> params) {
  entities::shard::ShardSpec spec;
  spec.PGParameters = std::move(params);
  return spec;
}

// A parameter missing on either side is compared by a default, so leaving one out can count as
// lowering it: max_connections going from 500 to absent is read as 500 to 90 and refused. When
// both sides are absent the check passes. Numbers are parsed more strictly than in Validator:
// "1e3" passes there for max_connections but fails here. The current side is parsed too, so
// 4294967296, one more than 32 unsigned bits hold, fails although the new map is empty.
TEST(NoDecreasingValidator, RefusesToLowerTheGuardedParameters) {
  struct Case {
    const char* name;
    std::optional<Parameters> current;
    Parameters next;
    std::string want;  // empty: passes
  } cases[] = {
      {"nothing named anywhere", std::nullopt, {}, ""},
      {"raised", Parameters{{"max_connections", "100"}}, {{"max_connections", "101"}}, ""},
      {"kept", Parameters{{"max_connections", "500"}}, {{"max_connections", "500"}}, ""},
      {"absent now counts as 90", Parameters{{"max_connections", "500"}}, {},
       "param \"max_connections\" cannot be less than prev value,\n\t\t\t \tprev value: 500, new value 90: "
       "pg parameters validate"},
      {"absent before counts as 200", std::nullopt, {{"max_prepared_transactions", "100"}},
       "param \"max_prepared_transactions\" cannot be less than prev value,\n\t\t\t \tprev value: 200, new value "
       "100: pg parameters validate"},
      {"workers lowered", Parameters{{"max_worker_processes", "16"}}, {{"max_worker_processes", "8"}},
       "param \"max_worker_processes\" cannot be less than prev value,\n\t\t\t \tprev value: 16, new value 8: "
       "pg parameters validate"},
      {"negative", std::nullopt, {{"max_connections", "-1"}},
       "failed to parse pg param \"max_connections\": parsing \"-1\": invalid syntax"},
      {"exponent", std::nullopt, {{"max_connections", "1e3"}},
       "failed to parse pg param \"max_connections\": parsing \"1e3\": invalid syntax"},
      {"beyond 32 bits", Parameters{{"max_worker_processes", "4294967296"}}, {},
       "failed to parse pg param \"max_worker_processes\": parsing \"4294967296\": value out of range"},
      {"other parameters ignored", Parameters{{"work_mem", "64MB"}}, {{"work_mem", "1MB"}}, ""},
  };
  for (const auto& c : cases) {
    // The current spec is fixed when the validator is built, so each row needs its own.
    auto err = NewNoDecreasingValidator(Current(c.current))->ValidatePgParameters(Ctx(), c.next);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      continue;
    }
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // Only a refusal to lower a value wraps the sentinel; a parse failure must not, or callers
    // could not tell the two apart. The kind of row is read from its expected text, so a new
    // wording of "cannot be less" has to be changed here as well.
    if (c.want.find("cannot be less") != std::string::npos) {
      EXPECT_TRUE(core::Is(err, ErrPgParametersValidate)) << c.name;
    } else {
      EXPECT_FALSE(core::Is(err, ErrPgParametersValidate)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vvz::pg::params
