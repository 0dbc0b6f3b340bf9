// Parsing builds the value tree through the library's event interface instead
// of its own tree builder, whose key lookup in ordered objects makes large
// objects quadratic. A repeated key keeps its first place and takes the
// last value.

#include <memory>
#include <unordered_map>

#include "internal/json/text.h"

namespace vvz::json {
namespace {

// Objects up to this size are searched for a repeated key; larger ones
// keep an index.
constexpr std::size_t kScanLimit = 16;

class TreeBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;
  using Members = ordered_json::object_t::Container;

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t& v) { return Put(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    Put(ordered_json::object());
    stack_.push_back({last_, nullptr});
    return true;
  }

  bool key(string_t& k) {
    auto& frame = stack_.back();
    auto& members = static_cast<Members&>(frame.value->get_ref<ordered_json::object_t&>());
    if (auto found = Find(frame, members, k); found != members.size()) {
      slot_ = &members[found].second;
      return true;
    }
    if (frame.index) frame.index->emplace(k, members.size());
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  bool end_object() {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    Put(ordered_json::array());
    stack_.push_back({last_, nullptr});
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    position_ = position;
    what_ = ex.what();
    return false;
  }

  ordered_json& root() { return root_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  struct Frame {
    ordered_json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // The position of k among members, or members.size().
  static std::size_t Find(Frame& frame, const Members& members, const std::string& k) {
    if (!frame.index) {
      if (members.size() < kScanLimit) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == k) return i;
        }
        return members.size();
      }
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
    }
    auto it = frame.index->find(k);
    return it == frame.index->end() ? members.size() : it->second;
  }

  template <class V>
  bool Put(V&& v) {
    if (stack_.empty()) {
      root_ = ordered_json(std::forward<V>(v));
      last_ = &root_;
    } else if (auto* parent = stack_.back().value; parent->is_array()) {
      auto& items = parent->get_ref<ordered_json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      last_ = &items.back();
    } else {
      *slot_ = ordered_json(std::forward<V>(v));
      last_ = slot_;
    }
    return true;
  }

  ordered_json root_;
  std::vector<Frame> stack_;
  ordered_json* slot_ = nullptr;  // the member value the next value fills
  ordered_json* last_ = nullptr;  // the value just added
  std::size_t position_ = 0;
  std::string what_;
};

// The library's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 5: syntax error while parsing value - invalid literal; ...";
// keep what follows the position.
std::string Problem(std::string_view what) {
  if (auto at = what.find("parse error"); at != std::string_view::npos) {
    what.remove_prefix(at);
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  } else if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
    what.remove_prefix(bracket + 2);
  }
  constexpr std::string_view kLead = "syntax error ";
  if (what.starts_with(kLead)) what.remove_prefix(kLead.size());
  return std::string(what);
}

}  // namespace

core::Result<ordered_json> Parse(std::string_view text) {
  try {
    TreeBuilder builder;
    if (ordered_json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
    if (builder.position() > text.size()) {
      return core::Fail(core::MakeError<SyntaxError>("json: unexpected end of JSON input", text.size()));
    }
    return core::Fail(core::MakeError<SyntaxError>(
        fmt::format("json: syntax error at offset {}: {}", builder.position(), Problem(builder.what())),
        builder.position()));
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("json: {}", Problem(e.what())));
  }
}

}  // namespace vvz::json
