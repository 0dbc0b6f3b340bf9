/*
 * Turns the text of a migration file into a Spec, checks its values and splits a table's source
 * into schema and name. DecodeSpec comes first and judges only the form of the document;
 * ValidateSpecValues then checks the values and changes the Spec it is given by filling in the
 * batch size. CheckTableSettings looks at one table and is not called by the validation, so
 * callers apply it themselves. SourceInfo works from the Source string alone. Failed value checks
 * are logged as well as returned, while errors from decoding and splitting are only returned.
 */
#include "internal/loader/schema/spec.h"

#include <algorithm>

#include "internal/json/json.h"
#include "internal/loader/schema/yaml_spec.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

namespace {

const core::Error kInvalidSource = core::Sentinel("invalid source");

core::Error Logged(logger::Logger& log, core::Error err) {
  log.Errorf("{}", err);
  return err;
}

bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The schema of a source that begins with a quoted schema: the longest
// leading part that opens with a double quote and closes with one that is
// followed by a dot (a closing quote not doubled); its length, or 0.
size_t QuotedSchemaLength(std::string_view s) {
  // Searches from the end and stops at index 3, the earliest place for the dot in "a".x, which
  // keeps dot - 2 inside the text. In "a""b"."c.d" the dot at 9 follows a plain letter, and the
  // one at 6 follows a single closing quote, so the length is 6.
  for (size_t dot = s.size(); dot-- > 3;) {
    if (s[dot] == '.' && s[dot - 1] == '"' && s[dot - 2] != '"') return dot;
  }
  return 0;
}

}  // namespace

core::Result<Source> Table::SourceInfo() const {
  std::string_view s = Source;
  std::string schema, name;
  auto dots = std::count(s.begin(), s.end(), '.');
  if (dots == 0) return core::Fail(core::Errorw(kInvalidSource, "should contain schema and name: {}", kInvalidSource));
  if (dots == 1) {
    auto dot = s.find('.');
    schema = s.substr(0, dot);
    name = s.substr(dot + 1);
    if (schema.empty() || name.empty())
      return core::Fail(
          core::Errorw(kInvalidSource, "should contain not empty schema and name: {}", kInvalidSource));
  } else if (s.front() == '"') {
    auto len = QuotedSchemaLength(s);
    if (len == 0)
      return core::Fail(core::Errorw(kInvalidSource, "should contain valid schema and name: {}", kInvalidSource));
    schema = s.substr(0, len);
    name = s.substr(len + 1);
  } else {
    // Here the schema is unquoted and the further dots may belong to a quoted name:
    // public."my.view" is cut before the first dot that is followed by a quote, giving public and
    // "my.view".
    auto quoted = s.find(".\"");
    schema = quoted == std::string_view::npos ? s : s.substr(0, quoted);
    if (s.size() > schema.size() && s.starts_with(schema) && s[schema.size()] == '.') name = s.substr(schema.size() + 1);
    else name = s;
  }
  bool isFunc = false;
  if (name.find('(') != std::string::npos && name.find(')') != std::string::npos) {
    isFunc = true;
    name = name.substr(0, name.find('('));
  }
  // Unquoting comes last because the splitting above relies on the quotes. The type is written
  // with its namespace since plain Source means the string member here.
  return schema::Source{pg::QU(schema), pg::QU(name), isFunc};
}

const std::vector<std::string_view>& OptionNames() {
  static const std::vector<std::string_view> names = {
      "create_schema",          "create_table",
      "create_index",           "create_sequence",
      "create_foreign_key",     "create_role",
      "truncate_table",         "skip_no_pkey_tables",
      "skip_create_index_error", "skip_create_extension_error",
      "skip_load_errors",       "skip_create_foreign_key_error",
      "copy_ownership",         "copy_grants",
      "skip_copy_grants_error", "skip_create_role_error",
      "skip_copy_ownership_error"};
  return names;
}

core::Result<Spec> DecodeSpec(std::string_view text, bool json) {
  if (OnlyBlanks(text)) return core::Fail(core::New("EOF"));
  if (!json) return DecodeYamlSpec(text);
  Spec spec;
  if (auto err = json::Decode(text, spec)) return core::Fail(err);
  return spec;
}

core::Error ValidateSpecValues(Spec& spec, logger::Logger& log) {
  if (spec.Version != "1.0") return Logged(log, core::Errorf("invalid spec file version: {}", spec.Version));
  const auto& names = OptionNames();
  for (const auto& o : spec.Migrate.Options) {
    if (std::find(names.begin(), names.end(), o) == names.end())
      return Logged(log, core::Errorf("invalid option name: {}", o));
  }
  auto& m = spec.Migrate;
  if (m.BatchSize < 0) return Logged(log, core::Errorf("invalid batch size: {}", m.BatchSize));
  // Set only after version and options have passed, so a Spec that failed earlier still holds 0.
  // Jobs gets no such default: 0 is valid, and loadTable then sets no pool size.
  if (m.BatchSize == 0) m.BatchSize = 1000;
  if (m.Jobs < 0) return Logged(log, core::Errorf("invalid parallel jobs number: {}", m.Jobs));
  if (m.ConnStr.empty()) return Logged(log, core::New("invalid source database connection string"));
  return {};
}

core::Error CheckTableSettings(const std::string& schema, const Table& t, logger::Logger& log) {
  if (t.Type != "global" && t.Type != "sharded")
    return Logged(log, core::Errorf("table {}.{} invalid type {}", schema, t.Name, t.Type));
  // A global table passes whatever its partition count and distribution columns hold; only sharded
  // tables need both.
  if (t.Type == "global") return {};
  if (t.Partitions <= 0) return Logged(log, core::Errorf("table {}.{} invalid partitios number", schema, t.Name));
  if (t.DistributedBy.empty())
    return Logged(log, core::Errorf("table {}.{} invalid distributedby value", schema, t.Name));
  return {};
}

}  // namespace vvz::loader::schema
