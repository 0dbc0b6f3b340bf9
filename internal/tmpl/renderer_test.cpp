// The template renderer: its engine's actions, the four functions, the
// loaders' order and the errors a caller sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/tmpl/renderer.h"

namespace vvz::tmpl {
namespace {

// Without err the render is expected to succeed. With err the caller checks the error itself, and
// the returned text shows what reached the writer.
std::string RenderText(Renderer& r, const std::string& name, const Vars& vars, core::Error* err = nullptr) {
  exec::BufferWriter out;
  auto e = r.Render(name, vars, out);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.Text();
  return out.String();
}

TEST(Renderer, ActionsOfTheEngine) {
  struct Case {
    const char* tmpl;
    Vars vars;
    const char* want;
  };
  // One record with a true flag and one with a false flag, so a single range takes both branches
  // of the if.
  const Record host1{{"Name", "a"}, {"Up", true}};
  const Record host2{{"Name", "b"}, {"Up", false}};
  const Case cases[] = {
      {"x={{.X}} n={{ .N }}", {{"X", "1"}, {"N", 42}}, "x=1 n=42"},
      {"{{range .L}}[{{.}}]{{end}}", {{"L", std::vector<std::string>{"a", "b"}}}, "[a][b]"},
      {"{{range .L}}{{.Name}}{{if .Up}}+{{else}}-{{end}} {{end}}", {{"L", List{host1, host2}}}, "a+ b- "},
      {"{{range .L}}x{{else}}none{{end}}", {{"L", List{}}}, "none"},
      {"a  {{- .X -}}  b", {{"X", "|"}}, "a|b"},
      {"{{join .L \", \"}}", {{"L", std::vector<std::string>{"p", "q", "r"}}}, "p, q, r"},
      {"{{escape_query .S}}", {{"S", "a b&c/d~"}}, "a+b%26c%2Fd~"},
      {"{{escape_path .S}}", {{"S", "a b/c;d,e?"}}, "a%20b%2Fc%3Bd%2Ce%3F"},
      {"{{escape_json .S}}", {{"S", "say \"hi\"\n"}}, "\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) {
    // A new renderer for each case, since a renderer keeps the parsed "t" and would go on serving
    // the first template.
    Renderer r;
    r.WithTemplate("t", c.tmpl);
    EXPECT_EQ(RenderText(r, "t", c.vars), c.want) << c.tmpl;
  }
}

TEST(Renderer, ValuesPassThroughTheValueWriterOnly) {
  // The brackets appear around the variable alone, which shows that the template's own text
  // bypasses the writer.
  Renderer r([](std::string_view s) { return "<" + std::string(s) + ">"; });
  r.WithTemplate("t", "a {{.X}} b");
  EXPECT_EQ(RenderText(r, "t", {{"X", "1"}}), "a <1> b");
}

TEST(Renderer, NewestLoaderWinsAndEveryKindFinds) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tmpl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "d") << "from dir {{.X}}";
  // "t" is also served from memory below, so the result tells which loader was asked first.
  const loaders::FileSet fs{{"e", "from fs"}, {"t", "fs copy of t"}};
  Renderer r;
  // The string loader is added last and therefore asked first; "e" and "sub/d" are found only
  // after newer loaders have declined.
  r.WithFS(&fs).WithDirectory(dir.string()).WithTemplate("t", "from string");
  EXPECT_EQ(RenderText(r, "t", {}), "from string");
  EXPECT_EQ(RenderText(r, "/e", {}), "from fs");
  EXPECT_EQ(RenderText(r, "sub/d", {{"X", 1}}), "from dir 1");
  EXPECT_TRUE(r.Exists("/e"));
  // The name normalizes to a path starting with "..", which the directory loader refuses, and no
  // other loader knows it.
  EXPECT_FALSE(r.Exists("/../etc/passwd"));
  std::filesystem::remove_all(dir);
}

TEST(Renderer, ErrorsNameWhatFailed) {
  Renderer r;
  // Adding a template does not parse it, so the unclosed range shows up only at the first render.
  r.WithTemplate("bad", "{{range .L}}never closed").WithTemplate("missing", "{{.Nope}}");
  auto open = r.Open("/none");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "template with name /none not found");
  core::Error err;
  RenderText(r, "none", {}, &err);
  EXPECT_EQ(err.Text(), "failed to get template: template with name /none not found");
  RenderText(r, "bad", {}, &err);
  EXPECT_EQ(err.Text().substr(0, 24), "failed to get template: ") << err.Text();
  std::string out = RenderText(r, "missing", {}, &err);
  // The 43 characters compared stop one letter short of the full name, leaving out the cause that
  // follows it.
  EXPECT_EQ(err.Text().substr(0, 43), "failed to execute template with name missin") << err.Text();
  EXPECT_EQ(out, "") << "nothing reaches the writer from a failed run";
}

}  // namespace
}  // namespace vvz::tmpl
