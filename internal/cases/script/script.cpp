/*
 * Turns a script into single SQL statements and runs them in order through the broadcaster,
 * writing each statement and its rows to the output. A file's text passes through RemoveComments,
 * then SplitSQLQueries, then execQueries; a given list goes to execQueries directly. An error of
 * Query itself stops the run at once, whereas a failure kept by the broadcaster is asked for with
 * Status after the last statement.
 */
#include "internal/cases/script/script.h"

#include <fmt/format.h>

#include <iostream>

#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::script {


std::string RemoveComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quoted) {
      out += c;
      // A doubled quote needs no case of its own: the first one closes the literal and the second
      // opens it again, with no room for a comment between them.
      if (c == '\'') quoted = false;
      ++i;
      continue;
    }
    if (c == '\'') {
      quoted = true;
      out += c;
      ++i;
      continue;
    }
    bool pair = i + 1 < text.size();
    if (pair && c == '-' && text[i + 1] == '-') {
      auto nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;  // a comment on the last line
      // The line break stands in for the comment and keeps the words around it apart:
      // "select--x\n1" becomes "select\n1".
      out += '\n';
      i = nl + 1;
      continue;
    }
    if (pair && c == '/' && text[i + 1] == '*') {
      auto close = text.find("*/", i + 2);
      if (close == std::string_view::npos) {  // never closed: left as it is
        out.append(text.substr(i));
        break;
      }
      i = close + 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::vector<std::string> SplitSQLQueries(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') {
      quoted = !quoted;
      current += c;
    } else if (c == ';' && !quoted) {
      out.emplace_back(core::TrimSpace(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The test is on the untrimmed text, so a tail of blanks gives one empty statement, which
  // execQueries skips.
  if (!current.empty()) out.emplace_back(core::TrimSpace(current));
  return out;
}

// The logger and the file manager get defaults here and their setters ignore null, so the other
// methods use them without a check.
Case::Case(BroadcasterPtr broadcaster)
    : log_(logger::silent::New()), broadcaster_(std::move(broadcaster)), fs_(adapter::os::NewManager()),
      out_(&std::cout) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithFile(std::string name) {
  file_ = std::move(name);
  return *this;
}

Case& Case::WithQueries(std::vector<std::string> queries) {
  queries_ = std::move(queries);
  return *this;
}

Case& Case::WithFileManager(adapter::os::ManagerPtr fs) {
  if (fs) fs_ = std::move(fs);
  return *this;
}

// Only the address is kept, so the stream must outlive the last Exec.
Case& Case::WithOutput(std::ostream& out) {
  out_ = &out;
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!file_.empty()) return span->SetError(execFile(sctx));
  if (!queries_.empty()) return span->SetError(execQueries(sctx, queries_));
  return span->SetError(core::New("must set either filename or query"));
}

core::Error Case::execFile(const core::Context& ctx) {
  auto text = fs_->ReadFile(file_);
  if (!text) return text.error();
  return execQueries(ctx, SplitSQLQueries(RemoveComments(*text)));
}

core::Error Case::execQueries(const core::Context& ctx, const std::vector<std::string>& queries) {
  bool ran = false;
  for (const auto& query : queries) {
    std::string statement(core::TrimSpace(query));
    if (statement.empty()) continue;
    *out_ << statement << '\n';
    // Flushed before the query, so the statement can be seen while it is still running.
    out_->flush();
    auto results = broadcaster_->Query(ctx, statement);
    if (!results) {
      log_->Errorw("Failed to execute statement", "error", results.error(), "statement", statement);
      return results.error();
    }
    ran = true;
    for (const auto& [id, rows] : *results) {
      if (rows.empty()) {
        *out_ << fmt::format("No data returned from node {}\n", id);
        continue;
      }
      *out_ << fmt::format("Shard {}:\n", id);
      for (const auto& row : rows) *out_ << forall::FormatRow(row) << '\n';
    }
    out_->flush();
  }
  // When all statements were empty no query was made, and the run succeeds without asking for the
  // status.
  if (!ran) return {};
  // A group whose statement failed keeps that failure; everything has been
  // printed by now, so the run as a whole is reported as failed.
  if (auto err = broadcaster_->Status(ctx)) return core::Errorw(err, "script failed: {}", err);
  return {};
}

core::Result<CasePtr> NewCase(BroadcasterPtr broadcaster) {
  if (!broadcaster) return core::Fail(core::New("broadcaster is not set"));
  return std::make_shared<Case>(std::move(broadcaster));
}

}  // namespace vvz::cases::script
