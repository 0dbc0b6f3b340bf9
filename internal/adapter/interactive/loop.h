#pragma once
// The terminal event loop under the interactive chooser: raw input, one
// key event at a time to the model, the model's view redrawn in place.

#include <cstddef>
#include <functional>
#include <string>

#include "internal/adapter/interactive/keys.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::adapter::interactive {

// What a model's update asks of the loop.
enum class Cmd { None, Quit };

// The terminal the loop runs on: keys are read from `in`, which must be a
// terminal, and the view is written to `out`.
struct TerminalIO {
  int in = 0;
  int out = 1;
};

inline const core::Error ErrNotATerminal = core::Sentinel("input is not a terminal");

// Shows view(), then hands every key to update and redraws, until update
// answers Cmd::Quit (no error), the input ends or fails, or the context
// ends (its error). The terminal's settings are restored on every way out,
// and the last view stays on the screen. A view taller than the terminal
// is shown as the part around line focus() (counted from 0) that fits.
core::Error RunLoop(const core::Context& ctx, const TerminalIO& io, const std::function<std::string()>& view,
                    const std::function<Cmd(const KeyEvent&)>& update,
                    const std::function<std::size_t()>& focus = {});

}  // namespace vvz::adapter::interactive
