/*
 * Brings up one PostgreSQL server per host under the hosts' daemons and writes to all of them
 * while a test disturbs the group, so that lost writes and overlapping leaders can be proved
 * afterwards. Group places the leader first and the followers after it, and counts as healthy only
 * when the servers and their keepers agree. Writers runs three sessions per host that share a row
 * counter, the stop and release flags and one list of acknowledgements under a mutex. LateWrites
 * and Missing work on a copy of that list: the first compares server times between timelines, the
 * second asks a server which acknowledged rows it lacks.
 */
#include "platform/tests/velha_hosts.h"

#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/global/global.h"

namespace vvz::platformtest::ha {
namespace {

using namespace std::chrono_literals;
using testsupport::fabric::Address;
using testsupport::hosts::Eventually;

constexpr const char* kCluster = "c1";
constexpr const char* kSuPassword = "su-secret-ha";
constexpr const char* kReplPassword = "repl-secret-ha";

core::Context Ctx() { return core::Context::Background(); }

// Row numbers stay unique over every round of a program.
std::atomic<long> next_row{1};

}  // namespace

// The result goes through a parameter because the ASSERT macros need a void function. It is set
// only at the very end; on an earlier failure the half-built group is destroyed here, and its
// destructor prints the daemons' output.
void Group::Up(std::unique_ptr<Group>& out) {
  std::unique_ptr<Group> g(new Group());
  auto c = testsupport::hosts::StoreHosts::Up(
      Ctx(), {.fabric = {.hosts = kHosts}, .cluster = kCluster, .debug_log = false},
      testsupport::hosts::ClusterDocument(kSuPassword, kReplPassword));
  ASSERT_TRUE(c) << c.error().Text();
  g->c_ = std::move(*c);
  // The servers log into their data directories, for Events.
  ASSERT_FALSE(testsupport::hosts::PutShards(
      *g->c_.store, kCluster, 1,
      {{"logging_collector", "on"}, {"log_directory", "log"}, {"log_filename", "server.log"}}));
  // The daemons start only after the log settings are in the store.
  for (int host = 1; host <= kHosts; ++host) ASSERT_TRUE(g->c_.hosts->StartDaemon(host));

  entities::cluster::TureenData layout;
  layout.FormatVersion = 1;
  layout.ClusterUUID = "uuid-ha";
  // Only the leader is placed at first. The followers join the same layout object once host 1
  // takes writes, so the second put still carries the leader's entry.
  layout.Layout[Address(1)].Keepers = {testsupport::hosts::Entry(kShard, 1, "leader")};
  ASSERT_FALSE(g->c_.store->PutTureenData(Ctx(), layout));
  std::string why;
  // Both the keeper's report and a real write check must agree, as either may come true before the
  // other.
  ASSERT_TRUE(Eventually(
      [&](std::string& w) { return g->c_.KeeperSays(kShard, 1, "LEADER_RW", w) && g->c_.sql->Writable(1, w); }, 240s,
      why))
      << why << g->c_.hosts->DaemonOutputs();
  ASSERT_FALSE(g->c_.sql->Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, host int NOT NULL)"));
  for (int host = 2; host <= kHosts; ++host)
    layout.Layout[Address(host)].Keepers = {testsupport::hosts::Entry(kShard, host, "follower")};
  ASSERT_FALSE(g->c_.store->PutTureenData(Ctx(), layout));
  // The leader must still be host 1: a change of leader during the set-up is a failure too.
  ASSERT_EQ(g->Healthy(300s, why), 1) << why << g->c_.hosts->DaemonOutputs();
  out = std::move(g);
}

Group::~Group() {
  // There are no hosts when Up failed at its first step.
  if (!c_.hosts) return;
  // Printed before the daemons are told to stop.
  if (::testing::Test::HasFailure()) std::cerr << c_.hosts->DaemonOutputs();
  c_.hosts->StopDaemons(core::Second * 60);
}

std::string Group::DirectConn(int host) const {
  // The connection's death is noticed within seconds, not at TCP's pace.
  return fmt::format("host={} port={} dbname=postgres user=postgres password={} connect_timeout=2 "
                     "keepalives_idle=2 keepalives_interval=1 keepalives_count=2 tcp_user_timeout=5000",
                     Address(host), testsupport::hosts::kPgPort, kSuPassword);
}

// A failed query comes back as text that starts with "error: ", so comparisons with an expected
// answer simply do not match. Callers that need to tell the two apart look for that prefix, as
// Missing does.
std::string Group::Value(int host, const std::string& sql, const std::string& db) {
  return testsupport::hosts::Text(c_.sql->Value(host, sql, db));
}

// Each host is asked about its own row, and being out of recovery is not enough without LEADER_RW.
// A host that does not answer is passed over; 0 means that no host qualifies.
int Group::Primary() {
  for (int host = 1; host <= kHosts; ++host) {
    if (Value(host, fmt::format("SELECT (NOT pg_is_in_recovery())::text || '|' || state FROM velha.status_v "
                                "WHERE id = {}",
                                host),
              "velha_db") == "true|LEADER_RW")
      return host;
  }
  return 0;
}

// The aggregate gives one line even without a receiver, so why always shows what was found. The
// keeper is asked only when the server already streams from the right address, and its words are
// added only when it disagrees.
bool Group::Follows(int host, int leader, std::string& why) {
  why = fmt::format("h{}: {}", host,
                    Value(host, "SELECT coalesce(string_agg(status || '|' || sender_host, ','), 'no receiver') "
                                "FROM pg_stat_wal_receiver"));
  if (why != fmt::format("h{}: streaming|{}", host, Address(leader))) return false;
  std::string keeper;
  const bool says = c_.KeeperSays(kShard, host, "FOLLOWER", keeper);
  if (!says) why += "; " + keeper;
  return says;
}

int Group::Healthy(std::chrono::seconds limit, std::string& why) {
  int leader = 0;
  const bool healthy = Eventually(
      [&](std::string& w) {
        // The leader is looked up afresh in each round, because it may move while the group
        // settles; the followers are then measured against that same host.
        leader = Primary();
        if (leader == 0) {
          w = "no leader";
          return false;
        }
        for (int host = 1; host <= kHosts; ++host) {
          if (host != leader && !Follows(host, leader, w)) return false;
        }
        return c_.KeeperSays(kShard, leader, "LEADER_RW", w);
      },
      limit, why);
  // leader may be set from a round that failed later on, so it counts only when the whole check
  // passed.
  return healthy ? leader : 0;
}

void Group::SetSyncMin(int n) {
  const auto group = c_.Group(kShard);
  auto got = c_.store->GetShardData(Ctx(), group);
  ASSERT_TRUE(got) << got.error().Text();
  auto [data, pair] = *got;
  ASSERT_TRUE(data.Cluster && data.Cluster->Spec);
  data.Cluster->Spec->MinSynchronousStandbys = static_cast<uint16_t>(n);
  // pair comes from the read above, so the put is refused if the shard data changed in between.
  // The test then fails instead of overwriting the other change.
  auto put = c_.store->AtomicPutShardData(Ctx(), group, data, pair);
  ASSERT_TRUE(put) << put.error().Text();
  std::string why;
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        const int leader = Primary();
        w = leader ? Value(leader, "SHOW synchronous_standby_names") : "no leader";
        // For 0 the setting must be empty; for 1 it must start with "ANY 1 (", whatever names
        // follow. The text "no leader" satisfies neither.
        return n == 0 ? w.empty() : w.rfind(fmt::format("ANY {} (", n), 0) == 0;
      },
      90s, why))
      << why;
}

std::string Group::DataDir(int host) {
  return fabric().HostPath(host, global::RezaradIataDir() + fmt::format("/keeper-{}-{}-{}/postgres", kCluster,
                                                                          kShard, host));
}

// Gives each host's matching lines in turn, not merged by time. A log that cannot be opened adds
// nothing.
std::string Group::Events(size_t lines) {
  std::string out;
  for (int host = 1; host <= kHosts; ++host) {
    std::ifstream in(DataDir(host) + "/log/server.log");
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find("velha") != std::string::npos || line.find("promot") != std::string::npos ||
          line.find("database system") != std::string::npos)
        kept.push_back(line);
    }
    // Only the newest lines are kept: of 5 matches with lines at 3, printing starts at index 2.
    const size_t from = kept.size() > lines ? kept.size() - lines : 0;
    for (size_t i = from; i < kept.size(); ++i) out += fmt::format("h{}: {}\n", host, kept[i]);
  }
  return out;
}

// In postmaster.pid the first line is the server's pid and the seventh holds the shared memory key
// and id. The file is shorter while a server is still starting and absent when it is down, and
// both cases give {0, 0}.
std::pair<long, long> Group::ServerIds(int host) {
  std::ifstream in(DataDir(host) + "/postmaster.pid");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 7) return {0, 0};
  long key = 0, shmid = 0;
  std::istringstream(lines[6]) >> key >> shmid;
  return {std::atol(lines[0].c_str()), shmid};
}

Writers::Writers(Group& g) : g_(g) {
  for (int host = 1; host <= kHosts; ++host) {
    for (Kind kind : {kSteady, kHeld, kWatch}) {
      // The thread keeps this and a reference to the group, so both must outlive it; the
      // destructor joins for that reason.
      threads_.emplace_back([this, host, kind] { (void)g_.fabric().InRouterNetwork([&] { Run(host, kind); }); });
    }
  }
}

Writers::~Writers() { Stop(); }

// May be called more than once, as joined threads are skipped. The flag is read between
// statements, so a thread waiting in one ends only when that statement returns.
void Writers::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Writers::Run(int host, Kind kind) {
  const std::string conninfo = g_.DirectConn(host);
  PGconn* conn = nullptr;
  while (!stop_.load()) {
    if (!conn) {
      conn = PQconnectdb(conninfo.c_str());
      // libpq returns a connection object even for a failed attempt, and it has to be released
      // before the next one.
      if (PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = nullptr;
        std::this_thread::sleep_for(50ms);
        continue;
      }
      // No statement time-out: a cancelled synchronous commit would be
      // answered as a success.
      PQclear(PQexec(conn, "SET statement_timeout = 0"));
    }
    // A held session connects first and then waits, so its connection dates from before the
    // release.
    if (kind == kHeld && !released_.load()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // A number is used for one attempt only. A failed insert is not repeated under the same
    // number, so gaps are normal and a row of unknown outcome is never counted as acknowledged.
    // The watcher writes no row and uses 0.
    const long n = kind == kWatch ? 0 : next_row++;
    // The server's clock and its timeline (of the WAL it writes).
    static constexpr const char* kAt =
        "(extract(epoch from clock_timestamp()) * 1000000)::bigint, "
        "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint";
    // A WAL file name begins with the timeline as eight hex digits, so 00000003 is read as 3.
    // These WAL functions fail during recovery, so a standby's reply never becomes an
    // acknowledgement.
    const std::string sql =
        // The watcher's transaction takes a transaction id (it is used, so
        // the planner keeps it), so its commit is a write the lease covers.
        kind == kWatch ? fmt::format("SELECT {} FROM (SELECT txid_current() AS x) t WHERE t.x IS NOT NULL", kAt)
                       : fmt::format("INSERT INTO probe (n, host) VALUES ({}, {}) RETURNING {}", n, host, kAt);
    const auto sent = Clock::now();
    PGresult* r = PQexec(conn, sql.c_str());
    const auto answered = Clock::now();
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 2) {
      // Both values are read before PQclear, which frees the memory they point into.
      const int64_t at = std::atoll(PQgetvalue(r, 0, 0));
      const long tli = std::atol(PQgetvalue(r, 0, 1));
      PQclear(r);
      {
        std::lock_guard lock(mu_);
        acks_.push_back({n, host, kind, sent, answered, at, tli});
      }
      std::this_thread::sleep_for(kind == kWatch ? 20ms : 5ms);
      continue;
    }
    PQclear(r);
    // A refusal keeps the session (read-only, in recovery, no lease); a
    // session that is gone is opened again.
    if (PQstatus(conn) != CONNECTION_OK) {
      // Dropping the connection here makes the next turn of the loop open a new one.
      PQfinish(conn);
      conn = nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (conn) PQfinish(conn);
}

// Returns a copy, so a test can judge it while the writers go on.
std::vector<Writers::Ack> Writers::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

bool Writers::WroteSince(int host, Clock::time_point t) const {
  std::lock_guard lock(mu_);
  // Goes by the time of sending: a write sent before t and answered after it does not count.
  return std::any_of(acks_.begin(), acks_.end(), [&](const Ack& a) { return a.host == host && a.sent >= t; });
}

long Writers::Timeline() const {
  std::lock_guard lock(mu_);
  long tli = 0;
  for (const auto& a : acks_) tli = std::max(tli, a.tli);
  return tli;
}

int Writers::FirstAfter(long tli, Clock::time_point* answered) const {
  std::lock_guard lock(mu_);
  const Ack* first = nullptr;
  for (const auto& a : acks_) {
    // The earliest answer is searched for, because the threads append in the order in which they
    // get the lock. Without a match the result is 0 and *answered is left alone.
    if (a.tli > tli && (!first || a.answered < first->answered)) first = &a;
  }
  if (first && answered) *answered = first->answered;
  return first ? first->host : 0;
}

std::vector<long> Writers::Rows() const {
  std::lock_guard lock(mu_);
  std::vector<long> rows;
  for (const auto& a : acks_) {
    if (a.n > 0) rows.push_back(a.n);
  }
  return rows;
}

// Returns "" when no timeline has an acknowledged write later than the first one of a higher
// timeline. The times come from the servers' own clocks, so these must agree for the result to
// mean anything.
std::string LateWrites(const std::vector<Writers::Ack>& acks) {
  // Per timeline: its host, its first and its last write.
  struct Span {
    int host;
    int64_t first, last;
    long n_last;
  };
  std::map<long, Span> spans;
  for (const auto& a : acks) {
    // The first acknowledgement of a timeline sets both ends of its span. Later ones only widen
    // it, in whatever order they come.
    auto [it, fresh] = spans.emplace(a.tli, Span{a.host, a.server_us, a.server_us, a.n});
    if (fresh) continue;
    it->second.first = std::min(it->second.first, a.server_us);
    if (a.server_us > it->second.last) {
      it->second.last = a.server_us;
      it->second.n_last = a.n;
    }
  }
  for (auto a = spans.begin(); a != spans.end(); ++a) {
    for (auto b = std::next(a); b != spans.end(); ++b) {
      // With a last write at 5400000 on timeline 1 and a first at 5150000 on timeline 2, the old
      // leader was 250 ms late. Each pair is compared, not just neighbours, and equal times are
      // not late.
      if (a->second.last > b->second.first)
        return fmt::format("h{} acknowledged a write on timeline {} {} ms after h{} acknowledged its first on "
                           "timeline {} (row {})",
                           a->second.host, a->first, (a->second.last - b->second.first) / 1000, b->second.host,
                           b->first, a->second.n_last);
    }
  }
  return "";
}

std::vector<long> Missing(Group& g, int host, const std::vector<Writers::Ack>& acks, bool lossy) {
  long latest = 0;
  for (const auto& a : acks) latest = std::max(latest, a.tli);
  std::string list;
  for (const auto& a : acks) {
    // With lossy set, only rows acknowledged on the newest timeline are demanded: if that is 2,
    // rows from timeline 1 may be gone. The watcher's entries have no row to look for.
    if (a.n == 0 || (lossy && a.tli < latest)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(a.n);
  }
  std::vector<long> missing;
  if (list.empty()) return missing;
  const std::string got =
      g.Value(host, fmt::format("SELECT coalesce(string_agg(a.n::text, ','), '') FROM unnest('{{{}}}'::bigint[]) a(n) "
                                "WHERE NOT EXISTS (SELECT 1 FROM probe p WHERE p.n = a.n)",
                                list));
  // The failure is recorded, so the empty result is not mistaken for a host that has every row.
  if (got.rfind("error: ", 0) == 0) {
    ADD_FAILURE() << "h" << host << ": " << got;
    return missing;
  }
  std::stringstream in(got);
  // An empty answer yields no items, which leaves the list empty.
  for (std::string item; std::getline(in, item, ',');) missing.push_back(std::stol(item));
  return missing;
}

}  // namespace vvz::platformtest::ha
