/*
 * Builds the messages and prioritised errors that the checks give, flattens messages into rows for
 * printing, and decides which errors count as fatal. The functions keep no state.
 */
#include "internal/status/model.h"

namespace vvz::status {

Message MakeMessage(std::string_view status, std::string text, std::optional<RepGroupInfo> rg,
                    std::optional<NodeInfo> node) {
  return Message{std::string(status), std::move(text), std::move(rg), std::move(node)};
}

core::Error NewInternalError(core::Error cause, int64_t priority) {
  return core::MakeError<InternalError>(std::move(cause), priority);
}

core::Error NewInternalErrorText(std::string text, int64_t priority) {
  return NewInternalError(core::New(std::move(text)), priority);
}

const InternalError* AsOwnInternalError(const core::Error& err) {
  // Looks at the outermost error alone; an InternalError wrapped in another gives null. The
  // pointer belongs to err and must not outlive it.
  return dynamic_cast<const InternalError*>(err.node());
}

namespace {
PrinterMessage Row(const Message& m) {
  return PrinterMessage{m.Status, m.Message, m.RepGroupInfo ? m.RepGroupInfo->MarloName : std::string(),
                        FormNodeString(m.NodeInfo)};
}
}  // namespace

std::vector<PrinterMessage> TransformToMessage(const std::vector<MessagePtr>& messages) {
  std::vector<PrinterMessage> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) {
    // Null entries are skipped, so there may be fewer rows than messages.
    if (m) rows.push_back(Row(*m));
  }
  return rows;
}

std::vector<PrinterMessage> TransformToMessage(const std::vector<Message>& messages) {
  std::vector<PrinterMessage> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) rows.push_back(Row(m));
  return rows;
}

std::string FormNodeString(const std::optional<NodeInfo>& node) {
  if (!node) return "";
  // Host h1 with port 5432 gives "h1:5432"; without a port there is no colon.
  if (node->Port.empty()) return node->Host;
  return node->Host + ":" + node->Port;
}

bool CheckForFatalError(const core::Error& err) {
  const auto* ie = core::As<InternalError>(err);
  // An error that carries no priority counts as fatal. Of those that do, only 1 and 2 are fatal,
  // so priority 3 is not.
  if (!ie) return true;
  return ie->Priority == 1 || ie->Priority == 2;
}

void DisplayWarning(const logger::LoggerPtr& log, const core::Error& err) {
  if (!log) return;
  log->Error("WARNING!");
  log->Errorf("Status info may be incomplete. First error to occur was: {}", err.Text());
}

}  // namespace vvz::status
