/*
 * Finds templates through a list of loaders, keeps their parsed form and renders them into a
 * writer. Render asks get for the template, executes it with the built-in functions and the value
 * writer, and passes on the finished text. The same funcs_ serves parsing and execution, which
 * keeps every name accepted by Parse callable later.
 */
#include "internal/tmpl/renderer.h"

#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"

namespace vvz::tmpl {
namespace {

// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 127
// could be as plain char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Always two upper-case hex digits: "&" becomes "%26" and a newline "%0A".
std::string Percent(unsigned char c) { return fmt::format("%{:02X}", c); }

// The index counts from 0, while the message counts from 1. Numbers and flags are refused, not
// converted.
core::Result<std::string> TextArg(const std::vector<Value>& args, size_t i, std::string_view fn) {
  if (i >= args.size()) return core::Fail(core::Errorf("{}: wrong number of arguments", fn));
  const auto* s = std::get_if<std::string>(&args[i].v);
  if (!s) return core::Fail(core::Errorf("{}: argument {} is not text", fn, i + 1));
  return *s;
}

Funcs DefaultFuncs() {
  Funcs f;
  f["escape_query"] = [](const std::vector<Value>& a) -> core::Result<Value> {
    auto s = TextArg(a, 0, "escape_query");
    if (!s) return core::Fail(s.error());
    return Value(EscapeQuery(*s));
  };
  f["escape_path"] = [](const std::vector<Value>& a) -> core::Result<Value> {
    auto s = TextArg(a, 0, "escape_path");
    if (!s) return core::Fail(s.error());
    return Value(EscapePath(*s));
  };
  f["escape_json"] = [](const std::vector<Value>& a) -> core::Result<Value> {
    auto s = TextArg(a, 0, "escape_json");
    if (!s) return core::Fail(s.error());
    return Value(json::Encode(*s));
  };
  f["join"] = [](const std::vector<Value>& a) -> core::Result<Value> {
    if (a.size() != 2) return core::Fail(core::New("join: wrong number of arguments"));
    const auto* list = std::get_if<List>(&a[0].v);
    auto sep = TextArg(a, 1, "join");
    if (!list || !sep) return core::Fail(core::New("join: wants a list and a separator"));
    std::string out;
    // The separator goes before each element but the first. Elements are printed, so a list of
    // numbers can be joined as well.
    for (size_t i = 0; i < list->size(); ++i) out += (i ? *sep : std::string()) + Print((*list)[i]);
    return Value(std::move(out));
  };
  return f;
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes. A space becomes
// "+" here but "%20" in EscapePath.
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += Percent(c);
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // What a path segment may hold as it is, besides the unreserved bytes.
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    // A "/" is escaped too, so the result stays a single path segment.
    out += keep ? std::string(1, static_cast<char>(c)) : Percent(c);
  }
  return out;
}

Renderer::Renderer(ValueWriter write)
    : funcs_(DefaultFuncs()), write_(std::move(write)), log_(logger::silent::New()) {}

Renderer& Renderer::WithTemplate(const std::string& name, std::string data) {
  templates_.push_back(std::make_shared<loaders::StringLoader>("/" + name, std::move(data)));
  return *this;
}

Renderer& Renderer::WithDirectory(std::string path) {
  templates_.push_back(std::make_shared<loaders::DirLoader>(std::move(path)));
  return *this;
}

// Only the pointer is kept, so the file set must outlive the renderer.
Renderer& Renderer::WithFS(const loaders::FileSet* fs) {
  templates_.push_back(std::make_shared<loaders::EmbedFSLoader>(fs));
  return *this;
}

Renderer& Renderer::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

bool Renderer::Exists(std::string_view name) const {
  for (auto it = templates_.rbegin(); it != templates_.rend(); ++it)
    if ((*it)->Exists(name)) return true;
  return false;
}

core::Result<std::string> Renderer::Open(std::string_view name) const {
  for (auto it = templates_.rbegin(); it != templates_.rend(); ++it) {
    auto text = (*it)->Open(name);
    // A loader's own error is dropped and the next older one is asked; the caller sees just the
    // common error below.
    if (text) return text;
  }
  return core::Fail(loaders::NotFound(name));
}

// The slash is added first, so "t" and "/t" share one entry. The lock is held through loading and
// parsing, so concurrent callers do not parse the same template twice. Failures are not stored and
// are tried again, but once a template is kept, a loader added later no longer changes it.
core::Result<std::shared_ptr<const Template>> Renderer::get(const std::string& name) {
  std::string full = name.starts_with("/") ? name : "/" + name;
  std::lock_guard lock(mu_);
  if (auto it = set_.find(full); it != set_.end()) return it->second;
  if (!Exists(full)) return core::Fail(loaders::NotFound(full));
  auto text = Open(full);
  if (!text) return core::Fail(text.error());
  auto parsed = Parse(full, *text, funcs_);
  if (!parsed) return parsed;
  set_[full] = *parsed;
  return parsed;
}

core::Error Renderer::Render(const std::string& name, const Vars& vars, exec::Writer& w) {
  auto t = get(name);
  if (!t) return core::Errorw(t.error(), "failed to get template: {}", t.error());
  // Execution completes before anything is written, so a failed template leaves the writer
  // untouched.
  auto out = (*t)->Execute(vars, funcs_, write_);
  if (!out) return core::Errorw(out.error(), "failed to execute template with name {}: {}", name, out.error());
  return w.Write(*out);
}

}  // namespace vvz::tmpl
