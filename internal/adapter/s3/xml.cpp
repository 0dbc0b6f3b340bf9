#include "internal/adapter/s3/xml.h"

#include <charconv>

#include <fmt/format.h>

namespace vvz::adapter::s3 {
namespace {

constexpr size_t kMaxDepth = 64;

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  core::Result<XMLNode> Document() {
    std::vector<XMLNode> stack;
    bool haveRoot = false;
    XMLNode root;
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        size_t end = s_.find('<', pos_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view text = s_.substr(pos_, end - pos_);
        if (stack.empty()) {
          if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return Fail("text outside the root");
        } else if (auto err = Decode(text, stack.back().Text)) {
          return core::Fail(err);
        }
        pos_ = end;
        continue;
      }
      if (Starts("<?")) {
        if (!SkipPast("?>")) return Fail("unterminated processing instruction");
        continue;
      }
      if (Starts("<!--")) {
        if (!SkipPast("-->")) return Fail("unterminated comment");
        continue;
      }
      if (Starts("<![CDATA[")) {
        size_t from = pos_ + 9;
        size_t end = s_.find("]]>", from);
        if (end == std::string_view::npos || stack.empty()) return Fail("misplaced CDATA");
        stack.back().Text.append(s_.substr(from, end - from));
        pos_ = end + 3;
        continue;
      }
      if (Starts("<!")) {
        if (!SkipPast(">")) return Fail("unterminated declaration");
        continue;
      }
      if (Starts("</")) {
        size_t end = s_.find('>', pos_);
        if (end == std::string_view::npos) return Fail("unterminated end tag");
        std::string name = LocalName(Trim(s_.substr(pos_ + 2, end - pos_ - 2)));
        if (stack.empty() || stack.back().Name != name) return Fail("mismatched end tag");
        pos_ = end + 1;
        XMLNode done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          root = std::move(done);
          haveRoot = true;
        } else {
          stack.back().Children.push_back(std::move(done));
        }
        continue;
      }
      // A start tag, maybe empty-element.
      size_t end = TagEnd();
      if (end == std::string_view::npos) return Fail("unterminated start tag");
      std::string_view inner = s_.substr(pos_ + 1, end - pos_ - 1);
      bool empty = !inner.empty() && inner.back() == '/';
      if (empty) inner.remove_suffix(1);
      size_t nameEnd = inner.find_first_of(" \t\r\n");
      std::string name = LocalName(inner.substr(0, nameEnd));
      if (name.empty()) return Fail("empty tag name");
      if (haveRoot) return Fail("a second root element");
      pos_ = end + 1;
      XMLNode node;
      node.Name = std::move(name);
      if (empty) {
        if (stack.empty()) {
          root = std::move(node);
          haveRoot = true;
        } else {
          stack.back().Children.push_back(std::move(node));
        }
      } else {
        if (stack.size() >= kMaxDepth) return Fail("nesting too deep");
        stack.push_back(std::move(node));
      }
    }
    if (!stack.empty()) return Fail("unexpected end of document");
    if (!haveRoot) return Fail("no root element");
    return root;
  }

 private:
  bool Starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  bool SkipPast(std::string_view p) {
    size_t at = s_.find(p, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + p.size();
    return true;
  }
  // The ">" that ends the tag at pos_, outside quoted attribute values.
  size_t TagEnd() const {
    char quote = 0;
    for (size_t i = pos_ + 1; i < s_.size(); ++i) {
      char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    return std::string_view::npos;
  }
  static std::string_view Trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
  }
  static std::string LocalName(std::string_view name) {
    size_t colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
  }
  core::Error Decode(std::string_view text, std::string& out) const {
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '&') {
        size_t next = text.find('&', i);
        if (next == std::string_view::npos) next = text.size();
        out.append(text.substr(i, next - i));
        i = next;
        continue;
      }
      size_t semi = text.find(';', i);
      if (semi == std::string_view::npos) return Err("unterminated entity");
      std::string_view ent = text.substr(i + 1, semi - i - 1);
      if (ent == "lt") {
        out += '<';
      } else if (ent == "gt") {
        out += '>';
      } else if (ent == "amp") {
        out += '&';
      } else if (ent == "quot") {
        out += '"';
      } else if (ent == "apos") {
        out += '\'';
      } else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        uint32_t cp = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp > 0x10ffff)
          return Err("bad character reference");
        AppendUTF8(out, cp);
      } else {
        return Err("unknown entity");
      }
      i = semi + 1;
    }
    return {};
  }
  core::Error Err(std::string_view what) const { return core::Errorf("malformed XML: {} at offset {}", what, pos_); }
  std::unexpected<core::Error> Fail(std::string_view what) const { return core::Fail(Err(what)); }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const XMLNode* XMLNode::Child(std::string_view name) const {
  for (const auto& c : Children)
    if (c.Name == name) return &c;
  return nullptr;
}

std::string XMLNode::ChildText(std::string_view name) const {
  const XMLNode* c = Child(name);
  return c ? c->Text : std::string();
}

core::Result<XMLNode> ParseXML(std::string_view text) { return Reader(text).Document(); }

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("&#{};", static_cast<int>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace vvz::adapter::s3
