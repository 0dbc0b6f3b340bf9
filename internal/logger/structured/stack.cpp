/*
 * Captures the current call stack as text and splits such text into lines for logging. Symbol text
 * is rearranged to put the readable function name first.
 */
#include "internal/logger/structured/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vvz::logger::structured {
namespace {

// "module(mangled+0x1f) [0x...]" -> "demangled+0x1f module [0x...]".
std::string Describe(const char* symbol) {
  std::string s = symbol;
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  size_t close = s.find(')', open == std::string::npos ? 0 : open);
  // Text without a name between the parenthesis and the plus, as in app(+0x1f), is returned as it
  // came.
  if (open == std::string::npos || close == std::string::npos || plus == std::string::npos || plus > close ||
      plus == open + 1)
    return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangler allocates its result with malloc, hence free. C names such as main fail to
  // demangle and are kept.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  std::string fn = status == 0 && name ? std::string(name.get()) : mangled;
  // For /bin/app(_Z3foov+0x1f) [0x4a] this gives foo()+0x1f /bin/app [0x4a].
  return fn + s.substr(plus, close - plus) + " " + s.substr(0, open) + s.substr(close + 1);
}

}  // namespace

std::string CaptureStack(size_t limit) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One block holds the pointers and their strings, so a single free releases both. If it is null,
  // bare addresses are printed.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; i++) {
    std::string line = symbols ? Describe(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("#{} {}\n", i - 1, line);
    if (out.size() >= limit) break;
  }
  // The last line may be cut in the middle to keep the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> StackLines(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r') clean += c;
  std::vector<std::string> out;
  size_t from = 0;
  // The piece is stored before the end test, so even empty text yields one empty piece.
  while (true) {
    size_t nl = clean.find('\n', from);
    std::string piece = clean.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n')) piece.pop_back();
    out.push_back(std::move(piece));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

}  // namespace vvz::logger::structured
