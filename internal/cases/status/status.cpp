/*
 * Runs the status report: collected sections become printer items, and the finished text goes to
 * the output function. Case::Exec knows only two small interfaces; the view classes here implement
 * them by owning the real collector or printer and forwarding to it. A failed collection, print or
 * write ends the run with an error, while an error carried inside the collected data only adds a
 * warning.
 */
#include "internal/cases/status/status.h"

#include "internal/core/format.h"
#include "internal/tracing/span.h"

namespace vvz::cases::status {
namespace {

class CollectorView final : public Collector {
 public:
  explicit CollectorView(std::unique_ptr<vvz::status::Collector> c) : c_(std::move(c)) {}
  core::Result<vvz::status::CollectedData> Collect(const core::Context& ctx) override { return c_->Collect(ctx); }

 private:
  std::unique_ptr<vvz::status::Collector> c_;
};

class PrinterView final : public Printer {
 public:
  explicit PrinterView(printer::Printer p) : p_(std::move(p)) {}
  bool HasTableFormat() const override { return p_.HasTableFormat(); }
  core::Result<std::string> Print(std::vector<printer::Item>& items) override { return p_.Print(items); }

 private:
  printer::Printer p_;
};

}  // namespace

std::shared_ptr<Collector> CollectorOf(std::unique_ptr<vvz::status::Collector> collector) {
  return std::make_shared<CollectorView>(std::move(collector));
}

std::shared_ptr<Printer> PrinterOf(printer::Printer p) { return std::make_shared<PrinterView>(std::move(p)); }

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = collector->Collect(ctx);
  if (!data) return span->SetError(core::Errorw(data.error(), "failed to collect data: {}", data.error()));
  if (data->Err) {
    vvz::status::DisplayWarning(log, data->Err);
    // The span is marked but the run goes on, so the sections that were collected are still
    // printed.
    span->SetError(data->Err);
  }
  const bool table = printer->HasTableFormat();
  std::string head;
  std::vector<printer::Item> items;
  for (const auto& section : data->Info) {
    if (section.Correct) {
      if (table) {
        // Healthy titles gather in head and so precede all tables, whatever their place: healthy,
        // broken, healthy gives two OK lines, then one table.
        head += fmt::format("{} OK\n", section.Title);
      } else {
        items.push_back(printer::Item{section.Title, std::vector<onlyStatusMessage>{{std::string(vvz::status::kOK)}}});
      }
      continue;
    }
    items.push_back(printer::Item{section.Title, section.Messages});
  }
  auto text = printer->Print(items);
  if (!text) return span->SetError(text.error());
  // Everything goes out in one call after printing has succeeded, so a print failure writes
  // nothing.
  if (auto err = out(head + *text)) return span->SetError(err);
  return {};
}

}  // namespace vvz::cases::status
