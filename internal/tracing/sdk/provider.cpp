/*
 * Builds the tracing setup from a list of options and takes it down again. New lets each option
 * edit one Settings value, checks the result, then creates the processor, the tracer and the
 * provider that share it. Close flushes and stops the processor under a time limit, and the
 * destructor does the same with a shorter one. MakeResource merges attributes from the environment
 * with the service name.
 */
#include "internal/tracing/sdk/provider.h"

#include <cctype>
#include <cstdlib>

#include "internal/core/strings.h"

namespace vvz::tracing::sdk {
namespace {

// Turns "db%20ops" into "db ops". A percent sign without two hex digits after it is kept as it
// stands, so "100%" passes through unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Replaces the value of an existing key in place, so a later entry wins but keeps the earlier
// one's position.
void Put(Attributes& attrs, std::string key, std::string value) {
  for (auto& [k, v] : attrs) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attrs.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Settings& s) {
    s.name = name;
    return core::Error();
  };
}

Option WithPropagator(PropagatorPtr propagator) {
  return [propagator = std::move(propagator)](Settings& s) {
    // Null propagators are left out here because the tracer calls through each one without a
    // check.
    if (propagator) s.propagators.push_back(propagator);
    return core::Error();
  };
}

Option WithExporter(SpanExporterPtr exporter) {
  return [exporter = std::move(exporter)](Settings& s) {
    s.exporter = exporter;
    return core::Error();
  };
}

Option WithBatchOptions(BatchOptions options) {
  return [options](Settings& s) {
    // Replaces the whole set, including values Settings took from the environment.
    s.batch = options;
    return core::Error();
  };
}

Resource MakeResource(const std::string& name) {
  const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES");
  return MakeResource(name, env ? env : "");
}

Resource MakeResource(const std::string& name, std::string_view attributes) {
  Resource r;
  r.schema_url = kSchemaURL;
  {
    std::string_view rest = attributes;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(core::TrimSpace(item.substr(0, eq)));
      if (key.empty()) continue;
      // Trimmed before decoding, so spaces written as %20 at either end survive. Only the first
      // equals sign splits: "a=b=c" gives key "a" and value "b=c".
      Put(r.attributes, key, PercentDecode(core::TrimSpace(item.substr(eq + 1))));
    }
  }
  if (const char* env = std::getenv("OTEL_SERVICE_NAME"); env && *env) Put(r.attributes, "service.name", env);
  // Put last so that the given name overrides both environment variables.
  Put(r.attributes, "service.name", name);
  return r;
}

Provider::Provider(std::string name, SpanExporterPtr exporter, std::vector<PropagatorPtr> propagators,
                   std::shared_ptr<BatchProcessor> processor, std::shared_ptr<Tracer> tracer)
    : name_(std::move(name)),
      exporter_(std::move(exporter)),
      propagators_(std::move(propagators)),
      processor_(std::move(processor)),
      tracer_(std::move(tracer)) {}

Provider::~Provider() {
  if (!closed_) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Second);
    Close(ctx);
    cancel();
  }
}

core::Error Provider::Close(const core::Context& parent) {
  if (closed_) return {};
  closed_ = true;
  auto [ctx, cancel] = core::WithTimeout(parent, kCloseLimit);
  // If this uses up the time, Shutdown gets a context that has already ended, cancels the running
  // export and reports the error.
  processor_->ForceFlush(ctx);
  core::Error err = processor_->Shutdown(ctx);
  cancel();
  return err;
}

core::Result<std::shared_ptr<Provider>> New(std::vector<Option> options) {
  Settings s;
  for (auto& option : options) {
    if (!option) continue;
    if (auto err = option(s)) return core::Fail(err);
  }
  if (core::TrimSpace(s.name).empty()) return core::Fail(ErrInvalidName);
  if (!s.exporter) return core::Fail(ErrExporterNotSet);
  // Constructing the processor starts its thread, so the checks come first.
  auto processor = std::make_shared<BatchProcessor>(s.exporter, MakeResource(s.name), Scope{s.name, ""}, s.batch);
  auto tracer = std::make_shared<Tracer>(processor, s.propagators);
  auto provider = std::make_shared<Provider>(s.name, s.exporter, s.propagators, processor, tracer);
  SetTracer(tracer);
  return provider;
}

}  // namespace vvz::tracing::sdk
