// Tablespace and external-directory mappings: the checks of the texts,
// "{rgid}", which group a mapping belongs to, the text the utility gets,
// and the check of an external directory on a real SSH server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/cases/backup/strategy/mappings.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/sshd/sshd.h"

namespace vvz::cases::backup::strategy {
namespace {

core::Context Ctx() { return core::Context::Background(); }

// Each row goes through one call. A row with an error text must fail with exactly that text, while
// the other rows must succeed and match on id, built text and new directory.
TEST(Mappings, TheTextsAndTheGroupTheyBelongTo) {
  auto log = logger::silent::New();
  struct Case {
    std::string text;
    // The group id expected on success. Rows that expect an error leave it 0, and it is not
    // compared there.
    int id;
    std::string built, new_dir, error;
  };
  // Ids are compared as numbers, not as text: in "/ts/1x=/ts/01" the last digit runs are "1" and
  // "01", both 1, so the pair is accepted.
  const std::vector<Case> cases = {
      {"/ts/old2=/ts/new2", 2, "/ts/old2=/ts/new2", "/ts/new2", ""},
      {"/a=b/x3=/y/z3", 3, "/a\\=b/x3=/y/z3", "/y/z3", ""},  // the first "=" stays in the old directory
      {"/a b/\"q\"\\5=/n 5", 5, "/a b/\"q\"\\5=/n 5", "/n 5", ""},
      {"/ts/old1", 0, "", "", "tablespace mapping must be in format OLDIR=NEWDIR, missed '='"},
      {"ts/1=ts/1", 0, "", "", "old dir is not path: ts/1"},
      {"/ts/1=ts/1", 0, "", "", "new dir is not path: ts/1"},
      {"/ts/old=/ts/new1", 0, "", "", "old dir without rg id: rg id not found"},
      {"/ts/old1=/ts/new", 0, "", "", "new dir without rg id: rg id not found"},
      {"/ts/old1=/ts/new2", 0, "", "", "rg ids not matching"},
      {"/ts/1x=/ts/01", 1, "/ts/1x=/ts/01", "/ts/01", ""},
  };
  for (const auto& c : cases) {
    auto tm = validateAndGetTablespaceMappingRgID(c.text, log);
    if (!c.error.empty()) {
      ASSERT_FALSE(tm) << c.text;
      EXPECT_EQ(tm.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(tm) << c.text << ": " << tm.error().Text();
    EXPECT_EQ(tm->shard, c.id) << c.text;
    EXPECT_EQ(tm->tmBuilded, c.built) << c.text;
    EXPECT_EQ(tm->newDir, c.new_dir) << c.text;
  }
  // The sentinel is still found under the "old dir without rg id" prefix. In the second text "/x"
  // has no id either, yet the path error comes out, so both paths are checked before any id is
  // looked for.
  EXPECT_TRUE(core::Is(validateAndGetTablespaceMappingRgID("/old=/new1", log).error(), ErrRgIDNotFound));
  EXPECT_TRUE(core::Is(validateAndGetTablespaceMappingRgID("/x=y1", log).error(), ErrNewDirNotPath));
}

TEST(Mappings, PlaceholderAndTheWordsOfOneGroup) {
  auto log = logger::silent::New();
  RgIDInputPreprocessor prep;
  // The first text holds the placeholder twice in its old directory and both are filled in. The
  // second has none and passes through unchanged, although it belongs to group 1.
  auto texts = preprocessTM(Ctx(), prep, "shard-2", {"/ts/{rgid}/a{rgid}=/new/{rgid}", "/ts/1=/new/1"}, log);
  ASSERT_TRUE(texts) << texts.error().Text();
  EXPECT_EQ(*texts, (std::vector<std::string>{"/ts/2/a2=/new/2", "/ts/1=/new/1"}));
  EXPECT_TRUE(core::Is(prep.Preprocess(Ctx(), "shard-2", "").error(), ErrInvalidInput));
  EXPECT_EQ(prep.Preprocess(Ctx(), "nonsense", "/a{rgid}=/b{rgid}").error().Text(), "failed to parse shard name");
  EXPECT_EQ(*prep.Preprocess(Ctx(), "nonsense", "/a1=/b1"), "/a1=/b1") << "no placeholder, no name needed";

  auto words = addTablespaceMappings(2, *texts, ShellLayers::One, log);
  ASSERT_TRUE(words) << words.error().Text();
  EXPECT_EQ(words->words, (std::vector<std::string>{"--tablespace-mapping", "/ts/2/a2=/new/2"}));
  EXPECT_EQ(words->newDirs, (std::vector<std::string>{"/new/2", "/new/1"})) << "every mapping's new directory";
  // One malformed text fails the whole call, even though the text before it is a good mapping of
  // group 2.
  auto bad = addTablespaceMappings(2, {"/ts/2=/new/2", "nothing"}, ShellLayers::One, log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrMissedEquals));

  // One shell word; two for the ssh form; "%" doubled for the placeholder
  // expansion after the shells.
  EXPECT_EQ(LayeredWord("/a b=/c%d", ShellLayers::One), "'/a b=/c%%d'");
  // The first quoting gives '/it'\''s'. The second wraps that again and turns each of its four
  // quotes into '\'', so the outer shell gives back the first form and the inner one reads /it's.
  EXPECT_EQ(LayeredWord("/it's", ShellLayers::Two), "''\\''/it'\\''\\'\\'''\\''s'\\'''");
  // A word with nothing special for a shell stays bare, however many shells read it.
  EXPECT_EQ(LayeredWord("/plain/1", ShellLayers::Two), "/plain/1");
}

class ExternalMappings : public ::testing::Test {
 protected:
  // One server serves the whole suite, which is why the pointer is static. It is released in the
  // teardown and not left to static destruction.
  static void SetUpTestSuite() {
    auto s = testsupport::sshd::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sshd_ = std::move(*s);
  }
  static void TearDownTestSuite() { sshd_.reset(); }
  exec::CommandFactoryPtr Factory() {
    auto f = exec::NewFactory();
    f->WithUser(sshd_->User()).WithPort(sshd_->Port()).WithKnownHostsFile(sshd_->KnownHostsPath());
    EXPECT_FALSE(f->WithPrivateKey(sshd_->PrivateKeyPath()));
    return f;
  }
  static inline std::unique_ptr<testsupport::sshd::Server> sshd_;
};

TEST_F(ExternalMappings, TheOldDirectoryMustExistOnTheHost) {
  auto log = logger::silent::New();
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/extmap-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The space and the apostrophe make both the remote "ls" and the returned word depend on correct
  // quoting.
  const std::string dir = std::string(tmpl) + "/it's here";
  // mkdtemp creates its directory with mode 0700; the chmod that follows lets other users pass
  // through it.
  std::filesystem::create_directories(dir);
  ::chmod(tmpl, 0755);
  auto factory = Factory();

  auto words = addExternalMappings(Ctx(), *factory, sshd_->Host(), {dir + "=/moved/b"}, ShellLayers::One, log);
  ASSERT_TRUE(words) << words.error().Text();
  EXPECT_EQ(*words, (std::vector<std::string>{"--external-mapping", "'" + std::string(tmpl) + "/it'\\''s here=/moved/b'"}));

  // The first directory exists and the second does not: the call fails as a whole and returns no
  // words for the good one.
  auto missing = addExternalMappings(Ctx(), *factory, sshd_->Host(), {dir + "=/x", std::string(tmpl) + "/gone=/y"},
                                     ShellLayers::One, log);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrOldDirNotExist));
  EXPECT_TRUE(missing.error().Text().starts_with("old dir does not exist: ")) << missing.error().Text();

  auto relative = addExternalMappings(Ctx(), *factory, sshd_->Host(), {"rel=/x"}, ShellLayers::One, log);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "old dir is not path: rel");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace vvz::cases::backup::strategy
