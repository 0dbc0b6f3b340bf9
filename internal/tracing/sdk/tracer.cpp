/*
 * Creates spans and hands the sampled ones to the batch processor when they end. StartSpan takes
 * the parent from the context, chooses identifiers and sampling, and returns a context carrying
 * the new span's position, from which child spans and outgoing headers are made. A RecordingSpan
 * collects its data under its own mutex until End passes on a copy. Header work is left to the
 * configured propagators.
 */
#include "internal/tracing/sdk/tracer.h"

#include "internal/core/secret.h"

#include <chrono>
#include <random>

namespace vvz::tracing::sdk {
namespace {

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Fills the bytes from 64-bit draws, one for 8 bytes and two for 16. An all-zero result is drawn
// again, because zero stands for "no parent". Each thread has its own generator, so no lock is
// needed.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<uint8_t, N> id{};
  bool zero = true;
  while (zero) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = rng();
      for (size_t k = 0; k < 8 && i + k < N; k++) id[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    for (auto b : id) zero = zero && b == 0;
  }
  return id;
}

}  // namespace

bool ShouldSample(const std::optional<SpanContext>& parent) {
  if (!parent || !parent->IsValid()) return true;
  return parent->Sampled();
}

Tracer::Tracer(std::shared_ptr<BatchProcessor> processor, std::vector<PropagatorPtr> propagators)
    : processor_(std::move(processor)), propagators_(std::move(propagators)) {}

std::pair<core::Context, SpanPtr> Tracer::StartSpan(const core::Context& ctx) {
  auto parent = SpanContextFromContext(ctx);
  // An invalid parent is treated as none, so the span becomes a root with a new trace.
  if (parent && !parent->IsValid()) parent.reset();
  SpanContext sc;
  sc.trace_id = parent ? parent->trace_id : RandomID<16>();
  sc.span_id = RandomID<8>();
  sc.flags = ShouldSample(parent) ? 1 : 0;
  auto span = std::make_shared<RecordingSpan>(processor_, sc, parent ? parent->span_id : SpanID{});
  return {ContextWithSpanContext(ctx, sc), span};
}

void Tracer::InjectHTTP(const core::Context& ctx, Headers& headers) {
  HeadersCarrier carrier(headers);
  for (const auto& p : propagators_) p->Inject(ctx, carrier);
}

core::Context Tracer::ExtractHTTP(const core::Context& ctx, const Headers& headers) {
  HeadersCarrier carrier(headers);
  for (const auto& p : propagators_) {
    // The first propagator that finds something wins, so their order matters.
    if (auto extracted = p->Extract(ctx, carrier)) return *extracted;
  }
  return ctx;
}

RecordingSpan::RecordingSpan(std::shared_ptr<BatchProcessor> processor, SpanContext context, SpanID parent)
    : processor_(std::move(processor)), context_(context) {
  data_.trace_id = context.trace_id;
  data_.span_id = context.span_id;
  data_.parent_span_id = parent;
  data_.start_unix_nano = NowUnixNano();
}

void RecordingSpan::AddAttrs(const std::vector<Attr>& attrs) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (const auto& a : attrs) {
    // What a span records leaves the process: secrets are masked here.
    std::string value = core::MaskSecrets(a.Value);
    bool replaced = false;
    for (auto& [k, v] : data_.attributes) {
      // A repeated key takes the new value but keeps its place in the list.
      if (k == a.Key) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) data_.attributes.emplace_back(a.Key, std::move(value));
  }
}

void RecordingSpan::End() {
  SpanData finished;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // An unsampled span is marked ended but never reaches the processor.
    if (!context_.Sampled()) return;
    data_.end_unix_nano = NowUnixNano();
    // Copied rather than moved, so GetName still works after End.
    finished = data_;
  }
  // Called after mu_ is released, so the span's lock is not held while the processor takes its
  // own.
  if (processor_) processor_->OnEnd(std::move(finished));
}

std::string RecordingSpan::GetName() const {
  std::lock_guard lock(mu_);
  return data_.name;
}

std::string RecordingSpan::ID() const { return context_.SpanIDHex(); }
std::string RecordingSpan::TraceID() const { return context_.TraceIDHex(); }

core::Error RecordingSpan::SetError(const core::Error& err) {
  if (!err) return err;
  std::lock_guard lock(mu_);
  if (!ended_) {
    data_.status = StatusCode::Error;
    data_.status_message = core::MaskSecrets(err.Text());
  }
  // Handed back unchanged, so callers can record and return an error in one statement. A later
  // error replaces an earlier one while the span is open.
  return err;
}

void RecordingSpan::SetName(std::string name) {
  std::lock_guard lock(mu_);
  data_.name = std::move(name);
}

}  // namespace vvz::tracing::sdk
