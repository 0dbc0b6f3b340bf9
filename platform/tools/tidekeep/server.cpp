// The SQL session of a backup.
#include "platform/tools/tidekeep/server.h"

#include <charconv>

#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"

namespace vvz::tidekeep {
namespace {

// Quotes a value for connection text, where a backslash escapes a quote or another backslash: a'b
// becomes 'a\'b'. This differs from the doubled quotes of SQL.
std::string Quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Reads the leading digits and ignores the rest, so "16MB" gives 16. Empty or non-numeric text
// gives 0, which is also what a NULL from Query becomes.
int64_t ToInt(const std::string& s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::string ConnInfo(const Options& o) {
  std::string ci = "application_name=pg_tidekeep connect_timeout=30";
  // The host of the remote agent serves as the database host when none is given. With neither, the
  // word is left out and the connection's own defaults decide.
  std::string host = !o.pghost.empty() ? o.pghost : o.remote_host;
  if (!host.empty()) ci += " host=" + Quote(host);
  if (!o.pgport.empty()) ci += " port=" + Quote(o.pgport);
  if (!o.pguser.empty()) ci += " user=" + Quote(o.pguser);
  ci += " dbname=" + Quote(o.pgdatabase.empty() ? "postgres" : o.pgdatabase);
  return ci;
}

core::Result<std::unique_ptr<Server>> Server::Connect(const core::Context& ctx, const Options& o) {
  auto conn = pg::connect::New(ctx, ConnInfo(o), std::make_shared<logger::silent::SilentLogger>());
  if (!conn) return core::Fail(core::Errorw(conn.error(), "cannot connect to the server: {}", conn.error()));
  auto s = std::unique_ptr<Server>(new Server());
  s->conn_ = std::move(*conn);
  return s;
}

Server::~Server() = default;  // the connection closes with its last owner

// Sends args as the parameters $1, $2 and so on, so values need no quoting in the SQL. Results
// come back as text, which is why the statements in this file cast most columns to text.
core::Result<std::vector<std::vector<std::string>>> Server::Query(const core::Context& ctx, const std::string& sql,
                                                                  const std::vector<std::string>& args) {
  pg::connect::Args a(args.begin(), args.end());
  auto rows = conn_->Query(ctx, sql, a);
  if (!rows) return core::Fail(rows.error());
  std::vector<std::vector<std::string>> out;
  while ((*rows)->Next()) {
    auto v = (*rows)->Values();
    if (!v) return core::Fail(v.error());
    std::vector<std::string> row;
    // NULL turns into an empty string; a caller that must tell the two apart has to do so in SQL.
    for (auto& f : *v) row.push_back(f.value_or(""));
    out.push_back(std::move(row));
  }
  // Next also returns false when the stream breaks off. Without this check a partial result would
  // pass for a complete one.
  if (auto err = (*rows)->Err()) return core::Fail(err);
  return out;
}

// Reads the facts in one row, by position: a change to the SELECT list has to be repeated in the
// indexes below. Servers other than major version 15 or with pages other than 8192 bytes are
// refused here.
core::Result<ServerFacts> Server::Facts(const core::Context& ctx) {
  auto r = Query(ctx,
                 "SELECT current_setting('server_version_num'), current_setting('server_version'), "
                 "pg_is_in_recovery()::text, current_setting('block_size'), current_setting('wal_block_size'), "
                 "current_setting('data_checksums'), current_setting('wal_segment_size'), "
                 "current_setting('data_directory')");
  if (!r) return core::Fail(r.error());
  if (r->empty()) return core::Fail(core::New("the server answered no facts"));
  const auto& row = r->front();
  ServerFacts f;
  f.version_num = static_cast<int>(ToInt(row[0]));
  f.version = row[1];
  // A boolean cast to text reads "true", while the setting data_checksums below reads "on".
  f.in_recovery = row[2] == "true";
  f.block_size = static_cast<int>(ToInt(row[3]));
  f.wal_block_size = static_cast<int>(ToInt(row[4]));
  f.checksums = row[5] == "on";
  // wal_segment_size is shown with its unit ("16MB").
  std::string seg = row[6];
  uint64_t v = static_cast<uint64_t>(ToInt(seg));
  // The unit becomes a shift: "16MB" is 16 << 20 = 16777216 bytes. Without a unit the number
  // stands as it is.
  if (seg.ends_with("GB")) v <<= 30;
  else if (seg.ends_with("MB")) v <<= 20;
  else if (seg.ends_with("kB")) v <<= 10;
  f.wal_segment_size = v;
  f.data_directory = row[7];
  // version_num holds the major version times 10000 plus the minor one, so 150004 / 10000 is 15.
  if (f.version_num / 10000 != 15)
    return core::Fail(core::Errorf("server version {} is not supported (want PostgreSQL 15)", f.version));
  if (f.block_size != 8192) return core::Fail(core::Errorf("block size {} is not supported", f.block_size));
  return f;
}

// The slot comes first, so WAL is already held when the start position is fixed. It is temporary
// and ends with the session, as does the backup itself. The same Server must therefore stay
// connected until StopBackup. The process id in the slot name keeps concurrent backups apart.
core::Result<std::pair<Lsn, uint32_t>> Server::StartBackup(const core::Context& ctx, const std::string& label) {
  auto slot = Query(ctx,
                    "SELECT pg_create_physical_replication_slot('pg_tidekeep_' || pg_backend_pid(), true, true)");
  if (!slot) return core::Fail(core::Errorw(slot.error(), "cannot reserve WAL for the backup: {}", slot.error()));
  auto r = Query(ctx, "SELECT pg_backup_start($1, true)::text", {label});
  if (!r) return core::Fail(core::Errorw(r.error(), "cannot start the backup: {}", r.error()));
  auto lsn = ParseLsn(r->at(0).at(0));
  if (!lsn) return core::Fail(lsn.error());
  // The timeline of the start position: the one the server runs on (a
  // standby's is the one it replays).
  auto t = Query(ctx,
                 "SELECT CASE WHEN pg_is_in_recovery() THEN (SELECT received_tli FROM pg_stat_wal_receiver "
                 "UNION ALL SELECT timeline_id FROM pg_control_checkpoint() LIMIT 1) "
                 "ELSE (SELECT timeline_id FROM pg_control_checkpoint()) END::text");
  if (!t) return core::Fail(t.error());
  // On a standby the receiver's timeline comes first; when no receiver row exists, LIMIT 1 falls
  // through to that of the last checkpoint.
  return std::pair<Lsn, uint32_t>{*lsn, static_cast<uint32_t>(ToInt(t->at(0).at(0)))};
}

// Has to run on the session that called StartBackup. The argument false means that the server does
// not wait for the WAL to be archived, so the caller must see to the needed segments.
core::Result<StopResult> Server::StopBackup(const core::Context& ctx) {
  auto r = Query(ctx,
                 "SELECT lsn::text, labelfile, spcmapfile, extract(epoch FROM clock_timestamp())::bigint::text, "
                 "pg_snapshot_xmax(pg_current_snapshot())::text FROM pg_backup_stop(false)");
  if (!r) return core::Fail(core::Errorw(r.error(), "cannot stop the backup: {}", r.error()));
  StopResult s;
  const auto& row = r->at(0);
  auto lsn = ParseLsn(row[0]);
  if (!lsn) return core::Fail(lsn.error());
  s.lsn = *lsn;
  // The server writes neither text into the data directory; they reach the backup only through
  // this result.
  s.label = row[1];
  s.tablespace_map = row[2];
  s.time = ToInt(row[3]);
  // The snapshot's xmax is the first transaction id not yet assigned at that moment, and the time
  // is in whole seconds since 1970.
  s.xid = ToInt(row[4]);
  return s;
}

// An absent map and an empty one differ: no value means the extension cannot answer for this
// range, an empty map means that it saw no changes. A failed query is an error and not an absent
// map.
core::Result<std::optional<BlockMap>> Server::ChangedBlocks(const core::Context& ctx, Lsn from, Lsn upto) {
  auto have = Query(ctx,
                    "SELECT count(*)::text FROM pg_extension WHERE extname = 'blockwatch'");
  if (!have) return core::Fail(have.error());
  if (have->at(0).at(0) == "0") return std::optional<BlockMap>();
  auto cover = Query(ctx, "SELECT (tracked_from <= $1::pg_lsn)::text FROM blockwatch.status()", {LsnText(from)});
  if (!cover) return core::Fail(cover.error());
  // Tracking must have begun at or before from. If it began later, changes in between would be
  // missing from the map without notice.
  if (cover->empty() || cover->at(0).at(0) != "true") return std::optional<BlockMap>();
  auto rows = Query(ctx,
                    "SELECT spcnode::text, dbnode::text, relnode::text, forknum::text, blkno::text "
                    "FROM blockwatch.changed_blocks($1::pg_lsn, $2::pg_lsn)",
                    {LsnText(from), LsnText(upto)});
  if (!rows) return core::Fail(rows.error());
  BlockMap map;
  for (const auto& row : *rows) {
    RelFork rf;
    rf.spc = static_cast<uint32_t>(ToInt(row[0]));
    rf.db = static_cast<uint32_t>(ToInt(row[1]));
    rf.rel = static_cast<uint32_t>(ToInt(row[2]));
    rf.fork = static_cast<uint8_t>(ToInt(row[3]));
    // One row names one block; rows of the same relation fork gather under one key.
    map[rf].insert(static_cast<uint32_t>(ToInt(row[4])));
  }
  return std::optional<BlockMap>(std::move(map));
}

}  // namespace vvz::tidekeep
