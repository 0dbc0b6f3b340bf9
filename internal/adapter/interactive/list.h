#pragma once
// The interactive list chooser: the user moves a mark with the arrow
// keys and picks an element with Enter; q or ctrl+c leave without a
// choice.
//
//   auto chosen = interactive::RunInteractiveList(ctx, "Choose the config revision:\n\n", revisions);
//   if (!chosen) return chosen.error();
//   if (*chosen == Revision{}) return {};  // the user quit

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/adapter/interactive/keys.h"
#include "internal/adapter/interactive/loop.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::interactive {

inline const core::Error ErrEmptyList = core::Sentinel("list cannot be empty");

// The one-line text of an element: its String(), the text itself, or its
// formatted value.
template <class T>
std::string ElementText(const T& v) {
  if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return v.String();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

template <class T>
class Model {
 public:
  Model(std::string question, std::vector<T> list) : question_(std::move(question)), list_(std::move(list)) {}

  Cmd Init() const { return Cmd::None; }

  // The question, one line per element with ">" at the cursor, and the
  // hint to quit.
  std::string View() const {
    std::string out = question_;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      out += i == cursor_ ? ">" : " ";
      out += ' ';
      out += ElementText(list_[i]);
      out += '\n';
    }
    out += "\nPress q to quit.\n";
    return out;
  }

  // up and down move the cursor within the list, enter chooses and quits,
  // q and ctrl+c quit without a choice; other keys change nothing.
  std::pair<Model, Cmd> Update(const KeyEvent& event) const {
    Model next = *this;
    if (event.key == "up") {
      if (next.cursor_ > 0) --next.cursor_;
    } else if (event.key == "down") {
      if (next.cursor_ + 1 < next.list_.size()) ++next.cursor_;
    } else if (event.key == "enter") {
      if (next.cursor_ < next.list_.size()) next.choice_ = next.list_[next.cursor_];
      return {std::move(next), Cmd::Quit};
    } else if (event.key == "q" || event.key == "ctrl+c") {
      return {std::move(next), Cmd::Quit};
    }
    return {std::move(next), Cmd::None};
  }

  std::size_t Cursor() const { return cursor_; }
  // The line of View that shows the element under the cursor.
  std::size_t CursorLine() const {
    return static_cast<std::size_t>(std::count(question_.begin(), question_.end(), '\n')) + cursor_;
  }
  const T& Choice() const { return choice_; }

 private:
  std::size_t cursor_ = 0;
  T choice_{};
  std::string question_;
  std::vector<T> list_;
};

// Runs the chooser over the list on the terminal and returns the chosen
// element, or the empty element when the user quit. An empty list gives
// ErrEmptyList; a terminal failure or the end of the context, that error.
template <class T>
core::Result<T> RunInteractiveList(const core::Context& ctx, std::string question, std::vector<T> list,
                                   const TerminalIO& io = {}) {
  auto [spanCtx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (list.empty()) return core::Fail(span->SetError(ErrEmptyList));
  Model<T> model(std::move(question), std::move(list));
  core::Error err = RunLoop(
      spanCtx, io, [&] { return model.View(); },
      [&](const KeyEvent& key) {
        auto [next, cmd] = model.Update(key);
        model = std::move(next);
        return cmd;
      },
      [&] { return model.CursorLine(); });
  if (err) return core::Fail(span->SetError(err));
  return model.Choice();
}

}  // namespace vvz::adapter::interactive
