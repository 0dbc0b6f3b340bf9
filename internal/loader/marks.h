#pragma once
// Marks of loaded batches. Each batch's transaction also records its mark
// (the load's identity and the batch's id) in a table of the group's own,
// keyed by both. An attempt whose mark is already there knows that an
// earlier attempt committed the batch (its commit reply was lost on the
// way), so the batch is not loaded twice; an earlier attempt still running
// on the server holds the mark's key, and the new one waits for its end.
// The mark is committed or lost together with the batch's rows, also
// across a restart or a change of primary.
//
// A batch's first attempt sends its mark in the statement text ahead of
// the COPY (one round trip, one implicit transaction); only an attempt
// after a failure asks first whether the mark is there.
//
//   marks::Prepare(ctx, conn);                          // once per group
//   conn.CopyFrom(ctx, in, marks::Ahead(load, b.ID) + copy);  // first attempt
//   auto fresh = marks::Claim(ctx, dml, load, b.ID);    // later attempts, in the batch's transaction
//   marks::Clear(ctx, conn, load);                      // when the load is over

#include <cstdint>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/pg/connect/connect.h"

namespace vvz::loader::marks {

// The group-local table of marks (the extension's own schema stays on each
// group; its statements are not sent to the others).
inline constexpr const char* kTable = "korvane_internal.loaded_batches";

// Makes the table on the connection's server when it is missing.
core::Error Prepare(const core::Context& ctx, pg::connect::Connect& conn);

// The statement that records the mark, ended by "; ", to go ahead of the
// batch's COPY in one query: the server runs both in one transaction. Only
// for the first attempt of a batch, whose mark no other attempt can hold.
std::string Ahead(const std::string& load, int64_t batch);

// Inside the batch's transaction: true when the mark is new and the batch
// is to be loaded; false when a committed transaction holds it already.
core::Result<bool> Claim(const core::Context& ctx, pg::connect::DML& dml, const std::string& load, int64_t batch);

// Removes the marks of the load.
core::Error Clear(const core::Context& ctx, pg::connect::Connect& conn, const std::string& load);

}  // namespace vvz::loader::marks
