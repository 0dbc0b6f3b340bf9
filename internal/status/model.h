#pragma once
// The cluster status report: the findings of the checks (Message), the
// rows they become (PrinterMessage), the titled sections (Item) and the
// result of one collection (CollectedData).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/error.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "internal/printer/record.h"

namespace vvz::status {

// Severities of a finding. Only "OK" counts as correct.
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarning = "Warning";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kFatal = "Fatal";
inline constexpr std::string_view kUnknown = "Unknown";

struct RepGroupInfo {
  int64_t Rgid = 0;
  std::string MarloName;
  bool operator==(const RepGroupInfo&) const = default;
};

struct NodeInfo {
  std::string Host;
  std::string Port;
  bool operator==(const NodeInfo&) const = default;
};

// One finding of a check.
struct Message {
  std::string Status;
  std::string Message;
  std::optional<status::RepGroupInfo> RepGroupInfo;
  std::optional<status::NodeInfo> NodeInfo;
  bool operator==(const status::Message&) const = default;
};
using MessagePtr = std::shared_ptr<Message>;

Message MakeMessage(std::string_view status, std::string text, std::optional<RepGroupInfo> rg = std::nullopt,
                    std::optional<NodeInfo> node = std::nullopt);

// One display row of a finding.
struct PrinterMessage {
  std::string Status;
  std::string Message;
  std::string RepGroup;
  std::string Node;
  static constexpr auto PrinterFields() {
    return std::make_tuple(
        printer::Field("Status", &PrinterMessage::Status, {.title = "STATUS", .sort = "status", .omit = json::OmitEmpty}),
        printer::Field("Message", &PrinterMessage::Message, {.title = "MESSAGE", .omit = json::OmitEmpty}),
        printer::Field("RepGroup", &PrinterMessage::RepGroup,
                       {.title = "REPLICATION GROUP", .sort = "rg", .omit = json::OmitEmpty}),
        printer::Field("Node", &PrinterMessage::Node, {.title = "NODE", .sort = "node", .omit = json::OmitEmpty}));
  }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Status", &PrinterMessage::Status, json::OmitEmpty),
                           json::Field("Message", &PrinterMessage::Message, json::OmitEmpty),
                           json::Field("RepGroup", &PrinterMessage::RepGroup, json::OmitEmpty),
                           json::Field("Node", &PrinterMessage::Node, json::OmitEmpty));
  }
  bool operator==(const PrinterMessage&) const = default;
};

// One section of the report. A correct section keeps no rows.
struct Item {
  std::string Title;
  bool Correct = false;
  std::vector<PrinterMessage> Messages;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Title", &Item::Title), json::Field("Correct", &Item::Correct),
                           json::Field("Messages", &Item::Messages));
  }
  bool operator==(const Item&) const = default;
};

struct CollectedData {
  std::vector<Item> Info;
  // The first error a section reported without stopping the collection.
  core::Error Err;
};

// An error of a check with its priority: 1 when a read from the store, a
// database or a daemon failed, 2 when the cluster's metadata is missing
// or contradicts itself. Its text is the cause's.
class InternalError final : public core::ErrorNode {
 public:
  InternalError(core::Error cause, int64_t priority) : err_(std::move(cause)), Priority(priority) {}
  std::string Text() const override { return err_.Text(); }
  std::vector<core::Error> Causes() const override { return {err_}; }
  const core::Error& Cause() const { return err_; }

 private:
  core::Error err_;

 public:
  int64_t Priority;
};

core::Error NewInternalError(core::Error cause, int64_t priority);
// An InternalError over a plain error with this text.
core::Error NewInternalErrorText(std::string text, int64_t priority);
// The error itself (not one it wraps) as an InternalError, or nullptr.
const InternalError* AsOwnInternalError(const core::Error& err);

// One row per message, in order.
std::vector<PrinterMessage> TransformToMessage(const std::vector<MessagePtr>& messages);
std::vector<PrinterMessage> TransformToMessage(const std::vector<Message>& messages);
// "", the host alone, or "host:port".
std::string FormNodeString(const std::optional<NodeInfo>& node);
// True unless the chain holds an InternalError of a priority other than 1
// and 2.
bool CheckForFatalError(const core::Error& err);
// The partial-report warning, two error-level lines.
void DisplayWarning(const logger::LoggerPtr& log, const core::Error& err);

}  // namespace vvz::status
