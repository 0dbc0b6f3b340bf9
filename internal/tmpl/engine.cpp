/*
 * Turns template text into a tree of nodes and runs that tree against a map of variables to build
 * the output. Parse drives Parser, whose ParseList calls itself for each range or if block, while
 * pos and line are shared by all depths so that reading continues where the inner list stopped.
 * Template::Execute then walks the finished tree with a fresh Exec, which gathers the text in out.
 * Function names are checked while parsing but called while executing, so both steps need function
 * sets holding the same names. Both stop at the first failure.
 */
#include "internal/tmpl/engine.h"

#include <fmt/format.h>

#include <cctype>

namespace vvz::tmpl {

// No value, empty text, zero, false and an empty list count as false, and so does a record that is
// null or has no fields.
bool Value::Truth() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, std::string>) return !x.empty();
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, int64_t>) return x != 0;
        else if constexpr (std::is_same_v<T, List>) return !x.empty();
        else return x && !x->empty();
      },
      v);
}

std::string Print(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<no value>";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          // Elements go through Print again, so a list within a list prints as "[[a b] c]".
          for (size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + Print(x[i]);
          return out + "]";
        } else {
          // A record prints as this fixed text; its fields must be named one by one to be seen.
          return "map[...]";
        }
      },
      v.v);
}

// One argument of an action: a path into the variables (".A.B", "."), a
// function name, a text or a number.
struct Arg {
  enum class Kind { Path, Ident, Literal } kind = Kind::Path;
  std::vector<std::string> path;  // Path: the fields after the dot
  std::string ident;
  Value literal;
};

struct Node {
  enum class Kind { Text, Action, Range, If } kind = Kind::Text;
  std::string text;
  std::vector<Arg> pipe;  // Action, Range, If
  std::vector<NodePtr> body;
  std::vector<NodePtr> otherwise;  // If: the else part
  // The line the node starts on, which Exec::Fail puts into execution errors.
  int line = 1;
};

namespace {

// Holds only references and a view, so the name, the text and the functions must outlive it. The
// nodes it makes copy their strings and do not depend on the text afterwards.
struct Parser {
  const std::string& name;
  std::string_view src;
  const Funcs& funcs;
  size_t pos = 0;
  int line = 1;

  core::Error Fail(std::string_view what) const { return core::Errorf("template: {}:{}: {}", name, line, what); }

  // All moves of pos go through here, since the line count is right only if each skipped newline
  // is counted once. The target must not lie before pos.
  void Advance(size_t to) {
    for (size_t i = pos; i < to && i < src.size(); ++i)
      if (src[i] == '\n') ++line;
    pos = to;
  }

  // Splits the inside of an action into arguments. Quoted text may hold spaces, while any other
  // word runs up to the next white space, so a quote directly after a name becomes part of that
  // name.
  core::Result<std::vector<Arg>> ParseArgs(std::string_view body) {
    std::vector<Arg> args;
    size_t i = 0;
    while (i < body.size()) {
      char c = body[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
        continue;
      }
      Arg a;
      if (c == '"') {
        std::string s;
        ++i;
        while (i < body.size() && body[i] != '"') {
          if (body[i] == '\\' && i + 1 < body.size()) {
            ++i;
            char e = body[i];
            s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            s += body[i];
          }
          ++i;
        }
        if (i >= body.size()) return core::Fail(Fail("unterminated quoted string"));
        ++i;
        a.kind = Arg::Kind::Literal;
        a.literal = Value(std::move(s));
      } else {
        size_t start = i;
        while (i < body.size() && !std::isspace(static_cast<unsigned char>(body[i]))) ++i;
        std::string_view word = body.substr(start, i - start);
        if (word[0] == '.') {
          a.kind = Arg::Kind::Path;
          size_t p = 1;
          // For ".A.B", p goes 1, 3, 5 and yields "A" and "B". A lone "." skips the loop and
          // leaves the path empty, which Resolve reads as the current value. Two dots in a row, as
          // in ".A..B", make dot equal p and fail.
          while (p < word.size()) {
            size_t dot = word.find('.', p);
            if (dot == std::string_view::npos) dot = word.size();
            if (dot == p) return core::Fail(Fail(fmt::format("bad field in {}", word)));
            a.path.emplace_back(word.substr(p, dot - p));
            p = dot + 1;
          }
        } else if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-') {
          int64_t n = 0;
          // stoll throws for a word without digits, such as "-", and for a number out of range;
          // both become parse failures here.
          try {
            n = std::stoll(std::string(word));
          } catch (...) {
            return core::Fail(Fail(fmt::format("bad number {}", word)));
          }
          a.kind = Arg::Kind::Literal;
          a.literal = Value(n);
        } else {
          // Rejecting unknown names now lets Eval look the function up without a check of its own.
          if (!funcs.contains(std::string(word))) {
            return core::Fail(Fail(fmt::format("function \"{}\" not defined", word)));
          }
          a.kind = Arg::Kind::Ident;
          a.ident = std::string(word);
        }
      }
      args.push_back(std::move(a));
    }
    if (args.empty()) return core::Fail(Fail("missing value for command"));
    return args;
  }

  // Parses nodes until an "end" or "else" action (its keyword in stop) or
  // the end of the text.
  core::Result<std::vector<NodePtr>> ParseList(std::string* stop) {
    std::vector<NodePtr> out;
    bool trimNext = false;
    while (pos < src.size()) {
      size_t open = src.find("{{", pos);
      std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // The dash after the opening braces belongs to the action but acts on the text before it, so
      // it must be known before that text is stored.
      bool trimPrev = open != std::string_view::npos && open + 2 < src.size() && src[open + 2] == '-';
      std::string t(text);
      if (trimNext) t.erase(0, t.find_first_not_of(" \t\r\n") == std::string::npos ? t.size()
                                                                                      : t.find_first_not_of(" \t\r\n"));
      // In "a  {{- .X -}}  b" the last character to keep is at 0, so the erase starts at 1 and
      // leaves "a". Text of white space alone becomes empty and gets no node.
      if (trimPrev) {
        auto last = t.find_last_not_of(" \t\r\n");
        t.erase(last == std::string::npos ? 0 : last + 1);
      }
      if (!t.empty()) {
        auto n = std::make_shared<Node>();
        n->text = std::move(t);
        n->line = line;
        out.push_back(n);
      }
      if (open == std::string_view::npos) {
        Advance(src.size());
        break;
      }
      // Counting up to the opening braces first makes "unclosed action" name the line where the
      // action begins.
      Advance(open);
      size_t close = src.find("}}", open + 2);
      if (close == std::string_view::npos) return core::Fail(Fail("unclosed action"));
      size_t from = open + 2 + (trimPrev ? 1 : 0);
      size_t to = close;
      // With "{{-}}" the single dash is already taken as the opening one and to equals from.
      // Without the comparison it would be counted twice and the length below would wrap around.
      trimNext = to > from && src[to - 1] == '-';
      if (trimNext) --to;
      std::string_view body = src.substr(from, to - from);
      // An action may span lines, so its first line is kept for the node before Advance moves past
      // the closing braces. The move must come before the recursion below, which starts reading at
      // pos.
      int actionLine = line;
      Advance(close + 2);
      auto first = body.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) return core::Fail(Fail("missing value for command"));
      body = body.substr(first);
      auto word = body.substr(0, body.find_first_of(" \t\r\n"));
      if (word == "end" || word == "else") {
        // A null stop marks the top level, where no block is open to be closed. The doubled braces
        // in the format print as single ones, giving "unexpected {{end}}".
        if (!stop) return core::Fail(Fail(fmt::format("unexpected {{{{{}}}}}", word)));
        *stop = std::string(word);
        return out;
      }
      auto n = std::make_shared<Node>();
      n->line = actionLine;
      if (word == "range" || word == "if") {
        n->kind = word == "range" ? Node::Kind::Range : Node::Kind::If;
        auto args = ParseArgs(body.substr(word.size()));
        if (!args) return core::Fail(args.error());
        n->pipe = std::move(*args);
        std::string kw;
        // The inner call consumes the closing keyword as well and reports it in kw, so this loop
        // goes on right after the block.
        auto inner = ParseList(&kw);
        if (!inner) return inner;
        n->body = std::move(*inner);
        if (kw == "else") {
          std::string kw2;
          auto other = ParseList(&kw2);
          if (!other) return other;
          if (kw2 != "end") return core::Fail(Fail(fmt::format("unexpected EOF in {}", word)));
          // A range keeps its else part here too; Walk runs it when the list is empty.
          n->otherwise = std::move(*other);
        } else if (kw != "end") {
          return core::Fail(Fail(fmt::format("unexpected EOF in {}", word)));
        }
      } else {
        n->kind = Node::Kind::Action;
        auto args = ParseArgs(body);
        if (!args) return core::Fail(args.error());
        n->pipe = std::move(*args);
      }
      out.push_back(n);
    }
    // A nested list has to be ended by a keyword, so running out of text is a failure there and
    // the normal end at the top level.
    if (stop) return core::Fail(Fail("unexpected EOF"));
    return out;
  }
};

// The state of one run. The output grows in out while Walk descends, and dot is passed down as a
// parameter, so it falls back to the outer value when a range ends.
struct Exec {
  const std::string& name;
  const Vars& vars;
  const Funcs& funcs;
  const ValueWriter& write;
  std::string out;

  core::Error Fail(const Node& n, std::string_view what) const {
    return core::Errorf("template: {}:{}: {}", name, n.line, what);
  }

  core::Result<Value> Resolve(const Node& n, const Arg& a, const Value& dot) const {
    if (a.kind == Arg::Kind::Literal) return a.literal;
    if (a.kind == Arg::Kind::Ident) return core::Fail(Fail(n, "function used as a value"));
    // cur steps through the variables and records without copying them; only the value finally
    // reached is copied on return.
    const Value* cur = &dot;
    Value top;
    for (size_t i = 0; i < a.path.size(); ++i) {
      const auto& field = a.path[i];
      // With no current value, the first field names a variable. Inside a range the element is the
      // current value, so in {{range .L}}{{.X}}{{end}} the X is looked up in the element and not
      // among the variables.
      if (i == 0 && std::holds_alternative<std::monostate>(dot.v)) {
        auto it = vars.find(field);
        if (it == vars.end()) return core::Fail(Fail(n, fmt::format("no variable {}", field)));
        cur = &it->second;
        continue;
      }
      const auto* rec = std::get_if<std::shared_ptr<const Record>>(&cur->v);
      if (!rec || !*rec) return core::Fail(Fail(n, fmt::format("can't evaluate field {}", field)));
      auto it = (*rec)->find(field);
      if (it == (*rec)->end()) return core::Fail(Fail(n, fmt::format("can't evaluate field {}", field)));
      cur = &it->second;
    }
    return *cur;
  }

  core::Result<Value> Eval(const Node& n, const std::vector<Arg>& pipe, const Value& dot) const {
    // Only the first word can be called. A function name further on reaches Resolve and fails, so
    // calls do not nest, and a name alone is called with no arguments.
    if (pipe.front().kind == Arg::Kind::Ident) {
      std::vector<Value> args;
      for (size_t i = 1; i < pipe.size(); ++i) {
        auto v = Resolve(n, pipe[i], dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      auto r = funcs.at(pipe.front().ident)(args);
      if (!r) return core::Fail(Fail(n, fmt::format("error calling {}: {}", pipe.front().ident, r.error())));
      return r;
    }
    if (pipe.size() != 1) return core::Fail(Fail(n, "can't give argument to non-function"));
    return Resolve(n, pipe.front(), dot);
  }

  core::Error Walk(const std::vector<NodePtr>& list, const Value& dot) {
    for (const auto& n : list) {
      switch (n->kind) {
        case Node::Kind::Text:
          out += n->text;
          break;
        case Node::Kind::Action: {
          auto v = Eval(*n, n->pipe, dot);
          if (!v) return v.error();
          // An empty writer means the printed text goes out unchanged. Text nodes above never pass
          // through it.
          out += write ? write(Print(*v)) : Print(*v);
          break;
        }
        case Node::Kind::If: {
          auto v = Eval(*n, n->pipe, dot);
          if (!v) return v.error();
          // The condition does not change the current value; both branches see the same dot.
          if (auto err = Walk(v->Truth() ? n->body : n->otherwise, dot)) return err;
          break;
        }
        case Node::Kind::Range: {
          auto v = Eval(*n, n->pipe, dot);
          if (!v) return v.error();
          // The pointer leads into v, which has to stay alive until the loop over the elements is
          // done.
          const auto* list = std::get_if<List>(&v->v);
          if (!list) {
            // No value is not an error, but neither the body nor the else part runs for it.
            if (std::holds_alternative<std::monostate>(v->v)) break;
            return Fail(*n, "range can't iterate over " + Print(*v));
          }
          if (list->empty()) {
            if (auto err = Walk(n->otherwise, dot)) return err;
          }
          for (const auto& e : *list) {
            if (auto err = Walk(n->body, e)) return err;
          }
          break;
        }
      }
    }
    return {};
  }
};

}  // namespace

core::Result<std::string> Template::Execute(const Vars& vars, const Funcs& funcs, const ValueWriter& write) const {
  Exec e{name_, vars, funcs, write, {}};
  // The empty Value makes the outermost dot "no value", which is what sends Resolve to the
  // variables. On failure the text gathered so far is dropped with e.
  if (auto err = e.Walk(body_, Value())) return core::Fail(err);
  return std::move(e.out);
}

core::Result<std::shared_ptr<const Template>> Parse(const std::string& name, std::string_view text,
                                                    const Funcs& funcs) {
  Parser p{name, text, funcs};
  auto body = p.ParseList(nullptr);
  if (!body) return core::Fail(body.error());
  return std::make_shared<const Template>(name, std::move(*body));
}

}  // namespace vvz::tmpl
