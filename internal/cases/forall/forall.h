#pragma once
// forall: one or more statements on every replication group, inside one
// transaction per group, with each group's rows printed per statement and
// every group committed at the end (optionally by two-phase commit).
//
//   auto c = forall::NewCase(builder);
//   if (!c) return c.error();
//   (*c)->WithLogger(log).WithOutput(std::cout);
//   return (*c)->Exec(ctx, {"select version()"}, /*twophase=*/false);

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::forall {

// One column value in its text form; no value for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;
// Group id to the rows that group returned. A group on which the
// statement failed returns one row holding the failure text.
using Results = std::map<int, Rows>;

// What the commands need of a broadcaster: one session per group, driven
// in parallel.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // A transaction on every group; failures surface later.
  virtual void Begin(const core::Context& ctx) = 0;
  // Fails only when the context ends.
  virtual core::Result<Results> Query(const core::Context& ctx, std::string_view sql) = 0;
  // The first failure any group keeps, after every queued statement ran.
  virtual core::Error Status(const core::Context& ctx) = 0;
  virtual core::Error Commit(const core::Context& ctx, bool twophase) = 0;
  // Idempotent; closes every group's connection.
  virtual void Close() = 0;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// Makes a broadcaster connected to every group it was set up for.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual core::Result<BroadcasterPtr> Build(const core::Context& ctx) = 0;
};
using BuilderPtr = std::shared_ptr<Builder>;

// "[v1 v2 ...]": the values of a row separated by blanks, NULL as <nil>.
std::string FormatRow(const Row& row);

// Closes a broadcaster when it goes out of scope.
class CloseOnExit {
 public:
  explicit CloseOnExit(BroadcasterPtr b) : b_(std::move(b)) {}
  ~CloseOnExit() {
    if (b_) b_->Close();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  BroadcasterPtr b_;
};

class Case {
 public:
  explicit Case(BuilderPtr builder);

  Case& WithLogger(logger::LoggerPtr log);
  // Where the statements and the groups' rows are written (default: the
  // tool's standard output).
  Case& WithOutput(std::ostream& out);

  // Runs the statements in order (blank ones are skipped) and commits.
  // Every group's output is printed even when some group fails; the
  // failure then makes the commit, and so the call, fail.
  core::Error Exec(const core::Context& ctx, const std::vector<std::string>& sqls, bool twophase);

 private:
  void print(const Results& results);

  BuilderPtr builder_;
  logger::LoggerPtr log_;
  std::ostream* out_;
};
using CasePtr = std::shared_ptr<Case>;

// Refuses a missing builder with "broadcaster builder is not set".
core::Result<CasePtr> NewCase(BuilderPtr builder);

}  // namespace vvz::cases::forall
