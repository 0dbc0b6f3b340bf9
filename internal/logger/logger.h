#pragma once
// Logger: the one logging facility. Every component that reports
// diagnostics receives a Logger and never writes diagnostics elsewhere.
//
// Three argument forms, each recording the caller's source position:
//   log.Info("values", 42, err);          // one entry per value
//   log.Infof("moved {} partitions", n);   // one formatted entry
//   log.Infow("moved", "count", n, "shard", name);  // message and pairs
// A component built without a logger holds the silent logger.

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/time.h"

namespace vvz::logger {

enum class Level { Debug, Info, Warn, Error, Fatal };

// Level names as SetLevel takes them: "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// A field value keeps its kind so that the JSON format can write numbers
// and booleans natively. Raw holds JSON text written as it is.
struct Raw {
  std::string json;
};
using FieldValue =
    std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, core::Duration, core::Time, Raw>;

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

template <typename T>
FieldValue ToFieldValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return v;
  else if constexpr (std::is_same_v<D, std::nullptr_t>) return nullptr;
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<int64_t>(v);
  else if constexpr (std::is_integral_v<D>) return static_cast<uint64_t>(v);
  else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
  else if constexpr (std::is_same_v<D, core::Duration> || std::is_same_v<D, core::Time> || std::is_same_v<D, Raw>)
    return v;
  else if constexpr (std::is_same_v<D, core::Error>) {
    if (!v) return nullptr;
    return v.Text();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) return std::string(std::string_view(v));
  else return core::V(v);
}

// One argument of the values form, rendered only when the entry is
// written; carries the caller's position.
class Value {
 public:
  template <typename T>
  Value(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : ptr_(&v), render_([](const void* p) { return Render(*static_cast<const T*>(p)); }), loc_(loc) {}
  std::string Text() const { return render_(ptr_); }
  const std::source_location& Location() const { return loc_; }

 private:
  template <typename T>
  static std::string Render(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
    else return core::V(v);
  }
  const void* ptr_;
  std::string (*render_)(const void*);
  std::source_location loc_;
};

// A format string with the caller's position.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};

// A message text with the caller's position.
struct Message {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Message(const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

namespace detail {
inline void AppendPairs(Fields&) {}
inline void AppendPairs(Fields&, const auto&) {}  // a trailing key without a value is dropped
template <typename K, typename V, typename... Rest>
void AppendPairs(Fields& out, const K& key, const V& value, const Rest&... rest) {
  out.push_back(Field{core::V(key), ToFieldValue(value)});
  AppendPairs(out, rest...);
}
}  // namespace detail

template <typename... KV>
Fields MakeFields(const KV&... kv) {
  Fields f;
  detail::AppendPairs(f, kv...);
  return f;
}

class Logger {
 public:
  virtual ~Logger() = default;

  // The back end: one entry. Level filtering happens in Enabled.
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, std::string message, Fields fields, const std::source_location& loc) = 0;
  // Several entries of one call (the values form): they share the call's
  // fields, and a writing logger stamps them with one "mid".
  virtual void WriteEntries(Level level, std::vector<std::string> messages, Fields fields,
                            const std::source_location& loc) {
    for (auto& m : messages) Write(level, std::move(m), fields, loc);
  }
  // Ends the process with exit status 1 after a fatal entry.
  [[noreturn]] virtual void Exit() = 0;

  virtual std::string GetLevel() const = 0;
  virtual void SetLevel(std::string_view level) = 0;
  // "text" or "json".
  virtual core::Error SetFormat(std::string_view format) = 0;
  // Writes the calling thread's stack, one entry per line.
  virtual void StackTrace(std::string_view level, std::source_location loc = std::source_location::current()) = 0;
  virtual uint64_t LogCount() const = 0;
  // A logger whose entries carry these fields as well as its own.
  virtual std::shared_ptr<Logger> WithFields(Fields fields) = 0;

  template <typename... KV>
  std::shared_ptr<Logger> With(const KV&... kv) {
    return WithFields(MakeFields(kv...));
  }

#define VVZ_LOGGER_LEVEL(Name, LEVEL)                                                           \
  template <typename... Vs>                                                                     \
  void Name(const Value& first, const Vs&... rest) {                                            \
    if (!Enabled(LEVEL)) return;                                                                \
    std::vector<std::string> messages{first.Text()};                                            \
    (messages.push_back(Value(rest).Text()), ...);                                              \
    WriteEntries(LEVEL, std::move(messages), {}, first.Location());                             \
  }                                                                                             \
  template <typename... Args>                                                                   \
  void Name##f(Format<std::type_identity_t<Args>...> f, Args&&... args) {                       \
    if (!Enabled(LEVEL)) return;                                                                \
    Write(LEVEL, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);                   \
  }                                                                                             \
  template <typename... KV>                                                                     \
  void Name##w(Message m, const KV&... kv) {                                                    \
    if (!Enabled(LEVEL)) return;                                                                \
    Write(LEVEL, std::string(m.text), MakeFields(kv...), m.loc);                                \
  }

  VVZ_LOGGER_LEVEL(Debug, Level::Debug)
  VVZ_LOGGER_LEVEL(Info, Level::Info)
  VVZ_LOGGER_LEVEL(Warn, Level::Warn)
  VVZ_LOGGER_LEVEL(Error, Level::Error)
#undef VVZ_LOGGER_LEVEL

  // Exit, with a guarantee the compiler can see.
  [[noreturn]] void Die() {
    Exit();
    std::_Exit(1);
  }

  // Writes nothing, but ends the process like every other fatal call.
  [[noreturn]] void Fatal() { Die(); }
  // With several values only the first is written: the process ends
  // right after it.
  template <typename... Vs>
  [[noreturn]] void Fatal(const Value& first, const Vs&...) {
    if (Enabled(Level::Fatal)) Write(Level::Fatal, first.Text(), {}, first.Location());
    Die();
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    if (Enabled(Level::Fatal)) Write(Level::Fatal, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
    Die();
  }
  template <typename... KV>
  [[noreturn]] void Fatalw(Message m, const KV&... kv) {
    if (Enabled(Level::Fatal)) Write(Level::Fatal, std::string(m.text), MakeFields(kv...), m.loc);
    Die();
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace vvz::logger
