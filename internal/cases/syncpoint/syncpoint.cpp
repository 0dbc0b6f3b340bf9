/*
 * Records one syncpoint for the whole cluster. Exec reads the groups, the cluster data and the
 * stored list, calls the extension's procedure through one group, has parseSyncPointLSNs turn the
 * answer into a map of group id to LSN, and writes the list back with the new entry in front. That
 * write is the last step, so a run that fails earlier leaves the stored list alone. The list is
 * read, changed in memory and written whole, so runs must not overlap.
 */
#include "internal/cases/syncpoint/syncpoint.h"

#include <charconv>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::syncpoint {
namespace {

// The NULLs fill the two INOUT parameters; PostgreSQL answers such a CALL with one row of their
// final values, which Exec scans.
constexpr std::string_view kCreate = "CALL korvane.create_syncpoint(NULL, NULL)";
constexpr std::string_view kStrip = "{}()[]\"";

std::string_view Strip(std::string_view s) {
  while (!s.empty() && kStrip.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kStrip.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<std::map<int, std::string>> parseSyncPointLSNs(const core::Context& parent, std::string_view text,
                                                            const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  (void)ctx;
  std::map<int, std::string> out;
  // Splitting on quote, comma, quote leaves the comma inside a pair alone: {"(1,0/1)","(2,0/2)"}
  // gives {"(1,0/1) and (2,0/2)"}, which Strip cuts to 1,0/1 and 2,0/2.
  constexpr std::string_view kSep = "\",\"";
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(kSep, start);
    const std::string_view piece = Strip(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                                         : at - start));
    const size_t comma = piece.find(',');
    const std::string_view id = piece.substr(0, comma);
    int value = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // from_chars stops at the first character that is no digit, so the ptr check is what refuses
    // an id such as 12x.
    if (ec != std::errc() || ptr != id.data() + id.size() || id.empty()) {
      auto cause = core::Errorf("strconv.Atoi: parsing {}: invalid syntax", core::Quote(std::string(id)));
      log->Errorf("failed to convert LSN string to int: {}", cause);
      return core::Fail(span->SetError(core::Errorw(cause, "failed to convert LSN string to int: {}", cause)));
    }
    // A piece without its LSN records nothing that a restore could use.
    if (comma == std::string_view::npos) {
      return core::Fail(span->SetError(core::Errorf("no LSN for replication group {}", value)));
    }
    std::string_view lsn = piece.substr(comma + 1);
    lsn = lsn.substr(0, lsn.find(','));
    // A group id that comes twice keeps its later LSN.
    out[value] = std::string(lsn);
    if (at == std::string_view::npos) break;
    start = at + kSep.size();
  }
  return out;
}

core::Error Command::Exec(const core::Context& parent) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const logger::LoggerPtr l = log ? log : logger::silent::New();
  auto fail = [&](const char* step, const core::Error& err) {
    l->Errorw(step, "error", err);
    return span->SetError(core::Errorw(err, "{}: {}", step, err));
  };

  auto groups = cs->GetRepGroups(ctx);
  if (!groups) return fail("get repgroups", groups.error());
  auto cd = cs->GetClusterData(ctx);
  if (!cd) return fail("get cluster data", cd.error());
  if (groups->empty()) {
    l->Errorw("get repgroups", "error", ErrNoRepGroups);
    return span->SetError(ErrNoRepGroups);
  }
  // One group is enough, since its answer lists the LSNs of the others too; the check above makes
  // begin() valid.
  const RepGroup& group = groups->begin()->second;

  std::vector<Syncpoint> list;
  if (auto stored = cs->GetSyncpoints(ctx)) {
    // Only "no data" counts as an empty list. Going on after another error would overwrite the
    // stored syncpoints with the new one alone.
    list = std::move(*stored);
  } else if (!core::Is(stored.error(), entities::cluster::ErrNoData)) {
    return fail("get syncpoints", stored.error());
  }

  auto conn = cs->GetConnection(ctx, group, *cd);
  if (!conn) return fail("get connection", conn.error());
  // Closes the connection on every return from here on; a failure to close is ignored.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};

  int64_t csn = 0;
  std::string lsns;
  if (auto err = (*conn)->QueryRow(ctx, kCreate).Scan(csn, lsns)) return fail("call create_syncpoint", err);
  if (csn == 0 || lsns.empty()) {
    l->Error("got null syncpoint lsn or csn");
    return span->SetError(ErrNullSyncpoint);
  }
  const core::Time now = core::Time::Now();
  auto parsed = parseSyncPointLSNs(ctx, lsns, l);
  if (!parsed) return fail("parse syncpoints", parsed.error());

  const int limit = cd->Spec.MarloSpec.SyncpointMonitorLimit.value_or(kDefaultLimit);
  // Must come before the cast to size_t below, where -1 would turn into a huge limit and nothing
  // would be cut.
  if (limit < 0) {
    return fail("put syncpoints", core::Errorf("syncPointMonitorLimit {} is negative", limit));
  }
  std::vector<Syncpoint> next;
  next.reserve(list.size() + 1);
  next.push_back(Syncpoint{now, csn, std::move(*parsed)});
  for (auto& s : list) next.push_back(std::move(s));
  // The oldest entries are at the end, so they go first: 60 stored plus the new one is 61, cut to
  // 60. A limit of 0 stores an empty list.
  if (next.size() > static_cast<size_t>(limit)) next.resize(static_cast<size_t>(limit));
  if (auto err = cs->PutSyncpoints(ctx, next)) return fail("put syncpoints", err);
  return {};
}

}  // namespace vvz::cases::syncpoint
