/*
 * Gives the rest of the program its entry points for tracing, whether or not a tracer is
 * installed. Start, InjectHTTP and ExtractHTTP look up the process-wide tracer and pass the call
 * on; without one, Start returns a span that records no attributes and the header functions leave
 * things as they are. Start also sets the host attribute and derives the span's name from the
 * calling function's signature.
 */
#include "internal/tracing/span.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vvz::tracing {
namespace {

std::shared_ptr<Tracer>& TracerSlot() {
  static std::shared_ptr<Tracer> tracer;
  return tracer;
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // MD5 yields 16 bytes, so the text has 32 hex digits, as long as a real trace identifier.
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Keeps just a name and identifiers, so callers can use a span without checking whether tracing is
// on.
class NopSpan final : public Span {
 public:
  NopSpan(std::string id, std::string trace_id) : id_(std::move(id)), trace_id_(std::move(trace_id)) {}
  void AddAttrs(const std::vector<Attr>&) override {}
  void End() override {}
  std::string GetName() const override { return name_; }
  std::string ID() const override { return id_; }
  core::Error SetError(const core::Error& err) override { return err; }
  void SetName(std::string name) override { name_ = std::move(name); }
  std::string TraceID() const override { return trace_id_; }

 private:
  std::string name_, id_, trace_id_;
};

}  // namespace

// Orders names without regard to ASCII case: "X-Trace-Id" and "x-trace-id" are equal because
// neither sorts before the other. A name that is a prefix of another sorts first.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

Attr CommandAttr(std::string command) { return Attr("command", std::move(command)); }

void SetTracer(std::shared_ptr<Tracer> tracer) { TracerSlot() = std::move(tracer); }
std::shared_ptr<Tracer> GetTracer() { return TracerSlot(); }

const std::string& HostName() {
  static const std::string name = [] {
    char buf[256] = {};
    // One byte is held back, so the zeroed buffer stays terminated even if the name is cut. On
    // failure the empty name is kept for the life of the process.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

std::string SpanName(std::string_view fn) {
  if (fn.empty()) return "unknown";
  // Cut the return type and the parameter list off the signature:
  // "vvz::core::Error vvz::cluster::Store::Get(int)" -> "vvz::cluster::Store::Get".
  size_t depth = 0, end = fn.size();
  for (size_t i = 0; i < fn.size(); i++) {
    if (fn[i] == '(' && depth == 0) {
      end = i;
      break;
    }
    // Depth tracks template brackets, so a parenthesis, space or "::" inside template arguments
    // does not split the name.
    if (fn[i] == '<') depth++;
    if (fn[i] == '>' && depth > 0) depth--;
  }
  std::string_view name = fn.substr(0, end);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '<') depth++;
    if (name[i] == '>' && depth > 0) depth--;
    // The last space outside brackets wins, which also removes several leading words, as in
    // "virtual void".
    if (name[i] == ' ' && depth == 0) start = i + 1;
  }
  name = name.substr(start);
  // Keep the last namespace, the type and the function.
  std::vector<std::string_view> parts;
  size_t from = 0;
  depth = 0;
  for (size_t i = 0; i + 1 < name.size(); i++) {
    if (name[i] == '<') depth++;
    if (name[i] == '>' && depth > 0) depth--;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
      parts.push_back(name.substr(from, i - from));
      from = i + 2;
      // Steps over the second colon of the pair.
      i++;
    }
  }
  parts.push_back(name.substr(from));
  while (!parts.empty() && parts.front() == "vvz") parts.erase(parts.begin());
  if (parts.empty()) return "unknown";
  std::string out;
  // With "vvz" removed, the parts tracing, sdk, {anonymous}, Store and Get make five, so keep is 2
  // and the name is "{anonymous}::Store::Get".
  size_t keep = parts.size() > 3 ? parts.size() - 3 : 0;
  for (size_t i = keep; i < parts.size(); i++) {
    if (!out.empty()) out += "::";
    out += parts[i];
  }
  return out.empty() ? std::string("unknown") : out;
}

std::pair<core::Context, SpanPtr> Start(const core::Context& ctx, std::source_location loc) {
  std::pair<core::Context, SpanPtr> result{ctx, nullptr};
  if (auto tracer = GetTracer()) {
    result = tracer->StartSpan(ctx);
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The clock reading as 16 hex digits serves as the span identifier, and its hash as the trace
    // identifier. The context is returned unchanged, so nested spans get no link to this one.
    std::string id = fmt::format("{:016x}", static_cast<uint64_t>(ns));
    result.second = std::make_shared<NopSpan>(id, Md5Hex(id));
  }
  result.second->AddAttrs({Attr("host", HostName())});
  result.second->SetName(SpanName(loc.function_name()));
  return result;
}

void InjectHTTP(const core::Context& ctx, Headers& headers) {
  if (auto tracer = GetTracer()) tracer->InjectHTTP(ctx, headers);
}

core::Context ExtractHTTP(const core::Context& ctx, const Headers& headers) {
  if (auto tracer = GetTracer()) return tracer->ExtractHTTP(ctx, headers);
  return ctx;
}

}  // namespace vvz::tracing
