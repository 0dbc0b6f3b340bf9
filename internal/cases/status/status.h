#pragma once
// The status report use case: collects the chosen sections and writes
// them, healthy sections as one line each in the table formats.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "internal/printer/printer.h"
#include "internal/status/collector.h"
#include "internal/status/model.h"

namespace vvz::cases::status {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual core::Result<vvz::status::CollectedData> Collect(const core::Context& ctx) = 0;
};

class Printer {
 public:
  virtual ~Printer() = default;
  virtual bool HasTableFormat() const = 0;
  virtual core::Result<std::string> Print(std::vector<printer::Item>& items) = 0;
};

using WriteString = std::function<core::Error(std::string_view)>;

// A healthy section outside the table formats.
struct onlyStatusMessage {
  std::string Status;
  static constexpr auto PrinterFields() {
    return std::make_tuple(
        printer::Field("Status", &onlyStatusMessage::Status, {.title = "STATUS", .sort = "status", .omit = json::OmitEmpty}));
  }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Status", &onlyStatusMessage::Status, json::OmitEmpty));
  }
};

struct Case {
  std::shared_ptr<Collector> collector;
  std::shared_ptr<Printer> printer;
  logger::LoggerPtr log;
  WriteString out;

  core::Error Exec(const core::Context& ctx);
};

// The views over the status collector and the printer.
std::shared_ptr<Collector> CollectorOf(std::unique_ptr<vvz::status::Collector> collector);
std::shared_ptr<Printer> PrinterOf(printer::Printer p);

}  // namespace vvz::cases::status
