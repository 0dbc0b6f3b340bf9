/*
 * Lists, for each replication group, old prepared transactions whose coordinator does not give
 * them a resolvable status, and writes the result as JSON. Collect first loads the cluster data
 * and the groups into the case, because the later steps read both from there. For each group it
 * derives an age limit from a server setting, reads the prepared transactions above that limit,
 * takes the coordinator and transaction id out of each identifier, and asks that coordinator for
 * the status.
 */
#include "internal/cases/status/transactions/transactions.h"

#include <charconv>
#include <ctime>

#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::status::transactions {
namespace {

class View final : public ClusterStore {
 public:
  explicit View(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return cs_->GetConnection(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

// The whole text must be one decimal number within the range of int64_t. "-5" passes, while "",
// "+5", " 5" and "5x" are refused, because from_chars takes no plus sign or leading space and the
// end is checked too.
bool ParseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty input gives one empty field.
// The parts are views into the input, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Closes the connection on every way out of the scope. It uses a background context, so a
// cancelled or expired request context does not affect the closing.
struct Closer {
  pg::connect::ConnectPtr c;
  ~Closer() {
    if (c) c->Close(core::Context::Background());
  }
};

}  // namespace

ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs) {
  // A null store stays null, so that Collect can report it; wrapped in a View it would look
  // present and fail on first use.
  if (!cs) return nullptr;
  return std::make_shared<View>(std::move(cs));
}

const std::set<std::string, std::less<>>& ResolvableStates() {
  static const std::set<std::string, std::less<>> states = {"committed", "active", "aborted"};
  return states;
}

std::pair<GIDForm, ParsedGID> ParseGID(std::string_view gid, core::Error* cause) {
  auto fields = Split(gid, ':');
  ParsedGID p;
  // For example, "pgfdw:1700000000:2:7:981:1:1:1" has eight fields and gives creation time
  // 1700000000, coordinator 2 and transaction id 981. The fields at index 3, 5, 6 and 7 are not
  // looked at. Another count or another first field makes it Other, and cause is then left alone.
  if (fields.size() != 8 || fields[0] != "pgfdw") return {GIDForm::Other, p};
  auto bad = [&](std::string_view field) {
    if (cause) *cause = core::Errorf("invalid syntax: {:?}", std::string(field));
  };
  if (!ParseInt(fields[1], p.created)) {
    bad(fields[1]);
    return {GIDForm::BadTime, p};
  }
  if (!ParseInt(fields[2], p.coordinator)) {
    bad(fields[2]);
    return {GIDForm::BadCoordinator, p};
  }
  if (!ParseInt(fields[4], p.xid)) {
    bad(fields[4]);
    return {GIDForm::BadXid, p};
  }
  return {GIDForm::Parsed, p};
}

// Adds up the parts of an interval in microseconds: "1 day 02:00:00" is 86400 + 7200 = 93600
// seconds. A word with a colon is a clock time; another word must be a whole number followed by
// its unit.
core::Result<core::Duration> ParseInterval(std::string_view text) {
  auto invalid = [&] { return core::Fail(core::Errorf("invalid interval {:?}", std::string(text))); };
  int64_t micros = 0;
  // Without this check an empty or blank text would pass through the loop untouched and count as a
  // zero interval.
  if (text.find_first_not_of(' ') == std::string_view::npos) return invalid();
  auto words = Split(text, ' ');
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.empty()) continue;
    if (w.find(':') != std::string_view::npos) {
      bool negative = w.front() == '-';
      // The sign is taken off first and applied to the whole time at the end. Parsed with the
      // hours, "-01:30:00" would become -60 + 30 minutes, and "-00:00:05" would lose its sign.
      if (negative || w.front() == '+') w.remove_prefix(1);
      auto parts = Split(w, ':');
      if (parts.size() < 2 || parts.size() > 3) return invalid();
      int64_t h = 0, m = 0, s = 0, frac = 0;
      if (!ParseInt(parts[0], h) || !ParseInt(parts[1], m)) return invalid();
      if (parts.size() == 3) {
        auto sec = parts[2];
        auto dot = sec.find('.');
        if (!ParseInt(sec.substr(0, dot), s)) return invalid();
        if (dot != std::string_view::npos) {
          std::string digits(sec.substr(dot + 1));
          if (digits.empty() || digits.size() > 9) return invalid();
          // The fraction is brought to exactly six digits, which makes it microseconds: "5"
          // becomes 500000, and "1234567" is cut to 123456 without rounding.
          digits.resize(6, '0');
          if (!ParseInt(digits.substr(0, 6), frac)) return invalid();
        }
      }
      // For "01:02:03.5" this is 3723 seconds, or 3723000000, plus 500000.
      int64_t t = ((h * 60 + m) * 60 + s) * 1000000 + frac;
      micros += negative ? -t : t;
      continue;
    }
    if (i + 1 >= words.size()) return invalid();
    int64_t n = 0;
    if (!ParseInt(w, n)) return invalid();
    // The index moves on to the unit here, so the loop does not read that word again as a number.
    std::string_view unit = words[++i];
    constexpr int64_t day = 86400LL * 1000000;
    // A month counts as 30 days and a year as 12 such months, so "1 year" is 360 days.
    if (unit == "year" || unit == "years") {
      micros += n * 12 * 30 * day;
    } else if (unit == "mon" || unit == "mons") {
      micros += n * 30 * day;
    } else if (unit == "day" || unit == "days") {
      micros += n * day;
    } else {
      return invalid();
    }
  }
  return core::Microsecond * micros;
}

// The division drops the part below a second before the tripling: 2.9 s gives 6, not 8, and a
// timeout under one second gives 0, which lets transactions of any age through.
int64_t AgeThreshold(core::Duration monitorTimeout) { return (monitorTimeout.Nanoseconds() / 1000000000) * 3; }

std::string FormatCreationTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A time that cannot be broken down into a calendar date is shown as the plain number of
  // seconds.
  if (!localtime_r(&t, &tm)) return std::to_string(unix_seconds);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

Case::Case(logger::LoggerPtr log, ClusterStorePtr store, std::string repgroup)
    : log_(log ? std::move(log) : logger::silent::New()), store_(std::move(store)), repgroup_(std::move(repgroup)) {}

std::optional<std::pair<int, RepGroup>> Case::findTargetRg() const {
  for (const auto& [id, g] : groups_) {
    if (g.MarloName == repgroup_) return std::make_pair(id, g);
  }
  return std::nullopt;
}

core::Result<Result> Case::Collect(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (!store_) return core::Fail(span->SetError(core::New("no cluster store provided")));
  auto data = store_->GetClusterData(ctx);
  if (!data) return core::Fail(span->SetError(core::Errorw(data.error(), "failed to get cluster data: {}", data.error())));
  cldata_ = std::move(*data);
  auto groups = store_->GetRepGroups(ctx);
  if (!groups) return core::Fail(span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error())));
  groups_ = std::move(*groups);

  Result result;
  auto one = [&](const RepGroup& g) -> core::Error {
    auto list = collectTransactions(ctx, g);
    if (!list) {
      auto err = core::Errorw(list.error(), "failed to get unresolved transactions on replication group {}: {}",
                              g.MarloName, list.error());
      log_->Error(err.Text());
      return err;
    }
    // A group with nothing to report still gets its key, with an empty value. That tells it apart
    // from a group whose check failed, which gets no key.
    if (list->empty()) {
      result[g.MarloName] = std::nullopt;
    } else {
      result[g.MarloName] = std::move(*list);
    }
    return {};
  };
  if (!repgroup_.empty()) {
    auto target = findTargetRg();
    if (!target) return core::Fail(span->SetError(core::Errorf("repgroup with name {} not found", repgroup_)));
    // For a named group a failure ends the call with an error. In the loop over all groups below,
    // it is only logged, and the remaining groups are still checked.
    if (auto err = one(target->second)) return core::Fail(span->SetError(err));
    return result;
  }
  for (const auto& [id, g] : groups_) one(g);
  return result;
}

core::Error Case::Exec(const core::Context& ctx, const std::function<core::Error(std::string_view)>& out) {
  auto result = Collect(ctx);
  if (!result) return result.error();
  auto text = json::TryEncodeIndent(*result, " ");
  if (!text) return core::Errorw(text.error(), "failed to marshal transaction list: {}", text.error());
  return out(*text + "\n");
}

core::Result<std::vector<distributedTransaction>> Case::collectTransactions(const core::Context& parent,
                                                                            const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto conn = store_->GetConnection(ctx, group, cldata_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  Closer closer{*conn};
  std::optional<std::string> setting;
  // The cast makes the server turn the setting into interval text for ParseInterval. In this
  // one-argument form current_setting raises an error for an unknown parameter, so that case takes
  // the error return; the default timeout is for a NULL.
  if (auto err = (*conn)->QueryRow(ctx, "SELECT current_setting('korvane.monitor_dxact_timeout')::interval")
                     .Scan(setting)) {
    return core::Fail(span->SetError(err));
  }
  core::Duration timeout = kDefaultMonitorTimeout;
  if (setting) {
    auto parsed = ParseInterval(*setting);
    if (!parsed) return core::Fail(span->SetError(parsed.error()));
    timeout = *parsed;
  }
  // The closer is destroyed after this call has finished, so the connection stays open for the
  // query.
  return getUnresolvedDistributedTransactions(ctx, **conn, AgeThreshold(timeout));
}

core::Result<std::vector<distributedTransaction>> Case::getUnresolvedDistributedTransactions(
    const core::Context& ctx, pg::connect::Connect& conn, int64_t threshold) {
  const std::string sql = fmt::format(
      "SELECT transaction AS txid, gid FROM pg_prepared_xacts\n"
      "WHERE extract(epoch FROM (current_timestamp - prepared))::int >= {}",
      threshold);
  auto rows = conn.Query(ctx, sql);
  if (!rows) return core::Fail(rows.error());
  // Closes the rows on early returns too, such as a failed Scan. The rows are destroyed after it,
  // so the reference is still valid then.
  struct RowsCloser {
    pg::connect::Rows& r;
    ~RowsCloser() { r.Close(); }
  } rc{**rows};
  // The rows are read first: the coordinator look-ups open connections of
  // their own meanwhile.
  std::vector<std::pair<std::string, std::string>> found;
  while ((*rows)->Next()) {
    std::string txid, gid;
    if (auto err = (*rows)->Scan(txid, gid)) return core::Fail(err);
    found.emplace_back(std::move(txid), std::move(gid));
  }
  // Next() also ends the loop when reading fails; without this check a list cut short would pass
  // for a complete one.
  if (auto err = (*rows)->Err()) return core::Fail(err);

  std::vector<distributedTransaction> out;
  for (const auto& [txid, gid] : found) {
    core::Error cause;
    auto [form, p] = ParseGID(gid, &cause);
    // An identifier that cannot be used never ends the listing: each continue goes on to the next
    // transaction. Foreign identifiers are logged as information, and malformed ones as warnings
    // with the field that failed.
    switch (form) {
      case GIDForm::Other:
        log_->Infof("transaction with gid {} was found, skipping...", gid);
        continue;
      case GIDForm::BadTime:
        log_->Warnf("failed to parse transaction timestamp from gid {}: {}", gid, cause);
        continue;
      case GIDForm::BadCoordinator:
        log_->Warnf("failed to parse coordinator rg id from gid {}: {}", gid, cause);
        continue;
      case GIDForm::BadXid:
        log_->Warnf("failed to parse xid on coordinator from gid {}: {}", gid, cause);
        continue;
      case GIDForm::Parsed:
        break;
    }
    auto [unresolved, description] = isTxUnresolvable(ctx, p.coordinator, p.xid);
    if (!unresolved) continue;
    out.push_back(distributedTransaction{txid, p.coordinator, FormatCreationTime(p.created), description});
  }
  return out;
}

// True means that the transaction is to be listed, with the text as the reason. A coordinator that
// is absent, unreachable or unable to answer counts as true as well, so a failed look-up shows in
// the report instead of hiding the transaction.
std::pair<bool, std::string> Case::isTxUnresolvable(const core::Context& parent, int64_t coordinator, int64_t xid) {
  auto it = groups_.find(static_cast<int>(coordinator));
  // The second test catches ids that do not fit an int: 4294967297 would be cast to 1 and find
  // group 1, but 1 differs from the full value.
  if (it == groups_.end() || it->first != coordinator) return {true, "Error: coordinator not found"};
  // One time limit covers both the connection and the query. The guard below calls the cancel
  // function on each return, after the connection has been closed.
  auto [ctx, cancel] = core::WithTimeout(parent, kCoordinatorTimeout);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } c{cancel};
  auto conn = store_->GetConnection(ctx, it->second, cldata_);
  if (!conn) return {true, "Error: cannot connect to coordinator"};
  Closer closer{*conn};
  std::string status;
  if ((*conn)->QueryRow(ctx, fmt::format("select korvane.xact_status({})", xid)).Scan(status)) {
    return {true, "Error: cannot get transaction status"};
  }
  if (ResolvableStates().count(status)) return {false, ""};
  return {true, fmt::format("transaction on coordinator status is {}", status)};
}

}  // namespace vvz::cases::status::transactions
