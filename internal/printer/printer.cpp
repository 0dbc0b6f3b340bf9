/*
 * Renders titled blocks of records into one string. Print applies the sort key first, then either
 * encodes the whole list as one JSON document or walks the blocks, turning each into a table view
 * for the styler. The per-block helpers log a failure and return an empty string, so just the JSON
 * path can return an error.
 */
#include "internal/printer/printer.h"

#include "internal/json/text.h"
#include "internal/logger/silent/silent.h"

namespace vvz::printer {

core::Result<Printer> NewPrinter(std::string_view format) {
  // The match is exact and case-sensitive, so "Table" is refused. Print relies on this check: its
  // last branch treats whatever is left as "table".
  if (format != kFormatTable && format != kFormatJSON && format != kFormatText && format != kFormatTextTable) {
    return core::Fail(ErrInvalidDataFormat);
  }
  return Printer(std::string(format));
}

Printer::Printer(std::string format) : log_(logger::silent::New()), format_(std::move(format)) {}

Printer& Printer::WithLogger(logger::LoggerPtr log) {
  // On null the logger already set stays, at first the constructor's silent one, so the helpers
  // call log_ without checking it.
  if (log) log_ = std::move(log);
  return *this;
}

Printer& Printer::WithConfig(Config cfg) {
  styler_.SetConfig(std::move(cfg));
  return *this;
}

Printer& Printer::WithSort(std::string field) {
  field_ = std::move(field);
  return *this;
}

Printer& Printer::WithTerminalWidth(std::function<int()> terminalWidth) {
  styler_.SetTerminalWidth(std::move(terminalWidth));
  return *this;
}

Printer& Printer::WithColors(bool on) {
  styler_.SetColors(on);
  return *this;
}

bool Printer::HasTableFormat() const { return format_ == kFormatTable || format_ == kFormatTextTable; }

core::Result<std::string> Printer::Print(std::vector<Item>& items) const {
  // An empty key must not reach Less: a field declared without a sort key carries an empty one, so
  // it would match and, being a text, decide the order.
  if (!field_.empty()) {
    for (auto& item : items) item.Messages.Sort(field_);
  }
  if (format_ == kFormatJSON) return PrintJSON(items);
  std::string out;
  for (const auto& item : items) {
    if (format_ == kFormatText) {
      out += PrintText(item);
      out += '\n';
    } else if (format_ == kFormatTextTable) {
      out += PrintTextTable(item);
    } else {
      out += PrintTable(item);
      out += '\n';
    }
  }
  return out;
}

std::string Printer::PrintTable(const Item& item) const {
  // Without records ToTableView succeeds with a view that has no columns, so emptiness is caught
  // here, before the styler sees it.
  if (item.Messages.Empty()) {
    log_->Errorf("{}: no data to display", item.Title);
    return {};
  }
  auto view = ToTableView(item.Title, item.Messages);
  if (!view) {
    log_->Errorw("convert to table", "title", item.Title, "error", view.error());
    return {};
  }
  return styler_.StyleTable(*view);
}

std::string Printer::PrintText(const Item& item) const {
  if (item.Messages.Empty()) {
    log_->Errorw("no data to display", "title", item.Title);
    return {};
  }
  auto view = ToTableView(item.Title, item.Messages);
  if (!view) {
    log_->Errorw("convert to text", "title", item.Title, "error", view.error());
    return {};
  }
  return styler_.StyleText(*view);
}

std::string Printer::PrintTextTable(const Item& item) const {
  if (item.Messages.Empty()) {
    log_->Errorf("{}: no data to display", item.Title);
    return {};
  }
  auto view = ToTableView(item.Title, item.Messages);
  if (!view) {
    log_->Errorw("convert to text", "title", item.Title, "error", view.error());
    return {};
  }
  return styler_.StyleTextTable(*view);
}

core::Result<std::string> Printer::PrintJSON(const std::vector<Item>& items) const {
  json::ordered_json doc = json::ordered_json::array();
  for (const auto& item : items) {
    json::ordered_json block = json::ordered_json::object();
    block["Title"] = item.Title;
    block["Messages"] = item.Messages.JSON();
    doc.push_back(std::move(block));
  }
  // A value without a JSON form, such as NaN, fails the document as a whole; no partial text is
  // returned.
  auto text = json::TryDump(doc, " ");
  if (!text) {
    log_->Errorw("failed to get JSON representation", "error", text.error());
    return core::Fail(text.error());
  }
  return *text;
}

}  // namespace vvz::printer
