// The option template read into the parameter provider.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/global/global.h"
#include "internal/pg/params/store.h"

#include <ostream>

namespace vvz::core {
// Failure messages show the error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.Text(); }
}  // namespace vvz::core

namespace vvz::pg::params {
namespace {

namespace fs = std::filesystem;

// Keeps a template on disk for as long as the object lives, in a directory of its own so that
// tests running side by side do not share a file.
class TemplateFile {
 public:
  explicit TemplateFile(const std::string& text) {
    // mkdtemp replaces the six X's in place, so it needs a writable string; afterwards templ holds
    // the real directory name.
    std::string templ = (fs::temp_directory_path() / "template-test-XXXXXX").string();
    dir_ = mkdtemp(templ.data()) ? templ : "";
    path_ = dir_ + "/config_template.yml";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before New opens the file.
    std::ofstream(path_) << text;
  }
  ~TemplateFile() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
};

// Reduces a list to its names, so that membership and order are compared in one go.
std::vector<std::string> Names(const std::vector<Param>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.Name);
  return out;
}

core::Context Ctx() { return core::Context::Background(); }

TEST(ParamStore, SortsOptionsByLumoUsageAndKindInTemplateOrder) {
  // Most option names say where the entry should land. No lumo_usage or "always" means both lists,
  // "sometimes" means neither, and "internal" is dropped by its kind although its missing usage
  // would have put it in both.
  TemplateFile file(R"(
other:
  whatever:
    - name: ignored
options:
  fdwoptions:
    - name: both_missing
      value: "1"
      forced: true
    - name: only_on
      lumo_usage: "on"
    - name: only_off
      lumo_usage: "off"
    - name: both_always
      lumo_usage: always
      kind: global
    - name: nowhere
      lumo_usage: sometimes
    - name: sample_kind
      kind: sample
      hidden: true
    - name: dropped_kind
      kind: internal
  pgoptions:
    - name: work_mem
      value: 64MB
      extra_key: ignored
    - name: empty_value
      value: ""
    - name: null_value
      value: null
      hidden: true
)");
  auto store = New({WithFile(file.Path())});
  ASSERT_TRUE(store) << store.error();
  // Unwraps the result and then the shared pointer; s stays valid as long as store lives.
  const auto& s = **store;
  EXPECT_EQ(Names(s.GetFdwOptions(Ctx(), true)),
            (std::vector<std::string>{"both_missing", "only_on", "both_always", "sample_kind"}));
  EXPECT_EQ(Names(s.GetFdwOptions(Ctx(), false)),
            (std::vector<std::string>{"both_missing", "only_off", "both_always", "sample_kind"}));

  auto fdw = s.GetFdwOptions(Ctx(), true);
  EXPECT_EQ(fdw[0], (Param{.Name = "both_missing", .Value = "1", .Forced = true, .Hidden = false}));
  // Index 3 is the last of the four names checked above. Its entry has no value and no forced key,
  // which gives none and false.
  EXPECT_EQ(fdw[3], (Param{.Name = "sample_kind", .Value = std::nullopt, .Forced = false, .Hidden = true}));

  auto pg = s.GetPgOptions(Ctx(), true);
  // Ends the test when the count is off, before pg[2] is read.
  ASSERT_EQ(pg.size(), 3u);
  EXPECT_EQ(pg[0].Value, std::optional<std::string>("64MB"));
  EXPECT_EQ(pg[1].Value, std::optional<std::string>("")) << "an empty value is a value";
  EXPECT_FALSE(pg[2].Value) << "a null value is none";
  EXPECT_TRUE(pg[2].Hidden);
  // No pgoptions entry names a lumo_usage, so both settings give equal lists.
  EXPECT_EQ(s.GetPgOptions(Ctx(), false), pg);

  // The callbacks see the same lists in the same order.
  std::vector<std::string> seen;
  s.EachFdwOptions(Ctx(), false, [&](const core::Context&, const Param& p) { seen.push_back(p.Name); });
  EXPECT_EQ(seen, Names(s.GetFdwOptions(Ctx(), false)));
  // Without this the second run would append to the names of the first and the comparison would
  // fail.
  seen.clear();
  s.EachPgOptions(Ctx(), true, [&](const core::Context&, const Param& p) { seen.push_back(p.Name); });
  EXPECT_EQ(seen, Names(pg));

  // A returned list is the caller's own.
  fdw.clear();
  // Clearing the copy leaves the store's own four entries in place.
  EXPECT_EQ(s.GetFdwOptions(Ctx(), true).size(), 4u);
}

TEST(ParamStore, MissingEntriesGiveEmptyLists) {
  // In turn: no options group, a group without fdwoptions, a null group and a null document.
  for (const char* text : {"other:\n  a: []\n", "options:\n  pgoptions:\n    - name: x\n", "options:\n", "---\n"}) {
    TemplateFile file(text);
    auto store = New({WithFile(file.Path())});
    ASSERT_TRUE(store) << text << ": " << store.error();
    EXPECT_TRUE((*store)->GetFdwOptions(Ctx(), true).empty()) << text;
    // An empty list must mean zero calls of fn, not one call with an empty Param.
    int calls = 0;
    (*store)->EachFdwOptions(Ctx(), true, [&](const core::Context&, const Param&) { ++calls; });
    EXPECT_EQ(calls, 0);
  }
}

TEST(ParamStore, UnreadableOrMalformedTemplateFails) {
  struct Case {
    const char* name;
    const char* text;
    // The opening words of the expected error; what follows them may differ.
    const char* want;
  } cases[] = {
      {"empty file", "", "error parsing options config to maps: EOF"},
      {"only comments", "# nothing here\n", "error parsing options config to maps: EOF"},
      {"top level a list", "- a\n", "error parsing options config to maps: line 1: cannot decode !!seq"},
      {"entry not a mapping of lists", "other: 3\n", "error parsing options config to maps: line 1: cannot decode !!str"},
      {"list not a list", "options:\n  pgoptions: x\n", "error parsing options config to maps: line 2:"},
      {"option not a mapping", "options:\n  pgoptions:\n    - x\n", "error parsing options config to maps: line 3:"},
      {"hidden not a bool", "options:\n  pgoptions:\n    - name: a\n      hidden: maybe\n",
       "error parsing options config to maps: line 4: cannot decode maybe into bool"},
      {"malformed yaml", "options: [\n", "error parsing options config to maps: yaml-cpp: error at line"},
  };
  for (const auto& c : cases) {
    TemplateFile file(c.text);
    auto store = New({WithFile(file.Path())});
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << store.error();
  }

  auto missing = New({WithFile("/nonexistent/config_template.yml")});
  ASSERT_FALSE(missing);
  // Compared in full: a file that cannot be opened gets no "error parsing" prefix, and its error
  // still answers IsNotExist, so a caller can tell a missing template from a broken one.
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/config_template.yml: no such file or directory");
  EXPECT_TRUE(adapter::os::NewManager()->IsNotExist(missing.error()));
}

TEST(ParamStore, OptionsApplyInOrderAndTheFirstFailureEndsNew) {
  TemplateFile file("options:\n  pgoptions:\n    - name: a\n");
  // The empty path comes after a real one to show that it does not bring back the default; the
  // null logger must not replace the silent one.
  auto store = New({WithFile(file.Path()), WithFile(""), WithLogger(nullptr)});
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->Path(), file.Path()) << "an empty path keeps the one before";

  const core::Error boom = core::New("boom");
  bool later_ran = false;
  auto failed = New({[&](ParamStore&) { return boom; }, [&](ParamStore&) -> core::Error {
                       later_ran = true;
                       return {};
                     }});
  ASSERT_FALSE(failed);
  // The option's own error comes back recognisable, and the second option is not run.
  EXPECT_TRUE(core::Is(failed.error(), boom));
  EXPECT_FALSE(later_ran);

  // The default path is the installation's template.
  auto defaults = New({WithFile("")});
  // The default file may or may not exist on the machine running the test: if it loads, the path
  // is compared, and if not, the error text has to name it.
  if (defaults) EXPECT_EQ((*defaults)->Path(), global::KorvanePgOptionsPath());
  else EXPECT_NE(defaults.error().Text().find(std::string(global::KorvanePgOptionsPath())), std::string::npos);
}

// Reads the template in the source tree, so an edit to that file alone can break this test.
TEST(ParamStore, ShippedTemplateHidesTheSettingsNoFileMayName) {
  auto store = New({WithFile(std::string(VVZ_SOURCE_DIR) + "/platform/config_template.yml")});
  ASSERT_TRUE(store) << store.error();
  for (bool lumo : {true, false}) {
    int seen = 0;
    for (const auto& p : (*store)->GetPgOptions(Ctx(), lumo)) {
      // Skips names that do not start with the prefix.
      if (p.Name.rfind("enable_csn_", 0) != 0) continue;
      ++seen;
      EXPECT_TRUE(p.Hidden) << p.Name;
      EXPECT_FALSE(p.Value) << p.Name << " must never be written anywhere";
    }
    // Without the count the loop would also pass on a template with no such entries. Adding or
    // removing one means changing this number.
    EXPECT_EQ(seen, 3);
  }
  // The port must show up with the transport on and be gone with it off.
  auto fdw = Names((*store)->GetFdwOptions(Ctx(), true));
  EXPECT_NE(std::find(fdw.begin(), fdw.end(), "lumo_port"), fdw.end());
  fdw = Names((*store)->GetFdwOptions(Ctx(), false));
  EXPECT_EQ(std::find(fdw.begin(), fdw.end(), "lumo_port"), fdw.end()) << "lumo_port only with the transport";
}

}  // namespace
}  // namespace vvz::pg::params
