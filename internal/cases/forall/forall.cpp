#include "internal/cases/forall/forall.h"

#include <fmt/format.h>

#include <iostream>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::forall {

namespace {

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

std::string FormatRow(const Row& row) {
  std::string out = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ' ';
    out += row[i] ? *row[i] : std::string("<nil>");
  }
  out += ']';
  return out;
}

Case::Case(BuilderPtr builder) : builder_(std::move(builder)), log_(logger::silent::New()), out_(&std::cout) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithOutput(std::ostream& out) {
  out_ = &out;
  return *this;
}

void Case::print(const Results& results) {
  // std::map walks the group ids in ascending numeric order.
  for (const auto& [id, rows] : results) {
    if (rows.empty()) {
      *out_ << fmt::format("No data returned from node {}\n", id);
      continue;
    }
    *out_ << fmt::format("Node {} says:\n", id);
    for (const auto& row : rows) *out_ << FormatRow(row) << '\n';
  }
  out_->flush();
}

core::Error Case::Exec(const core::Context& ctx, const std::vector<std::string>& sqls, bool twophase) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);

  auto built = builder_->Build(sctx);
  if (!built) return span->SetError(core::Errorw(built.error(), "failed to create broadcaster: {}", built.error()));
  BroadcasterPtr bc = *built;
  CloseOnExit closer(bc);

  bc->Begin(sctx);
  for (const auto& sql : sqls) {
    if (IsBlank(sql)) continue;
    *out_ << fmt::format("SQL: {}\n", sql);
    out_->flush();
    auto results = bc->Query(sctx, sql);
    if (!results) {
      log_->Errorw("broadcaster query failed", "error", results.error());
      return span->SetError(core::Errorw(results.error(), "broadcaster query failed: {}", results.error()));
    }
    print(*results);
  }
  if (auto err = bc->Commit(sctx, twophase)) {
    log_->Errorw("broadcaster commit failed", "error", err);
    return span->SetError(core::Errorw(err, "broadcaster commit failed: {}", err));
  }
  return {};
}

core::Result<CasePtr> NewCase(BuilderPtr builder) {
  if (!builder) return core::Fail(core::New("broadcaster builder is not set"));
  return std::make_shared<Case>(std::move(builder));
}

}  // namespace vvz::cases::forall
